#!/usr/bin/env python3
"""Makes, once, the search benchmarks' tree: 10 x 10 x 10 folders of 50 files each (50,000 files
of about 10 KB of source-like text, five extensions), every 997th file holding one "needle_<n>"
line. A marker file beside the tree says it is complete.

  bench/tools/make_tree.py DIR                  (prints DIR/tree)
  bench/tools/make_tree.py DIR FILES [BYTES]    (prints DIR/tree-FILES)

The second form makes FILES files (a multiple of 5,000) of about BYTES bytes each (default
10,240) in 10 x 10 x FILES/5,000 folders of 50, the same way: the 500,000-file tree of the
memory rows is `make_tree.py DIR 500000 1024`.
"""
import os
import random
import sys

WORDS = ["int", "return", "const", "auto", "value", "result", "std::string", "vector", "if", "else", "for",
         "while", "namespace", "class", "struct", "void", "static", "error", "path", "buffer", "count"]
EXTS = [".cpp", ".h", ".py", ".md", ".txt"]


def text(rng, file_no, want):
    lines, size, n = [], 0, 0
    while size < want:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 13)))
        if file_no % 997 == 0 and n == min(40, want // 60):
            line += f" needle_{file_no}"
        line += ";\n"
        lines.append(line)
        size += len(line)
        n += 1
    return "".join(lines)


def main():
    base = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 10 * 1024
    if files % 5000 != 0 or files <= 0:
        sys.exit("FILES must be a positive multiple of 5,000")
    name = "tree" if len(sys.argv) <= 2 else f"tree-{files}"
    tree, marker = os.path.join(base, name), os.path.join(base, name + ".complete")
    if not os.path.exists(marker):
        rng = random.Random(42)
        file_no = 0
        for a in range(10):
            for b in range(10):
                for c in range(files // 5000):
                    d = os.path.join(tree, f"m{a}", f"s{b}", f"l{c}")
                    os.makedirs(d, exist_ok=True)
                    for f in range(50):
                        with open(os.path.join(d, f"f{f}{EXTS[f % 5]}"), "w") as out:
                            out.write(text(rng, file_no, size))
                        file_no += 1
        open(marker, "w").write("ok\n")
    print(tree)


if __name__ == "__main__":
    main()
