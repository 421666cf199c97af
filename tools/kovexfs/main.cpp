// tools/kovexfs/main.cpp
// kovexfs: puts files onto a Kovex disk image and reads them back, with the kernel's own FAT32 code over the
// image file as a block device of 512-byte sectors.
//
//   kovexfs [-v] format IMAGE [SPC]       the layout DISK format writes (base sector 1, 4 sectors a cluster,
//                                         or SPC of 1, 2, 4, ... 128: a directory holds one cluster of
//                                         entries); quiet unless -v, which prints the layout's figures
//   kovexfs ls IMAGE [PATH]
//   kovexfs mkdir IMAGE PATH NAME
//   kovexfs put IMAGE PATH NAME FILE
//   kovexfs get IMAGE PATH NAME [FILE]    standard output without FILE
//   kovexfs check IMAGE                   exit 1 when the volume is damaged
//   kovexfs repair IMAGE                  mends what check finds, keeping every readable file's bytes;
//                                         exit 1 when the volume is still damaged afterwards
//
// Names are shown with their control bytes escaped (\x1b for ESC), so nothing on a disk can drive the
// terminal that lists it.
//
// Every failure is one line on standard error and a non-zero exit. The FAT32 code checks a write completely
// before it changes the first sector, so a refused write leaves the image as it was. Like Kovex at start, the
// tool checks the volume it finds: put and mkdir refuse a damaged one (say why) until repair has mended it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "host_platform.h"
#include "memory/heap.h"
#include "storage/fat32.h"
#include "storage/fat32check.h"
#include "storage/fat32repair.h"
#include "storage/storagemanagement.h"

namespace {

constexpr u32 SECTOR_SIZE = 512;
constexpr int EXIT_USAGE = 2;

bool io_failed = false;
bool verbose = false;   // -v: say what a command did, not only what went wrong

void imageRead(PStorage_Device device, u32 first, u32 count, void* buffer) {
    const size_t bytes = static_cast<size_t>(count) * SECTOR_SIZE;
    const ssize_t got = pread(static_cast<int>(device->controllerId), buffer, bytes,
                              static_cast<off_t>(first) * SECTOR_SIZE);
    if (got < 0 || static_cast<size_t>(got) != bytes) {
        if (got >= 0) std::memset(static_cast<char*>(buffer) + got, 0, bytes - static_cast<size_t>(got));
        io_failed = true;
    }
}

// A call of no sectors (flushWrites) writes nothing: kovexfs leaves it to the host when what pwrite took reaches
// the disk.
void imageWrite(PStorage_Device device, u32 first, u32 count, void* buffer) {
    if (count == FLUSH_COUNT) return;
    if (static_cast<u64>(first) + count > device->maxSectorCount) {
        io_failed = true;   // never grow the image: the disk ends where it ends
        return;
    }
    const size_t bytes = static_cast<size_t>(count) * SECTOR_SIZE;
    const ssize_t put = pwrite(static_cast<int>(device->controllerId), buffer, bytes,
                               static_cast<off_t>(first) * SECTOR_SIZE);
    if (put < 0 || static_cast<size_t>(put) != bytes) io_failed = true;
}

[[noreturn]] void fail(const std::string& line, int code = 1) {
    std::fprintf(stderr, "kovexfs: %s\n", line.c_str());
    std::exit(code);
}

void usage() {
    std::fputs("usage: kovexfs [-v] format IMAGE [SECTORS_PER_CLUSTER]\n"
               "       kovexfs ls IMAGE [PATH]\n"
               "       kovexfs mkdir IMAGE PATH NAME\n"
               "       kovexfs put IMAGE PATH NAME FILE\n"
               "       kovexfs get IMAGE PATH NAME [FILE]\n"
               "       kovexfs check IMAGE\n"
               "       kovexfs repair IMAGE\n",
               stderr);
    std::exit(EXIT_USAGE);
}

struct Image {
    std::string path;
    TStorage_Device device{};
};

Image openImage(const std::string& path, bool writable) {
    const int fd = open(path.c_str(), writable ? O_RDWR : O_RDONLY);
    if (fd < 0) fail(path + ": " + std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) fail(path + ": " + std::strerror(errno));
    const u64 sectors = static_cast<u64>(st.st_size) / SECTOR_SIZE;
    if (sectors > 0xFFFFFFFFull) fail(path + ": larger than 2^32 sectors");
    Image image;
    image.path = path;
    image.device.controller = ControllerIDE;
    image.device.controllerId = static_cast<u32>(fd);
    image.device.maxSectorCount = static_cast<u32>(sectors);
    image.device.sectorSize = SECTOR_SIZE;
    image.device.readHook = imageRead;
    image.device.writeHook = imageWrite;
    return image;
}

// The volume FAT32's own detection finds on the image.
PStorage_Volume findVolume(Image& image) {
    kovexfs::volume_found = false;
    fat32::detectVolumes(&image.device);
    if (io_failed) fail(image.path + ": cannot read sector 2");
    if (!kovexfs::volume_found) fail(image.path + ": no Kovex FAT32 volume (no boot record in sector 2)");
    return &kovexfs::found_volume;
}

void finish(const Image& image) {
    if (io_failed) fail(image.path + ": a sector could not be transferred");
    if (close(static_cast<int>(image.device.controllerId)) != 0) fail(image.path + ": " + std::strerror(errno));
}

std::string shortName(const std::string& name) { return name.substr(0, fat32::SHORT_NAME_LENGTH); }

// Control bytes (and the backslash, so the escapes cannot be forged) as \xNN.
std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char byte : text) {
        if (fat32check::isControlByte(byte) || byte == '\\') {
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02x", byte);
            out += hex;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string describe(u32 error, const std::string& image, const std::string& path, const std::string& name) {
    switch (error) {
    case fat32::fatNotFound: return image + ": no directory \"" + path + "\"";
    case fat32::fatBadName: return "\"" + name + "\" cannot be a name: it is empty or holds \"/\"";
    case fat32::fatBadVolume: return image + ": the boot record does not describe a volume on this image";
    case fat32::fatExists: return image + ": \"" + shortName(name) + "\" already exists in \"" + path + "\"";
    case fat32::fatVolumeFull: return image + ": not enough free clusters; nothing was written";
    case fat32::fatDirectoryFull: return image + ": directory \"" + path + "\" is full; nothing was written";
    case fat32::fatTooLarge: return image + ": \"" + name + "\" is larger than memory can hold; nothing was moved";
    case fat32::fatReadOnly:
        return image + ": the volume is damaged (" + std::string(kovexfs::found_volume.readOnly) +
               "); nothing was written: kovexfs repair mends it";
    default: return image + ": error " + std::to_string(error);
    }
}

void noteTruncation(const std::string& name) {
    if (name.size() > fat32::SHORT_NAME_LENGTH)
        std::fprintf(stderr, "kovexfs: note: names keep their first 8 characters: \"%s\"\n", shortName(name).c_str());
}

int commandFormat(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) usage();
    u32 sectorsPerCluster = StorageManagment::FORMAT_SECTORS_PER_CLUSTER;
    if (args.size() == 2) {
        const unsigned long spc = std::strtoul(args[1].c_str(), nullptr, 10);
        if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) fail("sectors per cluster: 1, 2, 4, 8, 16, 32, 64 or 128");
        sectorsPerCluster = static_cast<u32>(spc);
    }
    Image image = openImage(args[0], true);
    if (image.device.maxSectorCount == 0) fail(image.path + ": empty image");
    if (!fat32::create_volume(&image.device, image.device.maxSectorCount - 1, StorageManagment::FORMAT_FIRST_SECTOR,
                              &sectorsPerCluster))
        fail(image.path + ": too small for the layout; nothing was written");
    finish(image);
    if (verbose) std::printf("%s formatted.\n", image.path.c_str());
    return 0;
}

