#!/usr/bin/python3
"""The bench picture from the table bench.py itself prints: every measured row becomes a bar with the right
ratios and verdict, and a failed row none."""
import io
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
import plot  # noqa: E402


def measured(name, unit, kovex_costs, reference_costs):
    row = bench.Row(name, unit, None, None, "reference")
    row.kovex_costs, row.reference_costs = list(kovex_costs), list(reference_costs)
    return row


class PlotFromTable(unittest.TestCase):
    def setUp(self):
        rows = [
            measured("boot", "s", [0.9, 1.0, 1.3], [1.0, 1.0, 1.0]),                  # a goal of 1 or more: met
            measured("md5_64B", "ns", [500.0, 6000.0, 7000.0], [100.0, 100.0, 100.0]),   # 60: missed
            measured("a_row_without_goal", "cycles", [2500.0] * 3, [1.0] * 3),          # ratio 2,500
            measured("a_row_that_failed", "s", [], []),
        ]
        out = io.StringIO()
        bench.print_table(rows, 3, out)
        self.table = out.getvalue()

    def test_each_measured_row_is_read_with_its_ratios_and_verdict(self):
        rows = {r["name"]: r for r in plot.parse_table(self.table)}
        self.assertEqual(sorted(rows), ["a_row_without_goal", "boot", "md5_64B"])
        self.assertAlmostEqual(rows["boot"]["low"], 0.9)
        self.assertAlmostEqual(rows["boot"]["median"], 1.0)
        self.assertAlmostEqual(rows["boot"]["high"], 1.3)
        self.assertAlmostEqual(rows["boot"]["goal"], bench.GOALS["boot"], places=2)
        self.assertTrue(rows["boot"]["met"])
        self.assertEqual((rows["md5_64B"]["low"], rows["md5_64B"]["median"], rows["md5_64B"]["met"]),
                         (5.0, 60.0, False))
        self.assertEqual(rows["a_row_without_goal"]["median"], 2500.0)
        self.assertIsNone(rows["a_row_without_goal"]["goal"])

    def test_the_picture_has_a_bar_per_row_coloured_by_its_verdict_and_a_goal_mark(self):
        picture = plot.svg(plot.parse_table(self.table))
        for name in ("boot", "md5_64B", "a_row_without_goal"):
            self.assertIn(f">{name}</text>", picture)
        self.assertNotIn("a_row_that_failed", picture)
        bars = re.findall(r'<rect x="300" y="[\d.]+" width="([\d.]+)" height="14" fill="(#[0-9a-f]+)"', picture)
        self.assertEqual([colour for _, colour in bars], ["#2e8b57", "#c0392b", "#9a9a9a"])
        widths = [float(w) for w, _ in bars]
        self.assertLess(widths[0], widths[1])   # 1 is shorter than 60 ...
        self.assertLess(widths[1], widths[2])   # ... which is shorter than 2,500
        self.assertEqual(picture.count('stroke="red"'), 2)   # the two rows with a goal

    def test_a_rate_goal_is_read_as_its_cost_and_the_notes_under_the_table_are_no_rows(self):
        # Seconds per reply: Kovex 1/1500 against Linux 1/1000, a rate of 1.5x, which meets "rate >= 1.3x".
        rows = [measured("net_flood_ping", "s/reply", [1 / 1500] * 3, [1 / 1000] * 3),
                measured("net_udp_echo", "s/answer", [1 / 1100] * 3, [1 / 1000] * 3)]   # 1.1x: missed
        out = io.StringIO()
        bench.print_table(rows, 3, out)
        bench.print_notes(["network peer alone (a Linux namespace over veth, no emulator): 150,000 echo replies/s"],
                          out)
        self.assertIn("rate >= 1.3x met (rate 1.5x)", out.getvalue())
        parsed = {r["name"]: r for r in plot.parse_table(out.getvalue())}
        self.assertEqual(sorted(parsed), ["net_flood_ping", "net_udp_echo"])
        self.assertAlmostEqual(parsed["net_flood_ping"]["goal"], bench.GOALS["net_flood_ping"], places=3)
        self.assertAlmostEqual(parsed["net_flood_ping"]["median"], 1000 / 1500, places=3)
        self.assertEqual((parsed["net_flood_ping"]["met"], parsed["net_udp_echo"]["met"]), (True, False))

    def test_text_without_a_table_is_refused(self):
        with self.assertRaises(ValueError):
            plot.parse_table("bench: no rows to run\n")


if __name__ == "__main__":
    unittest.main()
