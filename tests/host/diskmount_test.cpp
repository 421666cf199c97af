// Disk volumes under /disk: a FAT32 volume on an in-memory disk is attached when it registers (at detection
// and again after DISK format), LS and CD walk it through the filesystem's hooks, paths resolve to files on
// it, and EDIT loads and saves through it with the messages a person reads.
#include <gtest/gtest.h>
#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>
#include "console/console.h"
#include "console/windows.h"
#include "fakes/fake_disk.h"
#include "fakes/fake_memory.h"
#include "fakes/fake_x86.h"
#include "lib/hashmap.h"
#include "memory/heap.h"
#include "programs/edit.h"
#include "storage/diskmount.h"
#include "storage/fat32.h"
#include "storage/storagemanagement.h"
#include "storage/vfs.h"
#include "storage/vfs_commands.h"
#include "storage/storagemanagement_commands.h"
#include "terminal/terminal.h"
#include "terminal_fixture.h"

namespace {

class DiskMount : public terminaltest::TerminalTest<::testing::Test> {
protected:
    fake::RamDisk disk{8192};   // 4 MiB

    void SetUp() override {
        fake::reset();
        fake::boot_memory();
        initConsole(nullptr);
        initTerminal();
        vfs::init();
        vfs::register_commands();
        StorageManagment::init();
        StorageManagment::register_commands();
        fat32::init();
        diskmount::init();
        edit::init();
        openTerminal();
        // The cells are blanked once the terminal is open, so the rows read later hold only what
        // was written after this point.
        for (auto& r : window()->cells)
            for (TConsoleCell& c : r) c.character = ' ';
    }
    void TearDown() override {
        closeAllWindows();
        closeWindow(ROOT_WINDOW);
        vfs::reset();
    }

    // A formatted disk registers and is detected at once, as IDE registers a drive at boot.
    void registerFormattedDisk() {
        // The volume is created before the device registers, because registration is the moment at
        // which it is detected and attached. An ASSERT that fails in here ends only this helper,
        // not the test that called it.
        TStorage_Device device = disk.device();
        u32 spc = StorageManagment::FORMAT_SECTORS_PER_CLUSTER;
        // The volume is given the 8191 sectors from sector 1 on. Tests that patch sectors directly
        // depend on this placement.
        ASSERT_TRUE(fat32::create_volume(&device, disk.sector_count - 1, 1, &spc));
        StorageManagment::register_device(&device);
    }
    static PStorage_Volume volume() { return diskmount::attachedVolume(0); }

    // The terminal must be in front; the rows the command wrote, the prompt row left out.
    static std::vector<std::string> run(const std::string& command) {
        focusWindow(getTerminalWindow());
        return commandRows(command);
    }
    static std::string withoutBlanks(std::string text) {
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        return text;
    }
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    std::string fileOnDisk(const char* path, const char* name) {
        void* data = nullptr;
        u32 size = 0, error = 0;
        if (fat32::readfile(volume(), path, name, &error, &data, &size) != 0) return "<missing>";
        std::string s(static_cast<char*>(data), size);
        kfree(data);
        return s;
    }
    void putFile(const char* path, const char* name, const std::string& content) {
        u32 error = 0;
        fat32::writefile(volume(), path, name, static_cast<u32>(content.size()), content.data(), &error);
        ASSERT_EQ(error, 0u);
    }
};

TEST_F(DiskMount, LsOnADirectoryTheDiskCannotReadSaysSo) {
    registerFormattedDisk();
    u32 error = 0;
    fat32::createDirHook(volume(), "", "docs", fat32::ATTR_DIRECTORY, &error);
    ASSERT_EQ(run("cd /disk/0/docs"), std::vector<std::string>{});
    // The reads are made to fail only after the CD, which has to read the disk itself to accept
    // the directory.
    for (u32 sector = 0; sector < disk.sector_count; sector++) disk.failing_reads.insert(sector);
    const std::vector<std::string> rows = run("ls");
    ASSERT_EQ(rows.size(), 1u);
    // rfind with position 0 can match only at the start of the row, so this is a prefix test that
    // leaves the sector number open.
    EXPECT_EQ(rows[0].rfind("Disk read error at sector ", 0), 0u) << rows[0];
    disk.failing_reads.clear();
    EXPECT_EQ(sorted(run("ls")), (std::vector<std::string>{" .", " .."}));   // the next listing starts afresh
}

// Each listing of a volume's directory replaces the last one, which goes back to the heap whole: the map, its
// items, keys and nodes. A full directory (one cluster of 64 entries) lists every name once.
TEST_F(DiskMount, AListingFreesThePreviousOneWholeAndListsEveryName) {
    registerFormattedDisk();
    u32 error = 0;
    fat32::createDirHook(volume(), "", "many", fat32::ATTR_DIRECTORY, &error);
    ASSERT_EQ(error, 0u);
    const u32 count = 62;   // with . and .., the directory's whole cluster
    for (u32 i = 0; i < count; i++) {
        char name[9];
        snprintf(name, sizeof(name), "F%05u", i);
        fat32::writefile(volume(), "many", name, 0, "", &error);
        ASSERT_EQ(error, 0u) << name;
    }
    PHashMap first = vfs::GetDirectoryListing("/disk/0/many");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->itemCount, count + 2);   // and . and ..
    const u32 live = fake::live_allocations();
    for (u32 round = 0; round < 3; round++) {
        PHashMap again = vfs::GetDirectoryListing("/disk/0/many");
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->itemCount, count + 2);
        EXPECT_EQ(fake::live_allocations(), live) << round;   // the previous listing went back whole
    }
    for (u32 i = 0; i < count; i++) {
        char name[9];
        snprintf(name, sizeof(name), "F%05u", i);
        EXPECT_NE(hashMapGet(vfs::GetDirectoryListing("/disk/0/many"), name), nullptr) << name;
    }
}