int commandLs(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) usage();
    Image image = openImage(args[0], false);
    PStorage_Volume volume = findVolume(image);
    const std::string path = args.size() == 2 ? args[1] : "/";
    u32 error = 0;
    PLinkedListBase listing = fat32::readDirectory(volume, path.c_str(), &error);
    if (error != 0) fail(describe(error, image.path, path, ""));
    for (PLinkedList node = listing->head; node != nullptr; node = node->next) {   // indexing walks from the head
        const fat32::TDirectory* entry = static_cast<const fat32::TDirectory*>(node->data);
        std::string name(entry->name, fat32::SHORT_NAME_LENGTH);
        name.erase(name.find_last_not_of(' ') + 1);
        const bool directory = entry->attributes == fat32::ATTR_DIRECTORY;
        std::printf("%-4s %-8s %10u  cluster %u\n", directory ? "dir" : "file", escaped(name).c_str(),
                    directory ? 0u : fat32::entrySize(entry), fat32::entryCluster(entry));
    }
    LL_Free(listing);
    finish(image);
    return 0;
}

int commandMkdir(const std::vector<std::string>& args) {
    if (args.size() != 3) usage();
    Image image = openImage(args[0], true);
    PStorage_Volume volume = findVolume(image);
    u32 error = 0;
    noteTruncation(args[2]);
    fat32::createDirHook(volume, args[1].c_str(), args[2].c_str(), fat32::ATTR_DIRECTORY, &error);
    if (error != 0) fail(describe(error, image.path, args[1], args[2]));
    finish(image);
    return 0;
}

