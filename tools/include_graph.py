#!/usr/bin/python3
"""Checks that the kernel's includes point down. Run from CTest as: include_graph.py SOURCE_DIR

The folders form one order, bottom to top (ORDER below):

    platform < memory < lib < console < kernel < storage < drivers < net < vm < terminal < programs

platform/ holds the machine layer, the low-level services, the CPU tables, interrupt dispatch, the timer, the
clock, the key record and the tracer; memory/ the memory managers and the heap; lib/ the lists, strings, hash
map, MD5 and Base64 on top of the heap; console/ the framebuffer, the system log's screen and the windows;
kernel/ the fault screen and the bench probe (and kmain); then the subsystems, the terminal and the programs.
boot/ is assembly and the linker script and includes nothing.

Rules, over the quoted includes ("folder/name.h") of every .h and .cpp in the source folders:

1. A file includes only its own folder and the folders below it. lib/types.h lies below everything.
   kmain, the command files (name_commands.h/.cpp beside the module whose commands they register) and the
   windowed programs that live beside the subsystem they show (PROGRAM_MODULES) sit above everything they
   include and are exempt from the order.
2. Only the terminal's own folder, the programs and those exempt files include terminal/. A module never
   depends on the terminal; its command file depends on the module and the terminal.
3. lib/ uses only itself, the heap, the tracer and the low-level services.
4. No include cycle between modules of different folders. A module is a folder and a stem: a .h and its .cpp
   together, so "storage/vfs" stands for vfs.h and vfs.cpp. Every include counts here, the exempt files'
   too; cycles inside one folder are that folder's own business.

KNOWN_EXCEPTIONS maps an include (file, target) that still breaks a rule to a one-line reason. Those edges are
allowed and left out of the cycle search, and the check prints them. An entry whose include no longer exists
is reported, so the list never claims more than the tree holds; the goal is an empty list.
"""
import collections
import os
import re
import sys

ORDER = ["platform", "memory", "lib", "console", "kernel", "storage", "drivers", "net", "vm", "terminal",
         "programs"]
SOURCE_FOLDERS = ["boot"] + ORDER
RANK = {folder: rank for rank, folder in enumerate(ORDER)}
BELOW_EVERYTHING = {"lib/types.h"}
TERMINAL_USERS = {"terminal", "programs"}
LIB_MAY_INCLUDE = {"memory/heap.h", "platform/tracer.h", "platform/lowlevel.h"}

# Windowed programs that live beside the subsystem they show, not in programs/.
PROGRAM_MODULES = {"net/netlog", "net/udpcat", "net/dhclient", "vm/vmlog", "vm/vmstate"}

# Includes allowed although they break the rules above, each with the reason it is still needed.
KNOWN_EXCEPTIONS = {}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/([A-Za-z0-9_./]+)"', re.MULTILINE)


def is_top(folder, name):
    stem = os.path.splitext(name)[0]
    return stem == "kmain" or stem.endswith("_commands") or f"{folder}/{stem}" in PROGRAM_MODULES


def module_of(path):
    """'storage/vfs.cpp' and 'storage/vfs.h' -> 'storage/vfs'."""
    return os.path.splitext(path)[0]


def sources(root):
    for folder in SOURCE_FOLDERS:
        path = os.path.join(root, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if name.endswith((".h", ".cpp")):
                with open(os.path.join(path, name), encoding="utf-8") as f:
                    yield folder, name, f.read()


def includes(text):
    for match in INCLUDE.finditer(text):
        if match.group(1) in SOURCE_FOLDERS:
            yield match.group(1), match.group(1) + "/" + match.group(2)


def edges(root):
    """Every include of the tree as (folder, file, target folder, target), in file order."""
    for folder, name, text in sources(root):
        for target_folder, target in includes(text):
            yield folder, folder + "/" + name, target_folder, target


def points_down(folder, target_folder, target):
    if target_folder == folder or target in BELOW_EVERYTHING:
        return True
    if folder not in RANK or target_folder not in RANK:
        return False
    return RANK[target_folder] < RANK[folder]


def strongly_connected(graph):
    """The graph's strongly connected components of more than one node, each a sorted list (Tarjan)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(max(10000, sys.getrecursionlimit()))
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(found)


def shortest_path(graph, start, goal, members):
    """The nodes of a shortest path from start to goal that stays inside members, or None."""
    previous = {start: None}
    queue = collections.deque([start])
    while queue:
        node = queue.popleft()
        if node == goal:
            path = [node]
            while previous[path[-1]] is not None:
                path.append(previous[path[-1]])
            return list(reversed(path))
        for nxt in sorted(graph.get(node, ())):
            if nxt in members and nxt not in previous:
                previous[nxt] = node
                queue.append(nxt)
    return None


def folder(module):
    return module.split("/")[0]


def module_cycles(graph):
    """The components of the module graph that span more than one folder, each with a shortest cycle through
    one of its cross-folder includes."""
    cycles = []
    for component in strongly_connected(graph):
        members = set(component)
        if len({folder(m) for m in component}) < 2:
            continue
        best = None
        for a in component:
            for b in sorted(graph.get(a, ())):
                if b in members and folder(a) != folder(b):
                    back = shortest_path(graph, b, a, members)
                    if back is not None and (best is None or len(back) < len(best) - 1):
                        best = [a] + back
        cycles.append((component, best))
    return cycles


def check(root, exceptions=None):
    exceptions = KNOWN_EXCEPTIONS if exceptions is None else exceptions
    problems = []
    module_graph = collections.defaultdict(set)
    seen_exceptions = set()
    for source_folder, where, target_folder, target in edges(root):
        if (where, target) in exceptions:
            seen_exceptions.add((where, target))
            continue
        name = os.path.basename(where)
        top = is_top(source_folder, name)
        if module_of(where) != module_of(target):
            module_graph[module_of(where)].add(module_of(target))
        if target_folder == "terminal" and source_folder not in TERMINAL_USERS and not top:
            problems.append(f"{where} includes {target}: only command files and programs use the terminal")
            continue
        if source_folder == "lib" and target_folder != "lib" and target not in LIB_MAY_INCLUDE:
            problems.append(f"{where} includes {target}: lib/ uses only the heap, the tracer and the "
                            "low-level services")
            continue
        if not top and not points_down(source_folder, target_folder, target):
            problems.append(f"{where} includes {target}: upward, {source_folder}/ lies below {target_folder}/")
    for component, cycle in module_cycles(module_graph):
        problems.append(f"module cycle across folders, {len(component)} modules ({', '.join(component)}), "
                        "for example " + " -> ".join(cycle))
    for where, target in sorted(set(exceptions) - seen_exceptions):
        problems.append(f"known exception {where} -> {target} no longer exists: remove it from KNOWN_EXCEPTIONS")
    return problems


def main(root=None, exceptions=None):
    root = root or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    exceptions = KNOWN_EXCEPTIONS if exceptions is None else exceptions
    problems = check(root, exceptions)
    for p in problems:
        print(p)
    if problems:
        return 1
    print("include graph: includes point down, " + " < ".join(ORDER))
    print(f"allowed for now ({len(exceptions)}):" if exceptions else "allowed for now: nothing")
    for (where, target), reason in sorted(exceptions.items()):
        print(f"  {where} -> {target}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else None))
