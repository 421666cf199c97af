// net/E1000.cpp
#include "net/E1000.h"
#include "platform/log.h"
#include "drivers/PCI.h"
#include "drivers/driver_management.h"
#include "platform/isr.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "platform/x86.h"
#include "memory/heap.h"
#include "memory/vmemorymanager.h"
#include "net/net.h"

namespace E1000 {

namespace {

State state;

constexpr const char* TAG = "E1000 Driver";
constexpr u32 PCI_IRQ_LINES = 16;   // the two interrupt controllers; 0xFF means no line was assigned
constexpr u8 IRQ_VECTOR_BASE = 32;
constexpr u32 BAR_IO_SPACE = 1u << 0;
constexpr u32 BAR_IO_ADDRESS = 0xFFFFFFF0u;
constexpr u32 BAR_MEMORY_ADDRESS = 0xFFFFFFF0u;   // bits 0-3 are the BAR's type and prefetch flags
constexpr u32 MTA_ENTRIES = 128;
constexpr u32 REGISTER_BLOCK_BYTES = 128 * 1024;   // the 8254x's memory BAR
constexpr u32 NO_DEVICE_ANSWERS = 0xFFFFFFFFu;     // what a read of an address nobody decodes gives
constexpr u32 EEPROM_ADDRESS_SHIFT = 8;
constexpr u32 EEPROM_DATA_SHIFT = 16;

// A block of `bytes` on a 16-byte boundary. Heap allocations are 8-byte aligned and never cross a heap page
// (one physically contiguous 4 MiB block), so the rounded-up block is physically contiguous as well.
u8* allocRing(u32 bytes) {
    const u32 raw = reinterpret_cast<u32>(kalloc(bytes + RING_ALIGNMENT - 1));
    u8* ring = reinterpret_cast<u8*>((raw + RING_ALIGNMENT - 1) & ~(RING_ALIGNMENT - 1));
    fill_bytes(ring, 0, bytes);
    return ring;
}

u16 readEEPROM(u8 word) {
    writeRegister(EERD, (static_cast<u32>(word) << EEPROM_ADDRESS_SHIFT) | EERD_START);
    u32 value = 0;
    for (u32 polls = 0; polls < EEPROM_READ_POLLS; polls++) {
        value = readRegister(EERD);
        if (value & EERD_DONE) break;
    }
    return static_cast<u16>(value >> EEPROM_DATA_SHIFT);
}

bool detectEEPROM() {
    state.eepromPresent = false;
    writeRegister(EERD, EERD_START);
    for (u32 polls = 0; polls < EEPROM_DETECT_POLLS && !state.eepromPresent; polls++)
        if (readRegister(EERD) & EERD_DONE) state.eepromPresent = true;
    return state.eepromPresent;
}

void setLinkUp() { writeRegister(CTRL, readRegister(CTRL) | CTRL_SLU); }

void rxInit() {
    u8* ring = allocRing(RX_DESCRIPTORS * sizeof(TE1000_rx_desc));
    for (u32 i = 0; i < RX_DESCRIPTORS; i++) {
        state.rxDescs[i] = reinterpret_cast<volatile TE1000_rx_desc*>(ring + sizeof(TE1000_rx_desc) * i);
        state.rxBuffers[i] = static_cast<u8*>(kalloc(RX_BUFFER_SIZE));
        state.rxDescs[i]->addr = vmemorymanager::vtop(reinterpret_cast<u32>(state.rxBuffers[i]));
        state.rxDescs[i]->status = 0;
    }
    const u32 physical = vmemorymanager::vtop(reinterpret_cast<u32>(ring));
    writeTagged(TAG, "RX VMem: ");
    writeHexLn(reinterpret_cast<u32>(ring));
    writeTagged(TAG, "RX Mem: ");
    writeHexLn(physical);
    writeRegister(RDBAL, physical);
    writeRegister(RDBAH, 0);
    writeRegister(RDLEN, RX_DESCRIPTORS * sizeof(TE1000_rx_desc));
    writeRegister(RDH, 0);
    writeRegister(RDT, RX_DESCRIPTORS - 1);
    state.rxIndex = 0;
    state.rxInsideLongFrame = false;
    writeRegister(RCTL, RCTL_VALUE);
}

void txInit() {
    u8* ring = allocRing(TX_DESCRIPTORS * sizeof(TE1000_tx_desc));
    for (u32 i = 0; i < TX_DESCRIPTORS; i++) {
        state.txDescs[i] = reinterpret_cast<volatile TE1000_tx_desc*>(ring + sizeof(TE1000_tx_desc) * i);
        state.txDescs[i]->addr = 0;
        state.txDescs[i]->cmd = 0;
        state.txDescs[i]->status = DESC_DONE;   // free
    }
    const u32 physical = vmemorymanager::vtop(reinterpret_cast<u32>(ring));
    writeHexLn(reinterpret_cast<u32>(ring));
    writeHexLn(physical);
    writeRegister(TDBAH, 0);
    writeRegister(TDBAL, physical);
    writeRegister(TDLEN, TX_DESCRIPTORS * sizeof(TE1000_tx_desc));
    writeRegister(TDH, 0);
    writeRegister(TDT, 0);
    state.txIndex = 0;
    writeRegister(TCTL, TCTL_VALUE);
    if (state.cardType == ctI217 || state.cardType == ct82577LM) {
        writeRegister(TCTL, TCTL_VALUE_LATER_PARTS);
        writeRegister(TIPG, TIPG_VALUE);
    }
}

// The physical address of a frame. Mappings are only ever added, never changed, so the translation of the
// last 4 MiB page seen stays right; frames come from the same few pages, and the lookup (with its tracer push)
// runs once per page instead of once per frame.
u32 physicalOf(const u8* frame) {
    const u32 address = reinterpret_cast<u32>(frame);
    const u32 page = address >> vmemorymanager::PAGE_SHIFT;
    const u32 offset = address & ((1u << vmemorymanager::PAGE_SHIFT) - 1);
    if (page != state.cachedPage) {
        state.cachedPhysicalBase = vmemorymanager::vtop(address) - offset;
        state.cachedPage = page;
    }
    return state.cachedPhysicalBase + offset;
}

bool descriptorFilled() {
    volatile TE1000_rx_desc* d = state.rxDescs[state.rxIndex];
    return d != nullptr && (d->status & DESC_DONE);
}

// One pass over the receive ring: every filled descriptor's frame goes up, in ring order, and the emptied
// descriptors go back to the card together, with one write of the last one's index to RDT (each register
// access is a trip through the bus, or out of an emulator, and costs more than the frame's whole way up the
// stack). A pass takes at most the ring's length. Answers whether it took any.
bool takeFilledDescriptors() {
    u16 taken = 0;
    while (taken < RX_DESCRIPTORS) {
        if (!descriptorFilled()) break;
        volatile TE1000_rx_desc* d = state.rxDescs[state.rxIndex];
        __atomic_signal_fence(__ATOMIC_SEQ_CST);   // the status is read before the frame
        u16 length = d->length;
        if (length > RX_BUFFER_SIZE) length = RX_BUFFER_SIZE;
        // A frame longer than one buffer spans several descriptors; none of its pieces is a frame, so the
        // whole of it is dropped, up to and including the descriptor marked end-of-packet.
        const bool endOfPacket = d->status & RX_END_OF_PACKET;
        if (endOfPacket && !state.rxInsideLongFrame) net::recv(state.rxBuffers[state.rxIndex], length);
        state.rxInsideLongFrame = !endOfPacket;
        d->status = 0;
        state.rxIndex = static_cast<u16>((state.rxIndex + 1) % RX_DESCRIPTORS);
        taken++;
    }
    if (taken == 0) return false;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);   // the cleared status words are written before the card is told
    writeRegister(RDT, static_cast<u16>((state.rxIndex + RX_DESCRIPTORS - 1) % RX_DESCRIPTORS));
    return true;
}

bool loadAs(TCardType type, void* device) {
    if (state.loaded) return false;   // one card: the driver keeps a single device's state
    state.cardType = type;
    return load(device);
}

}  // namespace

