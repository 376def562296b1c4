#!/usr/bin/env python3
"""The test files of a folder are compiled together in merged units (cmake/solvaren.cmake), so the
functions they define need names of their own within the folder: two files' functions of one name
in one namespace are a redefinition there, or worse an overload set, where a call may silently take
the other file's function. Which files share a unit changes as files come and go, so the rule holds
for the whole folder.

  merged_names_check.py TESTS_DIR     every folder whose CMakeLists.txt builds its files with
                                       solvaren_tests
  merged_names_check.py --folder DIR   that folder alone

Prints each name defined in more than one file and ends with status 1 when there is any.
Definitions are read as the project writes them: at the start of a line, inside namespace blocks
whose closing brace says "// namespace".
"""
import collections
import pathlib
import re
import sys

NAMESPACE = re.compile(r"^(?:inline\s+)?namespace(?:\s+([\w:]+))?\s*\{")
NAMESPACE_END = re.compile(r"^\}\s*//\s*namespace")
NOT_A_FUNCTION = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_SUITE", "INSTANTIATE_TEST_SUITE_P", "return",
                  "using", "namespace", "class", "struct", "enum", "union", "typedef", "if", "for", "while", "switch",
                  "else", "do", "static_assert", "template", "operator", "main"}
# The name just before the first "(" of a line that starts a declaration (not qualified by a class).
NAME = re.compile(r"^[A-Za-z_\[][^(=;{}]*?(?<![:~\w])([A-Za-z_]\w*)\s*\(")


def defined_functions(text):
    """{qualified name: line} of the functions defined at namespace scope."""
    found = {}
    lines = text.split("\n")
    spaces = []
    for i, line in enumerate(lines):
        m = NAMESPACE.match(line)
        if m:
            spaces.append(m.group(1) or "")
            continue
        if NAMESPACE_END.match(line):
            if spaces:
                spaces.pop()
            continue
        if not line or line[0] in " \t#/}{)":
            continue
        m = NAME.match(line)
        if not m or m.group(1) in NOT_A_FUNCTION or line.split()[0] in NOT_A_FUNCTION:
            continue
        # A definition: the parameter list closes and a "{" comes before any ";".
        rest = "\n".join(lines[i:i + 20])
        depth, k = 0, rest.find("(")
        while k < len(rest):
            depth += {"(": 1, ")": -1}.get(rest[k], 0)
            if depth == 0:
                break
            k += 1
        tail = rest[k + 1:]
        brace, semi = tail.find("{"), tail.find(";")
        if brace == -1 or (semi != -1 and semi < brace) or "=" in tail[:brace]:
            continue
        name = "::".join([s for s in spaces if s] + [m.group(1)])
        found.setdefault(name, i + 1)
    return found


def clashes(folder):
    seen = collections.defaultdict(list)
    for f in sorted(folder.glob("*_test.cpp")):
        for name, line in defined_functions(f.read_text(errors="replace")).items():
            seen[name].append(f"{f.name}:{line}")
    return {name: where for name, where in seen.items() if len({w.split(":")[0] for w in where}) > 1}


def main(argv):
    if len(argv) == 3 and argv[1] == "--folder":
        folders = [pathlib.Path(argv[2])]
    elif len(argv) == 2:
        root = pathlib.Path(argv[1])
        folders = sorted(c.parent for c in root.rglob("CMakeLists.txt") if "solvaren_tests(" in c.read_text())
    else:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    status = 0
    for folder in folders:
        for name, where in sorted(clashes(folder).items()):
            print(f"{folder}: {name} is defined in {', '.join(where)}: give each its own name")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
