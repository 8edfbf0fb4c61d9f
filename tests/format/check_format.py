#!/usr/bin/env python3
"""Fails when a C++ file of the back end, its tools or its tests is not laid
out as .clang-format at the root says. Prints the files and the first lines
that differ; `clang-format -i FILE` lays a file out."""

import os
import subprocess
import sys

FOLDERS = ("src", "tools", "tests", "bench")
SUFFIXES = (".cpp", ".hpp", ".h", ".cc")


def sources(root):
    for folder in FOLDERS:
        for base, dirs, names in os.walk(os.path.join(root, folder)):
            dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "build"))
            for name in sorted(names):
                if name.endswith(SUFFIXES):
                    yield os.path.join(base, name)


def main():
    clang_format, root = sys.argv[1], sys.argv[2]
    style = "--style=file:" + os.path.join(root, ".clang-format")
    bad = []
    for path in sources(root):
        with open(path, "rb") as f:
            original = f.read()
        laid_out = subprocess.run([clang_format, style, path], check=True, capture_output=True).stdout
        if laid_out != original:
            bad.append(os.path.relpath(path, root))
            before = original.decode("utf-8", "replace").splitlines()
            after = laid_out.decode("utf-8", "replace").splitlines()
            for n, (a, b) in enumerate(zip(before, after), start=1):
                if a != b:
                    print(f"{os.path.relpath(path, root)}:{n}: is   {a.strip()}\n{' ' * len(str(n))}  should be {b.strip()}")
                    break
    if bad:
        print(f"{len(bad)} file(s) need clang-format -i: {' '.join(bad)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
