// platform/irq.h
// The two 8259A interrupt controllers: remapped at boot so that IRQ 0 to 15 arrive on vectors 32 to 47,
// with every line unmasked. The dispatcher (platform/isr) acknowledges them after each interrupt.
#pragma once
#include "lib/types.h"

namespace pic {
constexpr u16 MASTER_COMMAND = 0x20;
constexpr u16 MASTER_DATA = 0x21;
constexpr u16 SLAVE_COMMAND = 0xA0;
constexpr u16 SLAVE_DATA = 0xA1;
constexpr u8 END_OF_INTERRUPT = 0x20;   // non-specific EOI
constexpr u8 MASTER_VECTOR_BASE = 32;   // IRQ 0 to 7
constexpr u8 SLAVE_VECTOR_BASE = 40;    // IRQ 8 to 15
}  // namespace pic

// The vector on which IRQ `irq` (0 to 15) arrives.
constexpr u8 irq_vector(u8 irq) { return static_cast<u8>(pic::MASTER_VECTOR_BASE + irq); }

// Reinitialises both controllers with vector bases 32 and 40, the slave on IRQ 2, and no line masked.
void irq_init();
