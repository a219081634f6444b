"""Runs the soak: `python3 bench/soak` or, from the source folder, `python3 -m bench.soak`."""

import pathlib
import sys

if __package__:
    from .run import main
else:
    # Run as a folder: the package is importable from the folder that holds it.
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
    from soak.run import main

sys.exit(main())
