// drivers/ps2controller.cpp
#include "drivers/ps2controller.h"
#include "platform/lowlevel.h"

namespace ps2 {

namespace {
u16 port(Port p) { return static_cast<u16>(p); }
}  // namespace

Status readStatus() { return Status{inb(port(Port::Status))}; }

bool waitRead(u32 polls) {
    for (u32 i = 0; i < polls; i++)
        if (readStatus().outputFull()) return true;
    return false;
}

bool waitWrite(u32 polls) {
    for (u32 i = 0; i < polls; i++)
        if (!readStatus().inputFull()) return true;
    return false;
}

void writeCommand(Command command) {
    waitWrite();
    outb(port(Port::Command), static_cast<u8>(command));
}

void writeData(u8 value) {
    waitWrite();
    outb(port(Port::Data), value);
}

u8 readData(u32 polls) {
    waitRead(polls);
    return inb(port(Port::Data));
}

void flushOutput() {
    for (u32 i = 0; i < FLUSH_LIMIT && readStatus().outputFull(); i++) inb(port(Port::Data));
}

Configuration readConfiguration() {
    writeCommand(Command::ReadConfiguration);
    return Configuration{readData()};
}

void writeConfiguration(Configuration configuration) {
    writeCommand(Command::WriteConfiguration);
    writeData(configuration.raw);
}

void writeAux(u8 value) {
    writeCommand(Command::WriteAux);
    writeData(value);
}

// Runs with interrupts off and both device interrupts off in the controller, so every answer is read here
// and none reaches an interrupt handler as a key.
void bringUpController() {
    InterruptGuard guard;
    writeCommand(Command::DisableKeyboardPort);
    writeCommand(Command::DisableAuxPort);
    flushOutput();
    Configuration configuration = readConfiguration();
    configuration.raw |= Configuration::SYSTEM_FLAG | Configuration::TRANSLATION | Configuration::AUX_CLOCK_OFF;
    configuration.raw &= ~(Configuration::KEYBOARD_INTERRUPT | Configuration::AUX_INTERRUPT |
                           Configuration::KEYBOARD_CLOCK_OFF);
    writeConfiguration(configuration);
    writeCommand(Command::EnableKeyboardPort);
    writeData(static_cast<u8>(DeviceCommand::Reset));
    readData(DEVICE_RESET_POLLS);   // the acknowledgement
    readData(DEVICE_RESET_POLLS);   // the self-test result
    writeData(static_cast<u8>(DeviceCommand::EnableReporting));
    readData();
    flushOutput();
    configuration.raw |= Configuration::KEYBOARD_INTERRUPT;
    writeConfiguration(configuration);
}

}  // namespace ps2