TEST_F(DiskMount, ADetectedVolumeIsListedAndWalkedUnderDisk) {
    EXPECT_EQ(run("cd /disk/0"), std::vector<std::string>{"\"/disk/0\" is not a valid path."});
    registerFormattedDisk();
    ASSERT_EQ(diskmount::attachedCount(), 1u);
    u32 error = 0;
    fat32::createDirHook(volume(), "", "docs", fat32::ATTR_DIRECTORY, &error);
    putFile("docs", "readme", "text");

    // /disk itself can be entered like a directory, and the volume shows up in it under its
    // number, beside an entry that does not come from this disk.
    EXPECT_EQ(run("cd /disk"), std::vector<std::string>{});
    EXPECT_EQ(sorted(run("ls")), (std::vector<std::string>{" 0", " test"}));
    EXPECT_EQ(run("cd 0/docs"), std::vector<std::string>{});
    EXPECT_EQ(row(window()->cursorRow), "Kovex#/disk/0/docs>");
    EXPECT_EQ(sorted(run("ls")), (std::vector<std::string>{" .", " ..", " readme"}));
    struct Case { const char* command; const char* line; };
    // A file as the last part of a path is found but refused as a directory. A file in the middle
    // makes the whole path invalid, as a missing name does.
    for (const Case& c : {Case{"cd readme", "\"readme\" is not a directory."},
                          Case{"cd nothing", "\"nothing\" is not a valid path."},
                          Case{"cd readme/more", "\"readme/more\" is not a valid path."}})
        EXPECT_EQ(run(c.command), std::vector<std::string>{c.line}) << c.command;
    EXPECT_EQ(vfs::PathValid("/disk/0"), vfs::pvDirectory);
    EXPECT_EQ(vfs::PathValid("/disk/0/docs/readme"), vfs::pvFile);
    EXPECT_EQ(run("cd ../.."), std::vector<std::string>{});
    EXPECT_STREQ(vfs::getWorkingDirectory(), "/disk");

    // Listing again and again gives the same answer: each listing replaces the one before.
    for (int i = 0; i < 50; i++) ASSERT_NE(vfs::GetDirectoryListing("/disk/0/docs"), nullptr);
    EXPECT_EQ(vfs::GetDirectoryListing("/disk/0/docs")->itemCount, 3u);
    EXPECT_EQ(vfs::GetDirectoryListing("/disk/0/none"), nullptr);
}

TEST_F(DiskMount, FormattingAnUnformattedDiskAttachesItOnceAndOnlyOnce) {
    TStorage_Device device = disk.device();
    StorageManagment::register_device(&device);
    EXPECT_EQ(diskmount::attachedCount(), 0u);
    ASSERT_TRUE(StorageManagment::formatDevice(0));
    EXPECT_EQ(diskmount::attachedCount(), 1u);
    // Formatting again rewrites a volume that is already attached. It must not take a second
    // number, which is why /disk/1 stays invalid below.
    ASSERT_TRUE(StorageManagment::formatDevice(0));
    EXPECT_EQ(diskmount::attachedCount(), 1u);   // the volume it had stays the one attached
    EXPECT_FALSE(diskmount::attach(volume()));
    EXPECT_EQ(vfs::PathValid("/disk/0"), vfs::pvDirectory);
    EXPECT_EQ(vfs::PathValid("/disk/1"), vfs::pvInvalid);
}

