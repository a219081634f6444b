"""run_under_wine.py PROGRAM [ARGS...]: runs a Windows program in a fresh Wine
prefix made inside $TMPDIR, and exits with the program's exit code."""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine  # noqa: E402


def main():
    root = tempfile.mkdtemp(prefix="wine-run-")
    prefix = wine.WinePrefix(root, font_links=False)
    try:
        return prefix.run(sys.argv[1], *sys.argv[2:]).returncode
    finally:
        prefix.close()


if __name__ == "__main__":
    sys.exit(main())
