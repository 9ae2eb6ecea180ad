"""Doxygen input filter for the kit's headers: their comments are plain C comments written for
readers of the header, so each comment that describes the declaration after it becomes a
documentation comment ("/* " to "/** "), and a comment after a field ("; /* ") documents that
field. Banner comments ("/* ----") stay plain. Reads the file named by the argument, writes the
result to standard output; the line count never changes, so Doxygen's line numbers hold."""

import re
import sys

LEADING = re.compile(r"^(\s*)/\*(?![*!-])\s")
TRAILING = re.compile(r"([;,{]\s*)/\*(?![*!<])\s")


def main(path: str) -> None:
    with open(path, encoding="utf-8") as header:
        for line in header:
            line = LEADING.sub(r"\1/** ", line, count=1)
            line = TRAILING.sub(r"\1/**< ", line, count=1)
            sys.stdout.write(line)


if __name__ == "__main__":
    main(sys.argv[1])
