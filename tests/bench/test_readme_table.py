"""bench/README.md's table is what `make bench` writes: the README holds it between its
markers, in the format that bench/table.py gives a run's rows, under a heading that says when,
by which command and at which commit it was measured; and writing a new table replaces that
block and nothing else. Nothing here measures: the figures are the README's own."""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "bench" / "README.md"


def _load_table():
    spec = importlib.util.spec_from_file_location("bench_table", ROOT / "bench" / "table.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up by name
    spec.loader.exec_module(module)
    return module


table = _load_table()


def test_the_readmes_table_is_one_that_the_bench_writes():
    block = table.block_of(README.read_text(encoding="utf-8"))
    heading, rows = table.parse(block)
    assert table.HEADING_PATTERN.fullmatch(heading), heading
    assert "`bench/run.py --readme bench/README.md`" in heading, "the table of a whole run, as make bench makes it"
    assert rows, block
    for row in rows:
        assert len(row.cells) == len(table.HEADER), row.cells
        ratio, goal = row.cells[3], row.cells[5]
        assert ratio == "skipped" or (ratio.startswith("**") and ratio.endswith("x**")), row.cells
        assert goal == "-" or goal.startswith("at most "), row.cells
    # Written again from what it shows, the block is the same text: no hand-made line in it.
    assert table.markdown(heading, rows) == block


@pytest.mark.parametrize(
    ("a_times", "b_times", "goal", "ratio", "spread", "goal_cell"),
    [
        ([2.0, 3.0, 4.0], [1.0, 1.0, 1.0], 3.5, "**3.00x**", "2.50-3.50", "at most 3.50x, met"),
        # A over B, per round: side A's slower rounds are not set against side B's slower ones.
        ([1.0, 2.0], [2.0, 1.0], 1.0, "**1.25x**", "0.88-1.62", "at most 1.00x, **missed**"),
        ([5e-6], [4e-6], None, "**1.25x**", "1.25-1.25", "-"),
    ],
    ids=["met", "missed, rounds paired", "one round, no goal"],
)
def test_a_row_is_the_median_of_the_rounds_ratios(a_times, b_times, goal, ratio, spread, goal_cell):
    row = table.Row("what", "A", "B", a_times, b_times, "us", "a note", goal)
    assert row.cells[3:7] == [ratio, spread, goal_cell, str(len(a_times))]


def test_writing_replaces_the_block_between_the_markers_only(tmp_path):
    readme = tmp_path / "README.md"
    before, after = "# Benchmarks\n\nThe method.\n\n", "\n\nAfter the table.\n"
    readme.write_text(f"{before}{table.BEGIN}\n\nan old table\n\n{table.END}{after}", encoding="utf-8")
    rows = [table.Row("import `m`: with a colon", "compiled", "peer", [2.0], [1.0], "s", "its note: kept"),
            table.Skipped("`ensure_nvc_unisim()`", "nvc not installed", 1.10)]
    new = table.markdown("Measured ...", rows)
    for _ in range(2):
        table.write_into(readme, new)
        text = readme.read_text(encoding="utf-8")
        assert text == f"{before}{table.BEGIN}\n\n{new}\n{table.END}{after}"
    heading, shown = table.parse(table.block_of(text))
    assert [row.cells for row in shown] == [row.cells for row in rows]
    assert [row.note for row in shown] == ["its note: kept", "nvc not installed"]
    assert shown[1].cells[5] == "at most 1.10x, not measured"


@pytest.mark.parametrize(
    "text",
    ["no markers at all\n", f"{table.END}\nswapped\n{table.BEGIN}\n", f"{table.BEGIN}\nno end\n"],
    ids=["none", "out of order", "no end"],
)
def test_a_readme_without_its_markers_is_left_alone(tmp_path, text):
    readme = tmp_path / "README.md"
    readme.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError, match="markers"):
        table.write_into(readme, "a table\n")
    assert readme.read_text(encoding="utf-8") == text
