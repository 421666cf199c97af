#!/usr/bin/python3
"""Checks that the kernel's includes point down. Run from CTest as: include_graph.py SOURCE_DIR

Three rules, each over the quoted includes ("folder/name.h") of every .h and .cpp in the source folders:

1. Only the terminal's own folder, the programs (programs/, and the windowed programs that live beside the
   subsystem they show: NETLOG, UDPCAT and DHClient in net/, VMLOG and VMSTATE in vm/), the command files
   (name_commands.h/.cpp beside the module whose commands they register) and kmain (which brings every
   module up) include terminal/. A module never depends on the terminal; its command file depends on the
   module and the terminal.
2. lib/ uses only itself, the heap, the tracer and the low-level services.
3. No cycle between folders. The base folders (kernel, memory, console, lib: the low-level services, the
   tracer, the heap, the fault screen and the system log that everything writes to) use one another by
   design, so edges inside the base are not counted, and neither are kmain, the command files and the
   programs beside their subsystems, which sit above everything they include. The console's key handler takes the keyboard driver's key record, so
   console/ may include drivers/keyboard.h.

KNOWN_EXCEPTIONS lists the edges allowed for now although they break the rules above.
"""
import collections
import os
import re
import sys

SOURCE_FOLDERS = ["boot", "platform", "kernel", "memory", "console", "terminal", "programs", "drivers", "storage", "net",
                  "vm", "lib"]
BASE = {"platform", "kernel", "memory", "console", "lib"}
TERMINAL_USERS = {"terminal", "programs"}
LIB_MAY_INCLUDE = {"memory/heap.h", "platform/tracer.h", "platform/lowlevel.h"}
BASE_MAY_INCLUDE = {("console", "drivers/keyboard.h")}

# Windowed programs that live beside the subsystem they show, not in programs/.
PROGRAM_MODULES = {"net/netlog", "net/udpcat", "net/dhclient", "vm/vmlog", "vm/vmstate"}

KNOWN_EXCEPTIONS = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/([A-Za-z0-9_./]+)"', re.MULTILINE)


def is_top(folder, name):
    stem = os.path.splitext(name)[0]
    return stem == "kmain" or stem.endswith("_commands") or f"{folder}/{stem}" in PROGRAM_MODULES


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


def find_cycle(graph):
    """One cycle of the graph as a list of nodes (first == last), or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(root):
    problems = []
    folder_graph = collections.defaultdict(set)
    edge_example = {}
    for folder, name, text in sources(root):
        where = folder + "/" + name
        for target_folder, target in includes(text):
            if target_folder == folder:
                continue
            allowed = (folder, target_folder) in KNOWN_EXCEPTIONS
            if target_folder == "terminal" and folder not in TERMINAL_USERS and not is_top(folder, name) and not allowed:
                problems.append(f"{where} includes {target}: only command files and programs use the terminal")
            if folder == "lib" and target_folder != "lib" and target not in LIB_MAY_INCLUDE:
                problems.append(f"{where} includes {target}: lib/ uses only the heap, the tracer and the "
                                "low-level services")
            if is_top(folder, name) or allowed or (folder in BASE and target_folder in BASE):
                continue
            if (folder, target) in BASE_MAY_INCLUDE:
                continue
            folder_graph[folder].add(target_folder)
            edge_example.setdefault((folder, target_folder), f"{where} -> {target}")
    cycle = find_cycle(folder_graph)
    if cycle:
        steps = [edge_example[(a, b)] for a, b in zip(cycle, cycle[1:])]
        problems.append("folder cycle " + " -> ".join(cycle) + ": " + "; ".join(steps))
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        return 1
    print("include graph: includes point down (allowed for now: " +
          ", ".join(f"{a}/ -> {b}/" for a, b in sorted(KNOWN_EXCEPTIONS)) + ")")
    return 0


if __name__ == "__main__":
    sys.exit(main())
