#!/usr/bin/python3
"""The include check on small made-up trees: each rule fails on the include that breaks it."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_graph  # noqa: E402


def tree(files):
    root = tempfile.mkdtemp()
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)
    return root


GOOD = {
    "terminal/terminal.h": '#include "lib/types.h"\n#include "drivers/keyboard.h"\n',
    "terminal/terminal.cpp": '#include "console/console.h"\n#include "storage/vfs.h"\n',
    "storage/vfs.cpp": '#include "storage/vfs.h"\n#include "console/console.h"\n#include "platform/tracer.h"\n',
    "storage/vfs_commands.cpp": '#include "storage/vfs.h"\n#include "terminal/terminal.h"\n',
    "console/console.cpp": '#include "drivers/keyboard.h"\n',
    "programs/progmanager.cpp": '#include "terminal/terminal.h"\n#include "net/netlog.h"\n',
    "net/netlog.cpp": '#include "net/net.h"\n#include "terminal/terminal.h"\n',
    "net/net.cpp": '#include "console/console.h"\n',
    "drivers/keyboard.cpp": '#include "console/console.h"\n',
    "drivers/IDE.h": '#include "storage/storagemanagement.h"\n',
    "kernel/kmain.cpp": '#include "terminal/terminal.h"\n#include "storage/vfs.h"\n',
    "platform/tracer.cpp": '#include "lib/strings.h"\n#include "memory/heap.h"\n',
    "lib/strings.cpp": '#include "memory/heap.h"\n#include "platform/lowlevel.h"\n',
}


class IncludeGraph(unittest.TestCase):
    def test_the_layout_of_the_system_passes(self):
        self.assertEqual(include_graph.check(tree(GOOD)), [])

    def test_each_broken_rule_is_reported(self):
        cases = [
            ("storage/vfs.cpp", '#include "terminal/terminal.h"\n', "only command files and programs"),
            ("platform/tracer.cpp", '#include "terminal/terminal.h"\n', "only command files and programs"),
            ("lib/hashmap.cpp", '#include "console/console.h"\n', "lib/ uses only"),
            ("storage/fat32.cpp", '#include "drivers/IDE.h"\n', "folder cycle"),   # drivers use storage
            ("console/windows.cpp", '#include "storage/vfs.h"\n', "folder cycle"),   # storage logs to the console
        ]
        for path, text, message in cases:
            files = dict(GOOD)
            files[path] = files.get(path, "") + text
            problems = include_graph.check(tree(files))
            self.assertTrue(any(message in p for p in problems), (path, problems))

    def test_a_program_beside_its_subsystem_may_use_the_terminal_but_the_subsystem_may_not(self):
        files = dict(GOOD)
        files["net/net.cpp"] += '#include "terminal/terminal.h"\n'
        problems = include_graph.check(tree(files))
        self.assertTrue(any(p.startswith("net/net.cpp includes terminal/") for p in problems), problems)
        self.assertFalse(any(p.startswith("net/netlog.cpp") for p in problems), problems)
