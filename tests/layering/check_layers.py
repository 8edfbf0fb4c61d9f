#!/usr/bin/env python3
"""Checks the direction of dependence between the back end's modules.

A module is a folder of src/ (src/platform/<name> each count as one). An
#include "<module>/..." line of one module's file is an arrow to the other
module. The arrows must form no cycle, and nothing below app may reach the
desktop host (platform/desktop), which only the application itself uses.
Prints every offending arrow with the file that draws it; exits 1 on any.
"""
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
# Only these may include the desktop host.
DESKTOP_USERS = {"app", "platform/desktop"}


def module_of(relative: Path) -> str | None:
    parts = relative.parts
    if len(parts) < 2:
        return None
    if parts[0] == "platform" and len(parts) >= 3:
        return f"platform/{parts[1]}"
    return parts[0]


def arrows(src: Path):
    """(from module, to module) -> first file that draws the arrow."""
    found: dict[tuple[str, str], Path] = {}
    for file in sorted(src.rglob("*")):
        if file.suffix not in {".hpp", ".cpp", ".h", ".in"} or not file.is_file():
            continue
        here = module_of(file.relative_to(src))
        if here is None:
            continue
        for target in INCLUDE.findall(file.read_text(encoding="utf-8", errors="replace")):
            there = module_of(Path(target))
            if there is None or there == here or not (src / target).exists():
                continue
            found.setdefault((here, there), file.relative_to(src))
    return found


def cycles(graph: dict[str, set[str]]):
    """Every arrow that lies on a cycle (both ends in one strongly connected part)."""
    index, low, stack, on_stack, parts = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = set()
            while True:
                w = stack.pop()
                on_stack.discard(w)
                part.add(w)
                if w == v:
                    break
            parts.append(part)

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return [(a, b) for part in parts if len(part) > 1 for a in sorted(part) for b in sorted(graph[a] & part)]


def main() -> int:
    src = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / "src")
    found = arrows(src)
    graph: dict[str, set[str]] = {}
    for a, b in found:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    bad = [f"cycle: {a} -> {b} ({found[(a, b)]})" for a, b in cycles(graph)]
    bad += [f"desktop host reached from below app: {a} -> {b} ({found[(a, b)]})"
            for a, b in sorted(found) if b == "platform/desktop" and a not in DESKTOP_USERS]
    for line in bad:
        print(line)
    if not bad:
        print(f"{len(graph)} modules, {len(found)} arrows, no cycle")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
