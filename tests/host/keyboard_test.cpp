// The PS/2 keyboard: scan code set 1 bytes through the translator give key records for presses only, with the
// left Shift's table and the modifier flags; the interrupt reads port 0x60 and feeds the listeners; loading
// the driver twice attaches neither the interrupt nor the translator twice.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "drivers/driver_management.h"
#include "drivers/keyboard.h"
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "platform/isr.h"

namespace {

std::vector<TKeyInfo> keys;
void recordKey(PKeyInfo key) { keys.push_back(*key); }

const TKeyInfo EMPTY_LAYOUT[2] = {};

u32 hooksOn(u8 vector) {
    u32 n = 0;
    for (u32 slot = 0; slot < ISR_HOOK_SLOTS; slot++)
        if (isr_hook(vector, slot) != nullptr) n++;
    return n;
}

// The driver starts as at load (resetKeyboard), so its one-time installation happens here and what it
// attaches can be counted.
TEST(KeyboardDriver, LoadingTwiceAttachesTheInterruptAndTheTranslatorOnce) {
    fake::boot_memory();
    resetKeyboard();
    isr_init();
    driver_management::init();
    initKeyboard(EMPTY_LAYOUT);
    // The first load brings the controller up and reads what was left waiting; the second touches nothing.
    const u32 firstLoadReads = fake::machine().read_counts[KEYBOARD_DATA_PORT];
    const size_t firstLoadCommands = fake::machine().writes_to(0x64).size();
    EXPECT_GT(firstLoadCommands, 0u);
    initKeyboard(EMPTY_LAYOUT);
    EXPECT_EQ(hooksOn(KEYBOARD_VECTOR), 1u);
    EXPECT_EQ(fake::machine().read_counts[KEYBOARD_DATA_PORT], firstLoadReads);
    EXPECT_EQ(fake::machine().writes_to(0x64).size(), firstLoadCommands);

    // One interrupt with "a" waiting on the data port: one record, whatever the number of loads.
    setKeyCallback(recordKey);
    keys.clear();
    fake::machine().scripted_reads[KEYBOARD_DATA_PORT] = {0x1E};
    isr_dispatch(KEYBOARD_VECTOR);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].keyCode, 'a');

    int loaded = 0;
    for (PDriverRegistration d = driver_management::driver_list(); d != nullptr; d = d->next)
        if (std::string(d->name) == "PS/2 Keyboard" && d->loaded && d->identifier->bus == biUnknown) loaded++;
    EXPECT_EQ(loaded, 2);   // each load registers; the registry keeps both
}

class Translator : public ::testing::Test {
protected:
    void SetUp() override {
        fake::boot_memory();
        resetKeyboard();
        isr_init();
        driver_management::init();
        initKeyboard(EMPTY_LAYOUT);
        setKeyCallback(recordKey);
        for (u8 release : {0xAA, 0x9D, 0xB8}) translateScancode(release);   // all modifiers up
        keys.clear();
    }
    std::vector<TKeyInfo> feed(std::initializer_list<u8> bytes) {
        keys.clear();
        for (u8 b : bytes) translateScancode(b);
        return keys;
    }
    std::vector<u8> codes(std::initializer_list<u8> bytes) {
        std::vector<u8> out;
        for (const TKeyInfo& k : feed(bytes)) out.push_back(k.keyCode);
        return out;
    }
};

struct KeyCase {
    std::initializer_list<u8> scancodes;
    std::vector<u8> keyCodes;
    const char* what;
};