TEST_F(DiskMount, PathsResolveToFilesOnAVolumeAndNothingElse) {
    registerFormattedDisk();
    vfs::changeDirectory("/disk/0");
    struct Case { const char* path; bool found; const char* directory; const char* name; };
    // No file or directory is created here, so a found path means only that it names a place on a
    // volume, not that something exists there. "x/.." is removed although x does not exist. A path
    // that ends at the volume or in a slash has no file name and is refused.
    const Case cases[] = {
        {"notes", true, "/", "notes"},           {"/disk/0/a/b/notes", true, "/a/b", "notes"},
        {"x/../notes", true, "/", "notes"},      {"/disk/0", false, "", ""},
        {"/disk/notes", false, "", ""},          {"/home/notes", false, "", ""},
        {"/disk/0/", false, "", ""},
    };
    for (const Case& c : cases) {
        // A successful locate fills in strings that freeLocation must release; when nothing is
        // found, the loop goes on without releasing anything.
        diskmount::TFileLocation location{nullptr, nullptr, nullptr};
        ASSERT_EQ(diskmount::locate(c.path, &location), c.found) << c.path;
        if (!c.found) continue;
        EXPECT_EQ(location.volume, volume());
        EXPECT_STREQ(location.directory, c.directory) << c.path;
        EXPECT_STREQ(location.name, c.name) << c.path;
        diskmount::freeLocation(&location);
    }
}

TEST_F(DiskMount, EditLoadsAndSavesAFileWithItsMessages) {
    registerFormattedDisk();
    u32 error = 0;
    fat32::createDirHook(volume(), "", "docs", fat32::ATTR_DIRECTORY, &error);
    putFile("docs", "old", "first line");
    run("cd /disk/0/docs");

    EXPECT_EQ(run("edit old"), (std::vector<std::string>{"File exsists, loading", "Edit Started."}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(edit::buffer()), edit::textLength()), "first line");
    type("> ");
    ctrl('s');
    EXPECT_EQ(fileOnDisk("docs", "old"), "> first line");
    EXPECT_NE(row(window()->cursorRow - 1).find("saved"), std::string::npos);

    EXPECT_EQ(run("edit fresh"), (std::vector<std::string>{"File does not exist, will save as a new file."}));
    focusWindow(edit::window());   // the open window stays behind the terminal: a click brings it forward
    type("new\nfile");
    ctrl('s');
    EXPECT_EQ(fileOnDisk("docs", "fresh"), "new\rfile");

    struct Failure { const char* name; const char* line; };
    putFile("/", "big", "");
    for (const Failure& f : {Failure{"docs2/x", "Not saved: the directory does not exist."},
                             Failure{"toolongname", "Not saved: \"toolongname\" is longer than 8 characters."},
                             Failure{"../docs", "Not saved: a directory has that name."}}) {
        run(std::string("edit ") + f.name);
        focusWindow(edit::window());
        ctrl('s');
        EXPECT_EQ(row(window()->cursorRow - 1), f.line) << f.name;   // a line of its own, then a fresh prompt
        EXPECT_EQ(row(window()->cursorRow), "Kovex#/disk/0/docs>") << f.name;
    }

    // A file the heap could not hold in one piece is not read at all.
    PLinkedListBase raw = fat32::readDirectory(volume(), "", &error);
    u32 slot = 0;
    for (u32 i = 0; i < LL_Size(raw); i++)
        if (std::string(static_cast<fat32::TDirectory*>(LL_Get(raw, i))->name, 3) == "big") slot = i;
    LL_Free(raw);
    ASSERT_NE(slot, 0u);
    const u32 rootSector = 1 + 1 + fat32::RESERVED_SECTORS + (8191 / 4 * 4) / 512 + 1 * 4;
    disk.setU32(rootSector, slot * 32 + 28, 0x40000000);
    run("clear");   // four lines follow: none may scroll the window
    EXPECT_EQ(run("edit /disk/0/big"),
              (std::vector<std::string>{"unable to allocate memory for file.", "attempted to allocate: 1073741824",
                                        "The file was not loaded whole (it has 1073741824 bytes, more than memory h"
                                        "olds in one piec",
                                        "e); Ctrl+S asks before it saves over it."}));
    EXPECT_EQ(edit::textLength(), 0u);
    EXPECT_FALSE(edit::loadedWhole());
}

}  // namespace

