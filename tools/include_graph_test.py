#!/usr/bin/python3
"""The include check on small made-up trees: each rule fails on the include that breaks it."""
import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_graph  # noqa: E402

# A tree laid out as the kernel is: every include points down the folder order, the command files and the
# programs beside their subsystems use the terminal, and modules inside one folder may use one another.
GOOD = {
    "platform/keys.h": '#include "lib/types.h"\n',
    "platform/tracer.cpp": '#include "platform/tracer.h"\n#include "platform/lowlevel.h"\n',
    "platform/isr.cpp": '#include "platform/isr.h"\n#include "platform/idt.h"\n',
    "platform/idt.cpp": '#include "platform/idt.h"\n#include "platform/isr.h"\n',   # a cycle inside one folder
    "memory/heap.cpp": '#include "memory/heap.h"\n#include "platform/tracer.h"\n',
    "lib/strings.cpp": '#include "memory/heap.h"\n#include "platform/lowlevel.h"\n',
    "console/windows.h": '#include "platform/keys.h"\n#include "lib/types.h"\n',
    "console/console.cpp": '#include "console/windows.h"\n#include "lib/strings.h"\n',
    "kernel/bsod.cpp": '#include "console/windows.h"\n#include "platform/tracer.h"\n',
    "kernel/kmain.cpp": '#include "terminal/terminal.h"\n#include "storage/vfs.h"\n#include "net/net.h"\n',
    "storage/vfs.cpp": '#include "storage/vfs.h"\n#include "console/console.h"\n#include "platform/tracer.h"\n',
    "storage/vfs_commands.cpp": '#include "storage/vfs.h"\n#include "terminal/terminal.h"\n',
    "drivers/keyboard.cpp": '#include "platform/keys.h"\n#include "console/console.h"\n#include "kernel/probe.h"\n',
    "drivers/IDE.h": '#include "storage/storagemanagement.h"\n',
    "net/net.cpp": '#include "drivers/PCI.h"\n#include "console/console.h"\n',
    "net/netlog.cpp": '#include "net/net.h"\n#include "terminal/terminal.h"\n',
    "vm/scheduler.cpp": '#include "net/net.h"\n',
    "terminal/terminal.h": '#include "lib/types.h"\n#include "platform/keys.h"\n',
    "terminal/terminal.cpp": '#include "console/console.h"\n#include "storage/vfs.h"\n#include "vm/scheduler.h"\n',
    "programs/progmanager.cpp": '#include "terminal/terminal.h"\n#include "net/netlog.h"\n',
}


