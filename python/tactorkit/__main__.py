"""``python3 -m tactorkit --version`` prints the package's version (the kit's); ``--libraries``
also loads the kit's libraries and prints where each came from."""

from __future__ import annotations

import argparse
import sys

from . import LibraryNotFoundError, __version__, library_paths


def main(arguments: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m tactorkit",
                                     description="The tactor kit's Python package.")
    parser.add_argument("--version", action="version", version=f"tactorkit {__version__}")
    parser.add_argument("--libraries", action="store_true",
                        help="load the kit's libraries and print where each came from")
    options = parser.parse_args(arguments)
    if not options.libraries:
        parser.print_help()
        return 0
    try:
        for name, path in library_paths().items():
            print(f"{name}: {path}")
    except LibraryNotFoundError as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