const char* cardName(TCardType type) {
    switch (type) {
        case ctUnknown: return "Unknown";
        case ctE1000: return "Generic E1000";
        case ctI217: return "I217";
        case ct82577LM: return "82577LM";
    }
    return "Unknown";
}

void init() {
    tracer_push("E1000.init");
    state.cardType = ctUnknown;
    struct TDriverEntry {
        const char* name;
        u16 device;
        TDriverLoadCallback callback;
    };
    static const TDriverEntry drivers[] = {
        {"E1000 Ethernet Driver", DEVICE_E1000, loadE1000},       // 82540EM
        {"I217 Ethernet Driver", DEVICE_I217, loadI217},
        {"82577LM Ethernet Driver", DEVICE_82577LM, load82577LM},
    };
    for (const TDriverEntry& d : drivers) {
        const TDeviceIdentifier id = {biPCI, VENDOR_INTEL, ID_ANY, ID_ANY, ID_ANY, d.device, nullptr};
        driver_management::register_driver(d.name, &id, d.callback);
    }
}

bool loadE1000(void* device) { return loadAs(ctE1000, device); }
bool loadI217(void* device) { return loadAs(ctI217, device); }
bool load82577LM(void* device) { return loadAs(ct82577LM, device); }

u32 readRegister(u16 offset) {
    if (state.ioMode) {
        outl(static_cast<u16>(state.ioBase + IOADDR), offset);
        return inl(static_cast<u16>(state.ioBase + IODATA));
    }
    return x86::mmio_read32(state.registers + offset);
}

