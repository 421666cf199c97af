// The 8042 bring-up against a scripted controller: from the power-on state the firmware can leave behind
// (translation off) and with stale bytes waiting, the keyboard's controller set-up and the mouse's load leave
// translation and both interrupts on and both ports enabled, the keyboard reset and enabled, the mouse set to
// defaults and reporting, and nothing stale waiting. A controller that never answers does not hang them.
#include <gtest/gtest.h>
#include <vector>
#include "drivers/driver_management.h"
#include "drivers/mouse.h"
#include "drivers/ps2controller.h"
#include "fakes/fake_8042.h"
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "platform/isr.h"

namespace {

class Ps2Controller : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::boot_memory();
        isr_init();
        driver_management::init();
    }
    void TearDown() override {
        fake::Fake8042::detach();
        fake::machine().interrupt_flag = false;
        resetMouseState();
    }
};

TEST_F(Ps2Controller, BringsAPowerOnControllerUpWithTranslationAndBothInterrupts) {
    struct Case {
        const char* what;
        u8 configuration;   // as the firmware left it
    };
    const Case cases[] = {
        {"power-on state", 0x03},
        {"firmware set-up", 0x61},
        {"both ports disabled", 0x30},
    };
    for (const Case& c : cases) {
        fake::reset();
        fake::boot_memory();
        fake::Fake8042 controller;
        controller.configuration = c.configuration;
        controller.attach();
        controller.keyFromDevice(0x1E);   // a key held while the firmware ran
        controller.keyFromDevice(0x9E);
        controller.mouseFromDevice(0x08);
        fake::machine().interrupt_flag = true;   // kmain loads drivers with interrupts on

        ps2::bringUpController();
        controller.takeWrites();
        EXPECT_EQ(controller.configuration, 0x65) << c.what;   // translation, system flag, keyboard IRQ; mouse off
        initMouse();
        controller.takeWrites();

        EXPECT_EQ(controller.configuration, 0x47) << c.what;   // and the mouse's port and IRQ on top
        EXPECT_EQ(controller.keyboardReceived, (std::vector<u8>{0xFF, 0xF4})) << c.what;
        EXPECT_EQ(controller.mouseReceived, (std::vector<u8>{0xF6, 0xF4})) << c.what;
        EXPECT_TRUE(controller.output.empty()) << c.what;
        EXPECT_FALSE(controller.readWithInterruptsOn) << c.what;   // no interrupt handler could take an answer
        EXPECT_TRUE(fake::machine().interrupt_flag) << c.what;    // and the flag is back as it was
        fake::Fake8042::detach();
    }
}

TEST_F(Ps2Controller, AControllerThatNeverAnswersDoesNotHangTheDrivers) {
    fake::machine().responders[0x64] = [](u16) { return 0x02u; };   // input never taken, nothing to read
    ps2::bringUpController();
    initMouse();
    const u32 statusReads = fake::machine().read_counts[0x64];
    EXPECT_GT(statusReads, 0u);
    EXPECT_LE(statusReads, 2 * ps2::DEVICE_RESET_POLLS + 40 * ps2::WAIT_POLLS);
}

}  // namespace
