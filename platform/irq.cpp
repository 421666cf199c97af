// platform/irq.cpp
#include "platform/irq.h"
#include "platform/log.h"
#include "platform/lowlevel.h"

namespace {
constexpr u8 ICW1_INIT_WITH_ICW4 = 0x11;
constexpr u8 ICW3_SLAVE_ON_IRQ2 = 0x04;    // master: bit 2, the line the slave sits on
constexpr u8 ICW3_SLAVE_IDENTITY = 0x02;   // slave: its cascade identity
constexpr u8 ICW4_8086 = 0x01;
constexpr u8 OCW1_UNMASK_ALL = 0x00;

// The controllers want time between initialisation words: each write gets one more bus delay.
void picWrite(u16 port, u8 value) {
    outb(port, value);
    io_wait();
}
}  // namespace

void irq_init() {
    writeTaggedLn("IRQ", "INIT START.");
    picWrite(pic::MASTER_COMMAND, ICW1_INIT_WITH_ICW4);
    picWrite(pic::SLAVE_COMMAND, ICW1_INIT_WITH_ICW4);
    picWrite(pic::MASTER_DATA, pic::MASTER_VECTOR_BASE);
    picWrite(pic::SLAVE_DATA, pic::SLAVE_VECTOR_BASE);
    picWrite(pic::MASTER_DATA, ICW3_SLAVE_ON_IRQ2);
    picWrite(pic::SLAVE_DATA, ICW3_SLAVE_IDENTITY);
    picWrite(pic::MASTER_DATA, ICW4_8086);
    picWrite(pic::SLAVE_DATA, ICW4_8086);
    picWrite(pic::MASTER_DATA, OCW1_UNMASK_ALL);
    picWrite(pic::SLAVE_DATA, OCW1_UNMASK_ALL);
    writeTaggedLn("IRQ", "INIT END.");
}