namespace {

// Files the editor cannot hold whole: the first Ctrl+S writes nothing and says why, the second saves what the
// buffer holds.
TEST_F(DiskMount, EditAsksBeforeItSavesOverAFileItCouldNotLoadWhole) {
    registerFormattedDisk();
    struct NotWhole {
        const char* name;
        std::string content;
        bool failRead;
        std::string loaded;   // what the buffer holds, and what the confirmed save writes
        std::string detail;
    };
    const NotWhole cases[] = {
        {"nul", std::string("abc\0def", 7), false, "abc", "a zero byte at offset 3"},
        {"binary", std::string("ab\x01\xff\r\n", 6), false, std::string("ab\x01\xff\r\n", 6),
         "byte 2 is not text the editor can show"},
        {"long", std::string(1300, 'x'), false, std::string(1200, 'x'), "it has 1300 bytes and the editor holds 1200"},
        {"unread", "twenty-five bytes of text", true, "", "the disk could not read it, error 5"},
    };
    for (const NotWhole& c : cases) {
        putFile("/", c.name, c.content);
        disk.transfers.clear();
        ASSERT_EQ(fileOnDisk("/", c.name), c.content);
        const u32 lastRead = disk.transfers.back().sector;   // the file's data
        if (c.failRead) disk.failing_reads.insert(lastRead);
        run(std::string("edit /disk/0/") + c.name);
        disk.failing_reads.clear();
        EXPECT_FALSE(edit::loadedWhole()) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(edit::buffer()), edit::textLength()), c.loaded) << c.name;
        EXPECT_EQ(std::string(edit::statusText()), "Not whole: " + c.detail) << c.name;

        const u32 writes = disk.writes();
        ctrl('s');
        EXPECT_EQ(disk.writes(), writes) << c.name;
        EXPECT_EQ(fileOnDisk("/", c.name), c.content) << c.name;
        // The message takes two rows of the terminal; compared without the blanks where it wraps.
        EXPECT_EQ(withoutBlanks(row(window()->cursorRow - 2) + row(window()->cursorRow - 1)),
                  withoutBlanks("Not saved: the file was not loaded whole (" + c.detail + "). Ctrl+S again saves over it."))
            << c.name;
        EXPECT_EQ(row(window()->cursorRow), "Kovex#/>") << c.name;
        ctrl('s');
        EXPECT_EQ(fileOnDisk("/", c.name), c.loaded) << c.name;
        EXPECT_EQ(row(window()->cursorRow - 1), "saved") << c.name;
        EXPECT_TRUE(edit::loadedWhole()) << c.name;   // the disk now holds what the buffer holds
    }

    // A text file, Unix or DOS lines and Tabs, is whole: the first Ctrl+S saves.
    putFile("/", "text", "a\tb\nc\r\nd");
    run("edit /disk/0/text");
    EXPECT_TRUE(edit::loadedWhole());
    ctrl('s');
    EXPECT_EQ(row(window()->cursorRow - 1), "saved");
    EXPECT_EQ(fileOnDisk("/", "text"), "a\tb\nc\r\nd");
}

TEST_F(DiskMount, EditNameWithTheWindowOpenBringsItToTheFrontWithTheNewFile) {
    registerFormattedDisk();
    putFile("/", "a", "first");
    putFile("/", "b", "second");
    run("edit /disk/0/a");
    const u32 handle = edit::window();
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(getFrontWindow(), handle);
    focusWindow(getTerminalWindow());   // a click on the terminal
    run("edit /disk/0/b");
    EXPECT_EQ(edit::window(), handle);
    EXPECT_EQ(getFrontWindow(), handle);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(edit::buffer()), edit::textLength()), "second");
    type("!");   // the keys now go to the editor, not the terminal
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(edit::buffer()), edit::textLength()), "!second");
}

TEST_F(DiskMount, AVolumeThatCannotBeReadIsNoPlaceToGoAndSaysSoToEdit) {
    registerFormattedDisk();
    disk.sector(2)[11] = 0;   // bytes per sector 0: no geometry fits the device any more
    disk.sector(2)[12] = 0;
    EXPECT_EQ(run("cd /disk/0"), std::vector<std::string>{"\"/disk/0\" is not a valid path."});
    EXPECT_EQ(vfs::GetDirectoryListing("/disk/0"), nullptr);
    EXPECT_EQ(run("edit /disk/0/notes"),
              (std::vector<std::string>{"The volume cannot be read; nothing was loaded.", "Edit Started."}));
    focusWindow(edit::window());
    type("x");
    const u32 writes = disk.writes();
    ctrl('s');
    EXPECT_EQ(row(window()->cursorRow - 1), "Not saved: the volume cannot be read.");
    EXPECT_EQ(disk.writes(), writes);
}

}  // namespace
