// drivers/mouse.h
// The PS/2 mouse: brings up the controller's auxiliary port, assembles the three-byte packets that arrive on
// IRQ 12 (vector 0x2C), keeps the pointer position in screen pixels and reports to the console: the position
// after every packet, the start and end of a left-button drag, and completed left and right clicks (a press
// and release at the same pixel). The console turns these into focus, drags and click events. Registers with
// driver management as a device-less driver that is loaded at once.
//
// Packet decoding and assembly are plain logic over bytes (no port access), so they run unchanged on the host.
#pragma once
#include "lib/types.h"

struct TMousePacket {
    i32 dx;              // positive to the right
    i32 dy;              // as the mouse reports it: positive upward
    bool yOverflow;      // bit 7 of the first byte
    bool xOverflow;      // bit 6
    bool ySign;          // bit 5: dy is negative
    bool xSign;          // bit 4: dx is negative
    bool middleButton;   // bit 2
    bool rightButton;    // bit 1
    bool leftButton;     // bit 0
};
using PMousePacket = TMousePacket*;

struct TMousePos {
    i32 x;   // pixels from the left edge
    i32 y;   // pixels from the top edge
};
using PMousePos = TMousePos*;
static_assert(sizeof(TMousePos) == 8);

constexpr u8 MOUSE_VECTOR = 0x2C;            // IRQ 12 after the controller remapping
constexpr u32 MOUSE_PACKET_SIZE = 3;
constexpr i32 MOUSE_POINTER_MARGIN = 8;      // the pointer stops this many pixels short of the right and bottom

// The bits of a packet's first byte.
namespace MousePacketByte0 {
constexpr u8 LEFT_BUTTON = 1u << 0;
constexpr u8 RIGHT_BUTTON = 1u << 1;
constexpr u8 MIDDLE_BUTTON = 1u << 2;
constexpr u8 ALWAYS_SET = 1u << 3;   // set in every first byte: what brings a stream that lost a byte back in step
constexpr u8 X_SIGN = 1u << 4;
constexpr u8 Y_SIGN = 1u << 5;
constexpr u8 X_OVERFLOW = 1u << 6;
constexpr u8 Y_OVERFLOW = 1u << 7;
}  // namespace MousePacketByte0

void initMouse();

// The packet of three bytes: the flags of byte 0, and 9-bit two's-complement deltas whose sign bits are in
// byte 0 (with the sign set the value is the byte - 256).
TMousePacket decodeMousePacket(const u8 (&bytes)[MOUSE_PACKET_SIZE]);
// One byte of the stream, as the interrupt hands it on. A byte without bit 3 where a packet should start is
// dropped; the third byte of a packet moves the pointer (unless an overflow bit is set), clamps it to the
// screen, reports drags and clicks, then the position.
void mouseReceiveByte(u8 byte);
TMousePos getMousePos();
// The pointer at (0, 0), no packet begun, no button held: the driver's state at load.
void resetMouseState();