TEST_F(Translator, ScanCodesGiveTheLayoutsKeyCodes) {
    const KeyCase cases[] = {
        {{0x1E, 0x9E}, {'a'}, "a pressed and released: one record"},
        {{0x2A, 0x1E, 0xAA, 0x1E}, {'A', 'a'}, "left Shift"},
        {{0x36, 0x1E, 0xB6}, {'a'}, "right Shift is not followed"},
        {{0x2A, 0x02, 0x0D, 0x1A, 0x27, 0x28, 0x29, 0x2B, 0x33, 0x35, 0xAA}, {'!', '+', '{', ':', '"', '~', '|', '<', '?'},
         "the shifted table"},
        {{0x2A, 0x1C, 0x0E, 0x39, 0x48, 0x50, 0xAA}, {}, "Enter, Backspace, space and cursor keys give nothing shifted"},
        {{0x48, 0x50, 0x4B, 0x4D}, {KEY_UP, KEY_DOWN, KEY_LEFT, KEY_RIGHT}, "keypad cursor keys"},
        {{0xE0, 0x48, 0xE0, 0xC8, 0xE0, 0x4D}, {KEY_UP, KEY_RIGHT}, "extended cursor keys, 0xE0 ignored"},
        {{0x3B, 0x41, 0x44}, {KEY_F1, KEY_F1 + 6, KEY_F10}, "F1, F7 and F10 give codes above the characters"},
        {{0x01, 0x0E, 0x0F, 0x1C, 0x39, 0x37}, {27, 8, 9, 13, ' ', '*'}, "Escape, Backspace, Tab, Enter, space, *"},
        {{0x4E, 0x4F, 0x5C, 0x47}, {0x85, 0x86, 0x86, KEY_F10}, "keypad codes"},
        {{0x9E, 0xAA, 0xE0, 0x5D, 0x00, 0xFF, 0x3A}, {}, "releases and unknown codes give nothing"},
        {{0x1D, 0x38, 0x2A}, {}, "modifiers give nothing themselves"},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(codes(c.scancodes), c.keyCodes) << c.what;
}

TEST_F(Translator, ModifierFlagsFollowMakeAndBreakCodes) {
    std::vector<TKeyInfo> k = feed({0x1D, 0x2E, 0x38, 0x13, 0x9D, 0xB8, 0x2E});
    ASSERT_EQ(k.size(), 3u);
    EXPECT_TRUE(k[0].keyCode == 'c' && k[0].ctrlDown && !k[0].altDown && !k[0].shiftDown && k[0].pressed);
    EXPECT_TRUE(k[1].keyCode == 'r' && k[1].ctrlDown && k[1].altDown);
    EXPECT_TRUE(k[2].keyCode == 'c' && !k[2].ctrlDown && !k[2].altDown);
    // Right Ctrl and right Alt (0xE0 0x1D, 0xE0 0x38) act as Ctrl and Alt.
    k = feed({0xE0, 0x1D, 0xE0, 0x38, 0x13, 0xE0, 0x9D, 0xE0, 0xB8});
    ASSERT_EQ(k.size(), 1u);
    EXPECT_TRUE(k[0].ctrlDown && k[0].altDown);
    k = feed({0x2A, 0x10});
    ASSERT_EQ(k.size(), 1u);
    EXPECT_TRUE(k[0].keyCode == 'Q' && k[0].shiftDown);
}

TEST_F(Translator, KeysBeforeACallbackAreDroppedAndListenersAttachOnce) {
    setKeyCallback(nullptr);
    EXPECT_TRUE(feed({0x1E}).empty());
    setKeyCallback(recordKey);
    addScancodeListener(translateScancode);   // already attached: the interrupt still yields one record
    fake::machine().scripted_reads[KEYBOARD_DATA_PORT] = {0x30};
    keys.clear();
    isr_dispatch(KEYBOARD_VECTOR);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].keyCode, 'b');
}

// The translator and everything the key handler runs belong to the keyboard interrupt; a call from the main
// line with interrupts on is a broken rule, not a key.
TEST_F(Translator, ReachingTheTranslatorWithInterruptsOnStopsAtTheCheck) {
    fake::machine().interrupt_flag = true;
    EXPECT_DEATH(translateScancode(0x1E), "KASSERT failed: drivers/keyboard.cpp:[0-9]+: !interrupts_enabled\\(\\)");
    fake::machine().interrupt_flag = false;
}

}  // namespace
