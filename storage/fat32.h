// storage/fat32.h
// The kernel's own FAT32 variant: the one filesystem driver. It formats a storage device, recognises the
// layout when a device registers, and lists, creates, reads and writes directories and files on a volume.
//
// Layout of a volume based at sector S (R reserved sectors, F FAT sectors, C sectors per cluster):
//   S + 1                     boot record (TBootRecord)
//   S + 1 + R .. S + R + F    the one allocation table, 32-bit little-endian entries
//   D = S + 1 + R + F         data area; cluster n is sectors D + n*C .. D + n*C + C - 1
// Clusters are numbered from 0 at the start of the data area; entries 0 and 1 are set at format, cluster 1
// is the root directory and allocation starts at cluster 2. The end-of-chain mark is 0xFFFFFFF8.
//
// Nothing on the disk is trusted: the geometry is checked against the device before any sector moves, every
// cluster number is checked against the end of the FAT and of the device, chains stop when they loop, and
// every write lands inside a cluster of the volume or inside the FAT. Operations read the boot record afresh
// and keep no state between calls. A sector the device cannot move ends an operation's disk traffic: it
// answers fatReadError or fatWriteError (the device record names the sector) and writes nothing after it.
#pragma once
#include "lib/lists.h"
#include "lib/types.h"
#include "storage/storagemanagement.h"

namespace fat32 {

// The boot record, sector S + 1. Multi-byte fields are little-endian byte arrays.
struct TBootRecord {
    u8 jump[3];
    char oemName[8];              // "KOVEX V1"
    u8 bytesPerSector[2];
    u8 sectorsPerCluster;
    u8 reservedSectors[2];        // 32, counted from the boot record
    u8 fatCount;                  // 1
    u8 rootEntryCount[2];
    u8 totalSectors16[2];
    u8 mediaDescriptor;           // 0xF8
    u8 sectorsPerFat16[2];
    u8 sectorsPerTrack[2];
    u8 headCount[2];
    u8 hiddenSectors[4];          // the base sector S
    u8 totalSectors[4];
    u8 sectorsPerFat[4];
    u8 flagsAndVersion[5];
    u8 rootCluster[4];            // 1
    u8 infoSector[2];
    u8 backupBootSector[2];
    u8 reserved[12];
    u8 driveNumber;               // 0x80
    u8 reserved2;
    u8 extendedSignature;         // 0x29
    u8 volumeId[4];               // 0x3E
    char volumeLabel[11];
    char filesystemType[8];       // "FAT32   "
    u8 bootCode[417];
    u8 signature[4];              // 0x55AA as a 32-bit value: bytes 0xAA, 0x55, 0, 0
} __attribute__((packed));
static_assert(sizeof(TBootRecord) == 512);
static_assert(__builtin_offsetof(TBootRecord, oemName) == 3);
static_assert(__builtin_offsetof(TBootRecord, bytesPerSector) == 11);
static_assert(__builtin_offsetof(TBootRecord, sectorsPerCluster) == 13);
static_assert(__builtin_offsetof(TBootRecord, reservedSectors) == 14);
static_assert(__builtin_offsetof(TBootRecord, fatCount) == 16);
static_assert(__builtin_offsetof(TBootRecord, rootEntryCount) == 17);
static_assert(__builtin_offsetof(TBootRecord, totalSectors16) == 19);
static_assert(__builtin_offsetof(TBootRecord, mediaDescriptor) == 21);
static_assert(__builtin_offsetof(TBootRecord, sectorsPerFat16) == 22);
static_assert(__builtin_offsetof(TBootRecord, sectorsPerTrack) == 24);
static_assert(__builtin_offsetof(TBootRecord, headCount) == 26);
static_assert(__builtin_offsetof(TBootRecord, hiddenSectors) == 28);
static_assert(__builtin_offsetof(TBootRecord, totalSectors) == 32);
static_assert(__builtin_offsetof(TBootRecord, sectorsPerFat) == 36);
static_assert(__builtin_offsetof(TBootRecord, flagsAndVersion) == 40);
static_assert(__builtin_offsetof(TBootRecord, rootCluster) == 45);
static_assert(__builtin_offsetof(TBootRecord, infoSector) == 49);
static_assert(__builtin_offsetof(TBootRecord, backupBootSector) == 51);
static_assert(__builtin_offsetof(TBootRecord, reserved) == 53);
static_assert(__builtin_offsetof(TBootRecord, driveNumber) == 65);
static_assert(__builtin_offsetof(TBootRecord, extendedSignature) == 67);
static_assert(__builtin_offsetof(TBootRecord, volumeId) == 68);
static_assert(__builtin_offsetof(TBootRecord, volumeLabel) == 72);
static_assert(__builtin_offsetof(TBootRecord, filesystemType) == 83);
static_assert(__builtin_offsetof(TBootRecord, bootCode) == 91);
static_assert(__builtin_offsetof(TBootRecord, signature) == 508);

// A directory entry, the classic 32-byte 8.3 entry. A first name byte of 0 ends the directory.
struct TDirectory {
    char name[8];                 // space-padded, in the case supplied
    char extension[3];            // space-padded or zero
    u8 attributes;                // 0x10 directory; any other value is a file
    u8 reserved;
    u8 creationTimeFine;
    u8 creationTime[2];
    u8 creationDate[2];
    u8 lastAccessDate[2];
    u8 clusterHigh[2];
    u8 modificationTime[2];
    u8 modificationDate[2];
    u8 clusterLow[2];
    u8 fileSize[4];               // bytes, kept by writefile
} __attribute__((packed));
using PDirectory = TDirectory*;
static_assert(sizeof(TDirectory) == 32);
static_assert(__builtin_offsetof(TDirectory, extension) == 8);
static_assert(__builtin_offsetof(TDirectory, attributes) == 11);
static_assert(__builtin_offsetof(TDirectory, creationTimeFine) == 13);
static_assert(__builtin_offsetof(TDirectory, creationTime) == 14);
static_assert(__builtin_offsetof(TDirectory, creationDate) == 16);
static_assert(__builtin_offsetof(TDirectory, lastAccessDate) == 18);
static_assert(__builtin_offsetof(TDirectory, clusterHigh) == 20);
static_assert(__builtin_offsetof(TDirectory, modificationTime) == 22);
static_assert(__builtin_offsetof(TDirectory, modificationDate) == 24);
static_assert(__builtin_offsetof(TDirectory, clusterLow) == 26);
static_assert(__builtin_offsetof(TDirectory, fileSize) == 28);

constexpr u32 FAT_FREE = 0;
constexpr u32 FAT_BAD = 0xFFFFFFF7;
constexpr u32 FAT_END = 0xFFFFFFF8;
constexpr u8 ATTR_DIRECTORY = 0x10;
constexpr u8 ATTR_FILE = 0x00;        // what writefile gives the files it creates
constexpr u32 RESERVED_SECTORS = 32;
constexpr u32 ROOT_CLUSTER = 1;
constexpr u32 FIRST_FREE_CLUSTER = 2;
constexpr u32 BOOT_SIGNATURE = 0x55AA;
constexpr u8 EXTENDED_BOOT_SIGNATURE = 0x29;
constexpr u8 MEDIA_FIXED_DISK = 0xF8;
constexpr u8 DRIVE_NUMBER = 0x80;
constexpr u32 VOLUME_ID = 0x3E;
constexpr u32 SHORT_NAME_LENGTH = 8;
static_assert(SHORT_NAME_LENGTH == MAX_FILE_NAME_LENGTH);   // the name every filesystem keeps whole
constexpr u32 EXTENSION_LENGTH = 3;
constexpr u32 BOOT_RECORD_SECTOR_OFFSET = 1;   // the boot record is sector S + 1
constexpr u32 FAT_ENTRY_SIZE = 4;              // bytes per allocation-table entry
// The short names of a directory's first two entries: itself and its parent.
inline constexpr char DOT_NAME[SHORT_NAME_LENGTH] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
inline constexpr char DOTDOT_NAME[SHORT_NAME_LENGTH] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' '};

