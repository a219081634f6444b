#!/usr/bin/env python3
"""Runs the soak package beside this file (bench/soak/), so that
`python3 bench/soak.py` works as `python3 bench/soak` does."""

import sys

# This file's folder is first on the path, and a package wins over a module
# of the same name: `soak` here is bench/soak/.
from soak.run import main

if __name__ == "__main__":
    sys.exit(main())
