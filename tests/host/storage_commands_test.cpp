// The virtual file system's path operations, and the DISK, LS and CD commands typed into a terminal whose
// windows live in memory: listings, messages, the prompt following the working directory, and the storage
// manager's capacity arithmetic and format dispatch over an in-memory disk.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "console/console.h"
#include "console/windows.h"
#include "fakes/fake_disk.h"
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "lib/hashmap.h"
#include "lib/lists.h"
#include "memory/heap.h"
#include "storage/fat32.h"
#include "storage/storagemanagement.h"
#include "storage/storagemanagement_commands.h"
#include "storage/vfs.h"
#include "storage/vfs_commands.h"
#include "terminal/terminal.h"
#include "terminal_fixture.h"

namespace {

class Storage : public terminaltest::TerminalTest<::testing::Test> {
protected:
    void SetUp() override {
        fake::reset();
        fake::boot_memory();
        initConsole(nullptr);
        initTerminal();
        vfs::reset();
        vfs::init();
        vfs::register_commands();
        StorageManagment::init();
        StorageManagment::register_commands();
        fat32::init();
        openTerminal();
        // The window system outlives a test: blank every row the last one wrote.
        for (auto& r : window()->cells)
            for (TConsoleCell& c : r) c.character = ' ';
    }

    // Runs a command and answers the rows it wrote, the prompt row after them left out.
    static std::vector<std::string> run(const std::string& command) {
        clearWindow(getTerminalWindow());   // a long answer must not scroll the rows it is read from
        return commandRows(command);
    }
    static std::string prompt() { return row(window()->cursorRow); }
    static std::string str(char* owned) {
        if (owned == nullptr) return "<null>";
        std::string s(owned);
        kfree(owned);
        return s;
    }
};

TEST_F(Storage, PathsAreNormalisedCombinedAndMadeRelative) {
    struct Case { const char* path; const char* normalised; };
    for (const Case& c : {Case{"/disk/test/../../home", "/home"}, Case{"/..", "/"}, Case{"//a//b/", "/a/b"},
                          Case{"/a/./b", "/a/./b"}, Case{"/", "/"}})
        EXPECT_EQ(str(vfs::evaluatePath(c.path)), c.normalised) << c.path;
    struct Rel { const char* path; const char* base; const char* relative; };
    for (const Rel& c : {Rel{"/disk/test", "/disk", "/test"}, Rel{"/disk", "/disk", "/"},
                         Rel{"/home", "/disk", "<null>"}, Rel{"/diskette", "/disk", "<null>"},
                         Rel{"/disk", "/", "disk"}})
        EXPECT_EQ(str(vfs::makeRelative(c.path, c.base)), c.relative) << c.path << " " << c.base;
    PLinkedListBase parts = STRLL_FromString("a/b/c", '/');
    EXPECT_EQ(str(vfs::CombineToAbsolutePath(parts, 0)), "/");
    EXPECT_EQ(str(vfs::CombineToAbsolutePath(parts, 2)), "/a/b");
    EXPECT_EQ(str(vfs::CombineToAbsolutePath(parts, 3)), "/a/b/c");
    EXPECT_EQ(str(vfs::CombineToAbsolutePath(parts, 4)), "<null>");
    STRLL_Free(parts);
    EXPECT_EQ(str(vfs::getAbsolutePath(vfs::GetObjectFromPath("/disk/test/mytest"))), "/disk/test/mytest");
}

TEST_F(Storage, NewVirtualDirectoryAnswersWithTheTreeErrors) {
    struct Case { const char* path; vfs::TError error; };
    const Case cases[] = {
        {"/disk/test", vfs::eDirectoryAlreadyExists}, {"/nowhere/x", vfs::eDirectoryDoesNotExist},
        {"/virtualFile/x", vfs::eNotADirectory},      {"/home/user", vfs::eNone},
        {"home/user/docs", vfs::eNone},               {"/home/user", vfs::eDirectoryAlreadyExists},
    };
    for (const Case& c : cases) EXPECT_EQ(vfs::newVirtualDirectory(c.path), c.error) << c.path;
    EXPECT_EQ(vfs::PathValid("/home/user/docs"), vfs::pvDirectory);
    EXPECT_EQ(vfs::PathValid("/virtualFile"), vfs::pvFile);
    EXPECT_EQ(vfs::PathValid("/disk/."), vfs::pvInvalid);   // "." is an ordinary name
}

TEST_F(Storage, CdFollowsPathsAndThePromptShowsTheWorkingDirectory) {
    struct Step { const char* command; std::vector<std::string> output; const char* directory; };
    const Step steps[] = {
        {"cd disk/test", {}, "/disk/test"},
        {"cd ..", {}, "/disk"},
        {"cd ..", {}, "/"},
        {"cd ..", {}, "/"},
        {"cd /disk/test/../../home", {}, "/home"},
        {"cd /virtualFile", {"\"/virtualFile\" is not a directory."}, "/home"},
        {"cd my  folder", {"\"my folder\" is not a valid path."}, "/home"},
        {"cd /disk/test/myfolder", {}, "/disk/test/myfolder"},
        {"cd", {}, "/disk/test/myfolder"},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(run(s.command), s.output) << s.command;
        EXPECT_STREQ(vfs::getWorkingDirectory(), s.directory) << s.command;
        EXPECT_EQ(prompt(), std::string("Kovex#") + s.directory + ">") << s.command;
    }
}

TEST_F(Storage, LsListsTheWorkingDirectoryInMapOrderAndTypeColours) {
    // The order is the children map's: walk a map filled the same way.
    PHashMap reference = newDefaultHashMap();
    for (const char* name : {"dev", "home", "disk", "virtualFile"}) hashMapPut(reference, name, nullptr);
    std::vector<std::string> expected;
    for (u32 b = 0; b < reference->bucketCount; b++)
        for (PHashItem i = reference->buckets[b]; i != nullptr; i = i->next) expected.push_back(std::string(" ") + i->key);
    const u32 first = window()->cursorRow + 1;
    ASSERT_EQ(run("ls"), expected);
    for (u32 i = 0; i < expected.size(); i++) {
        const bool file = expected[i] == " virtualFile";
        EXPECT_EQ(window()->cells[first + i][1].color,
                  file ? combineColors(0xFFFF, 0xC018) : combineColors(0x1587, 0x0000)) << expected[i];
    }
    run("cd disk/test");
    EXPECT_EQ(run("ls").size(), 2u);   // myfolder and mytest
}

TEST_F(Storage, DiskListsDevicesAndFormatsOnlyANamedOne) {
    const std::vector<std::string> usage = {
        "Usage: disk ls               list the storage devices",
        "       disk format <number>  format the device with that number (its files are lost)"};
    std::vector<std::string> noArgument = {"Incorrect number of params."};
    noArgument.insert(noArgument.end(), usage.begin(), usage.end());
    EXPECT_EQ(run("disk"), noArgument);
    EXPECT_EQ(run("disk bogus"), usage);
    EXPECT_EQ(run("disk LS"), usage);   // sub-commands are matched exactly
    EXPECT_EQ(run("disk ls"), std::vector<std::string>{"No storage devices found."});
    EXPECT_EQ(run("disk lsfs"), std::vector<std::string>{});
    fake::RamDisk disk(8192);
    TStorage_Device small = disk.device();
    small.controller = ControllerIDE;
    TStorage_Device large = small;
    large.maxSectorCount = 8388608;   // 4 GiB in 512-byte sectors: 2^32 bytes
    TStorage_Device byDma = small, byPio = small;
    byDma.transferMode = tmDMA;
    byPio.transferMode = tmPIO;
    StorageManagment::register_device(&small);
    StorageManagment::register_device(&large);
    StorageManagment::register_device(&byDma);
    StorageManagment::register_device(&byPio);
    // A drive whose driver says how its sectors move shows it; one that does not, shows nothing.
    EXPECT_EQ(run("disk ls"), (std::vector<std::string>{"4 devices found", "0 - Device type: IDE,  Capacity: 4MB",
                                                         "1 - Device type: IDE,  Capacity: 4096MB",
                                                         "2 - Device type: IDE,  Capacity: 4MB,  Transfer: DMA",
                                                         "3 - Device type: IDE,  Capacity: 4MB,  Transfer: PIO"}));
    disk.transfers.clear();
    EXPECT_EQ(run("disk format"), std::vector<std::string>{"Usage: disk format <drive number>. Nothing was formatted."});
    EXPECT_EQ(run("disk format 4"), std::vector<std::string>{"No storage device 4. Nothing was formatted."});
    EXPECT_EQ(run("disk format x"), std::vector<std::string>{"No storage device x. Nothing was formatted."});
    EXPECT_EQ(disk.writes(), 0u);
    EXPECT_EQ(run("disk format 0"),
              (std::vector<std::string>{"spc4", "sectors8191", "sectorsize512", "Drive 0 formatted."}));
    EXPECT_EQ(disk.sector(2)[508], 0xAA);
    EXPECT_EQ(disk.u32At(34, 0), fat32::FAT_END);
}

TEST_F(Storage, AFormatThatCannotWriteSaysWhichSectorAndThatNothingWasFormatted) {
    fake::RamDisk disk(8192);
    disk.failing_writes = {2};   // the boot record, written last
    TStorage_Device device = disk.device();
    StorageManagment::register_device(&device);
    EXPECT_EQ(run("disk format 0"), (std::vector<std::string>{"spc4", "sectors8191", "sectorsize512",
                                                              "Disk write error at sector 2.",
                                                              "Drive 0 not formatted."}));
    disk.failing_writes.clear();
    EXPECT_EQ(run("disk format 0").back(), "Drive 0 formatted.");   // the next format does not see the old error
}

}  // namespace