// Error codes stored by the operations. 1 and 4 are the classic ones; the rest name the bounds a write
// respects.
enum TFat32Error : u32 {
    fatOK = 0,
    fatNotFound = 1,        // a path component, or the file, is not there
    fatBadName = 2,         // empty, or holds "/": no path could name it
    fatBadVolume = 3,       // the boot record's geometry does not fit the device
    fatExists = 4,          // the name is taken (for writefile: by a directory)
    fatReadError = 5,       // the device could not read a sector; nothing was written after it
    fatWriteError = 6,      // the device could not write a sector; nothing was written after it
    fatVolumeFull = 9,      // not enough free clusters; nothing was written
    fatDirectoryFull = 11,  // no free slot in the directory's cluster; nothing was written
    fatTooLarge = 12,       // more data than one heap block holds (kalloc_limit): nothing was read or written
    fatReadOnly = 13,       // the volume was found damaged when it was mounted (volume->readOnly says why)
};

// The numbers every operation works with, derived from a boot record that passed the checks.
struct TGeometry {
    u32 base;                // S
    u32 bytesPerSector;      // B, equal to the device's sector size
    u32 sectorsPerCluster;   // C
    u32 reservedSectors;     // R
    u32 fatSectors;          // F
    u32 fatStart;            // S + 1 + R
    u32 dataStart;           // D
    u32 rootCluster;
    u32 fatEntries;          // F * B / 4
    u32 clusterCount;        // clusters 0 .. clusterCount - 1 lie wholly inside the FAT and the device
    u32 entriesPerCluster;   // C * B / 32
};

// The filesystem table registered with the storage manager (null before init).
PFilesystem filesystem();

