#!/usr/bin/env python3
"""One idea per file: no C++ source or header outside tests/ is over 400
lines, unless its opening comment (the comment lines it begins with) says
that it is one idea kept whole, with the marker phrase below, and why.

  file_size_test.py ROOT           checks the tree at ROOT
  file_size_test.py ROOT --planted checks that long files planted in a copy
                                   of the tree fail it, and only those
"""
import pathlib
import shutil
import sys
import tempfile

import tree_check

MAX_LINES = 400
MARKER = "one idea, kept whole"  # matched in any case, in the opening comment only
SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp")
# Not the tree's own sources: the tests, the builds' outputs.
SKIPPED = ("tests", ".git")


def opening_comment(text):
    """The comment a file begins with: its leading // lines, or a /* */
    block, blank lines before it allowed."""
    lines = text.splitlines()
    i = 0
    while i < len(lines) and not lines[i].strip():
        i += 1
    out = []
    if i < len(lines) and lines[i].lstrip().startswith("/*"):
        for line in lines[i:]:
            out.append(line)
            if "*/" in line:
                break
        return "\n".join(out)
    for line in lines[i:]:
        if not line.lstrip().startswith("//"):
            break
        out.append(line)
    return "\n".join(out)


def comment_words(text):
    """The opening comment's words, lower case, without the comment marks,
    so that a phrase broken over two lines still reads as one."""
    words = []
    for line in opening_comment(text).splitlines():
        line = line.strip()
        for mark in ("//", "/*", "*"):
            if line.startswith(mark):
                line = line[len(mark):]
                break
        words += line.replace("*/", " ").lower().split()
    return " ".join(words)


def problems_in(root):
    root = root.resolve()
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root)
        if p.suffix not in SOURCES or not p.is_file():
            continue
        if rel.parts[0] in SKIPPED or rel.parts[0].startswith("build"):
            continue
        text = p.read_text(errors="replace")
        n = len(text.splitlines())
        if n > MAX_LINES and MARKER not in comment_words(text):
            yield (f"{rel}: {n} lines, more than {MAX_LINES}: split it by idea, or say in its opening comment "
                   f"that it is \"{MARKER[0].upper() + MARKER[1:]}\" and why")


def lines(n, head=""):
    body = [f"int x{i} = {i};" for i in range(n - len(head.splitlines()))]
    return head + "\n".join(body) + "\n"


def planted(root):
    """Files planted in a copy of the tree: each case's file is reported,
    or not, as the rule says, and nothing else of the tree is."""
    marked = f"// Something long.\n//\n// {MARKER.capitalize()}: a reason.\n"
    cases = [
        # (what, path, text, reported)
        ("a long file without the marker", "tools/planted_long.cpp", lines(MAX_LINES + 1), True),
        ("a long header without the marker", "emu/planted_long.h", lines(MAX_LINES + 1, "// A header.\n"), True),
        ("a long file in fuzz/", "fuzz/planted_long.cpp", lines(MAX_LINES + 1), True),
        ("a long file with the marker", "tools/planted_marked.cpp", lines(MAX_LINES + 1, marked), False),
        ("a long file with the marker in a /* */ opening comment", "sim/planted_block.h",
         lines(MAX_LINES + 1, f"/* Something long.\n   {MARKER.upper()}: a reason. */\n"), False),
        ("the marker broken over two comment lines", "sim/planted_wrapped.cpp",
         lines(MAX_LINES + 1, "// Something long. One idea,\n// kept whole: a reason.\n"), False),
        ("the marker after the opening comment", "tools/planted_late.cpp",
         lines(MAX_LINES + 1, f"// Something long.\n#include <string>\n// {MARKER}\n"), True),
        ("exactly the limit", "tools/planted_limit.cpp", lines(MAX_LINES), False),
        ("a long file under tests/", "tests/planted_long_test.cpp", lines(MAX_LINES + 1), False),
    ]
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        copy = pathlib.Path(tmp) / "tree"
        for top in sorted(root.iterdir()):
            if top.is_dir() and top.name not in (".git",) and not top.name.startswith("build"):
                shutil.copytree(top, copy / top.name, ignore=shutil.ignore_patterns("corpus", "*.elf", "data"))
        base = list(problems_in(copy))
        for what, path, text, reported in cases:
            f = copy / path
            f.parent.mkdir(parents=True, exist_ok=True)
            f.write_text(text)
            found = [p for p in problems_in(copy) if p not in base]
            f.unlink()
            want = [p for p in found if p.startswith(path + ":")]
            if reported != bool(want) or len(found) != len(want):
                print(f"{what} ({path}): {'expected' if reported else 'did not expect'} a report; got {found}")
                ok = False
        # A file the tree keeps whole fails without its marker.
        master = copy / "platform/common/i2c_master.h"
        text = master.read_text()
        cut = text.replace(MARKER.capitalize(), "Kept")
        if cut == text:
            print("platform/common/i2c_master.h: no marker to remove")
            ok = False
        master.write_text(cut)
        if not any(p.startswith("platform/common/i2c_master.h:") for p in problems_in(copy)):
            print("platform/common/i2c_master.h without its marker was not reported")
            ok = False
    print("every planted long file is reported, and only those" if ok else "")
    return ok


if __name__ == "__main__":
    sys.exit(tree_check.main(problems_in, planted, f"no source outside tests/ is over {MAX_LINES} lines but those kept whole"))
