// The file contract that the filesystems' users speak: FAT32's own codes in the storage vocabulary with the
// sentence and the number a person reads for each, the hooks of the registered FAT32 table answering in
// those words, the entry lookup with the size recorded on the disk, and the release of a generic listing.
// The volume is a RAM disk formatted the way DISK format does it.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fakes/fake_disk.h"
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "lib/lists.h"
#include "memory/heap.h"
#include "storage/fat32.h"
#include "storage/storagemanagement.h"

namespace {

constexpr u32 SECTOR = 512;
constexpr u32 SECTORS = 8192;
constexpr u32 C = StorageManagment::FORMAT_SECTORS_PER_CLUSTER;

class StorageContract : public ::testing::Test {
protected:
    fake::RamDisk disk{SECTORS};
    TStorage_Device device{};
    TStorage_Volume volume{};

    void SetUp() override {
        fake::reset();
        fake::boot_memory();
        StorageManagment::init();
        fat32::init();
        device = disk.device();
        device.volumes = LL_New(StorageManagment::VOLUME_ELEMENT_SIZE);
        u32 spc = C;
        ASSERT_TRUE(fat32::create_volume(&device, SECTORS - 1, 1, &spc));
        volume = {&device, 1, SECTOR, SECTORS - 1, fat32::filesystem(), nullptr};
    }

    PFilesystem table() const { return fat32::filesystem(); }
    // The first sector of the root directory (cluster 1), from the format's arithmetic.
    static u32 rootSector() { return 1 + 1 + fat32::RESERVED_SECTORS + ((SECTORS - 1) / C * 4) / SECTOR + 1 * C; }

