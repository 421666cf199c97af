#!/usr/bin/python3
"""The bench table as a picture: plot.py TABLE.txt OUT.svg

Reads the table ./kovex bench prints (a header, a line of dashes that gives the columns, a row per
measurement) and draws a bar per row: Kovex's median cost over its reference's, with the spread of the rounds
(minimum to maximum) as a whisker and the row's goal as a red mark. The ratio axis is logarithmic, since rows
range from a hundredth to hundreds; the line at 1 is "as fast as the reference". A bar is green where the
median meets the goal, red where it misses it, grey where the row has none. Plain SVG, nothing to install.
"""
import math
import re
import sys
from xml.sax.saxutils import escape


def columns(dashes):
    """(start, end) of each column from the line of dashes under the header."""
    return [(m.start(), m.end()) for m in re.finditer(r"-+", dashes)]


def parse_table(text):
    """[{name, kovex, reference, low, median, high, goal, met}] from the bench's table; failed rows are left
    out. Raises ValueError when the text holds no table."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("row ") and i + 1 < len(lines) and set(lines[i + 1].replace(" ", "")) == {"-"}:
            spans = columns(lines[i + 1])
            body = lines[i + 2:]
            break
    else:
        raise ValueError("no bench table in the text")
    rows = []
    for line in body:
        if not line.strip():
            break
        cells = [line[a:(spans[k + 1][0] if k + 1 < len(spans) else len(line))].strip()
                 for k, (a, _) in enumerate(spans)]
        cells += [""] * (len(spans) - len(cells))
        name, kovex, reference, ratios, goal = cells[:5]
        if kovex == "failed":
            continue
        parts = [p.strip().replace(",", "") for p in ratios.split("/")]
        if len(parts) != 3:
            raise ValueError(f"row {name}: no ratios in {ratios!r}")
        low, median, high = (float(p) for p in parts)
        # A cost goal reads "<= 1.5 met"; a rate goal "rate >= 1.3x met", which is a cost of at most 1 / 1.3.
        goal_match = re.match(r"(<=|rate >=)\s*([\d.e+-]+)x?\s+(met|MISSED)", goal)
        goal_value = None
        if goal_match:
            goal_value = float(goal_match.group(2))
            if goal_match.group(1) != "<=":
                goal_value = 1 / goal_value
        rows.append({"name": name, "kovex": kovex, "reference": reference, "low": low, "median": median,
                     "high": high, "goal": goal_value,
                     "met": (goal_match.group(3) == "met") if goal_match else None})
    return rows


ROW = 22
LABEL = 300
PLOT = 520
FONT = 'font-family="Helvetica,Arial,sans-serif" font-size="11"'


def svg(rows, title="Kovex cost / reference cost (median bar, min-max whisker, red mark: the goal)"):
    values = [v for r in rows for v in (r["low"], r["high"], r["goal"] or r["median"])] + [1.0]
    lo = 10 ** math.floor(math.log10(max(min(values), 1e-6)))
    hi = 10 ** math.ceil(math.log10(max(values)))
    if hi <= lo:
        hi = lo * 10
    decades = math.log10(hi) - math.log10(lo)
    x = lambda v: LABEL + PLOT * (math.log10(max(v, lo)) - math.log10(lo)) / decades  # noqa: E731
    height = 60 + ROW * len(rows) + 40
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{LABEL + PLOT + 170}" height="{height}">',
           '<rect width="100%" height="100%" fill="white"/>',
           f'<text x="8" y="18" {FONT} font-weight="bold">{escape(title)}</text>']
    top = 34
    bottom = top + ROW * len(rows)
    decade = lo
    while decade <= hi * 1.0001:
        out.append(f'<line x1="{x(decade):.1f}" y1="{top}" x2="{x(decade):.1f}" y2="{bottom}" stroke="#dddddd"/>')
        out.append(f'<text x="{x(decade):.1f}" y="{bottom + 14}" text-anchor="middle" {FONT}>{decade:g}</text>')
        decade *= 10
    out.append(f'<line x1="{x(1):.1f}" y1="{top - 4}" x2="{x(1):.1f}" y2="{bottom}" stroke="#333333"/>')
    for i, r in enumerate(rows):
        y = top + i * ROW
        colour = "#9a9a9a" if r["met"] is None else ("#2e8b57" if r["met"] else "#c0392b")
        out.append(f'<text x="8" y="{y + 15}" {FONT}>{escape(r["name"])}</text>')
        out.append(f'<rect x="{LABEL}" y="{y + 4}" width="{max(1.0, x(r["median"]) - LABEL):.1f}" height="{ROW - 8}" '
                   f'fill="{colour}"/>')
        out.append(f'<line x1="{x(r["low"]):.1f}" y1="{y + ROW / 2:.1f}" x2="{x(r["high"]):.1f}" '
                   f'y2="{y + ROW / 2:.1f}" stroke="black"/>')
        if r["goal"] is not None:
            out.append(f'<line x1="{x(r["goal"]):.1f}" y1="{y + 1}" x2="{x(r["goal"]):.1f}" y2="{y + ROW - 1}" '
                       f'stroke="red" stroke-width="2"/>')
        note = f'{r["median"]:g}' + (f' (goal {r["goal"]:g})' if r["goal"] is not None else "")
        out.append(f'<text x="{LABEL + PLOT + 8}" y="{y + 15}" {FONT}>{escape(note)}</text>')
    out.append(f'<text x="{x(1):.1f}" y="{bottom + 30}" text-anchor="middle" {FONT}>ratio (log scale); '
               f'1: as costly as the reference</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: plot.py TABLE.txt OUT.svg")
    with open(sys.argv[1], encoding="utf-8") as f:
        rows = parse_table(f.read())
    if not rows:
        sys.exit("plot: the table has no measured row")
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(svg(rows))
    print(f"plot: {len(rows)} rows drawn to {sys.argv[2]}")


if __name__ == "__main__":
    main()
