"""The bench's table: its rows, its Markdown, and its place in bench/README.md.

bench/run.py measures and makes the rows; this module only shapes them, so that the README's
table can be written by the run that measured it and read back by the test that keeps its
format (tests/bench/test_readme_table.py) without running anything.
"""

from __future__ import annotations

import re
import statistics
from dataclasses import dataclass
from pathlib import Path

HEADER = ["measurement", "side A (median)", "side B (median)", "A/B (median)", "spread (IQR)", "goal", "rounds"]

# The README's table lies between these two lines; everything else in the file is left alone.
BEGIN = "<!-- The table below is written by `make bench`; edits between these markers are overwritten. -->"
END = "<!-- End of the table written by `make bench`. -->"

# The line above the table: when, by what, on what.
HEADING = ("Measured {when} by `{command}` in {duration:.0f} s, at commit {commit}: {machine}.")
HEADING_PATTERN = re.compile(
    r"Measured \d{4}-\d\d-\d\d \d\d:\d\d UTC by `[^`]+` in \d+ s, at commit (?:[0-9a-f]{7,}(?:-dirty)?|unknown): .+\.")


def fmt(seconds: float, unit: str) -> str:
    if unit == "us":
        return f"{seconds * 1e6:.1f} us"
    if unit == "ms":
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def goal_cell(goal: float | None, ratio: float | None) -> str:
    """The goal (the most A/B may be) and whether the run met it; "-" for a row without one."""
    if goal is None:
        return "-"
    if ratio is None:
        return f"at most {goal:.2f}x, not measured"
    return f"at most {goal:.2f}x, " + ("met" if ratio <= goal else "**missed**")


class Row:
    """One measured comparison: side A against side B, the times of the same interleaved rounds."""

    def __init__(self, what: str, a_label: str, b_label: str, a_times, b_times, unit: str, note: str = "",
                 goal: float | None = None):
        ratios = sorted(a / b for a, b in zip(a_times, b_times))
        quartiles = statistics.quantiles(ratios, n=4, method="inclusive") if len(ratios) > 1 else ratios * 3
        self.ratio = statistics.median(ratios)
        self.cells = [
            what,
            f"{a_label}: {fmt(statistics.median(a_times), unit)}",
            f"{b_label}: {fmt(statistics.median(b_times), unit)}",
            f"**{self.ratio:.2f}x**",
            f"{quartiles[0]:.2f}-{quartiles[2]:.2f}",
            goal_cell(goal, self.ratio),
            str(len(ratios)),
        ]
        self.note = note


class Skipped:
    """A row that could not be measured here, with the reason."""

    def __init__(self, what: str, reason: str, goal: float | None = None):
        self.ratio = None
        self.cells = [what, "-", "-", "skipped", "-", goal_cell(goal, None), "0"]
        self.note = reason


@dataclass
class Shown:
    """A row as the table shows it (read back from a README)."""

    cells: list
    note: str = ""


def markdown(heading: str, rows: list) -> str:
    """The heading line, the table, and the rows' notes, one list item each."""
    lines = [heading, "", "| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    lines += ["| " + " | ".join(row.cells) + " |" for row in rows]
    notes = [f"- {row.cells[0]}: {row.note}" for row in rows if row.note]
    if notes:
        lines += ["", *notes]
    return "\n".join(lines) + "\n"


def block_of(text: str) -> str:
    """What stands between the markers of a README's text."""
    begin, end = text.find(BEGIN + "\n"), text.find("\n" + END)
    if begin < 0 or end < begin:
        raise ValueError(f"the table's markers are missing or out of order; the table goes between\n{BEGIN}\n{END}")
    return text[begin + len(BEGIN) + 1:end + 1].strip("\n") + "\n"


def write_into(readme: Path, table: str) -> None:
    """Puts `table` between the markers of `readme`, in place of what stood there."""
    text = readme.read_text(encoding="utf-8")
    block_of(text)  # the markers are there, in order
    begin = text.index(BEGIN + "\n") + len(BEGIN) + 1
    end = text.index("\n" + END, begin) + 1
    readme.write_text(text[:begin] + "\n" + table + "\n" + text[end:], encoding="utf-8")


def parse(block: str) -> tuple[str, list[Shown]]:
    """The heading and the rows of a table as `markdown` wrote it."""
    lines = block.rstrip("\n").split("\n")
    heading = lines[0]
    cells = [line[2:-2].split(" | ") for line in lines[1:] if line.startswith("| ") and line.endswith(" |")]
    if not cells or cells[0] != HEADER:
        raise ValueError(f"the table's header is {cells[0] if cells else None}, not {HEADER}")
    rows = [Shown(row) for row in cells[1:]]
    for line in lines[1:]:
        if line.startswith("- "):
            # A note begins with its row's measurement, which may hold ": " itself.
            named = [row for row in rows if line.startswith(f"- {row.cells[0]}: ")]
            if not named:
                raise ValueError(f"a note of no row: {line}")
            row = max(named, key=lambda row: len(row.cells[0]))
            row.note = line[len(f"- {row.cells[0]}: "):]
    return heading, rows
