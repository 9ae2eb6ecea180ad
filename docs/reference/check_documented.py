"""Fails (exit status 1) when an exported function of the kit's public headers has no
documentation, listing each: Doxygen documents every declaration (EXTRACT_ALL) and so does not
warn of the undocumented ones itself. Reads Doxygen's XML output, the folder named by the
argument."""

import pathlib
import sys
import xml.etree.ElementTree as ElementTree

# The exports: every function a client can call must say what it does.
CHECKED = {"function"}


def text(element) -> str:
    return "".join(element.itertext()).strip() if element is not None else ""


def undocumented(folder: pathlib.Path) -> list[str]:
    missing = []
    for path in sorted(folder.glob("*.xml")):
        root = ElementTree.parse(path).getroot()
        for compound in root.iter("compounddef"):
            if compound.get("kind") != "file":
                continue
            for member in compound.iter("memberdef"):
                if member.get("kind") not in CHECKED:
                    continue
                if text(member.find("briefdescription")) or text(
                        member.find("detaileddescription")):
                    continue
                location = member.find("location")
                where = f"{location.get('file')}:{location.get('line')}" if location is not None \
                    else text(compound.find("compoundname"))
                missing.append(f"{where}: {member.get('kind')} {text(member.find('name'))} "
                               "is not documented")
    return missing


def main() -> int:
    missing = undocumented(pathlib.Path(sys.argv[1]))
    for line in missing:
        print(line, file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
