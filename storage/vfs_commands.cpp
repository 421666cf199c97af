// storage/vfs_commands.cpp
#include "storage/vfs_commands.h"
#include "storage/diskmount.h"
#include "console/console.h"
#include "platform/lowlevel.h"
#include "lib/strings.h"
#include "memory/heap.h"
#include "storage/vfs.h"
#include "terminal/terminal.h"

namespace vfs {

namespace {

// LS colours per object type: foreground, background.
struct TTypeColour {
    TRGB565 foreground;
    TRGB565 background;
};
constexpr TTypeColour TYPE_COLOURS[] = {
    {0x1587, 0x0000},   // otVDIRECTORY
    {0xF000, 0x0000},   // otDRIVE
    {0xFFFF, 0xF000},   // otDEVICE
    {0xFFFF, 0xC018},   // otVFILE
    {0x0000, 0x2638},   // otMOUNT
    {0x547F, 0x0000},   // otDIRECTORY
    {0xFFFF, 0x0000},   // otFILE
};
static_assert(sizeof(TYPE_COLOURS) / sizeof(TYPE_COLOURS[0]) == otFILE + 1);

void ls_command(PParamList) {
    const u32 window = getTerminalWindow();
    PHashMap listing = GetDirectoryListing(getWorkingDirectory());
    if (listing == nullptr) {
        // A disk that could not be read says so, rather than looking like an empty or broken directory.
        u32 sector = 0;
        if (diskmount::lastListingError(&sector) == StorageError::ReadError) {
            writeStringWND("Disk read error at sector ", window);
            writeIntWND(static_cast<i32>(sector), window);
            writeStringLnWND(".", window);
            return;
        }
        writeStringLnWND("An internal error occured!", window);
        return;
    }
    for (u32 b = 0; b < listing->bucketCount; b++) {
        for (PHashItem item = listing->buckets[b]; item != nullptr; item = item->next) {
            PVFSObject child = static_cast<PVFSObject>(item->value);
            const u32 type = child != nullptr && child->objectType <= otFILE ? child->objectType : otFILE;
            writeStringWND(" ", window);
            writeStringExWND(item->key, combineColors(TYPE_COLOURS[type].foreground, TYPE_COLOURS[type].background),
                             window);
            newLineWND(window);
        }
    }
}

void cd_command(PParamList params) {
    const u32 count = paramCount(params);
    if (count == 0) return;
    // The arguments joined with single spaces: a path may hold spaces.
    u32 length = count - 1;
    for (u32 i = 0; i < count; i++) length += stringSize(getParam(i, params));
    char* path = stringNew(length);
    u32 at = 0;
    for (u32 i = 0; i < count; i++) {
        if (i > 0) path[at++] = ' ';
        const char* word = getParam(i, params);
        copy_bytes(word, path + at, stringSize(word));
        at += stringSize(word);
    }
    const TIsPathValid answer = changeDirectory(path);
    const u32 window = getTerminalWindow();
    if (answer != pvDirectory) {
        writeStringWND("\"", window);
        writeStringWND(path, window);
        writeStringWND("\"", window);
        writeStringLnWND(answer == pvFile ? " is not a directory." : " is not a valid path.", window);
    }
    kfree(path);
}

}  // namespace

void register_commands() {
    registerCommand("LS", ls_command, "List directory contents.");
    registerCommand("CD", cd_command, "Set working directory");
}

}  // namespace vfs
