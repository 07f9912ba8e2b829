#!/usr/bin/env python3
"""Checks that every #include "..." of the tree runs in a direction docs/architecture.md allows.

The rules are the table under the heading "Dependency rules" of docs/architecture.md: one row per
folder, with the folders (or single headers) its code may include besides its own, and in a third
column what its unit tests (files named *_test.cpp, *_test_support.*, *_fixtures.*) may include
besides. A folder that is not in the table may include nothing of the project outside itself; a
more specific row (a deeper folder) wins over its parent's. So the document and the code cannot drift apart: a new
include against the table fails this check, and so does a row that names a folder that is gone.

Usage: check-architecture.py [repository root]     exit status 0 when every include is allowed.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
SKIPPED_TOP = {"build", "out", ".git", ".cache"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
CELL_PATH = re.compile(r"`([^`]+)`")


TEST_FILE = re.compile(r"(_test\.cpp|_test_support\.(h|cpp)|_fixtures\.(h|cpp))$")


def read_rules(doc_path):
    """The rules table: ({folder: [allowed, ...]}, {folder: [allowed in its tests, ...]})."""
    rules = {}
    test_rules = {}
    in_section = False
    with open(doc_path, encoding="utf-8") as doc:
        for line in doc:
            if line.startswith("#"):
                in_section = line.strip("# \n").lower() == "dependency rules"
                continue
            if not in_section or not line.startswith("|"):
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) < 2:
                continue
            folders = CELL_PATH.findall(cells[0])
            if not folders:
                continue  # the header row and the separator
            allowed = [a.rstrip("/") for a in CELL_PATH.findall(cells[1])]
            for_tests = [a.rstrip("/") for a in CELL_PATH.findall(cells[2])] if len(cells) > 2 else []
            for folder in folders:
                rules[folder.rstrip("/")] = allowed
                test_rules[folder.rstrip("/")] = for_tests
    return rules, test_rules


def source_files(root):
    for top in sorted(os.listdir(root)):
        if top in SKIPPED_TOP or top.startswith("."):
            continue
        base = os.path.join(root, top)
        if os.path.isfile(base):
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_TOP)
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root)


def owner(path, folders):
    """The most specific rule folder that holds path, or None."""
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def resolve(including, target, all_files):
    """The repository file an #include "target" of `including` names, or None (system header).

    First beside the including file, then any file whose path ends in the included path; among
    several, the one nearest the including file (longest common leading folders)."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including), target))
    if beside in all_files:
        return beside
    suffix = "/" + target
    matches = [f for f in all_files if f.endswith(suffix) or f == target]
    if not matches:
        return None

    def shared(f):
        a, b = f.split("/"), including.split("/")
        n = 0
        while n < min(len(a), len(b)) and a[n] == b[n]:
            n += 1
        return n

    return max(matches, key=lambda f: (shared(f), -len(f)))


def allowed(source_folder, target, entries):
    if target == source_folder or target.startswith(source_folder + "/"):
        return True
    return any(target == e or target.startswith(e + "/") for e in entries)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    doc = os.path.join(root, "docs", "architecture.md")
    rules, test_rules = read_rules(doc)
    if not rules:
        print(f"check-architecture: no 'Dependency rules' table in {doc}")
        return 1
    problems = []
    for folder, entries in sorted(rules.items()):
        for path in [folder] + entries + test_rules[folder]:
            if not os.path.exists(os.path.join(root, path)):
                problems.append(f"docs/architecture.md names `{path}`, which does not exist")
    files = list(source_files(root))
    all_files = set(files)
    checked = 0
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        source_folder = owner(path, rules)
        for match in INCLUDE.finditer(text):
            target = resolve(path, match.group(1), all_files)
            if target is None:
                continue
            checked += 1
            target_folder = owner(target, rules) or os.path.dirname(target)
            if source_folder is None:
                if os.path.dirname(target) == os.path.dirname(path):
                    continue
                problems.append(f"{path}: includes {target}, but `{os.path.dirname(path)}` "
                                "has no row in the dependency rules")
                continue
            entries = rules[source_folder]
            if TEST_FILE.search(path):
                entries = entries + test_rules[source_folder]
            if target_folder == source_folder or allowed(source_folder, target, entries):
                continue
            problems.append(f"{path}: includes {target}; `{source_folder}` may use only "
                            + (", ".join(f"`{e}`" for e in entries) or "itself"))
    for p in problems:
        print("check-architecture:", p)
    print(f"check-architecture: {checked} includes in {len(files)} files checked against "
          f"{len(rules)} rules, {len(problems)} against the rules")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
