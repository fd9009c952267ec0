#!/usr/bin/env python3
"""The layering rule of ARCHITECTURE.md between folders, checked on every include.

    python3 scripts/layering.py [ROOT]      (ROOT: the checkout, by default this script's)

Reads every `#include "..."` (and `#include <...>` naming a file of the tree) of our C++
files and fails, naming file, line and include, where a folder includes a folder that is
not below it. The tests' own layer (every `tests/` folder, `base/testing/`, `bench/`) may
also include the tests' helpers of the folders below; no other file may. A top-level folder
with C++ files that the table below does not place fails too. Build trees (a folder holding
CMakeCache.txt, or a top-level `build*`), `node_modules` and hidden folders are not read.
"""

import os
import re
import sys

# The folders straight below each folder, as ARCHITECTURE.md's diagram draws them; what a
# folder may include is everything reachable from it.
BELOW = {
    "base": [],
    "records": ["base"],
    "wireguard": ["base"],
    "platform": ["base"],
    "ipc": ["records", "platform"],
    # records/: engine/ reports the session status of records/status.h. The diagram draws
    # no arrow from engine/ to records/.
    "engine": ["platform", "wireguard", "records"],
    "service": ["ipc", "engine"],
    "client": ["ipc"],
    # Not in the diagram: the benchmarks measure any library, the testbed's programs
    # stand alone.
    "bench": ["base", "records", "wireguard", "platform", "ipc", "engine", "service", "client"],
    "testbed": [],
}
TEST_LAYER_FOLDERS = {"bench"}
SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".c", ".h", ".hh", ".hpp", ".hxx", ".ipp", ".inl")
INCLUDE = re.compile(r'^\s*#\s*include\s*((["<])([^">]+)[">])')


def allowed(folder):
    seen, todo = set(), list(BELOW[folder])
    while todo:
        below = todo.pop()
        if below not in seen:
            seen.add(below)
            todo.extend(BELOW[below])
    return seen


def is_test_file(path):
    parts = path.split("/")
    return (
        "tests" in parts[:-1]
        or path.startswith("base/testing/")
        or parts[0] in TEST_LAYER_FOLDERS
    )


def source_files(root):
    for top in sorted(os.listdir(root)):
        top_path = os.path.join(root, top)
        if top.startswith((".", "build")) or not os.path.isdir(top_path):
            continue
        for folder, dirs, files in os.walk(top_path):
            dirs[:] = sorted(
                d
                for d in dirs
                if not d.startswith(".")
                and d != "node_modules"
                and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt"))
            )
            if os.path.exists(os.path.join(folder, "CMakeCache.txt")):
                dirs[:] = []
                continue
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def resolve(root, path, mark, target):
    """The included file as a path from the root, or None when it is not one of ours."""
    candidates = [target]
    if mark == '"':
        candidates.insert(0, os.path.join(os.path.dirname(path), target))
    for candidate in candidates:
        relative = os.path.normpath(candidate).replace(os.sep, "/")
        if relative.startswith("../") or os.path.isabs(relative):
            continue
        if os.path.isfile(os.path.join(root, relative)):
            return relative
    # A file our build makes, or one that is missing: its folder still counts.
    relative = os.path.normpath(target).replace(os.sep, "/")
    if mark == '"' and relative.split("/")[0] in BELOW:
        return relative
    return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, ".."))
    faults, files, includes, unplaced = [], 0, 0, set()
    for path in source_files(root):
        files += 1
        folder = path.split("/")[0]
        if folder not in BELOW:
            if folder not in unplaced:
                unplaced.add(folder)
                faults.append(f"{path}: {folder}/ has no place in the layering (BELOW in scripts/layering.py)")
            continue
        may = allowed(folder) | {folder}
        tests = is_test_file(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                written, mark, target = match.groups()
                included = resolve(root, path, mark, target)
                if included is None:
                    continue
                includes += 1
                to = included.split("/")[0]
                if to not in may:
                    faults.append(
                        f"{path}:{number}: #include {written}: {folder}/ may include only "
                        + ", ".join(f"{f}/" for f in sorted(may))
                    )
                elif is_test_file(included) and not tests:
                    faults.append(
                        f"{path}:{number}: #include {written}: only tests include the tests' helpers"
                    )
    if files == 0:
        faults.append(f"{root}: no C++ files here; is it Pomu's checkout?")
    for fault in faults:
        print(fault)
    if faults:
        print(f"layering: {len(faults)} fault(s) against the rule of ARCHITECTURE.md")
        return 1
    print(f"layering: {includes} includes of {files} files keep the rule of ARCHITECTURE.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
