// Interrupt dispatch, the interrupt controllers' set-up and the exception handlers: what the dispatcher
// writes to the controllers, which hooks run in which order, the register view over a synthetic frame, and
// the fault text that reaches COM1.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>
#include "fakes/fake_x86.h"
#include "platform/fault.h"
#include "platform/exceptions.h"
#include "platform/idt.h"
#include "platform/irq.h"
#include "platform/isr.h"

namespace {

constexpr u16 POST_PORT = 0x80;
constexpr u16 COM1_DATA = 0x3F8;

// Port writes without the console's COM1 traffic (each byte sent is one write to the data register).
std::vector<fake::PortWrite> writesWithoutSerial() {
    std::vector<fake::PortWrite> result;
    for (const fake::PortWrite& w : fake::machine().writes)
        if (w.port != COM1_DATA) result.push_back(w);
    return result;
}

std::vector<int> calls;
template <int N>
void recordingHook() {
    calls.push_back(N);
}

template <int... N>
std::vector<pp_hook_method> hookList(std::integer_sequence<int, N...>) {
    return {&recordingHook<N>...};
}

class Interrupts : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        idt_init();
        isr_init();
        isr_frame = nullptr;
        isr_special = nullptr;
        isr_error = nullptr;
        calls.clear();
        fake::reset();   // start the port log after the set-up
    }
};

TEST_F(Interrupts, DispatchAcknowledgesTheControllers) {
    struct Case { u8 vector; std::vector<u16> eoi_ports; };
    const Case cases[] = {
        {0, {0x20}}, {14, {0x20}}, {32, {0x20}}, {39, {0x20}},
        {40, {0xA0, 0x20}}, {47, {0xA0, 0x20}}, {128, {0xA0, 0x20}}, {255, {0xA0, 0x20}},
    };
    for (const Case& c : cases) {
        fake::reset();
        isr_dispatch(c.vector);
        std::vector<u16> ports;
        for (const fake::PortWrite& w : fake::machine().writes) {
            if (w.port == POST_PORT) continue;
            EXPECT_EQ(w.value, 0x20u) << "vector " << int(c.vector);
            ports.push_back(w.port);
        }
        EXPECT_EQ(ports, c.eoi_ports) << "vector " << int(c.vector);
    }
}

TEST_F(Interrupts, HooksRunInTheOrderAddedAndADuplicateRunsTwice) {
    isr_add_hook(33, &recordingHook<1>);
    isr_add_hook(33, &recordingHook<2>);
    isr_add_hook(33, &recordingHook<1>);
    isr_add_hook(34, &recordingHook<9>);
    isr_dispatch(33);
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 1}));
}

TEST_F(Interrupts, AnEighteenthHookIsIgnored) {
    const std::vector<pp_hook_method> hooks = hookList(std::make_integer_sequence<int, 18>());
    for (pp_hook_method h : hooks) isr_add_hook(44, h);
    isr_dispatch(44);
    std::vector<int> first17;
    for (int i = 0; i < 17; i++) first17.push_back(i);
    EXPECT_EQ(calls, first17);
}

TEST_F(Interrupts, IsrInitEmptiesEveryHookSlot) {
    isr_add_hook(50, &recordingHook<1>);
    isr_init();
    isr_dispatch(50);
    EXPECT_TRUE(calls.empty());
}

// A stack image as an entry stub leaves it: the saved registers, then the words the processor pushed.
struct SyntheticFrame {
    TInterruptRegisters registers;
    u32 pushed[4];
};

TEST_F(Interrupts, SelectViewBeforeAnyInterruptChangesNothing) {
    TInterruptSpecialRegisters special{};
    const isr::TError error = 5;
    isr_special = &special;
    isr_error = &error;
    isr_select_view(true);
    isr_select_view(false);
    EXPECT_EQ(isr_special, &special);
    EXPECT_EQ(isr_error, &error);
}

