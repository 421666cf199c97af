// A whole disk image, as the input's bytes (zero-filled to whole 512-byte sectors), offered to the storage
// manager like a new drive: FAT32 detection, then listing and walking every directory it can reach and
// reading every file, which must not write a single sector; then writing a file and making a directory,
// which must stay on the disk; then the consistency check over the result. The kernel must never reach its
// fault screen, read or write past its buffers, or hang on any image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "fakes/fake_disk.h"
#include "support/fuzz_machine.h"
#include "lib/lists.h"
#include "memory/heap.h"
#include "storage/fat32.h"
#include "storage/fat32check.h"
#include "storage/storagemanagement.h"

namespace {

constexpr u32 SECTOR_SIZE = 512;
constexpr u32 MIN_SECTORS = 3;        // the boot record of a volume based at sector 1 is sector 2
constexpr u32 MAX_DIRECTORIES = 64;   // a walk visits at most this many directories
constexpr u32 MAX_DEPTH = 6;

using fuzz::require;

// Lists the directory, reads each file in it and descends into each subdirectory, as far as the limits go.
void walk(PStorage_Volume volume, const std::string& path, u32 depth, u32* directories) {
    if (depth > MAX_DEPTH || *directories >= MAX_DIRECTORIES) return;
    (*directories)++;
    u32 error = 0;
    PLinkedListBase entries = fat32::readDirHook(volume, path.c_str(), &error);
    std::vector<std::pair<std::string, bool>> names;
    for (PLinkedList node = entries->head; node != nullptr; node = node->next) {
        const PDirectory_Entry entry = static_cast<PDirectory_Entry>(node->data);
        names.emplace_back(entry->fileName, entry->entryType == directoryEntry);
    }
    freeDirectoryListing(entries);
    for (const auto& [name, isDirectory] : names) {
        if (name == "." || name == ".." || name.empty()) continue;
        if (isDirectory) {
            walk(volume, path + (path == "/" ? "" : "/") + name, depth + 1, directories);
        } else {
            void* data = nullptr;
            u32 size = 0;
            if (fat32::readfile(volume, path.c_str(), name.c_str(), &error, &data, &size) == 0) kfree(data);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t length) {
    fuzz::freshMachine();
    StorageManagment::init();
    fat32::init();

    u32 sectors = static_cast<u32>((length + SECTOR_SIZE - 1) / SECTOR_SIZE);
    if (sectors < MIN_SECTORS) sectors = MIN_SECTORS;
    fake::RamDisk disk(sectors, SECTOR_SIZE);
    if (length > 0) std::memcpy(disk.bytes.data(), input, length);
    const std::vector<u8> original = disk.bytes;

    const TStorage_Device device = disk.device();
    StorageManagment::register_device(&device);
    PLinkedListBase devices = StorageManagment::get_device_list();
    PStorage_Device registered = static_cast<PStorage_Device>(LL_Get(devices, LL_Size(devices) - 1));
    if (LL_Size(registered->volumes) == 0) {
        require(disk.writes() == 0, "detection wrote to the disk");
        return 0;
    }
    PStorage_Volume volume = static_cast<PStorage_Volume>(LL_Get(registered->volumes, 0));

    // Reading: lists, walks and file reads change nothing.
    u32 directories = 0;
    walk(volume, "/", 0, &directories);
    u32 error = 0;
    void* data = nullptr;
    u32 size = 0;
    if (fat32::readfile(volume, "/missing/path", "x", &error, &data, &size) == 0) kfree(data);
    require(disk.writes() == 0, "reading wrote to the disk");
    require(disk.bytes == original, "reading changed the image");
    require(disk.out_of_range == 0, "a read went past the end of the disk");

    // Writing: every sector written lies on the disk. A volume found damaged is mounted read-only; the write
    // path must hold on it all the same, so the fuzzer writes as if it had not been.
    volume->readOnly = nullptr;
    static const char text[] = "written by the fuzzer, across more than one sector when clusters are small";
    std::vector<u8> content(700);
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<u8>(text[i % (sizeof(text) - 1)]);
    fat32::writefile(volume, "/", "FUZZFILE", static_cast<u32>(content.size()), content.data(), &error);
    fat32::createDirHook(volume, "/", "FUZZDIR", fat32::ATTR_DIRECTORY, &error);
    fat32::writefile(volume, "/FUZZDIR", "INNER", 3, "abc", &error);
    fat32::writefile(volume, "/", "FUZZFILE", 1, "x", &error);
    require(disk.out_of_range == 0, "a write went past the end of the disk");

    directories = 0;
    walk(volume, "/", 0, &directories);
    fat32check::TCheckResult result = fat32check::checkVolume(volume);
    fat32check::freeResult(&result);
    require(disk.out_of_range == 0, "a transfer went past the end of the disk");
    return 0;
}
