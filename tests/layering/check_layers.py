#!/usr/bin/env python3
"""Checks the direction of dependence between the back end's modules.

A module is a folder of src/ (src/platform/<name> each count as one). An
#include "<module>/..." line of one module's file is an arrow to the other
module. Every module has a rank (RANKS); an arrow may point to a module of
the same rank or a lower one, never up, and the arrows must form no cycle.
Nothing below app may reach the desktop host (platform/desktop), which only
the application itself uses. A header declares no type of another module
ahead: it includes the header that defines it.

The simulated peers of tests/sim are written from the peer's side: besides
their own code they may include core, the crypto wrappers, the codecs and
the port interfaces the client reaches them through (SIM_MAY_USE), nothing
else of the client. Their *_test.cpp files are tests of the client run
against a stand-in, and may include what they test.

Usage: check_layers.py [ROOT], ROOT holding src/ and tests/sim/ (the
repository by default). Prints every offence with the file that commits it;
exits 1 on any.
"""
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".in"}

# Lowest first. platform/* stands for every folder of src/platform.
RANKS = {
    "core": 0,
    "platform/*": 1,
    "v1_transport": 2,
    "secure_channel": 3,
    "lan_client": 3,
    "device_service": 4,
    "cloud": 4,
    "adoption": 5,
    "sound": 5,
    "files": 5,
    "media_upload": 5,
    "show_container": 5,
    "firmware_flash": 5,
    "app": 6,
}
# Only these may include the desktop host.
DESKTOP_USERS = {"app", "platform/desktop"}

# What tests/sim may include of src/: whole modules, and single headers.
SIM_MAY_USE_MODULES = {"core", "platform/crypto"}
SIM_MAY_USE = {
    # The v1 frame codec.
    "v1_transport/tlv.hpp",
    # The decoding of BlueZ's property dictionaries.
    "platform/ble/bluez/variant.hpp",
    # The simulated radio the client's central speaks through.
    "platform/ble/sim/radio.hpp",
    # The serial port the flasher and the console open.
    "platform/serial/port.hpp",
}


def module_of(relative: Path) -> str | None:
    parts = relative.parts
    if len(parts) < 2:
        return None
    if parts[0] == "platform" and len(parts) >= 3:
        return f"platform/{parts[1]}"
    return parts[0]


def rank_of(module: str) -> int | None:
    if module.startswith("platform/"):
        return RANKS["platform/*"]
    return RANKS.get(module)


def own_namespace(module: str) -> str:
    """The namespace below qorvi:: that a module's code lives in."""
    return module.split("/")[-1]


def sources(folder: Path):
    for file in sorted(folder.rglob("*")):
        if file.suffix in SOURCE_SUFFIXES and file.is_file():
            yield file


def read(file: Path) -> str:
    return file.read_text(encoding="utf-8", errors="replace")


def arrows(src: Path):
    """(from module, to module) -> first file that draws the arrow."""
    found: dict[tuple[str, str], Path] = {}
    for file in sources(src):
        here = module_of(file.relative_to(src))
        if here is None:
            continue
        for target in INCLUDE.findall(read(file)):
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


# Comments, string and character literals: blanked before a header is read
# for declarations, keeping the line breaks so that line numbers stay true.
NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.DOTALL)
TOKEN = re.compile(r'\bnamespace\s+([A-Za-z_][\w:]*)?\s*\{|\b(?:class|struct)\s+([A-Za-z_]\w*)\s*;|[{}]')


def forward_declarations(text: str):
    """(line, namespace, name) of every class or struct declared ahead at namespace scope."""
    text = NOISE.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    scopes: list[str | None] = []  # a namespace's name, or None for any other brace
    found = []
    for m in TOKEN.finditer(text):
        token = m.group(0)
        if token.startswith("namespace"):
            scopes.append(m.group(1) or "")
        elif token == "{":
            scopes.append(None)
        elif token == "}":
            if scopes:
                scopes.pop()
        elif all(s is not None for s in scopes):
            namespace = "::".join(s for s in scopes if s)
            found.append((text.count("\n", 0, m.start()) + 1, namespace, m.group(2)))
    return found


def foreign_declarations(root: Path, folder: Path, own_of):
    """Offences of the headers under `folder`: a type declared ahead in another module's namespace."""
    bad = []
    for file in sources(folder):
        if file.suffix == ".cpp":
            continue
        own = own_of(file.relative_to(folder))
        if own is None:
            continue
        for line, namespace, name in forward_declarations(read(file)):
            parts = namespace.split("::")
            if parts[0] != "qorvi" or len(parts) < 2 or parts[1] == own:
                continue
            bad.append(f"forward declaration of another module's type: {namespace}::{name} "
                       f"({file.relative_to(root)}:{line})")
    return bad


def simulator_offences(root: Path):
    src, sim = root / "src", root / "tests" / "sim"
    bad = []
    if not sim.is_dir():
        return bad
    for file in sources(sim):
        if file.name.endswith("_test.cpp"):
            continue
        for target in INCLUDE.findall(read(file)):
            module = module_of(Path(target))
            if module is None or not (src / target).exists():
                continue
            if module in SIM_MAY_USE_MODULES or target in SIM_MAY_USE:
                continue
            bad.append(f"simulator reaches the client: {target} (tests/sim/{file.relative_to(sim)})")
    bad += foreign_declarations(root, sim, lambda relative: "sim")
    return bad


def check(root: Path) -> list[str]:
    src = root / "src"
    found = arrows(src)
    graph: dict[str, set[str]] = {}
    for a, b in found:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    modules = {module_of(file.relative_to(src)) for file in sources(src)} - {None}
    bad = [f"module without a rank: {m}" for m in sorted(modules) if rank_of(m) is None]
    bad += [f"cycle: {a} -> {b} ({found[(a, b)]})" for a, b in cycles(graph)]
    bad += [f"lower rank reaches higher: {a} -> {b} ({found[(a, b)]})"
            for a, b in sorted(found)
            if rank_of(a) is not None and rank_of(b) is not None and rank_of(a) < rank_of(b)]
    bad += [f"desktop host reached from below app: {a} -> {b} ({found[(a, b)]})"
            for a, b in sorted(found) if b == "platform/desktop" and a not in DESKTOP_USERS]
    bad += foreign_declarations(root, src, lambda relative: None if module_of(relative) is None
                                else own_namespace(module_of(relative)))
    bad += simulator_offences(root)
    return bad


def main() -> int:
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]
    bad = check(root)
    for line in bad:
        print(line)
    if not bad:
        print("the modules keep their ranks; no cycle; no foreign declaration; the simulator keeps to its side")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
