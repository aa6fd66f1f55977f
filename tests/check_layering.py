#!/usr/bin/env python3
"""Checks the folders' dependency arrows: common <- wire <- {board, update,
host}, update -> board, and the simulated board (sim) over common, wire and
host, reached by none of them; its fake devices (sim/interposer, preloaded
into every program of a sandbox run) reach none of ours; the demo and the
benchmarks run on sim/ and reach nothing of the tests. No source of a folder (its tests included) includes a
header of a folder it may not reach, and no compile command of the build
(compile_commands.json) has such a folder on its include path.

usage: check_layering.py SOURCE_DIR BUILD_DIR"""
import json
import pathlib
import re
import shlex
import sys

src, build = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2])

# What each folder may not reach.
# A folder's subfolder named here is a folder of its own (its sources and
# include paths go by the longest name that holds them).
FORBIDDEN = {
    "common": {"wire", "board", "update", "host", "sim", "sim/interposer"},
    "wire": {"board", "update", "host", "sim", "sim/interposer"},
    "board": {"update", "host", "sim", "sim/interposer"},
    "update": {"host", "sim", "sim/interposer"},
    "host": {"board", "update", "sim", "sim/interposer"},
    "sim": {"board", "update"},
    "sim/interposer": {"common", "wire", "board", "update", "host", "sim"},
    # The one maker of the tests' kernel images: any test, the simulated
    # board, the demo and the benchmarks use it; it uses nothing of ours.
    "sim/test_image": {"common", "wire", "board", "update", "host", "sim", "sim/interposer", "tests"},
    "demo": {"tests"},
    "bench": {"tests"},
    "tests": set(),
}
# Folders whose headers lie in subfolders too (tests/support, tests/sandbox).
DEEP = {"tests"}
SOURCES = ("*.h", "*.c", "*.cpp")


def folder_of(path):
    """The folder of FORBIDDEN that holds path (relative to SOURCE_DIR), or None."""
    parts = path.parts
    for n in range(len(parts), 0, -1):
        name = "/".join(parts[:n])
        if name in FORBIDDEN:
            return name
    return None


def headers(folder):
    """The names a header of the folder is included by."""
    root = src / folder
    names = {h.name for h in (root.rglob("*.h") if folder in DEEP else root.glob("*.h"))}
    if (root / "include").is_dir():
        names |= {str(h.relative_to(root / "include")) for h in (root / "include").rglob("*.h")}
    return names


owned = {folder: headers(folder) for folder in FORBIDDEN}
include = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
faults = []
files = 0
for folder, forbidden in FORBIDDEN.items():
    allowed = set().union(*(owned[f] for f in FORBIDDEN if f not in forbidden))
    for pattern in SOURCES:
        for path in sorted((src / folder).rglob(pattern)):
            if folder_of(path.relative_to(src)) != folder:
                continue
            files += 1
            for name in include.findall(path.read_text(errors="replace")):
                for other in sorted(forbidden):
                    if name in owned[other] and name not in allowed:
                        faults.append(f"{path.relative_to(src)}: includes {name} of {other}/")

commands = json.loads((build / "compile_commands.json").read_text())
checked = 0
for entry in commands:
    path = pathlib.Path(entry["file"]).resolve()
    try:
        folder = folder_of(path.relative_to(src))
    except ValueError:
        continue
    if folder is None:
        continue
    checked += 1
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    dirs = []
    for i, w in enumerate(words):
        if w in ("-I", "-isystem", "-iquote") and i + 1 < len(words):
            dirs.append(words[i + 1])
        elif w.startswith("-I") and len(w) > 2:
            dirs.append(w[2:])
    for d in dirs:
        d = (pathlib.Path(entry.get("directory", ".")) / d).resolve()
        try:
            top = folder_of(d.relative_to(src))
        except ValueError:
            continue
        if top in FORBIDDEN[folder]:
            faults.append(f"{path.relative_to(src)}: {d.relative_to(src)} on the include path")

print(f"{files} sources of {', '.join(FORBIDDEN)} read, {checked} compile commands checked")
for f in faults:
    print(f)
sys.exit(1 if faults or checked == 0 else 0)
