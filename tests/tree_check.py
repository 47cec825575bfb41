"""What the tree's checks share (file_size_test.py, layering_test.py;
imported from beside them): the command line `CHECK ROOT [--planted]`.
ROOT alone checks the tree there and lists what it found; --planted runs
the check's own planted cases in a copy instead."""

import pathlib
import sys


def main(problems_in, planted, clean):
    """problems_in(root) yields one line a problem; planted(root) says
    whether every planted case failed the check as it should; clean is
    what a tree without problems prints. Returns the exit status."""
    root = pathlib.Path(sys.argv[1]).resolve()
    if "--planted" in sys.argv[2:]:
        return 0 if planted(root) else 1
    found = list(problems_in(root))
    print("\n".join(found) if found else clean)
    return 1 if found else 0