// Fills the table (name "FAT32") and registers it.
void init();
// Formats the device: base sector S, N sectors, *sectorsPerCluster sectors per cluster. Refuses, writing
// nothing, when the layout does not fit: no sectors per cluster (or more than 255), a sector size that holds
// no whole directory entries, a FAT of zero sectors, or a device too small for the FAT and clusters 0 to 2.
bool create_volume(PStorage_Device device, u32 count, u32 first, u32* sectorsPerCluster);
// Reads sector 2; a boot record of this layout registers a volume based at sector 1.
void detectVolumes(PStorage_Device device);

// FAT32's own code in the storage vocabulary: what the filesystem table's hooks answer their callers with.
StorageError storageError(u32 code);

// The operations behind the filesystem table's hooks, answering FAT32's own codes; the table itself holds
// thin hooks that map those codes at this boundary (storageError), so no user of the table sees them.
PLinkedListBase readDirHook(PStorage_Volume volume, const char* path, u32* error);   // TDirectory_Entry list
u32 createDirHook(PStorage_Volume volume, const char* path, const char* name, u32 attributes, u32* error);
// 0 when read: *data is a new heap buffer (the caller frees it), *size its length in bytes: a file's recorded
// size, a directory's whole chain. 1 when the path or the name is not found, the volume is unusable, or the
// data would not fit one heap block (fatTooLarge). Chains and listings stop growing at that size too, so a
// damaged disk whose chains run through millions of clusters lists what fits rather than stopping the machine.
u32 readfile(PStorage_Volume volume, const char* path, const char* name, u32* error, void** data, u32* size);
// Creates the file when the name is new, else replaces its content. Every check comes before the first
// write: on any error nothing on the volume has changed. The writes go in an order that a power cut between
// any two of them leaves either the old file or the new one whole, never a mix:
//   1. the new content into free clusters (never the old chain's: a save needs room for the whole new file),
//   2. their FAT chain,
//   3. the directory entry, switched to the new chain and size in one sector write,
//   4. the old chain freed.
// The drive may hold writes in its cache and put them on the medium in any order, so its cache is flushed
// after 2 and after 3; the save returns with the new file on the medium, and 4 may still wait in the cache.
// A cut before 3 leaves the new clusters marked used by nobody, one after it the old ones; kovexfs repair
// frees both. Clusters that any other entry holds (its chain as readfile follows it, or its first cluster
// even when the FAT calls it free) are never written and never freed, whatever the FAT says: on a damaged
// volume the old chain is freed only up to the first cluster another entry holds.
void writefile(PStorage_Volume volume, const char* path, const char* name, u32 size, const void* data,
               u32* error);

// ---- For the host tool (kovexfs) and the tests ----
// Forgets the registered table (init registers it again).
void reset();
// The working parts.
void cleanstring(const char* text, char* destination);    // first 8 characters, space-padded
u8* readBootRecord(PStorage_Volume volume);                // new buffer of one sector (S + 1); caller frees
bool readGeometry(PStorage_Volume volume, const u8* bootRecord, TGeometry* geometry);
// A cluster outside the FAT reads as FAT_BAD; writing one changes nothing.
u32 readFat(PStorage_Volume volume, u32 cluster, const u8* bootRecord);
void WriteFat(PStorage_Volume volume, u32 cluster, u32 value, const u8* bootRecord);
PLinkedListBase getFatChain(PStorage_Volume volume, u32 first, const u8* bootRecord);   // u32 elements
// Up to count free clusters in ascending order (8-byte elements, the number in the first word); fewer when
// the volume has fewer. The FAT is not changed.
PLinkedListBase findFreeClusters(PStorage_Volume volume, u32 count, const u8* bootRecord);
PLinkedListBase getDirEntries(PStorage_Volume volume, u32 firstCluster, const u8* bootRecord);  // TDirectory
bool compareArray(const char* a, const char* b);
// One TDirectory_Entry per raw entry, each fileName a new terminated string ("docs", "notes.txt"), a file's
// size its recorded one; the raw listing is freed. freeDirectoryListing gives everything back.
PLinkedListBase fat2GenericEntries(PLinkedListBase rawListing);
// The last entry of the directory at path whose short name is the name's (the one readfile and writefile
// take), as a TDirectory_Entry with its recorded size. fatOK fills *entry (freeDirectoryEntry gives its name
// back); fatNotFound when the directory or the name is not there; the volume's error otherwise.
u32 lookupEntry(PStorage_Volume volume, const char* path, const char* name, PDirectory_Entry entry);
PLinkedListBase readDirectory(PStorage_Volume volume, const char* path, u32* error);     // TDirectory list
// Answers the new entry's first cluster, or 0 (never a cluster an entry gets) when it stored an error.
u32 writeDirectory(PStorage_Volume volume, const char* path, const char* name, u32 attributes, u32* error,
                   const char* extension);

u32 entryCluster(const TDirectory* entry);
u32 entrySize(const TDirectory* entry);

}  // namespace fat32
