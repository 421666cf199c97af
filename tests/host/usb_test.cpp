// USB controller detection's OHCI register mapping: the register block behind BAR0 is mapped into the device
// window wherever firmware put it (at 0xC0000000 on Bochs), and a block that reads all ones, which no
// controller's revision register holds, is reported as absent.
#include <gtest/gtest.h>
#include <string>
#include "drivers/PCI.h"
#include "drivers/driver_management.h"
#include "drivers/usb.h"
#include "fakes/fake_memory.h"
#include "fakes/fake_pci.h"
#include "fakes/fake_x86.h"
#include "memory/vmemorymanager.h"

namespace {

constexpr u32 OHCI_BAR = 0xC0020000u;   // where Bochs's BIOS puts its OHCI's registers
constexpr u32 HC_REVISION = 0x10;       // OHCI 1.0

class OhciMapping : public ::testing::Test {
protected:
    fake::ConfigSpace* space = nullptr;
    u32 revisionReads = 0;

    void SetUp() override {
        fake::boot_memory();
        space = &fake::install_config_space();
        driver_management::init();
        PCI::reset();
        USB::init();
        space->place(0, 5, 0, 0x106B, 0x003F, 0x0C, 0x03, 0x10)[4] = OHCI_BAR;
    }
};

TEST_F(OhciMapping, TheRegisterBlockAtTheKernelsAddressIsReachedThroughTheDeviceWindow) {
    fake::machine().mmio_read = [this](u32 address) -> u32 {
        if (address != OHCI_BAR) return 0xFFFFFFFFu;   // only the controller's own address decodes
        revisionReads++;
        return HC_REVISION;
    };
    const u32 kernelWindow = vmemorymanager::current_page_directory()->entries[768];
    PCI::init();
    EXPECT_EQ(revisionReads, 1u);
    EXPECT_EQ(vmemorymanager::current_page_directory()->entries[768], kernelWindow);
    const std::string log = fake::machine().serial_text();
    EXPECT_NE(log.find("[USB-OHCI Driver] Controller[0]: 0x0000106B 0x0000003F 0x00000010"), std::string::npos);
    EXPECT_EQ(log.find("no register block answers"), std::string::npos);
}

TEST_F(OhciMapping, ABlockThatReadsAllOnesIsReportedAsAbsent) {
    fake::machine().mmio_read = [](u32) { return 0xFFFFFFFFu; };
    PCI::init();
    EXPECT_NE(fake::machine().serial_text().find(
                  "[USB-OHCI Driver] Controller[0]: no register block answers; taken as absent."),
              std::string::npos);
}

}  // namespace
