#!/usr/bin/env python3
"""List the #include lines in src/ that point from a folder to a higher layer.

The layers, bottom to top:
  foundation   src/common, src/tidel, src/libcommon, src/libsync (top-level
               files), src/libsync/creds, src/libsync/networkjobs
  model        src/libsync/model
  discovery    src/libsync/discovery
  delta        src/libsync/delta
  propagation  src/libsync/propagation
  transfer     src/libsync/transfer
  engine       src/libsync/engine
  plug-ins     src/libsync/vfs/...
  programs     src/cmd, src/crashreporter

Headers are found through flat include directories, so an include is resolved
by its file name to the one folder under src/ that holds a file of that name.
A file in a layer may include its own layer and any layer below; anything else
is printed, one line per arrow, followed by the count. The exit code is 0
either way, unless --strict is given, in which case it is 1 when an arrow
points up.
"""

import argparse
import os
import re
import sys

LAYERS = [
    ("foundation", ["common", "tidel", "libcommon", "libsync", "libsync/creds", "libsync/networkjobs"]),
    ("model", ["libsync/model"]),
    ("discovery", ["libsync/discovery"]),
    ("delta", ["libsync/delta"]),
    ("propagation", ["libsync/propagation"]),
    ("transfer", ["libsync/transfer"]),
    ("engine", ["libsync/engine"]),
    ("plug-ins", ["libsync/vfs"]),
    ("programs", ["cmd", "crashreporter"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+[<"]([^">]+)[">]')
SOURCE_SUFFIXES = (".h", ".cpp", ".h.in")


def layer_of(relative_path):
    """The index of the layer that holds a path relative to src/, or None."""
    folder = os.path.dirname(relative_path)
    best = None
    for index, (_, folders) in enumerate(LAYERS):
        for candidate in folders:
            # The top-level libsync folder only owns its own files, not its
            # sub-folders; every other folder owns everything below it.
            if candidate == "libsync":
                matches = folder == "libsync"
            else:
                matches = folder == candidate or folder.startswith(candidate + "/")
            if matches and (best is None or len(candidate) > best[1]):
                best = (index, len(candidate))
    return None if best is None else best[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    parser.add_argument("--strict", action="store_true", help="exit 1 when an include points up")
    arguments = parser.parse_args()
    source_root = os.path.normpath(arguments.src)

    files = []
    for directory, _, names in os.walk(source_root):
        for name in names:
            if name.endswith(SOURCE_SUFFIXES):
                files.append(os.path.relpath(os.path.join(directory, name), source_root))

    # File name -> the files of that name. Includes with a path part
    # ("platform/xpcconnection.h") resolve by their last component as well.
    by_name = {}
    for path in files:
        by_name.setdefault(os.path.basename(path), []).append(path)

    upward = []
    for path in sorted(files):
        from_layer = layer_of(path)
        if from_layer is None:
            continue
        with open(os.path.join(source_root, path), encoding="utf-8", errors="replace") as source:
            for line_number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = match.group(1)
                targets = by_name.get(os.path.basename(included), [])
                if len(targets) > 1:
                    # Prefer the one whose path ends with what the include names.
                    targets = [t for t in targets if t.endswith(included)] or targets
                if len(targets) != 1:
                    continue  # a system or Qt header, or generated
                to_layer = layer_of(targets[0])
                if to_layer is not None and to_layer > from_layer:
                    upward.append((path, line_number, included, from_layer, to_layer))

    for path, line_number, included, from_layer, to_layer in upward:
        print(f"src/{path}:{line_number}: {LAYERS[from_layer][0]} -> {LAYERS[to_layer][0]}: {included}")
    print(f"{len(upward)} include(s) point to a higher layer")
    return 1 if arguments.strict and upward else 0


if __name__ == "__main__":
    sys.exit(main())
