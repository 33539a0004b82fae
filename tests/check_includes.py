#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Fails when an include under src/ runs back up the layers.

The layers, top to bottom: the command's driver; the run (pipeline); the backends, one folder each;
the interface between the run and its backends (phases); the per-element kernel bodies and the
scorer's pixel work (score, for the Python binding only); the runtime and the numerics. A file
may include its own folder, the public header gc/gc.hpp and any layer below its own; a backend
may not include another backend. Usage: check_includes.py [SRC_DIR]
"""

import pathlib
import re
import sys

LAYERS = {
    "driver": 5,
    "pipeline": 4,
    "backends": 3,
    "phases": 2,
    "kernels": 1,
    "runtime": 0,
    "numerics": 0,
    "score": 1,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def home(relative: str) -> str:
    """The folder that owns a path under src/: its layer, or backends/NAME for a backend."""
    parts = relative.split("/")
    if parts[0] == "backends" and len(parts) > 2:
        return "backends/" + parts[1]
    return parts[0]


def violations(src: pathlib.Path):
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp", ".cu", ".cuh"):
            continue
        relative = path.relative_to(src).as_posix()
        here = home(relative)
        layer = here.split("/")[0]
        if layer not in LAYERS:
            yield f"src/{relative}: the folder {layer}/ has no layer (add it to {pathlib.Path(__file__).name})"
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if target == "gc/gc.hpp":
                continue
            if "/" not in target:
                yield f"src/{relative}:{number}: \"{target}\" is not named from src/"
                continue
            there = home(target)
            if there == here:
                continue
            up = there.split("/")[0]
            if up not in LAYERS:
                yield f"src/{relative}:{number}: \"{target}\" is outside the layers"
            elif up == "backends" and layer == "backends":
                yield f"src/{relative}:{number}: \"{target}\" reaches into another backend"
            elif LAYERS[up] >= LAYERS[layer]:
                yield f"src/{relative}:{number}: \"{target}\" runs back up from {layer}/ to {up}/"


BATCH_IMPORT = re.compile(r"^\s*(from\s+(\.batch|gcontour\.batch)\b|import\s+gcontour\.batch\b)")


def python_violations(package: pathlib.Path):
    for path in sorted(package.glob("*.py")):
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if BATCH_IMPORT.match(line):
                yield f"python/gcontour/{path.name}:{number}: imports gc-batch's package from below it"


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1])
    found = list(violations(root / "src")) + list(python_violations(root / "python" / "gcontour"))
    for line in found:
        print(line)
    print(f"include directions: {len(found)} include(s) against the layers")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
