"""The kit header's examples are lines of the modules, so that the header cannot go stale."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HEADER = ROOT / "kit" / "kit.hpp"


def header_examples() -> list[str]:
    # The indented lines of the header's comment that follow "(from the check modules):".
    lines = HEADER.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if "(from the check modules):" in line) + 1
    examples = []
    for line in lines[start:]:
        match = re.fullmatch(r"//\s{20,}(\S.*)", line)
        if match is None:
            break
        examples.append(match.group(1))
    return examples


def test_every_example_of_the_header_is_a_line_of_a_check_module() -> None:
    examples = header_examples()
    assert examples, "the header names no examples"
    sources = {path: {line.strip() for line in path.read_text().splitlines()}
               for path in sorted((ROOT / "vintal_core" / "sim" / "tests").glob("*.cpp"))}
    for example in examples:
        assert any(example in lines for lines in sources.values()), example
