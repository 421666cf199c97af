#!/usr/bin/python3
"""The tour names only what the code has: every link in docs/tour/*.md leads to a file that exists (no line
numbers, which rot), and every function a numbered step names as `name()` or `ns::name()` appears as a word in
a file that the same step links. A renamed function, a moved file or a step that names a function without
linking its file fails here, so the tour cannot drift from the code."""
import os
import re
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TOUR = ROOT / "docs" / "tour"

# Names a tour page may use before the code has them (a page written ahead of a change in review). They are
# not looked for while the code lacks them; once the code has one, the test fails until it is taken off this
# set, so that from then on it is checked like every other name.
ARRIVING = set()

STEP = re.compile(r"^(\d+)\.\s")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
NAME = re.compile(r"`((?:[A-Za-z_]\w*::)*([A-Za-z_]\w*))\(\)`")


def steps(text):
    """(number, text) for each numbered step; a step runs to the next step, heading or blank-line paragraph
    that is not indented."""
    found, current = [], None
    for line in text.splitlines():
        match = STEP.match(line)
        if match:
            current = [match.group(1), line]
            found.append(current)
        elif current is not None and (line.startswith("#") or (line and not line.startswith(" "))):
            current = None
        elif current is not None:
            current[1] += "\n" + line
    return [(n, t) for n, t in found]


def word_in(name, path):
    try:
        text = path.read_text(encoding="utf-8", errors="replace")
    except (IsADirectoryError, FileNotFoundError):
        return False
    return re.search(r"(?<![\w])" + re.escape(name) + r"(?![\w])", text) is not None


def check_page(page, root, arriving=frozenset()):
    problems = []
    text = page.read_text(encoding="utf-8")
    where = page.name
    for target in LINK.findall(text):
        if re.match(r"[a-z]+:", target):
            continue   # a web address
        path, _, anchor = target.partition("#")
        if re.fullmatch(r"L\d+(-L?\d+)?", anchor):
            problems.append(f"{where}: {target}: a line number, which rots; name the function instead")
        if path and not (page.parent / path).resolve().exists():
            problems.append(f"{where}: {target}: no such file")
    page_steps = steps(text)
    if not page_steps and page.name != "README.md":
        problems.append(f"{where}: no numbered step")
    for number, body in page_steps:
        files = [(page.parent / t.partition("#")[0]).resolve() for t in LINK.findall(body)
                 if not re.match(r"[a-z]+:", t) and t.partition("#")[0]]
        files = [f for f in files if f.is_file()]
        for qualified, name in NAME.findall(body):
            if name in arriving and not any(word_in(name, f) for f in files):
                continue
            if not files:
                problems.append(f"{where} step {number}: names {qualified}() but links no file")
            elif not any(word_in(name, f) for f in files):
                problems.append(f"{where} step {number}: {qualified}() is in none of "
                                + ", ".join(os.path.relpath(f, root) for f in files))
    return problems


def code_has(name, root):
    for folder in ("boot", "platform", "kernel", "memory", "console", "terminal", "programs", "drivers", "storage", "net",
                   "vm", "lib"):
        for path in (root / folder).glob("*"):
            if path.suffix in (".cpp", ".h", ".S") and word_in(name, path):
                return True
    return False


class TourNamesTheCode(unittest.TestCase):
    def test_every_page_links_real_files_and_names_functions_they_hold(self):
        pages = sorted(TOUR.glob("*.md"))
        self.assertGreaterEqual(len(pages), 10, "the tour's pages are missing")
        problems = [p for page in pages for p in check_page(page, ROOT, ARRIVING)]
        self.assertEqual(problems, [], "\n".join(problems))

    def test_names_waiting_for_a_merge_are_still_missing_from_the_code(self):
        present = sorted(name for name in ARRIVING if code_has(name, ROOT))
        self.assertEqual(present, [], "now in the code: take these off ARRIVING in tools/docs_tour_test.py so "
                                      "the tour's use of them is checked: " + ", ".join(present))

    def test_every_page_has_its_sequence_figure(self):
        for page in sorted(TOUR.glob("*.md")):
            if page.name in ("README.md", "layers.md"):
                continue
            self.assertTrue(page.with_suffix(".seq").exists(), f"{page.name} has no {page.stem}.seq beside it")
            self.assertIn(f"]({page.stem}.svg)", page.read_text(encoding="utf-8"), f"{page.name} shows no figure")


class CheckerFindsDrift(unittest.TestCase):
    """The check itself, on a made-up tree: it fails for each kind of drift."""

    def setUp(self):
        self.root = Path(tempfile.mkdtemp())
        (self.root / "platform").mkdir()
        (self.root / "docs" / "tour").mkdir(parents=True)
        (self.root / "platform" / "timer.cpp").write_text("void timer_tick() {}\nvoid timer_add_callback() {}\n")
        self.page = self.root / "docs" / "tour" / "tick.md"

    def problems(self, text, arriving=frozenset()):
        self.page.write_text(text)
        return check_page(self.page, self.root, arriving)

    def test_a_step_naming_a_function_of_its_linked_file_passes(self):
        self.assertEqual(self.problems("1. [platform/timer.cpp](../../platform/timer.cpp): `timer_tick()` runs.\n"), [])

    def test_a_renamed_function_fails(self):
        problems = self.problems("1. [platform/timer.cpp](../../platform/timer.cpp): `timer_tock()` runs.\n")
        self.assertEqual(len(problems), 1)
        self.assertIn("timer_tock() is in none of platform/timer.cpp", problems[0])

    def test_a_part_of_a_longer_name_does_not_count(self):
        self.assertEqual(len(self.problems("1. [platform/timer.cpp](../../platform/timer.cpp): `timer()` runs.\n")), 1)

    def test_a_moved_file_and_a_line_number_fail(self):
        problems = self.problems("1. [platform/clock.cpp](../../platform/clock.cpp) and "
                                 "[platform/timer.cpp](../../platform/timer.cpp#L2): `timer_tick()`.\n")
        self.assertEqual(len(problems), 2, problems)

    def test_a_function_without_its_file_fails(self):
        self.assertEqual(len(self.problems("1. The tick: `timer_tick()`.\n")), 1)

    def test_a_name_is_checked_against_its_own_step_only(self):
        text = ("1. [platform/timer.cpp](../../platform/timer.cpp): the timer.\n"
                "2. [docs](../../docs): `timer_tick()` runs.\n")
        self.assertEqual(len(self.problems(text)), 1)

    def test_an_arriving_name_is_skipped_only_while_the_step_lacks_it(self):
        text = "1. [platform/timer.cpp](../../platform/timer.cpp): `timer_serve()` runs.\n"
        self.assertEqual(self.problems(text, {"timer_serve"}), [])
        self.assertEqual(len(self.problems(text)), 1)


if __name__ == "__main__":
    unittest.main()