    StorageError put(const char* path, const char* name, const std::string& content) {
        StorageError error = StorageError::Unknown;
        table()->writeHook(&volume, path, name, static_cast<u32>(content.size()), content.data(), &error);
        return error;
    }
    StorageError makeDirectory(const char* path, const char* name) {
        StorageError error = StorageError::Unknown;
        table()->createDirHook(&volume, path, name, fat32::ATTR_DIRECTORY, &error);
        return error;
    }
};

struct MappingCase {
    u32 fat32Code;
    StorageError error;
    u32 shownNumber;    // what "error N" has always shown for it
    const char* text;   // what "Not saved: ..." has always said; null: the number is shown instead
};
const MappingCase mappingCases[] = {
    {fat32::fatOK, StorageError::None, 0, nullptr},
    {fat32::fatNotFound, StorageError::NotFound, 1, "the directory does not exist."},
    {fat32::fatBadName, StorageError::BadName, 2, "that is not a valid file name."},
    {fat32::fatBadVolume, StorageError::BadVolume, 3, "the volume cannot be read."},
    {fat32::fatExists, StorageError::Exists, 4, "a directory has that name."},
    {fat32::fatReadError, StorageError::ReadError, 5, "Disk read error; nothing was written."},
    {fat32::fatWriteError, StorageError::WriteError, 6, "Disk write error."},
    {fat32::fatVolumeFull, StorageError::VolumeFull, 9, "the disk is full."},
    {fat32::fatDirectoryFull, StorageError::DirectoryFull, 11, "the directory is full."},
    {fat32::fatTooLarge, StorageError::TooLarge, 12, "the file is larger than memory holds in one piece."},
    {fat32::fatReadOnly, StorageError::ReadOnly, 13, "the volume is read-only, found damaged at start:"},
    {7, StorageError::Unknown, 0xFF, nullptr},            // no FAT32 code has these numbers
    {0xFFFFFFFF, StorageError::Unknown, 0xFF, nullptr},
};

TEST(StorageErrors, EveryFat32CodeHasItsStorageWordNumberAndSentence) {
    for (const MappingCase& c : mappingCases) {
        const StorageError error = fat32::storageError(c.fat32Code);
        EXPECT_EQ(error, c.error) << c.fat32Code;
        EXPECT_EQ(static_cast<u32>(error), c.shownNumber) << c.fat32Code;
        const char* text = storageErrorText(error);
        if (c.text == nullptr) EXPECT_EQ(text, nullptr) << c.fat32Code;
        else EXPECT_STREQ(text, c.text) << c.fat32Code;
    }
}

TEST_F(StorageContract, TheTableHooksAnswerInStorageWords) {
    ASSERT_EQ(makeDirectory("", "docs"), StorageError::None);
    EXPECT_EQ(makeDirectory("", "docs"), StorageError::Exists);
    EXPECT_EQ(makeDirectory("nowhere", "x"), StorageError::NotFound);
    EXPECT_EQ(put("", "docs", "a file over a directory"), StorageError::Exists);
    EXPECT_EQ(put("", "", "no name"), StorageError::BadName);

    void* data = nullptr;
    u32 size = 0;
    StorageError error = StorageError::Unknown;
    EXPECT_EQ(table()->readHook(&volume, "", "missing", &error, &data, &size), 1u);
    EXPECT_EQ(error, StorageError::NotFound);

    error = StorageError::Unknown;
    PLinkedListBase listing = table()->readDirHook(&volume, "nowhere", &error);
    EXPECT_EQ(error, StorageError::NotFound);
    freeDirectoryListing(listing);

    volume.readOnly = "chains cross at cluster 12";
    EXPECT_EQ(put("", "notes", "kept out"), StorageError::ReadOnly);
    volume.readOnly = nullptr;

    disk.failing_reads.insert(rootSector());
    EXPECT_EQ(put("", "notes", "the root cannot be read"), StorageError::ReadError);
}

struct LookupCase {
    const char* path;
    const char* name;
    StorageError error;
    const char* fileName;   // null when nothing is filled in
    TDirectory_Entry_Type type;
    u32 size;
};

TEST_F(StorageContract, LookupAnswersTheEntryWithTheSizeOnTheDisk) {
    ASSERT_EQ(makeDirectory("", "docs"), StorageError::None);
    ASSERT_EQ(put("", "notes", std::string(1234, 'n')), StorageError::None);
    ASSERT_EQ(put("docs", "inner", std::string(5000, 'i')), StorageError::None);
    ASSERT_EQ(put("", "document", "ten bytes!"), StorageError::None);
    ASSERT_EQ(put("", "empty", ""), StorageError::None);
    const LookupCase cases[] = {
        {"", "notes", StorageError::None, "notes", fileEntry, 1234},
        {"/", "notes", StorageError::None, "notes", fileEntry, 1234},
        {"docs", "inner", StorageError::None, "inner", fileEntry, 5000},
        {"", "docs", StorageError::None, "docs", directoryEntry, 0},
        {"", "empty", StorageError::None, "empty", fileEntry, 0},
        // Names match on their first eight characters, as reading and writing the file do.
        {"", "document1", StorageError::None, "document", fileEntry, 10},
        {"", "Notes", StorageError::NotFound, nullptr, fileEntry, 0},
        {"", "inner", StorageError::NotFound, nullptr, fileEntry, 0},
        {"nowhere", "notes", StorageError::NotFound, nullptr, fileEntry, 0},
    };
    for (const LookupCase& c : cases) {
        TDirectory_Entry entry;
        std::memset(&entry, 0xA5, sizeof(entry));
        const StorageError error = table()->lookupHook(&volume, c.path, c.name, &entry);
        EXPECT_EQ(error, c.error) << c.path << " " << c.name;
        if (c.fileName == nullptr) {
            EXPECT_EQ(reinterpret_cast<u32>(entry.fileName), 0xA5A5A5A5u) << "touched for " << c.name;
            continue;
        }
        EXPECT_STREQ(entry.fileName, c.fileName) << c.name;
        EXPECT_EQ(entry.entryType, c.type) << c.name;
        EXPECT_EQ(entry.size, c.size) << c.name;
        if (c.type == fileEntry) {
            // The size the lookup answers is what reading the file gives.
            void* data = nullptr;
            u32 size = 0;
            StorageError readError = StorageError::Unknown;
            ASSERT_EQ(table()->readHook(&volume, c.path, c.name, &readError, &data, &size), 0u) << c.name;
            EXPECT_EQ(size, c.size) << c.name;
            kfree(data);
        }
        freeDirectoryEntry(&entry);
        EXPECT_EQ(entry.fileName, nullptr);
    }
}

TEST_F(StorageContract, ALookupLeavesNothingOnceItsEntryIsFreed) {
    ASSERT_EQ(put("", "notes", "some text"), StorageError::None);
    const u32 before = fake::live_allocations();
    TDirectory_Entry entry{};
    ASSERT_EQ(table()->lookupHook(&volume, "", "notes", &entry), StorageError::None);
    EXPECT_GT(fake::live_allocations(), before);   // the name is the caller's
    freeDirectoryEntry(&entry);
    EXPECT_EQ(fake::live_allocations(), before);
    EXPECT_EQ(table()->lookupHook(&volume, "", "missing", &entry), StorageError::NotFound);
    EXPECT_EQ(fake::live_allocations(), before);
}

TEST_F(StorageContract, LookupOnAnUnreadableVolumeSaysWhy) {
    TDirectory_Entry entry{};
    disk.failing_reads.insert(rootSector());
    EXPECT_EQ(table()->lookupHook(&volume, "", "notes", &entry), StorageError::ReadError);
    disk.failing_reads.clear();
    std::memset(disk.sector(2), 0, SECTOR);   // the boot record gone
    EXPECT_EQ(table()->lookupHook(&volume, "", "notes", &entry), StorageError::BadVolume);
    EXPECT_EQ(entry.fileName, nullptr);
}

TEST_F(StorageContract, ReleasingAListingGivesBackEveryNameAndNode) {
    ASSERT_EQ(makeDirectory("", "docs"), StorageError::None);
    ASSERT_EQ(put("", "notes", "some text"), StorageError::None);
    struct ListingCase {
        const char* path;
        StorageError error;
        std::vector<std::string> names;
    };
    const ListingCase cases[] = {
        {"", StorageError::None, {".", "..", "docs", "notes"}},
        {"docs", StorageError::None, {".", ".."}},
        {"nowhere", StorageError::NotFound, {".", "..", "docs", "notes"}},   // the listing reached so far
    };
    for (const ListingCase& c : cases) {
        const u32 before = fake::live_allocations();
        StorageError error = StorageError::Unknown;
        PLinkedListBase listing = table()->readDirHook(&volume, c.path, &error);
        EXPECT_EQ(error, c.error) << c.path;
        std::vector<std::string> names;
        for (PLinkedList node = listing->head; node != nullptr; node = node->next)
            names.push_back(static_cast<const TDirectory_Entry*>(node->data)->fileName);
        EXPECT_EQ(names, c.names) << c.path;
        freeDirectoryListing(listing);
        EXPECT_EQ(fake::live_allocations(), before) << c.path;
    }
}

}  // namespace