void writeRegister(u16 offset, u32 value) {
    if (state.ioMode) {
        outl(static_cast<u16>(state.ioBase + IOADDR), offset);
        outl(static_cast<u16>(state.ioBase + IODATA), value);
        return;
    }
    x86::mmio_write32(state.registers + offset, value);
}

bool readMACAddress() {
    tracer_push("E1000.readMACAddress");
    if (state.eepromPresent) {
        for (u8 word = 0; word < 3; word++) {
            const u16 value = readEEPROM(word);
            state.mac.bytes[2 * word] = static_cast<u8>(value);
            state.mac.bytes[2 * word + 1] = static_cast<u8>(value >> 8);
        }
        return true;
    }
    // No EEPROM: the first receive address, as firmware left it, through the same register path as the rest.
    const u32 low = readRegister(RAL0);
    if (low == 0) return false;
    const u32 high = readRegister(RAH0);
    for (u32 i = 0; i < 4; i++) state.mac.bytes[i] = static_cast<u8>(low >> (8 * i));
    state.mac.bytes[4] = static_cast<u8>(high);
    state.mac.bytes[5] = static_cast<u8>(high >> 8);
    return true;
}

bool load(void* device) {
    tracer_push("E1000.load");
    writeTaggedLn(TAG, "Load Start.");
    writeTagged(TAG, "Card Type: ");
    writeStringLn(cardName(state.cardType));
    const PCI::TPCI_Device* pci = static_cast<const PCI::TPCI_Device*>(device);
    bool result = false;
    if (pci != nullptr) {
        const u32 bar0 = pci->BAR0;
        state.ioMode = (bar0 & BAR_IO_SPACE) != 0;
        state.ioBase = static_cast<u16>(bar0 & BAR_IO_ADDRESS);
        state.memBase = bar0 & BAR_MEMORY_ADDRESS;
        if (!state.ioMode && state.memBase == 0) {
            // Firmware gave the BAR no address; reading "registers" there would read the RAM at physical 0.
            writeTaggedLn(TAG, "BAR0 holds no address: the firmware gave the card no registers.");
            writeTaggedLn(TAG, "Load Finish.");
            return false;
        }
        // In I/O mode the registers are reached through a port number instead.
        if (!state.ioMode) state.registers = kpalloc_range(state.memBase, REGISTER_BLOCK_BYTES);
        if (readRegister(STATUS) == NO_DEVICE_ANSWERS) {
            // Nothing decodes the address (firmware left the BAR or the decoder off): every read is all ones,
            // which no register of a working card holds. Taking it would give the MAC FF:FF:FF:FF:FF:FF.
            writeTaggedLn(TAG, "Registers read all ones: no card answers there.");
            writeTaggedLn(TAG, "Load Finish.");
            return false;
        }
        state.pciBus = pci->bus;
        state.pciSlot = pci->slot;
        state.pciFunc = pci->func;
        PCI::setBusMaster(state.pciBus, state.pciSlot, state.pciFunc, true);
        writeTaggedLn(TAG, detectEEPROM() ? "EEPROM Exists: YES." : "EEPROM Exists: NO.");
        if (!readMACAddress()) {
            writeTaggedLn(TAG, "MAC Read Failed.");
        } else {
            writeTagged(TAG, "MAC Address: ");
            writeMACLnWND(&state.mac, 0);
            setLinkUp();
            for (u32 i = 0; i < MTA_ENTRIES; i++) writeRegister(static_cast<u16>(MTA + 4 * i), 0);
            // The rings exist before the card may interrupt or the stack may send.
            rxInit();
            txInit();
            net::registerNetworkCard(sendPacket, &state.mac);
            if (pci->interrupt_line < PCI_IRQ_LINES)
                isr_add_hook(static_cast<u8>(pci->interrupt_line + IRQ_VECTOR_BASE), handleInterrupt);
            writeRegister(IMS, IMS_FIRST);
            writeRegister(IMS, IMS_SECOND);
            readRegister(ICR);
            state.loaded = true;
            registerCommands();
            result = true;
        }
    }
    writeTaggedLn(TAG, "Load Finish.");
    return result;
}

