// The virtual file system's path operations on arbitrary text: the input is cut at newlines into paths, and
// each is made absolute, normalised, made relative to the next, checked, looked up, listed, created as a
// directory and changed into, over the tree vfs::init builds. Every answer must be a well-formed string
// that the heap takes back, and the working directory must stay an absolute path.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "lib/hashmap.h"
#include "lib/lists.h"
#include "lib/strings.h"
#include "memory/heap.h"
#include "storage/vfs.h"
#include "support/fuzz_machine.h"
#include "terminal/terminal.h"

namespace {

constexpr size_t MAX_PATHS = 16;

using fuzz::require;

void take(char* owned) {
    if (owned != nullptr) kfree(owned);
}

// Gives the tree back to the heap, so that the next input starts from a new one without the old piling up.
void freeTree(vfs::PVFSObject node) {
    if (node == nullptr) return;
    if (node->objectType == vfs::otVDIRECTORY && node->data != nullptr) {
        PHashMap map = static_cast<PHashMap>(node->data);
        for (u32 b = 0; b < map->bucketCount; b++) {
            for (PHashItem item = map->buckets[b]; item != nullptr;) {
                const PHashItem next = item->next;
                freeTree(static_cast<vfs::PVFSObject>(item->value));
                kfree(item->key);
                kfree(item);
                item = next;
            }
        }
        kfree(map->buckets);
        kfree(map);
    }
    if (node->name != nullptr) kfree(node->name);
    kfree(node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t length) {
    fuzz::freshMachine();
    static bool started = false;
    if (!started) {
        initTerminal();   // once: the commands vfs::init registers would fill the table otherwise
        started = true;
    }
    vfs::init();

    std::vector<std::string> paths(1);
    for (size_t i = 0; i < length && paths.size() <= MAX_PATHS; i++) {
        if (input[i] == '\n') paths.emplace_back();
        else if (input[i] != 0) paths.back() += static_cast<char>(input[i]);
    }
    for (size_t i = 0; i < paths.size(); i++) {
        const char* path = paths[i].c_str();
        const char* other = paths[(i + 1) % paths.size()].c_str();
        char* absolute = vfs::MakeAbsolutePath(path);
        require(absolute != nullptr, "MakeAbsolutePath answered null");
        char* normalised = vfs::evaluatePath(absolute);
        require(normalised != nullptr && normalised[0] == '/', "a normalised absolute path does not start with /");
        take(vfs::makeRelative(normalised, other));
        take(vfs::evaluatePath(path));
        vfs::PathValid(normalised);
        vfs::GetObjectFromPath(normalised);
        PHashMap listing = vfs::GetDirectoryListing(path);
        (void)listing;   // the tree's own map: not the caller's to free
        vfs::newVirtualDirectory(path);
        vfs::changeDirectory(path);
        require(vfs::getWorkingDirectory()[0] == '/', "the working directory is not absolute");
        PLinkedListBase parts = STRLL_FromString(normalised, '/');
        take(vfs::CombineToAbsolutePath(parts, static_cast<u32>(i % 4)));
        STRLL_Free(parts);
        kfree(normalised);
        kfree(absolute);
    }
    freeTree(vfs::GetObjectFromPath("/"));
    kfree(const_cast<char*>(vfs::getWorkingDirectory()));
    vfs::reset();
    return 0;
}
