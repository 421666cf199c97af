// A whole disk image, as the input's bytes (zero-filled to whole 512-byte sectors), found as a volume and then
// repaired: the repair must stay on the disk, and a volume it says it repaired (with room for every copy it
// needed) must check clean afterwards, and take a new file that the check still calls clean. The kernel must
// never reach its fault screen, read or write past its buffers, or hang on any image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "fakes/fake_disk.h"
#include "support/fuzz_machine.h"
#include "lib/lists.h"
#include "storage/fat32.h"
#include "storage/fat32check.h"
#include "storage/fat32repair.h"
#include "storage/storagemanagement.h"

namespace {

constexpr u32 SECTOR_SIZE = 512;
constexpr u32 MIN_SECTORS = 3;   // the boot record of a volume based at sector 1 is sector 2

using fuzz::require;

u32 findings(PStorage_Volume volume) {
    fat32check::TCheckResult result = fat32check::checkVolume(volume);
    const u32 count = LL_Size(result.findings);
    fat32check::freeResult(&result);
    return count;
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

    const TStorage_Device device = disk.device();
    StorageManagment::register_device(&device);
    PLinkedListBase devices = StorageManagment::get_device_list();
    PStorage_Device registered = static_cast<PStorage_Device>(LL_Get(devices, LL_Size(devices) - 1));
    if (LL_Size(registered->volumes) == 0) return 0;
    PStorage_Volume volume = static_cast<PStorage_Volume>(LL_Get(registered->volumes, 0));

    const fat32repair::TRepairResult repaired = fat32repair::repairVolume(volume);
    require(disk.out_of_range == 0, "the repair went past the end of the disk");
    if (!repaired.repaired || repaired.notCopied != 0) return 0;
    require(findings(volume) == 0, "a repaired volume does not check clean");
    volume->readOnly = nullptr;
    u32 error = 0;
    fat32::writefile(volume, "/", "AFTER", 5, "after", &error);
    if (error == fat32::fatOK) require(findings(volume) == 0, "a save on a repaired volume left damage");
    require(disk.out_of_range == 0, "a write went past the end of the disk");
    return 0;
}
