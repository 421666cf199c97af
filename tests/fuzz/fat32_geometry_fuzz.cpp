// FAT32 on disks of any size, up to 2^32 - 1 sectors: the input names the device's sector count (4 bytes,
// little-endian) and then any number of sectors by number (4 bytes) and content (512 bytes); every other sector
// reads as zeros. Detection, listing, walking and file reads must not write, and writes must stay on the
// device, whatever geometry the boot record claims: huge FATs, clusters of one sector on a 2 TiB disk, chains
// that run through millions of clusters. Buffers sized from the disk must stay within one heap block (the
// fuzz heap stops the run above it, as the kernel's does with its fault screen).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "support/fuzz_machine.h"   // first: it brings in the C library before lib/types.h renames srand
#include "lib/lists.h"
#include "memory/heap.h"
#include "storage/fat32.h"
#include "storage/storagemanagement.h"

namespace {

constexpr u32 SECTOR_SIZE = 512;
constexpr u32 MIN_SECTORS = 3;

std::map<u32, std::vector<u8>> sectors;
u32 writes = 0;
u32 outside = 0;

using fuzz::require;

void readHook(PStorage_Device device, u32 first, u32 count, void* buffer) {
    for (u32 i = 0; i < count; i++) {
        const u64 sector = static_cast<u64>(first) + i;
        u8* slice = static_cast<u8*>(buffer) + static_cast<size_t>(i) * SECTOR_SIZE;
        if (sector >= device->maxSectorCount) outside++;
        auto it = sectors.find(static_cast<u32>(sector));
        if (it == sectors.end()) std::memset(slice, 0, SECTOR_SIZE);
        else std::memcpy(slice, it->second.data(), SECTOR_SIZE);
    }
}

void writeHook(PStorage_Device device, u32 first, u32 count, void* buffer) {
    for (u32 i = 0; i < count; i++) {
        const u64 sector = static_cast<u64>(first) + i;
        writes++;
        if (sector >= device->maxSectorCount) {
            outside++;
            continue;
        }
        const u8* slice = static_cast<const u8*>(buffer) + static_cast<size_t>(i) * SECTOR_SIZE;
        sectors[static_cast<u32>(sector)].assign(slice, slice + SECTOR_SIZE);
    }
}

u32 le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t length) {
    if (length < 4) return 0;
    fuzz::freshMachine();
    sectors.clear();
    writes = outside = 0;
    u32 count = le32(input);
    if (count < MIN_SECTORS) count = MIN_SECTORS;
    for (size_t at = 4; at + 4 <= length; at += 4 + SECTOR_SIZE) {
        std::vector<u8> data(SECTOR_SIZE, 0);
        const size_t available = length - at - 4 < SECTOR_SIZE ? length - at - 4 : SECTOR_SIZE;
        std::memcpy(data.data(), input + at + 4, available);
        sectors[le32(input + at)] = data;
    }

    TStorage_Device device{};
    device.controller = ControllerRAM;
    device.maxSectorCount = count;
    device.sectorSize = SECTOR_SIZE;
    device.readHook = readHook;
    device.writeHook = writeHook;
    TStorage_Volume volume{&device, 1, SECTOR_SIZE, count - 1, nullptr, 0};

    u32 error = 0;
    PLinkedListBase root = fat32::readDirectory(&volume, "/", &error);
    std::vector<std::string> names;
    for (PLinkedList node = root->head; node != nullptr && names.size() < 8; node = node->next) {
        const fat32::TDirectory* entry = static_cast<const fat32::TDirectory*>(node->data);
        std::string name(entry->name, fat32::SHORT_NAME_LENGTH);
        name.erase(name.find_last_not_of(' ') + 1);
        if (!name.empty() && name.find('\0') == std::string::npos) names.push_back(name);
    }
    LL_Free(root);
    for (const std::string& name : names) {
        void* data = nullptr;
        u32 size = 0;
        if (fat32::readfile(&volume, "/", name.c_str(), &error, &data, &size) == 0) kfree(data);
        LL_Free(fat32::readDirectory(&volume, name.c_str(), &error));
    }
    require(writes == 0, "reading wrote to the disk");
    require(outside == 0, "a read went past the end of the disk");

    fat32::writefile(&volume, "/", "FUZZFILE", 5, "fuzz!", &error);
    fat32::createDirHook(&volume, "/", "FUZZDIR", fat32::ATTR_DIRECTORY, &error);
    require(outside == 0, "a transfer went past the end of the disk");
    return 0;
}
