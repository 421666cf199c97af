#!/usr/bin/python3
"""./kovex docs: the pictures in docs/, drawn from the code so they stay true.

- docs/layers.svg: which folder includes which (from the quoted includes that tools/include_graph.py reads),
  each edge with the number of includes behind it, the folders in their include order; an edge against that
  order (one the checker still allows, KNOWN_EXCEPTIONS) is red. The includes of the files that sit above
  everything they include (kmain, the command files, the programs beside their subsystems) are not drawn.
- docs/modules.svg: the same at the level of modules (a .h and its .cpp are one module), grouped by folder;
  kmain's edges, and edges into the modules that five or more folders use, are left out (the picture names
  them).
- docs/tour/NAME.svg: for every tour page docs/tour/NAME.md the sequence figure its description
  docs/tour/NAME.seq asks for (the format is described at parse_sequence).

`docs.py` writes them; `docs.py --check` draws them into a scratch folder and fails, naming the files, when
one differs from what is checked in. Graphviz (dot) lays the graphs out; its version comment is removed, so
the same code and the same graphviz give the same bytes.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path
from xml.sax.saxutils import escape

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
import include_graph  # noqa: E402

WIDELY_USED = 5   # a module included from this many folders or more is left out of the module graph


def module_of(folder, name):
    return f"{folder}/{os.path.splitext(name)[0]}"


def include_edges(root):
    """[(from folder, from module, to folder, to module, from a top file)] for every include across folders,
    sorted. A top file (kmain, a command file, a program beside its subsystem) sits above what it includes."""
    edges = []
    for folder, name, text in include_graph.sources(str(root)):
        source = module_of(folder, name)
        for target_folder, target in include_graph.includes(text):
            target_module = os.path.splitext(target)[0]
            if target_module == source:
                continue
            edges.append((folder, source, target_folder, target_module, include_graph.is_top(folder, name)))
    return sorted(edges)


def dot_quote(text):
    """A graphviz string; a newline in text becomes a line break in the label."""
    return '"' + text.replace('"', '\\"').replace("\n", "\\n") + '"'


def layers_dot(edges, root=ROOT):
    edges = [e for e in edges if e[3] + ".h" not in include_graph.BELOW_EVERYTHING]
    counts = collections.Counter((a, b) for a, _, b, _, top in edges if a != b and not top)
    upward = {(a, b) for a, _, b, target, top in edges
              if a != b and not top and not include_graph.points_down(a, b, target + ".h")}
    modules = collections.defaultdict(set)
    for folder, name, _ in include_graph.sources(str(root)):
        modules[folder].add(module_of(folder, name))
    label = ("An arrow: modules of one folder include headers of another (the number of includes).\n"
             "Include order, bottom to top: " + " < ".join(include_graph.ORDER) + "; a folder includes only "
             "those below it.\nRed: includes against the order that tools/include_graph.py still allows "
             "(KNOWN_EXCEPTIONS).\nNot drawn: the includes of kmain, of the command files and of the programs "
             "beside their subsystems,\nwhich sit above everything they include, and those of lib/types.h, "
             "which lies below everything.")
    lines = ["digraph layers {",
             f'  graph [rankdir=TB, fontname="Helvetica", fontsize=11, nodesep=0.5, ranksep=0.5, '
             f'label={dot_quote(label)}];',
             '  node [shape=box, style="rounded,filled", fontname="Helvetica", fontsize=11];',
             '  edge [fontname="Helvetica", fontsize=9, arrowsize=0.6];']
    for folder in include_graph.SOURCE_FOLDERS:
        if not modules[folder]:
            continue
        colour = "#dbe8f8"
        text = f"{folder}/\n{len(modules[folder])} modules"
        lines.append(f"  {dot_quote(folder)} [label={dot_quote(text)}, fillcolor={dot_quote(colour)}];")
    for (a, b), n in sorted(counts.items()):
        attrs = [f"label={dot_quote(str(n))}"]
        if (a, b) in upward:
            attrs += ['color="#c03030"', 'fontcolor="#c03030"', "constraint=false"]
        lines.append(f"  {dot_quote(a)} -> {dot_quote(b)} [{', '.join(attrs)}];")
    lines.append("}")
    return "\n".join(lines) + "\n"


def modules_dot(edges):
    users = collections.defaultdict(set)
    for a, _, _, target, _ in edges:
        if a != target.split("/")[0]:
            users[target].add(a)
    widely_used = sorted(m for m, folders in users.items() if len(folders) >= WIDELY_USED)
    drawn = sorted({(s, t) for a, s, b, t, _ in edges
                    if a != b and s != "kernel/kmain" and t not in widely_used})
    nodes = collections.defaultdict(set)
    for s, t in drawn:
        nodes[s.split("/")[0]].add(s)
        nodes[t.split("/")[0]].add(t)
    lines = ["digraph modules {",
             '  graph [rankdir=LR, fontname="Helvetica", fontsize=11, nodesep=0.12, ranksep=0.9, newrank=true,',
             '         label=' + dot_quote("Modules (a header and its .cpp) and their includes across folders. "
                                          "Not drawn: kmain's edges (it brings every module up) and the edges "
                                          "into the modules " + str(WIDELY_USED) + " or more folders use: "
                                          + ", ".join(widely_used) + ".") + "];",
             '  node [shape=box, style="filled", fillcolor="white", fontname="Helvetica", fontsize=9, height=0.2];',
             '  edge [arrowsize=0.4, color="#5b6f8a"];']
    for folder in include_graph.SOURCE_FOLDERS:
        if not nodes[folder]:
            continue
        lines.append(f"  subgraph {dot_quote('cluster_' + folder)} {{")
        lines.append(f'    label={dot_quote(folder + "/")}; style=filled; fillcolor='
                     + dot_quote("#e4edf9") + ";")
        for module in sorted(nodes[folder]):
            lines.append(f"    {dot_quote(module)} [label={dot_quote(module.split('/', 1)[1])}];")
        lines.append("  }")
    for s, t in drawn:
        lines.append(f"  {dot_quote(s)} -> {dot_quote(t)};")
    lines.append("}")
    return "\n".join(lines) + "\n"


def render(dot_text):
    """SVG bytes from graphviz, without its version comment (the rest depends only on the input)."""
    try:
        svg = subprocess.run(["dot", "-Tsvg"], input=dot_text.encode(), check=True, capture_output=True).stdout
    except FileNotFoundError:
        raise SystemExit("docs: graphviz's dot is missing (./kovex docs installs it; or apt-get install graphviz)")
    return re.sub(rb"<!-- Generated by graphviz[^>]*-->\n", b"", svg)


# --- Sequence figures -------------------------------------------------------------------------------------

def parse_sequence(text):
    """A figure's description, one statement a line ('#' starts a comment):

        title TEXT
        participant ID LABEL        a column, left to right in the order given (LABEL: a file or folder)
        ID -> ID: TEXT              a call, a hand-over or a frame, from one column to another
        ID -> ID: TEXT              (the same ID twice: a step inside one column)
        note ID: TEXT               a remark under one column (a rule it keeps)

    Returns (title, [(id, label)], [(kind, from, to, text)])."""
    title, participants, steps = "", [], []
    known = set()
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip() if not raw.lstrip().startswith("title") else raw.strip()
        if not line:
            continue
        if line.startswith("title "):
            title = line[len("title "):].strip()
        elif line.startswith("participant "):
            parts = line.split(None, 2)
            if len(parts) != 3:
                raise ValueError(f"line {number}: participant ID LABEL")
            participants.append((parts[1], parts[2]))
            known.add(parts[1])
        elif line.startswith("note "):
            who, _, what = line[len("note "):].partition(":")
            if who.strip() not in known:
                raise ValueError(f"line {number}: no participant {who.strip()!r}")
            steps.append(("note", who.strip(), who.strip(), what.strip()))
        else:
            match = re.fullmatch(r"(\S+)\s*->\s*(\S+?)\s*:\s*(.*)", line)
            if not match:
                raise ValueError(f"line {number}: not a statement: {raw!r}")
            a, b, what = match.groups()
            for who in (a, b):
                if who not in known:
                    raise ValueError(f"line {number}: no participant {who!r}")
            steps.append(("call", a, b, what))
    if not participants:
        raise ValueError("no participant")
    return title, participants, steps


SEQ_FONT = 'font-family="Helvetica,Arial,sans-serif" font-size="11"'
COLUMN = 150
STEP = 26
RIGHT_MARGIN = 220   # room for the text of a step inside the last column


def sequence_svg(text):
    title, participants, steps = parse_sequence(text)
    column = {pid: i for i, (pid, _) in enumerate(participants)}
    width = COLUMN * len(participants) + 40 + RIGHT_MARGIN
    top = 50
    height = top + 30 + STEP * (len(steps) + 1)
    x_of = lambda pid: 20 + COLUMN * column[pid] + COLUMN // 2   # noqa: E731
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}">',
           '<defs><marker id="arrow" markerWidth="8" markerHeight="8" refX="7" refY="3" orient="auto">'
           '<path d="M0,0 L7,3 L0,6 z" fill="#333"/></marker></defs>',
           '<rect width="100%" height="100%" fill="white"/>',
           f'<text x="10" y="18" {SEQ_FONT} font-weight="bold">{escape(title)}</text>']
    for pid, label in participants:
        x = x_of(pid)
        out.append(f'<rect x="{x - COLUMN // 2 + 6}" y="{top - 22}" width="{COLUMN - 12}" height="22" rx="4" '
                   f'fill="#dbe8f8" stroke="#5b6f8a"/>')
        out.append(f'<text x="{x}" y="{top - 7}" text-anchor="middle" {SEQ_FONT}>{escape(label)}</text>')
        out.append(f'<line x1="{x}" y1="{top}" x2="{x}" y2="{height - 10}" stroke="#9aa7b8" '
                   f'stroke-dasharray="4,3"/>')
    y = top + 22
    number = 0
    for kind, a, b, what in steps:
        xa, xb = x_of(a), x_of(b)
        number += kind != "note"   # notes carry no number
        if kind == "note":
            out.append(f'<text x="{xa + 6}" y="{y}" {SEQ_FONT} font-style="italic" fill="#6a4a00">'
                       f'{escape(what)}</text>')
        elif a == b:
            out.append(f'<path d="M{xa},{y - 8} h24 v10 h-22" fill="none" stroke="#333" '
                       f'marker-end="url(#arrow)"/>')
            out.append(f'<text x="{xa + 30}" y="{y}" {SEQ_FONT}>{number}. {escape(what)}</text>')
        else:
            out.append(f'<line x1="{xa}" y1="{y}" x2="{xb - 3 if xb > xa else xb + 3}" y2="{y}" stroke="#333" '
                       f'marker-end="url(#arrow)"/>')
            anchor, tx = ("start", min(xa, xb) + 6)
            out.append(f'<text x="{tx}" y="{y - 4}" text-anchor="{anchor}" {SEQ_FONT}>{number}. '
                       f'{escape(what)}</text>')
        y += STEP
    out.append("</svg>")
    return ("\n".join(out) + "\n").encode()


# --- Writing and checking ---------------------------------------------------------------------------------

def pictures(root):
    """{path relative to root: bytes} for every picture."""
    edges = include_edges(root)
    result = {"docs/layers.svg": render(layers_dot(edges, root)), "docs/modules.svg": render(modules_dot(edges))}
    for seq in sorted((root / "docs" / "tour").glob("*.seq")):
        try:
            result[str(seq.relative_to(root).with_suffix(".svg"))] = sequence_svg(seq.read_text(encoding="utf-8"))
        except ValueError as e:
            raise SystemExit(f"{seq.relative_to(root)}: {e}")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="fail when a checked-in picture differs")
    parser.add_argument("--root", type=Path, default=ROOT, help="the source tree")
    args = parser.parse_args()
    drawn = pictures(args.root)
    if args.check:
        stale = [path for path, data in sorted(drawn.items())
                 if not (args.root / path).exists() or (args.root / path).read_bytes() != data]
        tour = args.root / "docs" / "tour"
        orphans = sorted(str(p.relative_to(args.root)) for p in tour.glob("*.svg")
                         if str(p.relative_to(args.root)) not in drawn) if tour.is_dir() else []
        for path in stale:
            print(f"{path}: differs from what the code draws now (run ./kovex docs and commit it)")
        for path in orphans:
            print(f"{path}: no description beside it draws it")
        if stale or orphans:
            return 1
        print(f"docs pictures: {len(drawn)} pictures match the code")
        return 0
    for path, data in drawn.items():
        target = args.root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        if not target.exists() or target.read_bytes() != data:
            target.write_bytes(data)
            print(f"docs: wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
