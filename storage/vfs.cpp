// storage/vfs.cpp
#include "storage/vfs.h"
#include "platform/lowlevel.h"
#include "platform/tracer.h"
#include "lib/strings.h"
#include "memory/heap.h"

namespace vfs {

namespace {

struct State {
    PVFSObject root;           // the virtual directory "/"; null before init
    char* workingDirectory;    // absolute, owned here; null reads as "/"
};
State state;

constexpr char SEPARATOR = '/';
constexpr const char* ROOT_PATH = "/";
// Mounts name other paths; a chain of mounts that leads back to itself stops here.
constexpr u32 MAX_MOUNT_DEPTH = 8;

// The directories every start-up makes: /dev, /home, /disk, /disk/test, /disk/test/myfolder and
// /disk/test/mytest, each under the root or under one made before it (its index here). Made directly rather
// than through newVirtualDirectory's path parsing, which the start-up would pay for six times over.
struct TInitialDirectory {
    const char* name;
    i32 parent;   // -1: the root
};
constexpr TInitialDirectory INITIAL_DIRECTORIES[] = {
    {"dev", -1}, {"home", -1}, {"disk", -1}, {"test", 2}, {"myfolder", 3}, {"mytest", 3},
};
constexpr u32 INITIAL_DIRECTORY_COUNT = sizeof(INITIAL_DIRECTORIES) / sizeof(INITIAL_DIRECTORIES[0]);

// Pushes "vfs.<operation>.enter" now and the exit label (".exit" unless changed) when the scope ends.
class TVfsTrace {
public:
    TVfsTrace(const char* enter, const char* exitLabel) : exit(exitLabel) { tracer_push(enter); }
    ~TVfsTrace() { tracer_push(exit); }
    TVfsTrace(const TVfsTrace&) = delete;
    TVfsTrace& operator=(const TVfsTrace&) = delete;
    const char* exit;
};

PHashMap children(PVFSObject node) { return static_cast<PHashMap>(node->data); }

PVFSObject newNode(TObjectType type) {
    PVFSObject node = static_cast<PVFSObject>(kalloc(sizeof(TVFSObject)));
    fill_bytes(node, 0, sizeof(TVFSObject));
    node->objectType = type;
    return node;
}

// The part of path after the node's own absolute path, as the node's hooks take it.
char* relativeTo(PVFSObject node, const char* path) {
    char* base = getAbsolutePath(node);
    char* relative = makeRelative(path, base);
    kfree(base);
    return relative;
}

// path joined to rest with exactly one "/" between them.
char* joinPaths(const char* path, const char* rest) {
    u32 length = stringSize(path);
    while (length > 0 && path[length - 1] == SEPARATOR) length--;
    while (*rest == SEPARATOR) rest++;
    char* joined = stringNew(length + 1 + stringSize(rest));
    copy_bytes(path, joined, length);
    joined[length] = SEPARATOR;
    copy_bytes(rest, joined + length + 1, stringSize(rest));
    return joined;
}

TIsPathValid validityOf(const char* path, u32 depth) {
    PVFSObject node = GetObjectFromPath(path);
    if (node == nullptr) return pvInvalid;
    switch (node->objectType) {
    case otVDIRECTORY:
    case otDIRECTORY: return pvDirectory;
    case otVFILE:
    case otFILE: return pvFile;
    case otDRIVE:
    case otDEVICE: {
        PVFSDrive drive = static_cast<PVFSDrive>(node->data);
        if (drive == nullptr || drive->pathValid == nullptr) return pvInvalid;
        char* relative = relativeTo(node, path);
        if (relative == nullptr) return pvInvalid;
        const TIsPathValid answer = drive->pathValid(drive->handle, relative);
        kfree(relative);
        return answer;
    }
    case otMOUNT: {
        PVFSMount mount = static_cast<PVFSMount>(node->data);
        if (mount == nullptr || mount->path == nullptr || depth >= MAX_MOUNT_DEPTH) return pvInvalid;
        char* relative = relativeTo(node, path);
        if (relative == nullptr) return pvInvalid;
        char* target = joinPaths(mount->path, relative);
        const TIsPathValid answer = validityOf(target, depth + 1);
        kfree(target);
        kfree(relative);
        return answer;
    }
    }
    return pvInvalid;
}

PHashMap listingOf(const char* path, u32 depth) {
    PVFSObject node = GetObjectFromPath(path);
    if (node == nullptr) return nullptr;
    switch (node->objectType) {
    case otVDIRECTORY: return children(node);
    case otDRIVE:
    case otDEVICE: {
        PVFSDrive drive = static_cast<PVFSDrive>(node->data);
        if (drive == nullptr || drive->getDirectories == nullptr) return nullptr;
        char* relative = relativeTo(node, path);
        if (relative == nullptr) return nullptr;
        PHashMap listing = drive->getDirectories(drive->handle, relative);
        kfree(relative);
        return listing;
    }
    case otMOUNT: {
        PVFSMount mount = static_cast<PVFSMount>(node->data);
        if (mount == nullptr || mount->path == nullptr || depth >= MAX_MOUNT_DEPTH) return nullptr;
        return listingOf(mount->path, depth + 1);
    }
    default: return nullptr;
    }
}

}  // namespace

PVFSObject createVirtualDirectory() {
    TVfsTrace trace("vfs.createVirtualDirectory.enter", "vfs.createVirtualDirectory.exit");
    PVFSObject node = newNode(otVDIRECTORY);
    node->data = newDefaultHashMap();
    return node;
}

PVFSObject createDummyObject(TObjectType type) {
    TVfsTrace trace("vfs.createDummyObject.enter", "vfs.createDummyObject.exit");
    return newNode(type);
}

char* MakeAbsolutePath(const char* path) {
    TVfsTrace trace("vfs.MakeAbsolutePath.enter", "vfs.MakeAbsolutePath.exit");
    if (path[0] == SEPARATOR) return stringCopy(path);
    const u32 length = stringSize(state.workingDirectory);
    if (length > 0 && state.workingDirectory[length - 1] == SEPARATOR)
        return stringConcat(state.workingDirectory, path);
    char* withSlash = stringConcat(state.workingDirectory, ROOT_PATH);
    char* absolute = stringConcat(withSlash, path);
    kfree(withSlash);
    return absolute;
}

char* CombineToAbsolutePath(PLinkedListBase list, u32 count) {
    TVfsTrace trace("vfs.CombineToAbsolutePath.enter", "vfs.CombineToAbsolutePath.exit");
    if (count > STRLL_Size(list)) {
        trace.exit = "vfs.CombineToAbsolutePath.shortexit";
        return nullptr;
    }
    // Node by node, in two walks (the length, then the text): indexing a list walks it from its head.
    u32 length = 1;
    u32 i = 0;
    for (PLinkedList n = list->head; n != nullptr && i < count; n = n->next, i++)
        length += stringSize(*static_cast<char**>(n->data)) + (i > 0 ? 1 : 0);
    char* path = stringNew(length);
    path[0] = SEPARATOR;
    u32 at = 1;
    i = 0;
    for (PLinkedList n = list->head; n != nullptr && i < count; n = n->next, i++) {
        if (i > 0) path[at++] = SEPARATOR;
        const char* part = *static_cast<char**>(n->data);
        copy_bytes(part, path + at, stringSize(part));
        at += stringSize(part);
    }
    return path;
}

char* evaluatePath(const char* path) {
    TVfsTrace trace("vfs.evaluatePath.enter", "vfs.evaluatePath.exit");
    PLinkedListBase parts = STRLL_FromString(path, SEPARATOR);
    // The kept components as a stack of pointers into `parts`: ".." pops one, in constant time.
    const char** kept = static_cast<const char**>(kalloc((STRLL_Size(parts) + 1) * sizeof(const char*)));
    u32 depth = 0;
    for (PLinkedList n = parts->head; n != nullptr; n = n->next) {
        const char* part = *static_cast<char**>(n->data);
        if (stringEquals(part, "..")) {
            if (depth > 0) depth--;
        } else {
            kept[depth++] = part;
        }
    }
    u32 length = 1;
    for (u32 i = 0; i < depth; i++) length += stringSize(kept[i]) + (i > 0 ? 1 : 0);
    char* result = stringNew(length);
    result[0] = SEPARATOR;
    u32 at = 1;
    for (u32 i = 0; i < depth; i++) {
        if (i > 0) result[at++] = SEPARATOR;
        copy_bytes(kept[i], result + at, stringSize(kept[i]));
        at += stringSize(kept[i]);
    }
    kfree(kept);
    STRLL_Free(parts);
    return result;
}

char* getAbsolutePath(PVFSObject node) {
    TVfsTrace trace("vfs.getAbsolutePath.enter", "vfs.getAbsolutePath.exit");
    if (node == nullptr || node->parent == nullptr) return stringCopy(ROOT_PATH);
    PLinkedListBase names = STRLL_New();   // root first: each name goes in front of its child's
    for (PVFSObject n = node; n != nullptr && n->parent != nullptr; n = n->parent)
        *static_cast<char**>(LL_Insert(names, 0)) = stringCopy(n->name != nullptr ? n->name : "");
    char* path = CombineToAbsolutePath(names, STRLL_Size(names));
    STRLL_Free(names);
    return path;
}

char* makeRelative(const char* path, const char* base) {
    TVfsTrace trace("vfs.makeRelative.enter", "vfs.makeRelative.exit");
    if (stringEquals(path, base)) return stringCopy(ROOT_PATH);
    const u32 baseLength = stringSize(base);
    if (stringSize(path) < baseLength) return nullptr;
    for (u32 i = 0; i < baseLength; i++)
        if (path[i] != base[i]) return nullptr;
    // "/diskette" is not under "/disk": the rest must start a new component.
    const bool boundary = (baseLength > 0 && base[baseLength - 1] == SEPARATOR) || path[baseLength] == SEPARATOR;
    if (!boundary) return nullptr;
    return stringCopy(path + baseLength);
}

PVFSObject GetObjectFromPath(const char* path) {
    TVfsTrace trace("vfs.GetObjectFromPath.enter", "vfs.GetObjectFromPath.exit");
    PLinkedListBase parts = STRLL_FromString(path, SEPARATOR);
    PVFSObject node = state.root;
    for (PLinkedList n = parts->head; n != nullptr; n = n->next) {
        PVFSObject child = static_cast<PVFSObject>(hashMapGet(children(node), *static_cast<char**>(n->data)));
        if (child == nullptr) {
            trace.exit = "vfs.GetObjectFromPath.shortexit_1";
            node = nullptr;
            break;
        }
        node = child;
        if (child->objectType != otVDIRECTORY) {
            // The rest of the path belongs to this object.
            trace.exit = "vfs.GetObjectFromPath.shortexit_2";
            break;
        }
    }
    STRLL_Free(parts);
    return node;
}

PHashMap GetDirectoryListing(const char* path) {
    TVfsTrace trace("vfs.GetDirectoryListing.enter", "vfs.GetDirectoryListing.exit");
    return listingOf(path, 0);
}

TIsPathValid PathValid(const char* path) {
    TVfsTrace trace("vfs.PathValid.enter", "vfs.PathValid.exit");
    return validityOf(path, 0);
}

void ChangeCurrentDirectoryValue(const char* path) {
    TVfsTrace trace("vfs.ChangeCurrentDirectoryValue.enter", "vfs.ChangeCurrentDirectoryValue.exit");
    char* copy = stringCopy(path);
    if (state.workingDirectory != nullptr) kfree(state.workingDirectory);
    state.workingDirectory = copy;
}

TIsPathValid changeDirectory(const char* path) {
    TVfsTrace trace("vfs.changeDirectory.enter", "vfs.changeDirectory.exit");
    char* absolute = MakeAbsolutePath(path);
    char* normalised = evaluatePath(absolute);
    const TIsPathValid answer = PathValid(normalised);
    if (answer == pvDirectory) ChangeCurrentDirectoryValue(normalised);
    kfree(normalised);
    kfree(absolute);
    return answer;
}

const char* getWorkingDirectory() {
    TVfsTrace trace("vfs.getWorkingDirectory.enter", "vfs.getWorkingDirectory.exit");
    return state.workingDirectory != nullptr ? state.workingDirectory : ROOT_PATH;
}

namespace {
// A new empty directory named `name` under `parent`, which holds no child of that name.
PVFSObject addDirectory(PVFSObject parent, const char* name) {
    PVFSObject directory = createVirtualDirectory();
    directory->name = stringCopy(name);
    directory->parent = parent;
    hashMapPut(children(parent), name, directory);
    return directory;
}
}  // namespace

TError newVirtualDirectory(const char* path) {
    TVfsTrace trace("vfs.newVirtualDirectory.enter", "vfs.newVirtualDirectory.exit");
    char* absolute = MakeAbsolutePath(path);
    PLinkedListBase parts = STRLL_FromString(absolute, SEPARATOR);
    kfree(absolute);
    TError result = eNone;
    const u32 count = STRLL_Size(parts);
    if (count == 0) {
        result = eDirectoryAlreadyExists;   // the root
    } else {
        char* parentPath = CombineToAbsolutePath(parts, count - 1);
        const char* name = STRLL_Get(parts, count - 1);
        PVFSObject parent = GetObjectFromPath(parentPath);
        kfree(parentPath);
        if (parent == nullptr) result = eDirectoryDoesNotExist;
        else if (parent->objectType != otVDIRECTORY) result = eNotADirectory;
        else if (hashMapGet(children(parent), name) != nullptr) result = eDirectoryAlreadyExists;
        else addDirectory(parent, name);
    }
    if (result != eNone) trace.exit = "vfs.newVirtualDirectory.shortexit";
    STRLL_Free(parts);
    return result;
}

void reset() { state = {}; }

void init() {
    TVfsTrace trace("vfs.init.enter", "vfs.init.exit");
    state = {};   // start-up: nothing to give back
    state.root = createVirtualDirectory();
    state.root->name = stringCopy(ROOT_PATH);
    state.root->parent = nullptr;
    ChangeCurrentDirectoryValue(ROOT_PATH);
    PVFSObject made[INITIAL_DIRECTORY_COUNT];
    for (u32 i = 0; i < INITIAL_DIRECTORY_COUNT; i++) {
        const TInitialDirectory& d = INITIAL_DIRECTORIES[i];
        made[i] = addDirectory(d.parent < 0 ? state.root : made[d.parent], d.name);
    }
    PVFSObject file = createDummyObject(otVFILE);
    // Named and parented like any child, so path operations on it need no special case.
    file->name = stringCopy("virtualFile");
    file->parent = state.root;
    hashMapPut(children(state.root), "virtualFile", file);
}

}  // namespace vfs
