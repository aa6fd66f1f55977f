#!/usr/bin/env python3
"""Checks that libcommon.so exports, unmangled, every name that the public
headers declare with LC_API, and none of its own names C++-mangled."""
import pathlib
import re
import subprocess
import sys

lib, header_dir = sys.argv[1], pathlib.Path(sys.argv[2])
nm_tool = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else "nm"
decl = re.compile(r"LC_API\s+[^;(]*?\b(\w+)\s*[\(\[]", re.S)
wanted = set()
for header in sorted(header_dir.glob("*.h")):
    text = re.sub(r"/\*.*?\*/", "", header.read_text(), flags=re.S)
    text = re.sub(r"^\s*#.*$", "", text, flags=re.M)
    wanted.update(decl.findall(text))

nm = subprocess.run([nm_tool, "-D", "--defined-only", lib], check=True,
                    capture_output=True, text=True).stdout
exported = {line.split()[-1] for line in nm.splitlines() if line.strip()}

missing = sorted(wanted - exported)
# Weak instantiations of the standard library's templates may be exported;
# anything else C++-mangled is ours and must not leave the library.
mangled = [n for n in exported if n.startswith("_Z")]
if mangled:
    names = subprocess.run(["c++filt"], input="\n".join(mangled), check=True,
                           capture_output=True, text=True).stdout.splitlines()
    mangled = sorted(d for d in names if "std::" not in d)
print(f"{len(wanted)} public names declared, {len(exported)} exported")
if missing:
    print("missing from libcommon.so:", " ".join(missing))
if mangled:
    print("C++-mangled exports:", " ".join(mangled))
sys.exit(1 if missing or mangled or not wanted else 0)
