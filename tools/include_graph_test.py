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
    "storage/vfs.cpp": '#include "storage/vfs.h"\n#include "console/console.h"\n#include "kernel/tracer.h"\n',
    "storage/vfs_commands.cpp": '#include "storage/vfs.h"\n#include "terminal/terminal.h"\n',
    "console/console.cpp": '#include "drivers/keyboard.h"\n#include "terminal/terminal.h"\n',
    "drivers/keyboard.cpp": '#include "console/console.h"\n',
    "drivers/IDE.h": '#include "storage/storagemanagement.h"\n',
    "kernel/kmain.cpp": '#include "terminal/terminal.h"\n#include "storage/vfs.h"\n',
    "kernel/tracer.cpp": '#include "lib/strings.h"\n#include "memory/heap.h"\n',
    "lib/strings.cpp": '#include "memory/heap.h"\n#include "kernel/lowlevel.h"\n',
}


class IncludeGraph(unittest.TestCase):
    def test_the_layout_of_the_system_passes(self):
        self.assertEqual(include_graph.check(tree(GOOD)), [])

    def test_each_broken_rule_is_reported(self):
        cases = [
            ("storage/vfs.cpp", '#include "terminal/terminal.h"\n', "only command files and programs"),
            ("kernel/tracer.cpp", '#include "terminal/terminal.h"\n', "only command files and programs"),
            ("lib/hashmap.cpp", '#include "console/console.h"\n', "lib/ uses only"),
            ("storage/fat32.cpp", '#include "drivers/IDE.h"\n', "folder cycle"),   # drivers use storage
            ("console/windows.cpp", '#include "storage/vfs.h"\n', "folder cycle"),   # storage logs to the console
        ]
        for path, text, message in cases:
            files = dict(GOOD)
            files[path] = files.get(path, "") + text
            problems = include_graph.check(tree(files))
            self.assertTrue(any(message in p for p in problems), (path, problems))

    def test_without_the_known_exception_the_console_edge_is_reported(self):
        saved = include_graph.KNOWN_EXCEPTIONS
        include_graph.KNOWN_EXCEPTIONS = set()
        try:
            problems = include_graph.check(tree(GOOD))
        finally:
            include_graph.KNOWN_EXCEPTIONS = saved
        self.assertTrue(any(p.startswith("console/console.cpp includes terminal/") for p in problems), problems)


if __name__ == "__main__":
    unittest.main()