bool sendPacket(u8* frame, u16 length) {
    InterruptGuard guard;   // commands and the receive path both send; one descriptor at a time
    volatile TE1000_tx_desc* d = state.txDescs[state.txIndex];
    d->addr = physicalOf(frame);
    d->length = length;
    d->cso = 0;
    d->cmd = TX_CMD;
    d->status = 0;
    d->css = 0;
    d->special = 0;
    const u16 sent = state.txIndex;
    state.txIndex = static_cast<u16>((state.txIndex + 1) % TX_DESCRIPTORS);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);   // the descriptor is complete before the card is told
    writeRegister(TDT, state.txIndex);
    for (u32 polls = 0; polls < TX_POLL_LIMIT; polls++)
        if (state.txDescs[sent]->status != 0) return false;
    return true;
}

void handleInterrupt() {
    // Every descriptor the card has filled goes up, whichever receive cause (timer, ring low, overrun) the
    // card reported: a frame left behind would wait for the next interrupt. Handing descriptors back lets the
    // card store frames it was holding for want of room, so the ring is looked at again until a pass finds
    // it empty. The causes are read (and so cleared) after that, not before: the answers to the frames leave
    // without waiting for a register read, and the causes the answers themselves raise (descriptors written
    // back) are cleared with the rest instead of calling the handler again. A frame stored before the read is
    // in the ring for the look after it; one stored after it raises its cause, and the card interrupts again.
    net::beginReceiveBatch();
    for (;;) {
        while (takeFilledDescriptors()) {
        }
        const u32 cause = readRegister(ICR);
        if (cause & ICR_LSC) setLinkUp();
        if (!descriptorFilled()) break;
    }
    net::endReceiveBatch();
    writeRegister(IMS, IMS_REARM);
}

TMACAddress* getMACPointer() { return &state.mac; }

void registerCommands() {
    if (state.commandsRegistered) return;
    state.commandsRegistered = true;
    addCommands();
}

const State& currentState() { return state; }

void reset() { state = {}; }

}  // namespace E1000
