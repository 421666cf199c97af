// FAT32 over an in-memory disk: the format's layout byte by byte, detection, directory listing and creation,
// names, chains, and the write path (new, replace, shrink, grow, full directory, full volume), each change
// followed by the consistency check. Expected layouts are computed here from the layout's own arithmetic.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "fakes/fake_disk.h"
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "lib/lists.h"
#include "memory/heap.h"
#include "storage/fat32.h"
#include "storage/fat32check.h"
#include "storage/fat32repair.h"
#include "storage/storagemanagement.h"

namespace {

constexpr u32 SECTOR = 512;
constexpr u32 C = 4;
constexpr u32 CLUSTER_BYTES = C * SECTOR;

// A disk formatted the way DISK format does it (N = sectors - 1, S = 1, C = 4), and its volume.
struct Volume {
    fake::RamDisk disk;
    TStorage_Device device;
    TStorage_Volume volume{};
    u32 F, D;

    explicit Volume(u32 sectors) : disk(sectors), device(disk.device()) {
        device.volumes = LL_New(StorageManagment::VOLUME_ELEMENT_SIZE);
        u32 spc = C;
        EXPECT_TRUE(fat32::create_volume(&device, sectors - 1, 1, &spc));
        F = ((sectors - 1) / C * 4) / SECTOR;
        D = 1 + 1 + fat32::RESERVED_SECTORS + F;
        volume.device = &device;
        volume.sectorStart = 1;
        volume.sectorSize = SECTOR;
        volume.sectorCount = sectors - 1;
        disk.transfers.clear();
    }
    PStorage_Volume v() { return &volume; }
    u32 fat(u32 cluster) { return disk.u32At(34 + cluster / 128, (cluster % 128) * 4); }
    u8* clusterBytes(u32 cluster) { return disk.sector(D + cluster * C); }
};

class Fat32 : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::boot_memory();
    }
};

// Names and types of a generic listing.
std::vector<std::pair<std::string, TDirectory_Entry_Type>> listing(PStorage_Volume v, const char* path, u32* error) {
    PLinkedListBase entries = fat32::readDirHook(v, path, error);
    std::vector<std::pair<std::string, TDirectory_Entry_Type>> out;
    for (u32 i = 0; i < LL_Size(entries); i++) {
        auto* e = static_cast<PDirectory_Entry>(LL_Get(entries, i));
        out.push_back({e->fileName, e->entryType});
    }
    freeDirectoryListing(entries);
    return out;
}

std::vector<u32> rawClusters(PStorage_Volume v, const char* path) {
    u32 error = 0;
    PLinkedListBase raw = fat32::readDirectory(v, path, &error);
    std::vector<u32> out;
    for (u32 i = 0; i < LL_Size(raw); i++) out.push_back(fat32::entryCluster(static_cast<fat32::TDirectory*>(LL_Get(raw, i))));
    LL_Free(raw);
    return out;
}

std::vector<u32> chain(PStorage_Volume v, u32 first) {
    u8* record = fat32::readBootRecord(v);
    PLinkedListBase list = fat32::getFatChain(v, first, record);
    std::vector<u32> out;
    for (u32 i = 0; i < LL_Size(list); i++) out.push_back(*static_cast<u32*>(LL_Get(list, i)));
    LL_Free(list);
    kfree(record);
    return out;
}

std::vector<fat32check::TCheckProblem> problems(PStorage_Volume v) {
    fat32check::TCheckResult result = fat32check::checkVolume(v);
    std::vector<fat32check::TCheckProblem> out;
    for (u32 i = 0; i < LL_Size(result.findings); i++)
        out.push_back(static_cast<fat32check::TCheckFinding*>(LL_Get(result.findings, i))->problem);
    fat32check::freeResult(&result);
    return out;
}

std::string readBack(PStorage_Volume v, const char* path, const char* name, u32* result = nullptr) {
    void* data = nullptr;
    u32 size = 0, error = 0;
    const u32 r = fat32::readfile(v, path, name, &error, &data, &size);
    if (result != nullptr) *result = r;
    if (r != 0) return "<missing>";
    std::string out(static_cast<char*>(data), size);
    kfree(data);
    return out;
}

std::string pattern(u32 size, u32 seed) {
    std::string s(size, 0);
    for (u32 i = 0; i < size; i++) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 512) & 0xFF);
    return s;
}

u32 write(PStorage_Volume v, const char* path, const char* name, const std::string& data) {
    u32 error = 99;
    fat32::writefile(v, path, name, static_cast<u32>(data.size()), data.data(), &error);
    return error;
}

TEST_F(Fat32, FormatOf128MiBWritesTheLayoutExactly) {
    Volume vol(262144);
    ASSERT_EQ(vol.F, 511u);
    ASSERT_EQ(vol.D, 545u);
    const u8* br = vol.disk.sector(2);
    std::vector<u8> expected(512, 0);
    std::memcpy(&expected[3], "KOVEX V1", 8);
    expected[11] = 0x00; expected[12] = 0x02;   // 512
    expected[13] = 4;
    expected[14] = 32;
    expected[16] = 1;
    expected[21] = 0xF8;
    expected[28] = 1;                           // hidden sectors: S
    expected[32] = 0xFF; expected[33] = 0xFF; expected[34] = 0x03;   // 262143
    expected[36] = 0xFF; expected[37] = 0x01;   // 511
    expected[45] = 1;                           // root cluster
    expected[65] = 0x80;
    expected[67] = 0x29;
    expected[68] = 0x3E;
    std::memcpy(&expected[83], "FAT32   ", 8);
    expected[508] = 0xAA; expected[509] = 0x55;
    EXPECT_EQ(std::vector<u8>(br, br + 512), expected);
    // Sectors 0 and 1 untouched, the whole FAT zero but entries 0 and 1, the root's "." and "..".
    for (u32 s : {0u, 1u}) EXPECT_EQ(std::count(vol.disk.sector(s), vol.disk.sector(s) + 512, 0), 512) << s;
    EXPECT_EQ(vol.disk.u32At(34, 0), fat32::FAT_END);
    EXPECT_EQ(vol.disk.u32At(34, 4), fat32::FAT_END);
    u32 nonzero = 0;
    for (u32 s = 34; s <= 544; s++)
        for (u32 b = (s == 34 ? 8 : 0); b < 512; b++) nonzero += vol.disk.sector(s)[b] != 0;
    EXPECT_EQ(nonzero, 0u);
    const u8* root = vol.disk.sector(549);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root), 11), std::string(".       \0\0\0", 11));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root + 32), 11), std::string("..      \0\0\0", 11));
    EXPECT_EQ(root[11], 0x10);
    EXPECT_EQ(root[32 + 11], 0x10);
    EXPECT_EQ(root[26], 1);
    EXPECT_EQ(root[32 + 26], 1);
    EXPECT_EQ(std::count(root + 64, root + 512, 0), 448);
    EXPECT_EQ(vol.disk.out_of_range, 0u);
    EXPECT_TRUE(problems(vol.v()).empty());
}

TEST_F(Fat32, FormatRefusesLayoutsThatDoNotFitAndWritesNothing) {
    // FAT from sector 34, F = (count / C * 4) / 512; clusters 0 to 2 must end on the device.
    struct Case { u32 sectors; u32 count; u32 spc; bool formats; };
    const Case cases[] = {
        {262144, 262143, 0, false},   {262144, 262143, 256, false},   // no cluster size, or more than a byte
        {100, 99, 4, false},                                          // F = 0
        {46, 1000, 4, false},         {47, 1000, 4, true},            // D = 35: cluster 2 ends at sector 46
    };
    for (const Case& c : cases) {
        fake::RamDisk disk(c.sectors);
        TStorage_Device device = disk.device();
        u32 spc = c.spc;
        EXPECT_EQ(fat32::create_volume(&device, c.count, 1, &spc), c.formats) << c.sectors << "/" << c.spc;
        EXPECT_EQ(disk.writes() > 0, c.formats) << c.sectors << "/" << c.spc;
        EXPECT_EQ(disk.out_of_range, 0u);
    }
}

TEST_F(Fat32, DetectionFindsOnlyThisLayout) {
    StorageManagment::init();
    fat32::init();
    // A volume made by the format, a published FAT32 boot sector (signature at 510-511, 0x29 at 66), nothing.
    Volume ours(4096);
    fake::RamDisk published(4096), empty(4096);
    u8* bs = published.sector(2);
    bs[66] = 0x29; bs[510] = 0x55; bs[511] = 0xAA;
    std::memcpy(bs + 82, "FAT32   ", 8);
    struct Case { fake::RamDisk* disk; u32 volumes; };
    for (const Case& c : {Case{&ours.disk, 1}, Case{&published, 0}, Case{&empty, 0}}) {
        TStorage_Device d = c.disk->device();
        StorageManagment::register_device(&d);
        PLinkedListBase devices = StorageManagment::get_device_list();
        auto* copy = static_cast<PStorage_Device>(LL_Get(devices, LL_Size(devices) - 1));
        ASSERT_EQ(LL_Size(copy->volumes), c.volumes);
        if (c.volumes == 1) {
            auto* v = static_cast<PStorage_Volume>(LL_Get(copy->volumes, 0));
            EXPECT_EQ(v->device, copy);
            EXPECT_EQ(v->sectorStart, 1u);
            EXPECT_EQ(v->sectorSize, 512u);
            EXPECT_EQ(v->filesystem, fat32::filesystem());
            // The registered volume works through the manager's copy of the device.
            u32 error = 0;
            EXPECT_EQ(listing(v, "/", &error).size(), 2u);
        }
    }
}

TEST_F(Fat32, FreshRootListsDotAndDotDotAsDirectories) {
    Volume vol(8192);
    u32 error = 7;
    auto entries = listing(vol.v(), "/", &error);
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], std::make_pair(std::string("."), directoryEntry));
    EXPECT_EQ(entries[1], std::make_pair(std::string(".."), directoryEntry));
    EXPECT_EQ(listing(vol.v(), "", &error).size(), 2u);
}

