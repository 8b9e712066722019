#!/usr/bin/env python3
"""Checks the module graph against the build's declarations.

Usage: check_modules.py SOURCE_DIR MODULES_JSON

MODULES_JSON is written by CMake at configure time from the korvel_module() calls: each module's
folder and the modules its target links. Fails (exit 1) when
  - a folder under src/ is not a declared module, so its includes would go unchecked;
  - a source or header includes a header of another module that its target does not link;
  - the declared graph has a cycle.
"""
import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SUFFIXES = (".cpp", ".hpp", ".h", ".in")


def find_cycle(graph):
    """One cycle of the graph as a list of modules (first == last), or None."""
    WHITE, GREY, BLACK = 0, 1, 2
    colour = {m: WHITE for m in graph}
    path = []

    def visit(m):
        colour[m] = GREY
        path.append(m)
        for d in sorted(graph.get(m, ())):
            if colour.get(d, BLACK) == GREY:
                return path[path.index(d):] + [d]
            if colour.get(d) == WHITE:
                found = visit(d)
                if found:
                    return found
        path.pop()
        colour[m] = BLACK
        return None

    for m in sorted(graph):
        if colour[m] == WHITE:
            found = visit(m)
            if found:
                return found
    return None


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    root, declared_path = sys.argv[1], sys.argv[2]
    with open(declared_path, encoding="utf-8") as f:
        declared = json.load(f)
    errors = []

    # An include names a module by its first path component: "config/..." or "<module>/..." for a
    # folder under src/.
    module_of_prefix = {}
    for module, entry in declared.items():
        module_of_prefix[os.path.basename(entry["dir"].rstrip("/"))] = module
        for dep in entry["deps"]:
            if dep not in declared:
                errors.append(f"{module}: links undeclared module {dep}")

    src = os.path.join(root, "src")
    for name in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, name)) and f"src/{name}" not in (e["dir"] for e in declared.values()):
            errors.append(f"src/{name}: not a module of the build (add a korvel_module() call)")

    used = {m: set() for m in declared}
    for module, entry in sorted(declared.items()):
        allowed = set(entry["deps"]) | {module}
        top = os.path.join(root, entry["dir"])
        for dirpath, _, files in os.walk(top):
            for file in sorted(files):
                if not file.endswith(SUFFIXES):
                    continue
                path = os.path.join(dirpath, file)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for match in INCLUDE.finditer(text):
                    header = match.group(1)
                    parts = header.split("/")
                    target = module_of_prefix.get(parts[0]) if len(parts) > 1 else None
                    if target is None:
                        continue
                    if target != module:
                        used[module].add(target)
                    if target not in allowed:
                        line = text.count("\n", 0, match.start()) + 1
                        rel = os.path.relpath(path, root)
                        errors.append(f"{rel}:{line}: includes \"{header}\" of module {target}, "
                                      f"which korvel_{module} does not link")

    for graph, what in ((used, "include"), ({m: e["deps"] for m, e in declared.items()}, "declared")):
        cycle = find_cycle(graph)
        if cycle:
            errors.append(f"{what} graph has a cycle: {' -> '.join(cycle)}")

    for module in sorted(declared):
        unused = set(declared[module]["deps"]) - used[module]
        if unused:
            print(f"note: korvel_{module} links {', '.join(sorted(unused))} without including it")

    if errors:
        for e in errors:
            print(f"error: {e}")
        return 1
    print(f"module graph: {len(declared)} modules, acyclic, every include declared")
    return 0


if __name__ == "__main__":
    sys.exit(main())
