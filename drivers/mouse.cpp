// drivers/mouse.cpp
#include "drivers/mouse.h"
#include "console/console.h"
#include "console/windows.h"
#include "drivers/driver_management.h"
#include "drivers/ps2controller.h"
#include "platform/isr.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"

namespace {

const char* const TAG = "PS/2 MOUSE";
constexpr i32 NINE_BIT_RANGE = 256;   // a set sign bit puts the byte this far below zero

struct TButtonState {
    bool held;
    TMousePos downAt;
};

// Written only by the mouse interrupt (and by load and tests, with the interrupt not yet attached).
struct State {
    u8 packet[MOUSE_PACKET_SIZE] = {};
    u32 packetIndex = 0;
    TMousePos position = {0, 0};
    TButtonState left = {false, {0, 0}};
    TButtonState right = {false, {0, 0}};
};
State state;

bool samePlace(TMousePos a, TMousePos b) { return a.x == b.x && a.y == b.y; }

i32 clamp(i64 value, i64 highest) {
    if (highest < 0) highest = 0;
    if (value > highest) value = highest;
    if (value < 0) value = 0;
    return static_cast<i32>(value);
}

void movePointer(const TMousePacket& p) {
    const PConsoleProperties screen = getConsoleProperties();
    i64 x = state.position.x, y = state.position.y;
    if (!p.xOverflow && !p.yOverflow) {
        x += p.dx;
        y -= p.dy;   // the screen's y grows downward
    }
    state.position.x = clamp(x, static_cast<i64>(screen->widthPixels) - MOUSE_POINTER_MARGIN);
    state.position.y = clamp(y, static_cast<i64>(screen->heightPixels) - MOUSE_POINTER_MARGIN);
}

void reportButtons(const TMousePacket& p) {
    if (p.leftButton && !state.left.held) {
        state.left.held = true;
        state.left.downAt = state.position;
        beginMouseDrag();
    } else if (!p.leftButton && state.left.held) {
        if (samePlace(state.position, state.left.downAt)) postMouseClick(true);
        endMouseDrag();
        state.left.held = false;
    }
    if (p.rightButton && !state.right.held) {
        state.right.held = true;
        state.right.downAt = state.position;
    } else if (!p.rightButton) {
        if (state.right.held && samePlace(state.position, state.right.downAt)) postMouseClick(false);
        state.right.held = false;
    }
}

// IRQ 12. Only bytes the controller marks as the mouse's are taken: a keyboard byte that arrives behind the
// last mouse byte stays for the keyboard's own interrupt.
void mouseInterrupt() {
    while (ps2::waitRead() && ps2::readStatus().auxData()) mouseReceiveByte(inb(static_cast<u16>(ps2::Port::Data)));
}

// One handler per vector: a second would only poll an emptied controller on every interrupt.
bool hookAttached() { return isr_has_hook(MOUSE_VECTOR, mouseInterrupt); }

// The mouse's answer to a command: read and dropped.
void sendToMouse(ps2::DeviceCommand command) {
    ps2::writeAux(static_cast<u8>(command));
    ps2::readData();
}

bool mouseLoad(void*) {
    TracerScope trace("mouse.load");
    {
        // The keyboard port stays shut while the controller talks to the mouse, so no key can be taken for
        // the configuration byte or an acknowledgement, nor an acknowledgement for a key.
        InterruptGuard guard;
        ps2::writeCommand(ps2::Command::DisableKeyboardPort);
        ps2::writeCommand(ps2::Command::EnableAuxPort);
        ps2::flushOutput();   // whatever the mouse sent before anyone listened
        ps2::Configuration configuration = ps2::readConfiguration();
        configuration.raw |= ps2::Configuration::AUX_INTERRUPT;
        ps2::writeConfiguration(configuration);
        sendToMouse(ps2::DeviceCommand::SetDefaults);
        sendToMouse(ps2::DeviceCommand::EnableReporting);
        ps2::writeCommand(ps2::Command::EnableKeyboardPort);
        if (!hookAttached()) isr_add_hook(MOUSE_VECTOR, mouseInterrupt);
    }
    writeTaggedLn(TAG, "LOADED.");
    writeTagged(TAG, "Memory: ");
    writeHexLn(static_cast<u32>(reinterpret_cast<usize>(&state.position)));
    return true;
}

}  // namespace

TMousePacket decodeMousePacket(const u8 (&bytes)[MOUSE_PACKET_SIZE]) {
    using namespace MousePacketByte0;
    const u8 flags = bytes[0];
    TMousePacket p = {};
    p.yOverflow = flags & Y_OVERFLOW;
    p.xOverflow = flags & X_OVERFLOW;
    p.ySign = flags & Y_SIGN;
    p.xSign = flags & X_SIGN;
    p.middleButton = flags & MIDDLE_BUTTON;
    p.rightButton = flags & RIGHT_BUTTON;
    p.leftButton = flags & LEFT_BUTTON;
    p.dx = static_cast<i32>(bytes[1]) - (p.xSign ? NINE_BIT_RANGE : 0);
    p.dy = static_cast<i32>(bytes[2]) - (p.ySign ? NINE_BIT_RANGE : 0);
    return p;
}

void mouseReceiveByte(u8 byte) {
    if (state.packetIndex == 0 && !(byte & MousePacketByte0::ALWAYS_SET)) return;   // not a first byte: dropped
    state.packet[state.packetIndex++] = byte;
    if (state.packetIndex < MOUSE_PACKET_SIZE) return;
    state.packetIndex = 0;
    const TMousePacket p = decodeMousePacket(state.packet);
    movePointer(p);
    reportButtons(p);
    setMousePosition(state.position.x, state.position.y);
}

TMousePos getMousePos() { return state.position; }

void resetMouseState() { state = {}; }

void initMouse() {
    TracerScope trace("mouse.init");
    writeTaggedLn(TAG, "INIT BEGIN.");
    resetMouseState();
    const TDeviceIdentifier identifier = {biUnknown, 0, 0, 0, 0, 0, nullptr};
    driver_management::register_driver_ex("PS/2 Mouse", &identifier, mouseLoad, true);
    writeTaggedLn(TAG, "INIT END.");
}