TEST_F(Fat32, CreatingDocsUsesSlotTwoAndClusterTwo) {
    Volume vol(8192);
    u32 error = 99;
    EXPECT_EQ(fat32::createDirHook(vol.v(), "", "docs", 0x10, &error), 2u);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vol.clusterBytes(1) + 64), 8), "docs    ");
    EXPECT_EQ(vol.clusterBytes(1)[64 + 11], 0x10);
    EXPECT_EQ(rawClusters(vol.v(), "docs"), (std::vector<u32>{2, 1}));
    EXPECT_EQ(rawClusters(vol.v(), "/docs/"), (std::vector<u32>{2, 1}));
    EXPECT_EQ(vol.fat(2), fat32::FAT_END);
    EXPECT_TRUE(problems(vol.v()).empty());
}

TEST_F(Fat32, RefusedCreationsStoreTheirCodeAndWriteNothing) {
    Volume vol(8192);
    u32 error = 0;
    fat32::createDirHook(vol.v(), "", "docs", 0x10, &error);
    fat32::createDirHook(vol.v(), "", "document", 0x10, &error);
    vol.disk.transfers.clear();
    struct Case { const char* path; const char* name; u32 error; };
    const Case cases[] = {
        {"", "docs", fat32::fatExists},
        {"/", "documents1", fat32::fatExists},   // the same eight-character short name as "document"
        {"missing", "x", fat32::fatNotFound},
        {"docs/missing", "x", fat32::fatNotFound},
        {"Docs", "x", fat32::fatNotFound},       // names keep their case
        {"", "", fat32::fatBadName},
        {"", "a/b", fat32::fatBadName},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fat32::createDirHook(vol.v(), c.path, c.name, 0x10, &error), 0u) << c.path << " " << c.name;
        EXPECT_EQ(error, c.error) << c.path << " " << c.name;
    }
    EXPECT_EQ(vol.disk.writes(), 0u);
    // Docs with a capital is a name of its own.
    EXPECT_NE(fat32::createDirHook(vol.v(), "", "Docs", 0x10, &error), 0u);
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(problems(vol.v()).empty());
}

TEST_F(Fat32, FileEntriesMarkTheirClusterAndFilesInPathsAreNotDirectories) {
    Volume vol(8192);
    u32 error = 0;
    const u32 q = fat32::createDirHook(vol.v(), "", "note", 0x00, &error);
    EXPECT_EQ(vol.fat(q), fat32::FAT_END);
    EXPECT_NE(fat32::createDirHook(vol.v(), "", "next", 0x10, &error), q);
    // A path through a file names nothing: no entry is written into the file's cluster.
    const std::vector<u8> before(vol.clusterBytes(q), vol.clusterBytes(q) + CLUSTER_BYTES);
    fat32::createDirHook(vol.v(), "note", "inner", 0x10, &error);
    EXPECT_EQ(error, fat32::fatNotFound);
    EXPECT_EQ(std::vector<u8>(vol.clusterBytes(q), vol.clusterBytes(q) + CLUSTER_BYTES), before);
    EXPECT_EQ(readBack(vol.v(), "", "note"), "");   // created with no content: zero bytes
    EXPECT_TRUE(problems(vol.v()).empty());
}