int commandPut(const std::vector<std::string>& args) {
    if (args.size() != 4) usage();
    FILE* source = std::fopen(args[3].c_str(), "rb");
    if (source == nullptr) fail(args[3] + ": " + std::strerror(errno));
    std::vector<unsigned char> data;
    unsigned char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), source)) > 0) data.insert(data.end(), chunk, chunk + got);
    const bool readError = std::ferror(source) != 0;
    std::fclose(source);
    if (readError) fail(args[3] + ": read error");
    if (data.size() >= 0xFFFFFFFFull) fail(args[3] + ": larger than 4 GiB");
    Image image = openImage(args[0], true);
    PStorage_Volume volume = findVolume(image);
    u32 error = 0;
    noteTruncation(args[2]);
    fat32::writefile(volume, args[1].c_str(), args[2].c_str(), static_cast<u32>(data.size()), data.data(), &error);
    if (error == fat32::fatExists)
        fail(image.path + ": \"" + shortName(args[2]) + "\" is a directory in \"" + args[1] + "\"");
    if (error != 0) fail(describe(error, image.path, args[1], args[2]));
    finish(image);
    return 0;
}

int commandGet(const std::vector<std::string>& args) {
    if (args.size() != 3 && args.size() != 4) usage();
    Image image = openImage(args[0], false);
    PStorage_Volume volume = findVolume(image);
    u32 error = 0;
    void* data = nullptr;
    u32 size = 0;
    if (fat32::readfile(volume, args[1].c_str(), args[2].c_str(), &error, &data, &size) != 0) {
        if (error == fat32::fatNotFound)
            fail(image.path + ": no \"" + shortName(args[2]) + "\" in directory \"" + args[1] + "\"");
        fail(describe(error, image.path, args[1], args[2]));
    }
    finish(image);
    FILE* target = args.size() == 4 ? std::fopen(args[3].c_str(), "wb") : stdout;
    if (target == nullptr) fail(args[3] + ": " + std::strerror(errno));
    const bool ok = std::fwrite(data, 1, size, target) == size;
    if (target != stdout ? std::fclose(target) != 0 : std::fflush(stdout) != 0) fail("cannot write the file");
    if (!ok) fail("cannot write the file");
    kfree(data);
    return 0;
}

// The check's findings, one line each, and the summary line; true when the volume is clean.
bool report(const Image& image, PStorage_Volume volume) {
    fat32check::TCheckResult result = fat32check::checkVolume(volume);
    const u32 problems = LL_Size(result.findings);
    for (PLinkedList node = result.findings->head; node != nullptr; node = node->next) {
        const fat32check::TCheckFinding* f = static_cast<const fat32check::TCheckFinding*>(node->data);
        std::printf("damage: %s %u", fat32check::problemText(f->problem), f->cluster);
        if (f->detail != 0) std::printf(" (%u)", f->detail);
        std::printf("\n");
    }
    std::printf("%s: %u directories, %u files, %u of %u clusters in use: %s\n", image.path.c_str(),
                result.directories, result.files, result.usedClusters, result.clusterCount,
                problems == 0 ? "clean" : "damaged");
    fat32check::freeResult(&result);
    return problems == 0;
}

int commandCheck(const std::vector<std::string>& args) {
    if (args.size() != 1) usage();
    Image image = openImage(args[0], false);
    PStorage_Volume volume = findVolume(image);
    const bool clean = report(image, volume);
    finish(image);
    return clean ? 0 : 1;
}

int commandRepair(const std::vector<std::string>& args) {
    if (args.size() != 1) usage();
    Image image = openImage(args[0], true);
    PStorage_Volume volume = findVolume(image);
    const fat32repair::TRepairResult r = fat32repair::repairVolume(volume);
    if (!r.repaired) {
        io_failed = false;
        report(image, volume);
        fail(image.path + ": not repaired: the boot record does not describe a volume on this image, or a "
             "sector could not be moved");
    }
    std::printf("repaired: %u lost clusters freed, %u chains ended, %u clusters copied apart, %u entries cut, "
                "%u sizes fitted, %u dot entries and %u names mended\n",
                r.lostFreed, r.chainsEnded, r.clustersCopied, r.entriesCut, r.sizesFitted, r.dotsMended,
                r.namesMended);
    if (r.notCopied != 0)
        std::printf("not enough free clusters to copy %u crossing chains apart: they were ended instead\n",
                    r.notCopied);
    const bool clean = report(image, volume);
    finish(image);
    return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "-v") == 0) {
        verbose = true;
        kovexfs::show_terminal_text = true;
        first++;
    }
    if (argc - first < 1) usage();
    const std::string command = argv[first];
    const std::vector<std::string> args(argv + first + 1, argv + argc);
    fat32::init();
    if (command == "format") return commandFormat(args);
    if (command == "ls") return commandLs(args);
    if (command == "mkdir") return commandMkdir(args);
    if (command == "put") return commandPut(args);
    if (command == "get") return commandGet(args);
    if (command == "check") return commandCheck(args);
    if (command == "repair") return commandRepair(args);
    usage();
}
