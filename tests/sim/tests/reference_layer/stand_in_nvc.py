"""A stand-in for the nvc command, for machines without nvc: it follows nvc's command-line
grammar, `nvc [GLOBAL OPTION]... -a [ANALYSIS OPTION]... FILE...`, in which the work
library (--work=NAME[:PATH]) and the standard (--std=REV) are global options, and an
analysis writes the library directory with its _NVC_LIB marker. It analyses nothing: it
only accepts or rejects the command line as nvc would."""

import sys
from pathlib import Path

GLOBAL_VALUED = ("--std=", "--work=", "--map=", "--messages=", "--stderr=", "-L", "-M", "-H")
ANALYSIS_FLAGS = ("--psl", "--relaxed", "--check-synthesis", "--no-save", "--preserve-case", "--bootstrap")
COMMANDS = ("-a", "-e", "-r", "-i", "--install", "--list", "--init", "--print-deps", "--do")


def main(argv):
    work = "work"
    position = 0
    while position < len(argv) and argv[position] not in COMMANDS:
        option = argv[position]
        if option == "--version":
            print("nvc 1.11.0 (stand-in)")
            return 0
        if option.startswith("--work="):
            work = option[len("--work="):]
        elif not option.startswith(GLOBAL_VALUED):
            print(f"nvc: unrecognised global option {option}", file=sys.stderr)
            return 1
        position += 1
    if position == len(argv) or argv[position] != "-a":
        print("nvc: the stand-in only analyses", file=sys.stderr)
        return 1
    files = []
    for argument in argv[position + 1:]:
        if argument.startswith("-"):
            if argument not in ANALYSIS_FLAGS and not argument.startswith("--error-limit="):
                print(f"nvc: unrecognised analysis option {argument}", file=sys.stderr)
                return 1
        else:
            files.append(Path(argument))
    if not files:
        print("nvc: missing file name", file=sys.stderr)
        return 1
    for file in files:
        if not file.is_file():
            print(f"nvc: cannot open {file}", file=sys.stderr)
            return 1
    name, _, path = work.partition(":")
    library = Path(path or name)
    library.mkdir(parents=True, exist_ok=True)
    (library / "_NVC_LIB").write_text("nvc stand-in library\n")
    for file in files:
        (library / f"{name.upper()}.{file.stem.upper()}").write_text("")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