class IncludeGraph(unittest.TestCase):
    def setUp(self):
        self.roots = []

    def tearDown(self):
        for root in self.roots:
            shutil.rmtree(root)

    def tree(self, files):
        root = tempfile.mkdtemp()
        self.roots.append(root)
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        return root

    def problems(self, additions, exceptions=None):
        files = dict(GOOD)
        for path, text in additions.items():
            files[path] = files.get(path, "") + text
        return include_graph.check(self.tree(files), exceptions=exceptions if exceptions is not None else {})

    def test_the_layout_of_the_system_passes(self):
        self.assertEqual(self.problems({}), [])

    def test_each_broken_rule_is_reported_at_the_include_that_breaks_it(self):
        cases = [
            # upward edges, one per kind of layer the order separates
            ("platform/tracer.cpp", '#include "memory/heap.h"\n', "upward, platform/ lies below memory/"),
            ("memory/heap.cpp", '#include "console/console.h"\n', "upward, memory/ lies below console/"),
            ("console/windows.h", '#include "drivers/keyboard.h"\n', "upward, console/ lies below drivers/"),
            ("console/console.cpp", '#include "kernel/bsod.h"\n', "upward, console/ lies below kernel/"),
            ("storage/fat32.cpp", '#include "drivers/IDE.h"\n', "upward, storage/ lies below drivers/"),
            ("net/net.cpp", '#include "vm/scheduler.h"\n', "upward, net/ lies below vm/"),
            ("terminal/terminal.cpp", '#include "programs/progmanager.h"\n', "upward, terminal/ lies below programs/"),
            ("platform/isr.cpp", '#include "lib/strings.h"\n', "upward, platform/ lies below lib/"),
            # the terminal and lib rules
            ("storage/vfs.cpp", '#include "terminal/terminal.h"\n', "only command files and programs"),
            ("platform/tracer.cpp", '#include "terminal/terminal.h"\n', "only command files and programs"),
            ("lib/hashmap.cpp", '#include "memory/pmemorymanager.h"\n', "lib/ uses only"),
        ]
        for path, text, message in cases:
            problems = self.problems({path: text})
            self.assertTrue(any(p.startswith(path) and message in p for p in problems), (path, problems))

    def test_lib_types_lies_below_everything(self):
        self.assertEqual(self.problems({"platform/cpu.h": '#include "lib/types.h"\n'}), [])

    def test_a_program_beside_its_subsystem_may_use_the_terminal_but_the_subsystem_may_not(self):
        problems = self.problems({"net/net.cpp": '#include "terminal/terminal.h"\n'})
        self.assertTrue(any(p.startswith("net/net.cpp includes terminal/") for p in problems), problems)
        self.assertFalse(any(p.startswith("net/netlog.cpp") for p in problems), problems)

    def test_a_module_cycle_across_folders_fails_even_through_files_exempt_from_the_order(self):
        # vfs_commands may include the terminal and the terminal may include storage: each edge is allowed,
        # but together the two modules include each other.
        problems = self.problems({"terminal/terminal.cpp": '#include "storage/vfs_commands.h"\n'})
        cycles = [p for p in problems if p.startswith("module cycle across folders")]
        self.assertEqual(len(cycles), 1, problems)
        self.assertIn("storage/vfs_commands", cycles[0])
        self.assertIn("terminal/terminal", cycles[0])
        self.assertNotIn("platform/idt", cycles[0])   # the cycle inside platform/ is not one across folders

    def test_a_module_is_its_header_and_its_source_together(self):
        # kmain.h is included by the probe, kmain.cpp includes the probe: kernel/ alone, no cross-folder
        # cycle; the same through net/ is one.
        self.assertEqual(self.problems({"kernel/probe.cpp": '#include "kernel/kmain.h"\n'}), [])
        problems = self.problems({"net/net.h": '#include "kernel/kmain.h"\n'})
        self.assertTrue(any("module cycle across folders" in p and "kernel/kmain" in p and "net/net" in p
                            for p in problems), problems)

    def test_an_exception_with_its_reason_passes_and_one_that_no_longer_exists_is_reported(self):
        edge = ("platform/gdt.cpp", "console/console.h")
        exceptions = {edge: "writes a log line only"}
        self.assertEqual(self.problems({edge[0]: f'#include "{edge[1]}"\n'}, exceptions), [])
        stale = self.problems({}, exceptions)
        self.assertEqual(len(stale), 1, stale)
        self.assertIn("platform/gdt.cpp -> console/console.h no longer exists", stale[0])

    def test_the_check_prints_each_exception_with_its_reason_and_fails_on_a_problem(self):
        files = dict(GOOD)
        files["platform/gdt.cpp"] = '#include "console/console.h"\n'
        root = self.tree(files)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = include_graph.main(root, {("platform/gdt.cpp", "console/console.h"): "writes a log line only"})
        self.assertEqual(status, 0, out.getvalue())
        self.assertIn("allowed for now (1):\n  platform/gdt.cpp -> console/console.h: writes a log line only\n",
                      out.getvalue())
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = include_graph.main(root, {})
        self.assertEqual(status, 1)
        self.assertIn("platform/gdt.cpp includes console/console.h: upward", out.getvalue())

    def test_every_exception_of_the_tree_has_a_reason(self):
        for edge, reason in include_graph.KNOWN_EXCEPTIONS.items():
            self.assertTrue(reason.strip(), edge)

if __name__ == "__main__":
    unittest.main()