TEST_F(Interrupts, SelectViewPointsAboveTheFrame) {
    SyntheticFrame frame{};
    frame.pushed[0] = 0x11;
    frame.pushed[1] = 0x22;
    frame.pushed[2] = 0x33;
    frame.pushed[3] = 0x44;
    isr_frame = &frame.registers;

    isr_select_view(true);
    EXPECT_EQ(*isr_error, 0x11u);
    EXPECT_EQ(isr_special->eip, 0x22u);
    EXPECT_EQ(isr_special->cs, 0x33u);
    EXPECT_EQ(isr_special->eflags, 0x44u);

    isr_select_view(false);
    EXPECT_EQ(isr_error, &isr_no_error);
    EXPECT_EQ(*isr_error, 0u);
    EXPECT_EQ(isr_special->eip, 0x11u);
    EXPECT_EQ(isr_special->cs, 0x22u);
    EXPECT_EQ(isr_special->eflags, 0x33u);
}

TEST_F(Interrupts, IrqInitProgramsBothControllers) {
    irq_init();
    const std::vector<std::pair<u16, u8>> words = {
        {0x20, 0x11}, {0xA0, 0x11}, {0x21, 0x20}, {0xA1, 0x28}, {0x21, 0x04},
        {0xA1, 0x02}, {0x21, 0x01}, {0xA1, 0x01}, {0x21, 0x00}, {0xA1, 0x00},
    };
    std::vector<fake::PortWrite> expected;
    for (auto [port, value] : words) {
        expected.push_back({port, value, 1});
        expected.push_back({POST_PORT, 0, 1});   // outb's own bus delay
        expected.push_back({POST_PORT, 0, 1});   // and one more for the controller
    }
    EXPECT_EQ(writesWithoutSerial(), expected);
    EXPECT_EQ(fake::machine().serial_text(), "[IRQ] INIT START. \r\n[IRQ] INIT END. \r\n");
}

// The exception handlers, dispatched over a synthetic frame.
class Exceptions : public Interrupts {
protected:
    void SetUp() override {
        Interrupts::SetUp();
        exceptions_init();
        fake::reset();
    }

    SyntheticFrame frame{};

    void fillFrame() {
        frame.registers = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666,
                           0x77777777, 0x0010, 0x0018, 0x0020, 0x0028};
    }
};

TEST_F(Exceptions, OnlyVectorsZeroToEighteenHaveAHandler) {
    for (u32 v = 0; v < 32; v++) {
        const bool handled = v <= 18;
        EXPECT_EQ(isr_hook(static_cast<u8>(v), 0) != nullptr, handled) << "vector " << v;
        EXPECT_EQ(isr_hook(static_cast<u8>(v), 1), nullptr) << "vector " << v;
    }
}

struct FaultCase {
    u8 vector;
    const char* id;
    const char* info;
    const char* line;
    bool has_error_code;
};
const FaultCase faultCases[] = {
    // Whether the processor pushes an error code: Intel SDM vol. 3A, table 6-1.
    {0, "DBZ", "Divide By Zero Exception.", "Divide by Zero Exception.", false},
    {1, "DE", "Debug Exception", "Debug Exception.", false},
    {2, "NMI", "Non-Maskable Interrupt Exception.", "NMI Exception.", false},
    {3, "BE", "Breakpoint Exception.", "Breakpoint Exception", false},
    {4, "IDO", "Into Detected Overflow Exception.", "IDO Exception.", false},
    {5, "OOB", "Out of Bouunds Exception.", "OOB Exception.", false},
    {6, "IO", "Invalid OPCode Exception.", "Invalid OPCode Exception.", false},
    {7, "NC", "No Coprocessor Exception.", "No Coprocessor Exception.", false},
    {8, "DF", "Double Fault.", "Double Fault.", true},
    {9, "CSO", "Coprocessor Seg Overrun Exception.", "Coprocessor Seg Overrun Exception.", false},
    {10, "TSS", "Bad TSS Exception.", "Bad TSS Exception.", true},
    {11, "SNS", "Segment Not Present Exception.", "Segment Not Present Exception.", true},
    {12, "SF", "Stack Fault Exception.", "Stack Fault Exception.", true},
    {13, "GPF", "General Protection Fault.", "General Protection Fault.", true},
    {14, "PF", "Page Fault.", "Page Fault.", true},
    {15, "UI", "Unknown Interrupt Exception.", "Unknown Interrupt Exception.", false},
    {16, "CF", "Coprocessor Fault Exception.", "Coprocessor Fault Exception.", false},
    {17, "AC", "Alignment Check Exception.", "Alignment Check Exception.", true},
    {18, "MC", "Machine Check Exception.", "Machine Check Exception.", false},
};

