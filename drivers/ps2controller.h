// drivers/ps2controller.h
// The 8042 PS/2 controller that the keyboard and the mouse sit behind: its two ports, its commands, the bits
// of its status and configuration bytes, the commands both devices understand, and the bounded access
// routines. Every wait gives up after a fixed number of status polls; a timed-out wait is answered false and
// the caller decides whether the access goes ahead anyway. All port access goes through the low-level
// services.
#pragma once
#include "lib/types.h"

namespace ps2 {

enum class Port : u16 {
    Data = 0x60,      // bytes from the devices, bytes to the keyboard, command arguments
    Status = 0x64,    // read: the status byte
    Command = 0x64,   // write: a controller command
};

enum class Command : u8 {
    ReadConfiguration = 0x20,    // the configuration byte follows on the data port
    WriteConfiguration = 0x60,   // the next data byte becomes the configuration byte
    DisableAuxPort = 0xA7,
    EnableAuxPort = 0xA8,
    DisableKeyboardPort = 0xAD,
    EnableKeyboardPort = 0xAE,
    WriteAux = 0xD4,             // the next data byte goes to the auxiliary (mouse) device
    PulseReset = 0xFE,           // pulses the processor's reset line
};

// Commands both devices take on the data port, and what they answer.
enum class DeviceCommand : u8 {
    EnableReporting = 0xF4,   // keyboard: scanning on; mouse: data reporting on
    SetDefaults = 0xF6,
    Reset = 0xFF,             // answered with an acknowledgement, then the self-test result
};
constexpr u8 DEVICE_ACK = 0xFA;
constexpr u8 DEVICE_SELF_TEST_PASSED = 0xAA;

struct Status {
    u8 raw;
    constexpr bool outputFull() const { return raw & 0x01; }   // a byte waits on the data port
    constexpr bool inputFull() const { return raw & 0x02; }    // the controller has not taken the last write
    constexpr bool auxData() const { return raw & 0x20; }      // the waiting byte came from the mouse
};
static_assert(sizeof(Status) == 1);
static_assert(Status{0x01}.outputFull() && !Status{0x01}.inputFull() && !Status{0x01}.auxData());
static_assert(Status{0x02}.inputFull() && !Status{0x02}.outputFull());
static_assert(Status{0x21}.auxData() && Status{0x21}.outputFull());

struct Configuration {
    u8 raw;
    static constexpr u8 KEYBOARD_INTERRUPT = 1u << 0;   // IRQ 1 for keyboard bytes
    static constexpr u8 AUX_INTERRUPT = 1u << 1;        // IRQ 12 for mouse bytes
    static constexpr u8 SYSTEM_FLAG = 1u << 2;          // the power-on self-test passed
    static constexpr u8 KEYBOARD_CLOCK_OFF = 1u << 4;   // the keyboard port is disabled
    static constexpr u8 AUX_CLOCK_OFF = 1u << 5;        // the mouse port is disabled
    static constexpr u8 TRANSLATION = 1u << 6;          // keyboard bytes are translated to scan code set 1
    constexpr bool keyboardInterrupt() const { return raw & KEYBOARD_INTERRUPT; }
    constexpr bool auxInterrupt() const { return raw & AUX_INTERRUPT; }
    constexpr bool translation() const { return raw & TRANSLATION; }
};
static_assert(sizeof(Configuration) == 1);
static_assert(Configuration{0x03}.keyboardInterrupt() && Configuration{0x03}.auxInterrupt());
static_assert(!Configuration{0x03}.translation() && Configuration{0x40}.translation());

constexpr u32 WAIT_POLLS = 100;            // the controller answers a command within this many status reads
constexpr u32 DEVICE_RESET_POLLS = 500000; // a keyboard's self-test takes up to about a second
constexpr u32 FLUSH_LIMIT = 64;            // more bytes than the controller and a device queue can hold

Status readStatus();
// Poll the status port up to `polls` times: until a byte waits (read) or the controller has taken the last
// write (write). True when the condition came in time.
bool waitRead(u32 polls = WAIT_POLLS);
bool waitWrite(u32 polls = WAIT_POLLS);
// Wait to write, then send; the byte goes out whether the wait succeeded or not.
void writeCommand(Command command);
void writeData(u8 value);
// Wait to read, then read the data port whatever the wait answered.
u8 readData(u32 polls = WAIT_POLLS);
// Reads and drops every byte waiting, up to FLUSH_LIMIT of them.
void flushOutput();
// The configuration byte as the controller reads it back, and a new one.
Configuration readConfiguration();
void writeConfiguration(Configuration configuration);
// Sends a byte to the mouse: wait to write, WriteAux, wait to write, the byte.
void writeAux(u8 value);

// Sets the controller up for the keyboard whatever the firmware left: both ports off, the output buffer
// emptied, a configuration byte with the system flag, scan-code translation and (last) the keyboard
// interrupt, the mouse port and its interrupt left off; then the keyboard port on, the keyboard reset and
// enabled. The mouse's load turns its own port and interrupt on afterwards. Runs with interrupts off.
void bringUpController();

}  // namespace ps2