TEST_F(Fat32, ChainsFollowTheFatAndStopAtLoopsAndTheFatEnd) {
    Volume vol(8192);
    // A volume of 6000 sectors on the 8192-sector disk: it ends before its FAT does, at cluster
    // (1 + 1 + 6000 - D) / C = 1488, so cluster 1488 still has a FAT entry but is not part of the volume.
    std::memcpy(vol.disk.sector(2) + 32, "\x70\x17\x00\x00", 4);
    const u32 clusterCount = (1 + 1 + 6000 - vol.D) / C;
    ASSERT_EQ(clusterCount, 1488u);
    u8* record = fat32::readBootRecord(vol.v());
    struct Link { u32 cluster, value; };
    for (const Link& l : {Link{5, 9}, Link{9, fat32::FAT_END}, Link{20, 21}, Link{21, 20} /* a loop */,
                          Link{30, 5000} /* beyond the FAT */, Link{40, 41}, Link{41, fat32::FAT_BAD},
                          Link{50, fat32::FAT_BAD}, Link{1487, clusterCount},
                          Link{clusterCount, fat32::FAT_END} /* in the FAT, outside the volume */})
        fat32::WriteFat(vol.v(), l.cluster, l.value, record);
    struct Case { u32 first; std::vector<u32> expected; };
    const Case cases[] = {
        {5, {5, 9}}, {9, {9}}, {6, {}}, {20, {20, 21}}, {30, {30}},
        {40, {40}},           // 41 is marked bad: the chain stops before it
        {50, {}},             // a chain that starts on a bad cluster is empty
        {1487, {1487}},       // the next cluster would be the volume's cluster count: not a cluster of the volume
        {clusterCount, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(chain(vol.v(), c.first), c.expected) << c.first;
    EXPECT_EQ(fat32::readFat(vol.v(), 100000, record), fat32::FAT_BAD);
    kfree(record);
}

TEST_F(Fat32, FindFreeClustersStopsAtTheLastClusterOfTheVolume) {
    // 600 sectors: F = 1, so the FAT holds 128 entries; clusters 2 to 127 are free.
    Volume vol(600);
    u8* record = fat32::readBootRecord(vol.v());
    PLinkedListBase found = fat32::findFreeClusters(vol.v(), 1000, record);
    ASSERT_EQ(LL_Size(found), 126u);
    EXPECT_EQ(*static_cast<u32*>(LL_Get(found, 0)), 2u);
    EXPECT_EQ(*static_cast<u32*>(LL_Get(found, 125)), 127u);
    LL_Free(found);
    kfree(record);
}

TEST_F(Fat32, ReadfileGivesExactlyTheRecordedBytesAndOneForMissingNames) {
    Volume vol(8192);
    const std::string data = pattern(5000, 1);
    ASSERT_EQ(write(vol.v(), "", "file1", data), 0u);
    // The sector right behind the file's last cluster holds something else.
    std::memset(vol.clusterBytes(5), 0xEE, SECTOR);
    EXPECT_EQ(readBack(vol.v(), "/", "file1"), data);
    u32 result = 0;
    readBack(vol.v(), "/", "file2", &result);
    EXPECT_EQ(result, 1u);
    readBack(vol.v(), "nowhere", "file1", &result);
    EXPECT_EQ(result, 1u);
}

TEST_F(Fat32, WritePathKeepsTheVolumeConsistent) {
    Volume vol(8192);
    u32 error = 0;
    fat32::createDirHook(vol.v(), "", "docs", 0x10, &error);
    struct Step { const char* what; const char* name; u32 size; u32 clusters; };
    // Clusters needed: (size / 512 + 1) sectors, four to a cluster.
    const Step steps[] = {
        {"new", "a", 100, 1},  {"grow", "a", 10000, 5}, {"new", "b", 2047, 1}, {"shrink", "a", 2048, 2},
        {"empty", "a", 0, 1},  {"grow", "b", 30000, 15}, {"replace", "b", 30000, 15},
    };
    u32 seed = 0;
    std::vector<std::string> names;
    for (const Step& s : steps) {
        if (std::find(names.begin(), names.end(), s.name) == names.end()) names.push_back(s.name);
        const std::string data = pattern(s.size, ++seed);
        ASSERT_EQ(write(vol.v(), "docs", s.name, data), 0u) << s.what << " " << s.name;
        EXPECT_EQ(readBack(vol.v(), "docs", s.name), data) << s.what << " " << s.name;
        u32 first = 0;
        PLinkedListBase raw = fat32::readDirectory(vol.v(), "docs", &error);
        for (u32 i = 0; i < LL_Size(raw); i++) {
            auto* e = static_cast<fat32::TDirectory*>(LL_Get(raw, i));
            if (std::string(e->name, 8) == std::string(s.name) + std::string(8 - std::strlen(s.name), ' ')) {
                first = fat32::entryCluster(e);
                EXPECT_EQ(fat32::entrySize(e), s.size);
            }
        }
        EXPECT_EQ(LL_Size(raw), 2u + names.size()) << "one entry per name: " << s.what;
        LL_Free(raw);
        ASSERT_NE(first, 0u) << "no entry for " << s.name << " after " << s.what;
        EXPECT_EQ(chain(vol.v(), first).size(), s.clusters) << s.what << " " << s.name;
        EXPECT_TRUE(problems(vol.v()).empty()) << s.what << " " << s.name;
    }
    // Every cluster in use is reached: root, docs, a (1), b (15); the rest of the FAT is free again.
    u32 used = 0;
    for (u32 c = 2; c < 1920; c++) used += vol.fat(c) != 0;
    EXPECT_EQ(used, 1u + 1u + 15u);
    EXPECT_EQ(vol.disk.out_of_range, 0u);
}

TEST_F(Fat32, AFullDirectoryRefusesTheNextEntryWithoutWriting) {
    Volume vol(8192);
    u32 error = 0;
    // 64 slots in a cluster; "." and ".." take two.
    for (u32 i = 0; i < 62; i++) {
        const std::string name = "f" + std::to_string(i);
        if (i % 2 == 0) fat32::createDirHook(vol.v(), "", name.c_str(), 0x10, &error);
        else error = write(vol.v(), "", name.c_str(), "x");
        ASSERT_EQ(error, 0u) << i;
    }
    const std::vector<u8> before = vol.disk.bytes;
    fat32::createDirHook(vol.v(), "", "more", 0x10, &error);
    EXPECT_EQ(error, fat32::fatDirectoryFull);
    EXPECT_EQ(write(vol.v(), "", "more", "y"), fat32::fatDirectoryFull);
    EXPECT_TRUE(vol.disk.bytes == before);
    // Replacing a file that is already there still works.
    EXPECT_EQ(write(vol.v(), "", "f1", "replaced"), 0u);
    EXPECT_EQ(readBack(vol.v(), "", "f1"), "replaced");
    EXPECT_TRUE(problems(vol.v()).empty());
}

TEST_F(Fat32, AFullVolumeRefusesWithoutWriting) {
    Volume vol(600);   // clusters 2 to 127 free: 126 of 2 KiB
    const std::vector<u8> before = vol.disk.bytes;
    EXPECT_EQ(write(vol.v(), "", "big", pattern(126 * CLUSTER_BYTES, 3)), fat32::fatVolumeFull);   // 127 clusters
    EXPECT_TRUE(vol.disk.bytes == before);
    const std::string fits = pattern(126 * CLUSTER_BYTES - 1, 4);
    ASSERT_EQ(write(vol.v(), "", "big", fits), 0u);
    EXPECT_EQ(readBack(vol.v(), "", "big"), fits);
    const std::vector<u8> full = vol.disk.bytes;
    u32 error = 0;
    EXPECT_EQ(write(vol.v(), "", "small", "z"), fat32::fatVolumeFull);
    fat32::createDirHook(vol.v(), "", "dir", 0x10, &error);
    EXPECT_EQ(error, fat32::fatVolumeFull);
    EXPECT_TRUE(vol.disk.bytes == full);
    EXPECT_EQ(vol.disk.out_of_range, 0u);
    EXPECT_TRUE(problems(vol.v()).empty());
    // A save puts the whole new content beside the old one before it lets the old go: on a full volume even a
    // shorter content has no room, and the old file stays as it was.
    EXPECT_EQ(write(vol.v(), "", "big", "tiny"), fat32::fatVolumeFull);
    EXPECT_TRUE(vol.disk.bytes == full);
    EXPECT_EQ(readBack(vol.v(), "", "big"), fits);
    // With one cluster to spare, shrinking works and gives the rest back.
    const std::string lessFits = pattern(125 * CLUSTER_BYTES - 1, 5);
    ASSERT_EQ(write(vol.v(), "", "big", "x"), fat32::fatVolumeFull);
    ASSERT_EQ(write(vol.v(), "", "small", "z"), fat32::fatVolumeFull);
    Volume roomy(600);
    ASSERT_EQ(write(roomy.v(), "", "big", lessFits), 0u);
    ASSERT_EQ(write(roomy.v(), "", "big", "tiny"), 0u);
    EXPECT_EQ(readBack(roomy.v(), "", "big"), "tiny");
    EXPECT_EQ(write(roomy.v(), "", "small", pattern(120 * CLUSTER_BYTES, 6)), 0u);
    EXPECT_TRUE(problems(roomy.v()).empty());
}

TEST_F(Fat32, WritefileRefusesToReplaceADirectory) {
    Volume vol(8192);
    u32 error = 0;
    fat32::createDirHook(vol.v(), "", "docs", 0x10, &error);
    const std::vector<u8> before = vol.disk.bytes;
    EXPECT_EQ(write(vol.v(), "", "docs", "data"), fat32::fatExists);
    EXPECT_EQ(write(vol.v(), "missing", "f", "data"), fat32::fatNotFound);
    EXPECT_TRUE(vol.disk.bytes == before);
}

TEST_F(Fat32, ABootRecordThatDoesNotFitTheDeviceIsRefused) {
    struct Case { u32 offset; u8 value; };
    const Case cases[] = {{13, 0}, {11, 0x00}, {36, 0}, {45, 0}, {37, 0x7F}};   // C = 0, B = 0, F = 0, root 0, F huge
    for (const Case& c : cases) {
        Volume vol(8192);
        vol.disk.sector(2)[c.offset] = c.value;
        if (c.offset == 11) vol.disk.sector(2)[12] = 0;
        const std::vector<u8> before = vol.disk.bytes;
        u32 error = 0;
        fat32::createDirHook(vol.v(), "", "docs", 0x10, &error);
        EXPECT_EQ(error, fat32::fatBadVolume) << c.offset;
        EXPECT_EQ(write(vol.v(), "", "f", "x"), fat32::fatBadVolume) << c.offset;
        EXPECT_TRUE(vol.disk.bytes == before) << c.offset;
    }
}

TEST_F(Fat32, CheckReportsDamage) {
    struct Case {
        const char* what;
        void (*damage)(Volume&);
        fat32check::TCheckProblem expected;
    };
    const Case cases[] = {
        {"orphan", [](Volume& v) { v.disk.setU32(34, 4 * 40, fat32::FAT_END); }, fat32check::cpOrphanCluster},
        {"loop", [](Volume& v) { v.disk.setU32(34, 4 * 4, 3); }, fat32check::cpChainLoops},
        {"cross", [](Volume& v) { v.disk.setU32(34, 4 * 4, 2); }, fat32check::cpChainsCross},
        {"free entry", [](Volume& v) { v.disk.setU32(34, 4 * 3, 0); }, fat32check::cpEntryOnFreeCluster},
        {"size", [](Volume& v) { v.disk.setU32(v.D + 1 * C, 3 * 32 + 28, 99999); }, fat32check::cpSizeBeyondChain},
        {"bad mark", [](Volume& v) { v.disk.setU32(34, 4 * 3, fat32::FAT_BAD); }, fat32check::cpChainHitsBad},
        {"past the FAT", [](Volume& v) { v.disk.setU32(34, 4 * 3, 1920); }, fat32check::cpChainLeavesVolume},
        {"reserved mark", [](Volume& v) { v.disk.setU32(34, 4 * 3, 0xFFFFFFF0); }, fat32check::cpChainLeavesVolume},
        {"bad dot", [](Volume& v) { v.disk.setU32(v.D + 2 * C, 26, 7); }, fat32check::cpBadDotEntry},
        {"entry outside", [](Volume& v) { v.disk.setU32(v.D + 1 * C, 3 * 32 + 26, 5000); }, fat32check::cpEntryOutsideVolume},
        {"no dots", [](Volume& v) { std::memset(v.disk.sector(v.D + 2 * C), 0, 64); }, fat32check::cpMissingDotEntries},
        // Boot records that do not fit: a volume longer than the disk, a FAT far longer than its clusters need.
        {"past the disk", [](Volume& v) { v.disk.setU32(2, 32, 8192); }, fat32check::cpVolumePastDevice},
        {"FAT enlarged", [](Volume& v) { v.disk.setU32(2, 36, 200); }, fat32check::cpFatTooLarge},
    };
    for (const Case& c : cases) {
        Volume vol(8192);
        u32 error = 0;
        fat32::createDirHook(vol.v(), "", "docs", 0x10, &error);   // cluster 2
        write(vol.v(), "", "two", pattern(3000, 1));                // clusters 3, 4: slot 3
        ASSERT_TRUE(problems(vol.v()).empty()) << c.what;
        c.damage(vol);
        const auto found = problems(vol.v());
        EXPECT_NE(std::find(found.begin(), found.end(), c.expected), found.end()) << c.what;
    }
}

// The check reads the FAT once and every directory cluster once, however many directories there are (it used
// to read the boot record and the FAT sectors again for every directory it listed).
TEST_F(Fat32, CheckReadsEachSectorAtMostOnce) {
    Volume vol(8192);
    u32 error = 0;
    for (int i = 0; i < 40; i++) {
        const std::string name = "d" + std::to_string(i);
        fat32::createDirHook(vol.v(), "", name.c_str(), 0x10, &error);
        ASSERT_EQ(error, fat32::fatOK) << name;
        ASSERT_EQ(write(vol.v(), name.c_str(), "f", pattern(100, i)), fat32::fatOK) << name;
    }
    vol.disk.transfers.clear();
    fat32check::TCheckResult result = fat32check::checkVolume(vol.v());
    EXPECT_EQ(LL_Size(result.findings), 0u);
    EXPECT_EQ(result.directories, 41u);
    EXPECT_EQ(result.files, 40u);
    fat32check::freeResult(&result);
    std::map<u32, u32> reads;
    for (const fake::Transfer& t : vol.disk.transfers) {
        EXPECT_FALSE(t.write) << t.sector;
        reads[t.sector]++;
    }
    for (const auto& [sector, count] : reads) EXPECT_EQ(count, 1u) << "sector " << sector;
    // The boot record, the 15 FAT sectors and the 41 directories' clusters; file data is never read.
    EXPECT_EQ(reads.size(), 1u + vol.F + 41u * C);
}

// A device of 2^32 - 1 sectors whose boot record claims 0x800001 FAT sectors: 0x800001 * 512 bytes do not fit
// in 32 bits (they once gave a 512-byte buffer for the whole FAT). The check stops on the record alone.
TEST_F(Fat32, CheckStopsOnAFatTooLargeToHoldWithoutReadingIt) {
    static u32 reads = 0;
    static u8 record[SECTOR];
    reads = 0;
    std::memset(record, 0, sizeof(record));
    std::memcpy(record + 11, "\x00\x02\x01\x20\x00\x01", 6);   // B = 512, C = 1, R = 32, one FAT
    const u32 fields[][2] = {{28, 1}, {32, 0xFFFFFFF0u}, {36, 0x800001}, {45, 1}, {508, fat32::BOOT_SIGNATURE}};
    for (const auto& f : fields)
        for (int i = 0; i < 4; i++) record[f[0] + i] = static_cast<u8>(f[1] >> (8 * i));
    record[67] = fat32::EXTENDED_BOOT_SIGNATURE;
    TStorage_Device device{};
    device.maxSectorCount = 0xFFFFFFFFu;
    device.sectorSize = SECTOR;
    device.readHook = [](PStorage_Device, u32 first, u32 count, void* buffer) {
        reads += count;
        std::memset(buffer, 0, count * SECTOR);
        if (first == 2 && count == 1) std::memcpy(buffer, record, SECTOR);
    };
    device.writeHook = [](PStorage_Device, u32, u32, void*) { FAIL() << "the check wrote"; };
    TStorage_Volume volume{&device, 1, SECTOR, 0xFFFFFFF0u, nullptr, 0};
    fat32check::TCheckResult result = fat32check::checkVolume(&volume);
    ASSERT_EQ(LL_Size(result.findings), 1u);
    const auto* finding = static_cast<fat32check::TCheckFinding*>(LL_Get(result.findings, 0));
    EXPECT_EQ(finding->problem, fat32check::cpFatTooLarge);
    EXPECT_EQ(finding->cluster, 0x800001u);
    EXPECT_EQ(reads, 1u);
    fat32check::freeResult(&result);
}

// A 32 GiB disk of one-sector clusters: 66 million clusters. Walking a chain must not need memory in
// proportion to the volume (a bitmap of every cluster was 8 MiB here, past what one heap block holds, and the
// request ended on the fault screen). The device is sparse: every sector reads as zeros but the boot record,
// the first FAT sector and the root directory.
TEST_F(Fat32, ChainsOnAVolumeOfSixtyMillionClustersNeedNoBitmapOfThemAll) {
    constexpr u32 SECTORS = 1u << 26, FAT_SECTORS = SECTORS / 128, DATA = 1 + 1 + 32 + FAT_SECTORS;
    static std::map<u32, std::vector<u8>> written;
    written.clear();
    std::vector<u8> record(SECTOR, 0);
    std::memcpy(record.data() + 11, "\x00\x02\x01\x20\x00\x01", 6);   // B = 512, C = 1, R = 32, one FAT
    const u32 fields[][2] = {{28, 1}, {32, SECTORS - 1}, {36, FAT_SECTORS}, {45, 1}, {508, fat32::BOOT_SIGNATURE}};
    for (const auto& f : fields)
        for (int i = 0; i < 4; i++) record[f[0] + i] = static_cast<u8>(f[1] >> (8 * i));
    record[67] = fat32::EXTENDED_BOOT_SIGNATURE;
    written[2] = record;
    std::vector<u8> fat(SECTOR, 0);
    const u32 links[][2] = {{0, fat32::FAT_END}, {1, fat32::FAT_END}, {2, 3}, {3, 60000000}, {60000000, 2}};
    for (const auto& l : links)
        if (l[0] < 128)
            for (int i = 0; i < 4; i++) fat[4 * l[0] + i] = static_cast<u8>(l[1] >> (8 * i));
    written[34] = fat;
    std::vector<u8> far(SECTOR, 0);   // FAT entry 60000000: back to 2, a loop of three clusters
    for (int i = 0; i < 4; i++) far[(60000000 % 128) * 4 + i] = static_cast<u8>(2u >> (8 * i));
    written[34 + 60000000 / 128] = far;
    std::vector<u8> root(SECTOR, 0);
    const char names[][9] = {".       ", "..      ", "LOOP    "};
    for (int e = 0; e < 3; e++) {
        std::memcpy(root.data() + 32 * e, names[e], 8);
        root[32 * e + 11] = e < 2 ? 0x10 : 0x00;
        root[32 * e + 26] = static_cast<u8>(e < 2 ? 1 : 2);
    }
    written[DATA + 1] = root;
    TStorage_Device device{};
    device.maxSectorCount = SECTORS;
    device.sectorSize = SECTOR;
    device.readHook = [](PStorage_Device, u32 first, u32 count, void* buffer) {
        for (u32 i = 0; i < count; i++) {
            auto it = written.find(first + i);
            u8* slice = static_cast<u8*>(buffer) + i * SECTOR;
            if (it == written.end()) std::memset(slice, 0, SECTOR);
            else std::memcpy(slice, it->second.data(), SECTOR);
        }
    };
    device.writeHook = [](PStorage_Device, u32, u32, void*) { FAIL() << "a read wrote"; };
    TStorage_Volume volume{&device, 1, SECTOR, SECTORS - 1, nullptr, 0};
    fake::machine().on_halt = [] {   // the fault screen halts for good: end the run rather than hang
        std::fputs("the fault screen\n", stderr);
        std::abort();
    };

    EXPECT_EQ(rawClusters(&volume, ""), (std::vector<u32>{1, 1, 2}));
    EXPECT_EQ(chain(&volume, 2), (std::vector<u32>{2, 3, 60000000}));
    u32 result = 0;
    EXPECT_EQ(readBack(&volume, "", "LOOP", &result), "");   // size 0
    EXPECT_EQ(result, 0u);
    const std::vector<u8> serial = fake::machine().serial_bytes();
    EXPECT_EQ(std::string(serial.begin(), serial.end()).find("KOVEX DID A WHOOPSIE"), std::string::npos);
}

// Chains through a million clusters on a damaged 32 GiB volume: a file whose recorded size is 4 GiB and a
// directory full of non-empty entries. Reading the file would need more than one heap block holds, and so
// would the whole listing: the file is refused with fatTooLarge, the directory lists what fits and takes no
// new entry (a slot past the listing's end may hold one nobody saw), and the machine never stops.
TEST_F(Fat32, ChainsThroughAMillionClustersListWhatFitsAndRefuseWhatCannotBeHeld) {
    constexpr u32 SECTORS = 1u << 26, FAT_SECTORS = SECTORS / 128, DATA = 1 + 1 + 32 + FAT_SECTORS;
    constexpr u32 LAST = 1000000;   // clusters 2 .. LAST link one to the next
    static u32 writes = 0;
    writes = 0;
    TStorage_Device device{};
    device.maxSectorCount = SECTORS;
    device.sectorSize = SECTOR;
    device.readHook = [](PStorage_Device, u32 first, u32 count, void* buffer) {
        for (u32 i = 0; i < count; i++) {
            const u32 sector = first + i;
            u8* b = static_cast<u8*>(buffer) + i * SECTOR;
            std::memset(b, 0, SECTOR);
            auto put32 = [b](u32 offset, u32 v) { for (int k = 0; k < 4; k++) b[offset + k] = static_cast<u8>(v >> (8 * k)); };
            if (sector == 2) {
                std::memcpy(b + 11, "\x00\x02\x01\x20\x00\x01", 6);
                put32(28, 1); put32(32, SECTORS - 1); put32(36, FAT_SECTORS); put32(45, 1);
                put32(508, fat32::BOOT_SIGNATURE);
                b[67] = fat32::EXTENDED_BOOT_SIGNATURE;
            } else if (sector >= 34 && sector < 34 + FAT_SECTORS) {
                for (u32 e = 0; e < 128; e++) {
                    const u32 cluster = (sector - 34) * 128 + e;
                    if (cluster <= 1 || cluster == LAST) put32(4 * e, fat32::FAT_END);
                    else if (cluster < LAST) put32(4 * e, cluster + 1);
                }
            } else if (sector == DATA + 1) {   // the root: ".", "..", HUGE (file, 4 GiB), BIG (directory)
                const char names[][9] = {".       ", "..      ", "HUGE    ", "BIG     "};
                for (u32 e = 0; e < 4; e++) {
                    std::memcpy(b + 32 * e, names[e], 8);
                    b[32 * e + 11] = e == 2 ? 0x00 : 0x10;
                    put32(32 * e + 26, e < 2 ? 1 : 2);
                    if (e == 2) put32(32 * e + 28, 0xFFFFFFFF);
                }
            } else if (sector > DATA + 1 && sector <= DATA + LAST) {   // directory clusters of garbage names
                for (u32 e = 0; e < 16; e++) std::memcpy(b + 32 * e, "GARBAGE?", 8);
            }
        }
    };
    device.writeHook = [](PStorage_Device, u32, u32 count, void*) { writes += count; };
    TStorage_Volume volume{&device, 1, SECTOR, SECTORS - 1, nullptr, 0};
    fake::machine().on_halt = [] {
        std::fputs("the fault screen\n", stderr);
        std::abort();
    };

    void* data = nullptr;
    u32 size = 0, error = 0;
    EXPECT_EQ(fat32::readfile(&volume, "", "HUGE", &error, &data, &size), 1u);
    EXPECT_EQ(error, fat32::fatTooLarge);
    PLinkedListBase listing = fat32::readDirectory(&volume, "BIG", &error);
    EXPECT_EQ(error, fat32::fatOK);
    EXPECT_EQ(LL_Size(listing), HEAP_MAX_REQUEST / 32);   // as many entries as one heap block holds
    LL_Free(listing);
    EXPECT_EQ(write(&volume, "BIG", "new", "x"), fat32::fatDirectoryFull);
    EXPECT_EQ(writes, 0u);
}

}  // namespace

// A failing disk: reads that fail give no listing and no file, writes that fail are reported, and nothing is
// written after the first failure.
namespace {

// Everything after the first failed transfer, which must be nothing at all.
size_t transfersAfterTheFailure(const fake::RamDisk& disk, bool write, u32 sector) {
    for (size_t i = 0; i < disk.transfers.size(); i++)
        if (disk.transfers[i].write == write && disk.transfers[i].sector == sector)
            return disk.transfers.size() - i - 1;
    return static_cast<size_t>(-1);   // the failing sector was never asked for
}

}  // namespace

TEST_F(Fat32, AFailedDirectoryReadIsAnErrorNotAnEmptyDirectory) {
    Volume vol(8192);
    u32 error = 0;
    fat32::createDirHook(vol.v(), "", "docs", fat32::ATTR_DIRECTORY, &error);
    ASSERT_EQ(error, fat32::fatOK);
    struct Case { const char* path; u32 failingSector; const char* what; };
    const Case cases[] = {
        {"/", vol.D + 1 * C, "the root's cluster"},
        {"docs", vol.D + 2 * C, "the directory's own cluster"},
        {"docs", vol.D + 1 * C, "the root, on the way to it"},
        {"/", 2, "the boot record"},
        {"docs", 34, "the FAT sector holding the chains"},
    };
    for (const Case& c : cases) {
        vol.disk.failing_reads = {c.failingSector};
        vol.disk.transfers.clear();
        error = 0;
        EXPECT_TRUE(listing(vol.v(), c.path, &error).empty()) << c.what;
        EXPECT_EQ(error, fat32::fatReadError) << c.what;
        EXPECT_EQ(vol.device.ioErrorSector, c.failingSector) << c.what;
        EXPECT_EQ(transfersAfterTheFailure(vol.disk, false, c.failingSector), 0u) << c.what;
    }
    vol.disk.failing_reads.clear();
    EXPECT_EQ(listing(vol.v(), "docs", &error).size(), 2u);   // the next operation starts afresh
    EXPECT_EQ(error, fat32::fatOK);
}

TEST_F(Fat32, ReadErrorsStopFilesAndCreationsBeforeAnyWrite) {
    Volume vol(8192);
    ASSERT_EQ(write(vol.v(), "", "a", pattern(3000, 1)), fat32::fatOK);
    const std::vector<u8> before = vol.disk.bytes;
    vol.disk.transfers.clear();
    vol.disk.failing_reads = {34};   // the FAT
    u32 result = 0;
    EXPECT_EQ(readBack(vol.v(), "", "a", &result), "<missing>");
    EXPECT_EQ(result, 1u);
    u32 error = 0;
    EXPECT_EQ(fat32::createDirHook(vol.v(), "", "new", fat32::ATTR_DIRECTORY, &error), 0u);
    EXPECT_EQ(error, fat32::fatReadError);
    EXPECT_EQ(write(vol.v(), "", "b", pattern(100, 2)), fat32::fatReadError);
    EXPECT_EQ(vol.disk.writes(), 0u);
    EXPECT_EQ(vol.disk.bytes, before);
}

TEST_F(Fat32, WriteErrorsAreReportedAndNothingIsWrittenAfterThem) {
    Volume vol(8192);
    ASSERT_EQ(write(vol.v(), "", "a", pattern(5000, 1)), fat32::fatOK);
    struct Case { bool everyWrite; u32 failing; const char* what; };
    // writefile of 5000 bytes over "a" (clusters 2 to 4): 10 data sectors into the free clusters from 5, then
    // the FAT, then the root's slot.
    const Case cases[] = {
        {true, 0, "every write"},
        {false, vol.D + 5 * C + 1, "the second data sector"},
        {false, 34, "the FAT"},
        {false, vol.D + 1 * C, "the directory entry"},
    };
    for (const Case& c : cases) {
        vol.disk.fail_every_write = c.everyWrite;
        vol.disk.failing_writes = c.everyWrite ? std::set<u32>{} : std::set<u32>{c.failing};
        vol.disk.transfers.clear();
        EXPECT_EQ(write(vol.v(), "", "a", pattern(5000, 2)), fat32::fatWriteError) << c.what;
        const u32 first = c.everyWrite ? vol.device.ioErrorSector : c.failing;
        EXPECT_EQ(vol.device.ioErrorSector, first) << c.what;
        EXPECT_EQ(transfersAfterTheFailure(vol.disk, true, first), 0u) << c.what;
    }
}

TEST_F(Fat32, AFormatThatCannotWriteSaysWhichSectorAndLeavesNoVolume) {
    StorageManagment::init();
    fat32::init();
    // 8191 sectors from sector 1: the FAT is sectors 34 to 48, the root directory's cluster starts at 53.
    struct Case { bool everyWrite; u32 failing; const char* what; };
    const Case cases[] = {
        {true, 2, "every write (the first clears the old boot record)"},
        {false, 2, "only the boot record"},
        {false, 40, "a FAT sector"},
        {false, 53, "the root directory"},
    };
    for (const Case& c : cases) {
        fake::RamDisk disk(8192);
        disk.fail_every_write = c.everyWrite;
        if (!c.everyWrite) disk.failing_writes = {c.failing};
        TStorage_Device device = disk.device();
        u32 spc = C;
        const u32 failing = c.failing;
        EXPECT_FALSE(fat32::create_volume(&device, 8191, 1, &spc)) << c.what;
        EXPECT_EQ(device.ioError, ioWriteFailed) << c.what;
        EXPECT_EQ(device.ioErrorSector, failing) << c.what;
        EXPECT_EQ(transfersAfterTheFailure(disk, true, failing), 0u) << c.what;
        EXPECT_EQ(std::count(disk.sector(2), disk.sector(2) + SECTOR, 0), static_cast<long>(SECTOR)) << c.what;
        // The next start finds no volume on it.
        disk.fail_every_write = false;
        disk.failing_writes.clear();
        TStorage_Device fresh = disk.device();
        StorageManagment::register_device(&fresh);
        PLinkedListBase devices = StorageManagment::get_device_list();
        auto* copy = static_cast<PStorage_Device>(LL_Get(devices, LL_Size(devices) - 1));
        EXPECT_EQ(LL_Size(copy->volumes), 0u) << c.what;
    }
}

TEST_F(Fat32, DetectionThatCannotReadTheBootRecordSaysSoAndRegistersNothing) {
    StorageManagment::init();
    fat32::init();
    Volume ours(4096);
    ours.disk.failing_reads = {2};
    fake::machine().writes.clear();
    TStorage_Device d = ours.disk.device();
    StorageManagment::register_device(&d);
    PLinkedListBase devices = StorageManagment::get_device_list();
    EXPECT_EQ(LL_Size(static_cast<PStorage_Device>(LL_Get(devices, LL_Size(devices) - 1))->volumes), 0u);
    const std::vector<u8> serial = fake::machine().serial_bytes();
    EXPECT_NE(std::string(serial.begin(), serial.end()).find("FAT32: Disk read error at sector 2."),
              std::string::npos);
}

namespace {

// The volume a power-cut case starts from: "keep" (another file, which no cut may touch) and, unless the
// case makes a new file, "a" with its old content.
struct CutCase {
    const char* what;
    u32 oldSize;   // 0: "a" does not exist before the save
    u32 newSize;
};

void prepare(Volume& vol, const CutCase& c) {
    ASSERT_EQ(write(vol.v(), "", "keep", pattern(3000, 9)), 0u);
    if (c.oldSize != 0) {
        ASSERT_EQ(write(vol.v(), "", "a", pattern(c.oldSize, 1)), 0u);
    }
}

// What check finds, without the clusters marked used by nobody (what a cut may leave, and repair frees).
std::vector<fat32check::TCheckProblem> harmful(PStorage_Volume v) {
    std::vector<fat32check::TCheckProblem> out;
    for (auto p : problems(v))
        if (p != fat32check::cpOrphanCluster) out.push_back(p);
    return out;
}

}  // namespace

TEST_F(Fat32, APowerCutBeforeAnyWriteOfASaveLeavesTheOldFileOrTheNewWhole) {
    const CutCase cases[] = {
        {"new file", 0, 5000}, {"overwrite", 5000, 5000}, {"shrink", 5000, 1200}, {"grow", 1200, 9000},
    };
    for (const CutCase& c : cases) {
        const std::string before = c.oldSize == 0 ? "<missing>" : pattern(c.oldSize, 1);
        const std::string after = pattern(c.newSize, 2);
        u32 total = 0;
        {
            Volume vol(2048);
            prepare(vol, c);
            vol.disk.transfers.clear();
            ASSERT_EQ(write(vol.v(), "", "a", after), 0u) << c.what;
            total = vol.disk.writes();
            EXPECT_TRUE(problems(vol.v()).empty()) << c.what;
        }
        ASSERT_GE(total, 4u) << c.what;
        for (u32 k = 0; k < total; k++) {
            Volume vol(2048);
            prepare(vol, c);
            vol.disk.writes_before_cut = k;
            EXPECT_EQ(write(vol.v(), "", "a", after), fat32::fatWriteError) << c.what << ", cut before write " << k + 1;
            vol.disk.writes_before_cut = 0xFFFFFFFF;
            const std::string now = readBack(vol.v(), "", "a");
            EXPECT_TRUE(now == before || now == after) << c.what << ", cut before write " << k + 1 << ": a torn file";
            EXPECT_EQ(readBack(vol.v(), "", "keep"), pattern(3000, 9)) << c.what << ", cut before write " << k + 1;
            EXPECT_TRUE(harmful(vol.v()).empty()) << c.what << ", cut before write " << k + 1;
            // The next save on the cut volume works and leaves the same kind of volume.
            ASSERT_EQ(write(vol.v(), "", "a", pattern(700, 3)), 0u) << c.what << ", after cut " << k + 1;
            EXPECT_EQ(readBack(vol.v(), "", "a"), pattern(700, 3));
            EXPECT_TRUE(harmful(vol.v()).empty()) << c.what << ", after cut " << k + 1;
        }
    }
}

TEST_F(Fat32, APowerCutBeforeAnyWriteOfAFormatLeavesTheOldVolumeNoVolumeOrACleanOne) {
    StorageManagment::init();
    fat32::init();
    u32 total = 0;
    {
        Volume vol(2048);
        vol.disk.transfers.clear();
        u32 spc = C;
        ASSERT_TRUE(fat32::create_volume(&vol.device, 2047, 1, &spc));
        total = vol.disk.writes();
    }
    for (u32 k = 0; k <= total; k++) {
        Volume vol(2048);
        u32 error = 0;
        fat32::createDirHook(vol.v(), "", "docs", 0x10, &error);
        ASSERT_EQ(write(vol.v(), "docs", "note", pattern(1500, 4)), 0u);
        vol.disk.writes_before_cut = k;
        u32 spc = C;
        fat32::create_volume(&vol.device, 2047, 1, &spc);
        vol.disk.writes_before_cut = 0xFFFFFFFF;
        // What the next start makes of it.
        TStorage_Device fresh = vol.disk.device();
        StorageManagment::register_device(&fresh);
        PLinkedListBase devices = StorageManagment::get_device_list();
        auto* copy = static_cast<PStorage_Device>(LL_Get(devices, LL_Size(devices) - 1));
        if (k == 0) {
            ASSERT_EQ(LL_Size(copy->volumes), 1u) << "no write: the old volume";
            EXPECT_EQ(readBack(vol.v(), "docs", "note"), pattern(1500, 4));
        } else if (k < total) {
            EXPECT_EQ(LL_Size(copy->volumes), 0u) << "cut before write " << k + 1 << " of " << total;
        } else {
            ASSERT_EQ(LL_Size(copy->volumes), 1u);
        }
        if (LL_Size(copy->volumes) == 1) {
            auto* found = static_cast<PStorage_Volume>(LL_Get(copy->volumes, 0));
            EXPECT_EQ(found->readOnly, nullptr) << k;
            EXPECT_TRUE(problems(found).empty()) << k;
            const auto names = listing(found, "/", &error);
            ASSERT_GE(names.size(), 2u) << k;
            EXPECT_EQ(names[0].first, ".");
            EXPECT_EQ(names[1].first, "..");
            if (k == total) {
                EXPECT_EQ(names.size(), 2u);
            }
        }
    }
}

// Chains that a damaged volume runs from one file into what others hold: the root, another directory,
// another file. A save over that file writes only free clusters and frees only what no other entry holds.
TEST_F(Fat32, ASaveOverAChainRunningIntoOthersLeavesTheOthersWhole) {
    struct Case { const char* what; u32 (*target)(Volume&); };
    const Case cases[] = {
        {"the root directory", [](Volume&) { return 1u; }},
        {"another directory", [](Volume& v) { return rawClusters(v.v(), "")[2]; }},
        {"another file", [](Volume& v) { return rawClusters(v.v(), "")[3]; }},
        {"the middle of another file", [](Volume& v) { return rawClusters(v.v(), "")[3] + 1; }},
    };
    for (const Case& c : cases) {
        Volume vol(2048);
        u32 error = 0;
        fat32::createDirHook(vol.v(), "", "docs", 0x10, &error);           // slot 2
        ASSERT_EQ(write(vol.v(), "", "other", pattern(10000, 5)), 0u);      // slot 3, 5 clusters
        ASSERT_EQ(write(vol.v(), "docs", "note", pattern(900, 6)), 0u);
        ASSERT_EQ(write(vol.v(), "", "a", pattern(5000, 1)), 0u);           // slot 4, 3 clusters
        const std::vector<u32> a = chain(vol.v(), rawClusters(vol.v(), "")[4]);
        ASSERT_EQ(a.size(), 3u);
        vol.disk.setU32(34 + a[2] / 128, (a[2] % 128) * 4, c.target(vol));   // its last cluster runs on
        ASSERT_FALSE(problems(vol.v()).empty()) << c.what;
        ASSERT_EQ(write(vol.v(), "", "a", pattern(7000, 2)), 0u) << c.what;
        EXPECT_EQ(readBack(vol.v(), "", "a"), pattern(7000, 2)) << c.what;
        EXPECT_EQ(readBack(vol.v(), "", "other"), pattern(10000, 5)) << c.what;
        EXPECT_EQ(readBack(vol.v(), "docs", "note"), pattern(900, 6)) << c.what;
        const auto root = listing(vol.v(), "/", &error);
        EXPECT_EQ(root.size(), 5u) << c.what;
        EXPECT_EQ(chain(vol.v(), 1).size(), 1u) << c.what;
        EXPECT_TRUE(harmful(vol.v()).empty()) << c.what;
    }
}

// An entry whose first cluster the FAT calls free (damage): its bytes are still that file's, and a new file
// must go elsewhere.
TEST_F(Fat32, ANewFileNeverTakesAClusterAnEntryStartsAt) {
    Volume vol(2048);
    ASSERT_EQ(write(vol.v(), "", "lost", pattern(1000, 7)), 0u);
    const u32 first = rawClusters(vol.v(), "")[2];
    vol.disk.setU32(34, first * 4, fat32::FAT_FREE);
    const std::vector<u8> bytes(vol.clusterBytes(first), vol.clusterBytes(first) + CLUSTER_BYTES);
    ASSERT_EQ(write(vol.v(), "", "new", pattern(3000, 8)), 0u);
    EXPECT_NE(rawClusters(vol.v(), "")[3], first);
    EXPECT_TRUE(std::vector<u8>(vol.clusterBytes(first), vol.clusterBytes(first) + CLUSTER_BYTES) == bytes);
    u32 error = 0;
    EXPECT_NE(fat32::createDirHook(vol.v(), "", "dir", 0x10, &error), first);
    EXPECT_EQ(error, 0u);
}

TEST_F(Fat32, AReadOnlyVolumeRefusesEverySaveAndWritesNothing) {
    Volume vol(2048);
    ASSERT_EQ(write(vol.v(), "", "a", "old"), 0u);
    vol.volume.readOnly = "chains cross at cluster 3";
    const std::vector<u8> before = vol.disk.bytes;
    vol.disk.transfers.clear();
    EXPECT_EQ(write(vol.v(), "", "a", "new"), fat32::fatReadOnly);
    EXPECT_EQ(write(vol.v(), "", "b", "new"), fat32::fatReadOnly);
    u32 error = 0;
    EXPECT_EQ(fat32::createDirHook(vol.v(), "", "dir", 0x10, &error), 0u);
    EXPECT_EQ(error, fat32::fatReadOnly);
    EXPECT_EQ(vol.disk.writes(), 0u);
    EXPECT_TRUE(vol.disk.bytes == before);
    EXPECT_EQ(readBack(vol.v(), "", "a"), "old");
}

// At start the check decides: damage that a write could turn into a loss mounts the volume read-only, with a
// line saying why; clusters marked used by nobody (what a power cut leaves) do not.
TEST_F(Fat32, DetectionMountsADamagedVolumeReadOnlyAndSaysWhy) {
    struct Case { const char* what; void (*damage)(Volume&); bool readOnly; const char* line; };
    const Case cases[] = {
        {"clean", [](Volume&) {}, false, nullptr},
        {"cross-linked", [](Volume& v) { v.disk.setU32(34, 4 * 3, 2); }, true,
         "FAT32: volume damaged, mounted read-only: chains cross at cluster 2"},
        {"entry on a free cluster", [](Volume& v) { v.disk.setU32(34, 4 * 4, 0); }, true,
         "FAT32: volume damaged, mounted read-only: entry points at free cluster 4"},
        {"a lost cluster", [](Volume& v) { v.disk.setU32(34, 4 * 40, fat32::FAT_END); }, false,
         "FAT32: mounted; the check notes: marked used by nobody: cluster 40"},
    };
    for (const Case& c : cases) {
        StorageManagment::init();
        fat32::init();
        Volume vol(2048);
        u32 error = 0;
        fat32::createDirHook(vol.v(), "", "docs", 0x10, &error);   // cluster 2
        ASSERT_EQ(write(vol.v(), "", "f", pattern(100, 1)), 0u);   // cluster 3
        ASSERT_EQ(write(vol.v(), "", "g", pattern(100, 2)), 0u);   // cluster 4
        c.damage(vol);
        fake::machine().writes.clear();
        TStorage_Device d = vol.disk.device();
        StorageManagment::register_device(&d);
        PLinkedListBase devices = StorageManagment::get_device_list();
        auto* copy = static_cast<PStorage_Device>(LL_Get(devices, LL_Size(devices) - 1));
        ASSERT_EQ(LL_Size(copy->volumes), 1u) << c.what;
        auto* found = static_cast<PStorage_Volume>(LL_Get(copy->volumes, 0));
        EXPECT_EQ(found->readOnly != nullptr, c.readOnly) << c.what;
        const std::vector<u8> serial = fake::machine().serial_bytes();
        const std::string log(serial.begin(), serial.end());
        if (c.line != nullptr) EXPECT_NE(log.find(c.line), std::string::npos) << c.what << "\n" << log;
        else EXPECT_EQ(log.find("FAT32: volume damaged"), std::string::npos) << c.what;
        EXPECT_EQ(write(found, "", "h", "x"), c.readOnly ? fat32::fatReadOnly : fat32::fatOK) << c.what;
        EXPECT_EQ(StorageManagment::formatDevice(LL_Size(devices) - 1), !c.readOnly) << c.what;
    }
}

TEST_F(Fat32, CheckReportsNamesWithControlBytes) {
    Volume vol(2048);
    ASSERT_EQ(write(vol.v(), "", "plain", "x"), 0u);
    ASSERT_EQ(write(vol.v(), "", "\x1b[2J", "y"), 0u);
    const auto found = problems(vol.v());
    EXPECT_EQ(found, std::vector<fat32check::TCheckProblem>{fat32check::cpControlName});
    EXPECT_TRUE(fat32check::harmless(fat32check::cpControlName));
    for (u32 b : {0x01u, 0x1Bu, 0x7Fu, 0x9Bu}) EXPECT_TRUE(fat32check::isControlByte(static_cast<u8>(b))) << b;
    for (u32 b : {0x20u, 0x61u, 0x7Eu, 0xA0u, 0xE5u}) EXPECT_FALSE(fat32check::isControlByte(static_cast<u8>(b))) << b;
}

TEST_F(Fat32, CheckAtStartStopsAtItsBudgetAndAtAReadError) {
    Volume vol(8192);   // 15 FAT sectors
    ASSERT_EQ(write(vol.v(), "", "f", pattern(100, 1)), 0u);
    fat32check::TCheckResult small = fat32check::checkVolume(vol.v(), 10);
    EXPECT_FALSE(small.complete);
    EXPECT_EQ(LL_Size(small.findings), 0u);
    EXPECT_LE(small.sectorsRead, 10u);
    fat32check::freeResult(&small);
    fat32check::TCheckResult whole = fat32check::checkVolume(vol.v(), 100);
    EXPECT_TRUE(whole.complete);
    EXPECT_EQ(LL_Size(whole.findings), 0u);
    fat32check::freeResult(&whole);
    vol.disk.failing_reads = {34 + 3};
    const auto found = problems(vol.v());
    EXPECT_EQ(found, std::vector<fat32check::TCheckProblem>{fat32check::cpReadError});
}

namespace {

// Every file below the directory, by path, with the bytes readfile gives for it now.
void readAll(PStorage_Volume v, const std::string& path, std::map<std::string, std::string>& out, int depth = 0) {
    u32 error = 0;
    PLinkedListBase raw = fat32::readDirectory(v, path.c_str(), &error);
    std::vector<std::pair<std::string, bool>> names;
    for (u32 i = 0; i < LL_Size(raw); i++) {
        auto* e = static_cast<fat32::TDirectory*>(LL_Get(raw, i));
        std::string name(e->name, 8);
        name.erase(name.find_last_not_of(' ') + 1);
        if (name != "." && name != "..") names.push_back({name, e->attributes == fat32::ATTR_DIRECTORY});
    }
    LL_Free(raw);
    for (auto& [name, directory] : names) {
        if (directory && depth < 4) readAll(v, path + "/" + name, out, depth + 1);
        else if (!directory) out[path + "/" + name] = readBack(v, path.c_str(), name.c_str());
    }
}

}  // namespace

// Each kind of damage the check finds, mended: afterwards the check finds nothing, and every file that could
// be read before reads the same bytes (an entry that pointed at nothing readable may be gone).
TEST_F(Fat32, RepairMendsEachKindOfDamageAndKeepsEveryReadableFile) {
    // Cluster 2: docs (note in 7); 3, 4: two; 5, 6: three; 7: note; the root is cluster 1.
    struct Case { const char* what; void (*damage)(Volume&); };
    const Case cases[] = {
        {"lost clusters", [](Volume& v) { v.disk.setU32(34, 4 * 40, fat32::FAT_END); v.disk.setU32(34, 4 * 41, 40); }},
        {"loop", [](Volume& v) { v.disk.setU32(34, 4 * 4, 3); }},
        {"into another file's middle", [](Volume& v) { v.disk.setU32(34, 4 * 4, 6); }},
        {"into another file's start", [](Volume& v) { v.disk.setU32(34, 4 * 4, 5); }},
        {"into the root", [](Volume& v) { v.disk.setU32(34, 4 * 4, 1); }},
        {"into a directory", [](Volume& v) { v.disk.setU32(34, 4 * 4, 2); }},
        {"two entries, one chain", [](Volume& v) { v.disk.setU32(v.D + 1 * C, 4 * 32 + 26, 3); }},
        {"entry on a free cluster", [](Volume& v) { v.disk.setU32(34, 4 * 5, 0); v.disk.setU32(34, 4 * 6, 0); }},
        {"chain into a free cluster", [](Volume& v) { v.disk.setU32(34, 4 * 4, 0); }},
        {"size beyond the chain", [](Volume& v) { v.disk.setU32(v.D + 1 * C, 3 * 32 + 28, 99999); }},
        {"bad mark", [](Volume& v) { v.disk.setU32(34, 4 * 3, fat32::FAT_BAD); }},
        {"past the FAT", [](Volume& v) { v.disk.setU32(34, 4 * 3, 1920); }},
        {"bad dot", [](Volume& v) { v.disk.setU32(v.D + 2 * C, 26, 7); }},
        {"entry outside", [](Volume& v) { v.disk.setU32(v.D + 1 * C, 4 * 32 + 26, 5000); }},
        {"control bytes in a name", [](Volume& v) { v.clusterBytes(1)[3 * 32 + 1] = 0x1B; }},
        {"no dot entries", [](Volume& v) { std::memset(v.clusterBytes(2), 'x', 8); std::memset(v.clusterBytes(2) + 32, 'y', 8); }},
        {"an empty root", [](Volume& v) { std::memset(v.clusterBytes(1), 0, 5 * 32); }},
        {"directory reached twice", [](Volume& v) { v.disk.setU32(v.D + 1 * C, 4 * 32 + 26, 2);
                                                    v.clusterBytes(1)[4 * 32 + 11] = 0x10; }},
    };
    for (const Case& c : cases) {
        Volume vol(8192);
        u32 error = 0;
        fat32::createDirHook(vol.v(), "", "docs", 0x10, &error);   // cluster 2, slot 2
        ASSERT_EQ(write(vol.v(), "", "two", pattern(3000, 1)), 0u);      // 3, 4: slot 3
        ASSERT_EQ(write(vol.v(), "", "three", pattern(2500, 2)), 0u);    // 5, 6: slot 4
        ASSERT_EQ(write(vol.v(), "docs", "note", pattern(100, 3)), 0u);  // 7
        ASSERT_TRUE(problems(vol.v()).empty()) << c.what;
        c.damage(vol);
        ASSERT_FALSE(problems(vol.v()).empty()) << c.what;
        std::map<std::string, std::string> before, after;
        readAll(vol.v(), "", before);
        const fat32repair::TRepairResult r = fat32repair::repairVolume(vol.v());
        EXPECT_TRUE(r.repaired) << c.what;
        EXPECT_TRUE(problems(vol.v()).empty()) << c.what;
        readAll(vol.v(), "", after);
        for (auto& [path, bytes] : before) {
            if (bytes.empty() || bytes == "<missing>") continue;   // nothing of it could be read
            std::string name = path;
            for (char& ch : name)
                if (static_cast<u8>(ch) == 0x1B) ch = '_';
            if (after.count(name)) {
                EXPECT_EQ(after[name], bytes) << c.what << ": " << path;
                continue;
            }
            // A path through a directory entry that was cut (a second way to one directory): the file is
            // still there under its first holder.
            const bool kept = std::any_of(after.begin(), after.end(), [&](auto& f) { return f.second == bytes; });
            EXPECT_TRUE(kept) << c.what << ": " << path << " is gone";
        }
        // And it can be written again without harm.
        ASSERT_EQ(write(vol.v(), "", "later", pattern(5000, 4)), 0u) << c.what;
        EXPECT_TRUE(problems(vol.v()).empty()) << c.what;
        EXPECT_EQ(vol.disk.out_of_range, 0u);
    }
}

TEST_F(Fat32, RepairOfACleanVolumeWritesNothing) {
    Volume vol(8192);
    ASSERT_EQ(write(vol.v(), "", "a", pattern(3000, 1)), 0u);
    vol.disk.transfers.clear();
    const fat32repair::TRepairResult r = fat32repair::repairVolume(vol.v());
    EXPECT_TRUE(r.repaired);
    EXPECT_EQ(vol.disk.writes(), 0u);
    EXPECT_EQ(r.lostFreed + r.chainsEnded + r.clustersCopied + r.entriesCut + r.sizesFitted + r.dotsMended, 0u);
}

// File data moves a run of consecutive clusters per device call: a file in one run takes one call, its padded
// last sector included, a file whose chain jumps takes one call per run.
TEST_F(Fat32, FileDataMovesARunOfConsecutiveClustersPerDeviceCall) {
    Volume vol(8192);
    const std::string data = pattern(20000, 3);   // 39 whole sectors and 32 bytes: 10 clusters from cluster 2
    vol.disk.calls.clear();
    ASSERT_EQ(write(vol.v(), "", "a", data), fat32::fatOK);
    const u32 start = vol.D + 2 * C;
    std::vector<fake::HookCall> dataWrites;
    for (const fake::HookCall& call : vol.disk.calls)
        if (call.write && call.first >= start) dataWrites.push_back(call);
    EXPECT_EQ(dataWrites, (std::vector<fake::HookCall>{{true, start, 40}}));
    vol.disk.calls.clear();
    EXPECT_EQ(readBack(vol.v(), "", "a"), data);
    EXPECT_EQ(vol.disk.calls.back(), (fake::HookCall{false, start, 40}));

    // A chain that jumps: "b" takes the cluster after "a"'s ten, "a" saved again as one cluster moves to the next
    // free one and gives its ten back, and "c" of twelve clusters takes those ten and the two after "a".
    ASSERT_EQ(write(vol.v(), "", "b", pattern(100, 4)), fat32::fatOK);
    ASSERT_EQ(write(vol.v(), "", "a", pattern(100, 6)), fat32::fatOK);
    const std::string longer = pattern(12 * C * SECTOR - 10, 5);
    ASSERT_EQ(write(vol.v(), "", "c", longer), fat32::fatOK);
    ASSERT_EQ(chain(vol.v(), 2).size(), 12u);
    EXPECT_EQ(chain(vol.v(), 2)[10], 14u);
    vol.disk.calls.clear();
    EXPECT_EQ(readBack(vol.v(), "", "c"), longer);
    std::vector<fake::HookCall> dataReads;
    for (const fake::HookCall& call : vol.disk.calls)
        if (!call.write && call.first >= start) dataReads.push_back(call);
    EXPECT_EQ(dataReads, (std::vector<fake::HookCall>{{false, start, 10 * C}, {false, vol.D + 14 * C, 2 * C}}));
}

// A save's device commands: the whole FAT of a small volume is read with one call per operation, and a replace
// writes the new content (a long run's whole sectors straight from the caller, the padded last sector from a
// copy), then the new chain's FAT sectors as one call, flushes, writes the directory sector, flushes, then the
// old chain's FAT sectors as one call, which are not flushed; nothing else. Here the FAT is 15 sectors (34 to
// 48), a file of 300 clusters and a sector (its size / 512 + 1 sectors) takes 301 clusters: the first save
// clusters 2 to 302 (FAT sectors 34 to 36), the replace clusters 303 to 603 (36 to 38), and the old ones are
// freed in 34 to 36. A flush names the last sector written before it.
TEST_F(Fat32, ASaveWritesEachStepOnceAndReadsTheFatInOneCall) {
    Volume vol(8192);
    const std::string first = pattern(300 * CLUSTER_BYTES, 1), second = pattern(300 * CLUSTER_BYTES, 2);
    ASSERT_EQ(write(vol.v(), "", "a", first), fat32::fatOK);
    vol.disk.calls.clear();
    ASSERT_EQ(write(vol.v(), "", "a", second), fat32::fatOK);
    const u32 fatEnd = 34 + vol.F, start = vol.D + 303 * C, whole = 300 * C * SECTOR / SECTOR;
    std::vector<fake::HookCall> writes;
    u32 fatReads = 0;
    for (const fake::HookCall& call : vol.disk.calls) {
        if (call.write) writes.push_back(call);
        else if (call.first < fatEnd && call.first + call.count > 34) fatReads++;
    }
    const std::vector<fake::HookCall> expected = {
        {true, start, whole}, {true, start + whole, 1},   // 1: the content, its padded last sector after it
        {true, 36, 3},                                    // 2: the new chain, all its FAT sectors at once
        {true, 38, 0},                                    //    both on the medium
        {true, vol.D + 1 * C, 1},                         // 3: the entry, in the root's first sector
        {true, vol.D + 1 * C, 0},                         //    on the medium
        {true, 34, 3},                                    // 4: the old chain freed
    };
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(fatReads, 1u);
    // The root is listed once (the set of clusters entries hold takes that listing), and its entry's sector
    // is not read again for the switch: the listing holds it.
    const std::vector<fake::HookCall> rootReads = [&] {
        std::vector<fake::HookCall> out;
        for (const fake::HookCall& call : vol.disk.calls)
            if (!call.write && call.first == vol.D + 1 * C) out.push_back(call);
        return out;
    }();
    EXPECT_EQ(rootReads, (std::vector<fake::HookCall>{{false, vol.D + 1 * C, C}}));
    EXPECT_EQ(chain(vol.v(), 303).size(), 301u);
    for (u32 c : {2u, 150u, 302u}) EXPECT_EQ(vol.fat(c), fat32::FAT_FREE) << c;
    vol.disk.calls.clear();
    EXPECT_EQ(readBack(vol.v(), "", "a"), second);
    fatReads = 0;
    for (const fake::HookCall& call : vol.disk.calls) fatReads += call.first < fatEnd && call.first + call.count > 34;
    EXPECT_EQ(fatReads, 1u);
    EXPECT_TRUE(problems(vol.v()).empty());
}

namespace {

// The write calls of a save between two flushes: what a drive may still hold in its cache at a cut, and lose
// in any part.
struct TCachedWrites {
    std::vector<std::pair<u32, std::vector<u8>>> writes;   // first sector, bytes
};

std::vector<TCachedWrites> writesBetweenFlushes(const fake::RamDisk& disk) {
    std::vector<TCachedWrites> epochs(1);
    for (size_t i = 0; i < disk.calls.size(); i++) {
        const fake::HookCall& call = disk.calls[i];
        if (!call.write) continue;
        if (call.count == FLUSH_COUNT) epochs.emplace_back();
        else epochs.back().writes.push_back({call.first, disk.written[i]});
    }
    return epochs;
}

void apply(std::vector<u8>& image, const std::pair<u32, std::vector<u8>>& write) {
    std::copy(write.second.begin(), write.second.end(), image.begin() + static_cast<size_t>(write.first) * SECTOR);
}

}  // namespace

// The drive's cache may lose any of the writes it took since the last flush, whatever their order: at every
// cut, with every part of the cached writes lost, each file is its old content or its new one whole and
// nothing but clusters marked used by nobody is wrong; once the save has returned, the new file is there
// whatever the cache loses.
TEST_F(Fat32, APowerCutLosingAnyWritesTheDriveHadNotFlushedLeavesTheOldFileOrTheNewWhole) {
    const CutCase cases[] = {
        {"new file", 0, 5000}, {"overwrite", 5000, 5000}, {"shrink", 5000, 1200}, {"grow", 1200, 9000},
    };
    for (const CutCase& c : cases) {
        const std::string before = c.oldSize == 0 ? "<missing>" : pattern(c.oldSize, 1);
        const std::string after = pattern(c.newSize, 2);
        std::vector<u8> start;
        std::vector<TCachedWrites> epochs;
        {
            Volume vol(2048);
            prepare(vol, c);
            start = vol.disk.bytes;
            vol.disk.calls.clear();
            vol.disk.keep_written = true;
            ASSERT_EQ(write(vol.v(), "", "a", after), 0u) << c.what;
            epochs = writesBetweenFlushes(vol.disk);
        }
        EXPECT_EQ(epochs.size(), 3u) << c.what << ": a flush after the chain and after the entry";
        std::vector<u8> flushed = start;   // what is on the medium whatever the cache loses
        for (size_t e = 0; e < epochs.size(); e++) {
            const auto& cached = epochs[e].writes;
            ASSERT_LE(cached.size(), 6u) << c.what;   // every subset below is tried
            for (u32 kept = 0; kept < (1u << cached.size()); kept++) {
                Volume vol(2048);
                vol.disk.bytes = flushed;
                for (size_t w = 0; w < cached.size(); w++)
                    if (kept & (1u << w)) apply(vol.disk.bytes, cached[w]);
                const std::string at = std::string(c.what) + ", writes " + std::to_string(e) + "." +
                                       std::to_string(kept);
                const std::string now = readBack(vol.v(), "", "a");
                if (e + 1 == epochs.size()) EXPECT_EQ(now, after) << at << ": the save had returned";
                else EXPECT_TRUE(now == before || now == after) << at << ": a torn file";
                EXPECT_EQ(readBack(vol.v(), "", "keep"), pattern(3000, 9)) << at;
                EXPECT_TRUE(harmful(vol.v()).empty()) << at;
            }
            for (const auto& w : cached) apply(flushed, w);
        }
    }
}

// A flush the drive cannot do ends the save as a write error, naming the last sector written before it, and
// nothing is written after it: a failed first flush leaves the old entry (so the old file), a failed second one
// leaves the old chain unfreed, and either way no file is torn.
TEST_F(Fat32, AFlushThatFailsEndsTheSaveWithAWriteErrorAndNoFileTorn) {
    struct Case { u32 failingFlush; const char* what; };
    const Case cases[] = {{1, "the flush after the chain"}, {2, "the flush after the entry"}};
    for (const Case& c : cases) {
        Volume vol(2048);
        prepare(vol, {"overwrite", 5000, 5000});
        const std::vector<u32> oldChain = chain(vol.v(), rawClusters(vol.v(), "").back());
        vol.disk.calls.clear();
        vol.disk.flushes = 0;
        vol.disk.failing_flushes = {c.failingFlush};
        EXPECT_EQ(write(vol.v(), "", "a", pattern(5000, 2)), fat32::fatWriteError) << c.what;
        ASSERT_FALSE(vol.disk.calls.empty());
        const fake::HookCall failed = vol.disk.calls.back();
        EXPECT_EQ(failed.count, 0u) << c.what << ": nothing after the failed flush";
        EXPECT_EQ(vol.device.ioErrorSector, failed.first) << c.what;
        vol.disk.failing_flushes.clear();
        const std::string now = readBack(vol.v(), "", "a");
        if (c.failingFlush == 1) {
            EXPECT_EQ(now, pattern(5000, 1)) << c.what;
        } else {
            EXPECT_EQ(now, pattern(5000, 2)) << c.what;
        }
        for (u32 cluster : oldChain) EXPECT_NE(vol.fat(cluster), fat32::FAT_FREE) << c.what << ", cluster " << cluster;
        EXPECT_EQ(readBack(vol.v(), "", "keep"), pattern(3000, 9)) << c.what;
        EXPECT_TRUE(harmful(vol.v()).empty()) << c.what;
    }
}

// An entry's sector comes from the listing when the listing's last cluster holds it, and from the disk when an
// earlier cluster of a longer directory does: a root of two clusters, full first one and the end in the
// second, takes a replace in its first cluster and a new entry in its second, and lists every other entry as
// it was.
TEST_F(Fat32, ASaveChangesItsEntryInWhicheverClusterOfTheDirectoryHoldsIt) {
    Volume vol(8192);
    const u32 perCluster = CLUSTER_BYTES / 32;
    for (u32 k = 0; k + 2 < perCluster; k++)   // "." and ".." and 62 files fill the root's cluster
        ASSERT_EQ(write(vol.v(), "", ("f" + std::to_string(k)).c_str(), pattern(100, k)), fat32::fatOK) << k;
    const u32 second = 200;                     // free: the files took clusters 2 to 63
    vol.disk.setU32(34, 1 * 4, second);   // the root (cluster 1) goes on to the second cluster
    vol.disk.setU32(34 + second / 128, (second % 128) * 4, fat32::FAT_END);
    std::memset(vol.clusterBytes(second), 0, CLUSTER_BYTES);
    ASSERT_TRUE(problems(vol.v()).empty());

    vol.disk.calls.clear();
    ASSERT_EQ(write(vol.v(), "", "f5", pattern(3000, 77)), fat32::fatOK);   // slot 7: the first cluster
    EXPECT_NE(std::find(vol.disk.calls.begin(), vol.disk.calls.end(), fake::HookCall{false, vol.D + 1 * C, 1}),
              vol.disk.calls.end()) << "the entry's sector read from the disk";
    ASSERT_EQ(write(vol.v(), "", "new", pattern(500, 78)), fat32::fatOK);   // slot 64: the second cluster
    EXPECT_EQ(readBack(vol.v(), "", "f5"), pattern(3000, 77));
    EXPECT_EQ(readBack(vol.v(), "", "new"), pattern(500, 78));
    for (u32 k : {0u, 4u, 6u, 61u})
        EXPECT_EQ(readBack(vol.v(), "", ("f" + std::to_string(k)).c_str()), pattern(100, k)) << k;
    u32 error = 0;
    EXPECT_EQ(listing(vol.v(), "", &error).size(), perCluster + 1);
    EXPECT_TRUE(problems(vol.v()).empty());
}

// The FAT is read ahead of the sector an operation needs: a sector it never needed that fails only shortens what
// was read ahead, as if it had never been asked for, while a failing sector the operation needs still fails it.
TEST_F(Fat32, AFailingFatSectorReadAheadFailsOnlyTheOperationsThatNeedIt) {
    Volume vol(8192);
    const std::string data = pattern(200 * CLUSTER_BYTES, 3);   // clusters 2 to 202: FAT sectors 34 and 35
    ASSERT_EQ(write(vol.v(), "", "a", data), fat32::fatOK);
    struct Case { u32 failing; bool reads; const char* what; };
    const Case cases[] = {
        {48, true, "the FAT's last sector, behind every chain"},
        {36, true, "the sector right after the chain's"},
        {35, false, "the chain's second sector"},
        {34, false, "the chain's first sector"},
    };
    for (const Case& c : cases) {
        vol.disk.failing_reads = {c.failing};
        u32 result = 99;
        EXPECT_EQ(readBack(vol.v(), "", "a", &result), c.reads ? data : "<missing>") << c.what;
        EXPECT_EQ(result, c.reads ? 0u : 1u) << c.what;
        const std::vector<u8> before = vol.disk.bytes;
        const u32 error = write(vol.v(), "", "b", pattern(100, 4));
        EXPECT_EQ(error, c.reads ? fat32::fatOK : fat32::fatReadError) << c.what;
        if (!c.reads) {
            EXPECT_EQ(vol.disk.bytes, before) << c.what;
        }
        vol.disk.failing_reads.clear();
        EXPECT_TRUE(problems(vol.v()).empty()) << c.what;
        if (c.reads) {
            EXPECT_EQ(readBack(vol.v(), "", "b"), pattern(100, 4)) << c.what;
        }
    }
}

// What a save leaves in its clusters, at sizes around sector and word edges, short runs and long ones, over
// clusters full of old bytes: the file's bytes, then zeros to the end of its last sector, in one run of clusters
// from cluster 2.
TEST_F(Fat32, ASaveLeavesItsBytesThenZerosToTheEndOfItsLastSector) {
    for (u32 size : {0u, 1u, 3u, 4u, 5u, 511u, 512u, 513u, CLUSTER_BYTES - 1, CLUSTER_BYTES + 2, 5 * CLUSTER_BYTES + 7,
                     32 * CLUSTER_BYTES, 32 * CLUSTER_BYTES + 1, 40 * CLUSTER_BYTES + 9}) {
        Volume vol(8192);
        std::memset(vol.clusterBytes(2), 0xA5, 48 * CLUSTER_BYTES);
        const std::string data = pattern(size, size);
        ASSERT_EQ(write(vol.v(), "", "f", data), fat32::fatOK) << size;
        const u32 sectors = size / SECTOR + 1;
        const u8* on = vol.clusterBytes(2);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(on), size), data) << size;
        EXPECT_EQ(std::count(on + size, on + sectors * SECTOR, 0), static_cast<long>(sectors * SECTOR - size)) << size;
        EXPECT_EQ(readBack(vol.v(), "", "f"), data) << size;
    }
}