std::string hex(u32 v) {
    char text[11];
    snprintf(text, sizeof(text), "0x%08X", v);
    return text;
}

TEST_F(Exceptions, EachHandlerShowsItsFaultWithTheRightView) {
    for (const FaultCase& c : faultCases) {
        fake::reset();
        fake::machine().interrupt_flag = true;
        fillFrame();
        // With an error code the processor pushed it below EIP; without, EIP comes first.
        const u32 error = 0x00000010, eip = 0xC0101234, cs = 0x08, eflags = 0x00010046;
        if (c.has_error_code) {
            frame.pushed[0] = error; frame.pushed[1] = eip; frame.pushed[2] = cs; frame.pushed[3] = eflags;
        } else {
            frame.pushed[0] = eip; frame.pushed[1] = cs; frame.pushed[2] = eflags; frame.pushed[3] = 0xBAD;
        }
        isr_frame = &frame.registers;
        isr_dispatch(c.vector);

        const std::string text = fake::machine().serial_text();
        const std::string expected = std::string("    Fault ID:   ") + c.id + "\r\n    Fault Info: " + c.info +
                                     "\r\n \r\n    Processor Info: \r\n";
        EXPECT_NE(text.find(expected), std::string::npos) << "vector " << int(c.vector) << "\n" << text;
        const std::string row4 = "        FS: 0x00000020       GS: 0x00000028    ERROR: " +
                                 hex(c.has_error_code ? error : 0) + "\r\n";
        const std::string row5 = "       EIP: " + hex(eip) + "       CS: " + hex(cs) + "   EFLAGS: " + hex(eflags) +
                                 "\r\n";
        EXPECT_NE(text.find(row4 + row5), std::string::npos) << "vector " << int(c.vector) << "\n" << text;
        // The handler's own line follows the fault screen once its halt returns (here the fake's HLT
        // returns at once), and then it halts again.
        const std::string ending = std::string(c.line) + "\r\n";
        ASSERT_GE(text.size(), ending.size());
        EXPECT_EQ(text.substr(text.size() - ending.size()), ending) << "vector " << int(c.vector);
        EXPECT_EQ(fake::machine().halts, 2u) << "vector " << int(c.vector);
        EXPECT_FALSE(fake::machine().interrupt_flag) << "vector " << int(c.vector);
    }
}

TEST_F(Exceptions, RegisterDumpShowsTheFiveRows) {
    fillFrame();
    frame.pushed[0] = 0x00000002;
    frame.pushed[1] = 0xC0100ABC;
    frame.pushed[2] = 0x00000008;
    frame.pushed[3] = 0x00000202;
    isr_frame = &frame.registers;
    isr_select_view(true);
    bsod("X", "Y");
    const std::string expected =
        "    Fault ID:   X\r\n"
        "    Fault Info: Y\r\n"
        " \r\n"
        "    Processor Info: \r\n"
        "       EBP: 0x11111111      EAX: 0x22222222      EBX: 0x33333333\r\n"
        "       ECX: 0x44444444      EDX: 0x55555555      ESI: 0x66666666\r\n"
        "       EDI: 0x77777777       DS: 0x00000010       ES: 0x00000018\r\n"
        "        FS: 0x00000020       GS: 0x00000028    ERROR: 0x00000002\r\n"
        "       EIP: 0xC0100ABC       CS: 0x00000008   EFLAGS: 0x00000202\r\n"
        " \r\n"
        "    Call Stack: ";
    const std::string text = fake::machine().serial_text();
    EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST_F(Exceptions, NoRegisterDumpBeforeTheFirstInterrupt) {
    isr_frame = nullptr;
    bsod("GDT", "Failed to load the GDT correctly.");
    const std::string text = fake::machine().serial_text();
    EXPECT_NE(text.find("    Fault Info: Failed to load the GDT correctly.\r\n \r\n    Call Stack: "), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Processor Info"), std::string::npos);
}

}  // namespace
