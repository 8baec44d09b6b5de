"""Default PSL analyse flags, how they are merged into a caller's flags, and that the real
simulators take them."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from vintal_core.sim import simulation  # noqa: E402


@pytest.mark.parametrize(
    "simulator, expected",
    [("nvc", ["--psl"]), ("ghdl", ["-fpsl"]), ("verilator", []), ("icarus", []), ("NVC", []), ("", [])],
)
def test_default_flags_by_simulator(simulator, expected):
    first = simulation._default_psl_analyse_flags(simulator)
    assert type(first) is list and first == expected
    first.append("--changed-by-caller")
    assert simulation._default_psl_analyse_flags(simulator) == expected


@pytest.mark.parametrize(
    "simulator, flags, expected",
    [
        ("nvc", None, ["--psl"]),
        ("ghdl", [], ["-fpsl"]),
        ("nvc", ["--std=08", "--relaxed"], ["--std=08", "--relaxed", "--psl"]),
        ("nvc", ["--psl", "--std=08"], ["--psl", "--std=08"]),
        ("nvc", ["--psl", "--psl"], ["--psl", "--psl"]),  # the caller's flags are all kept
        ("ghdl", ["--psl"], ["--psl", "-fpsl"]),  # another simulator's flag is no default here
        ("verilator", ["-Wall"], ["-Wall"]),
        ("icarus", None, []),
        ("nvc", ("--std=08",), ["--std=08", "--psl"]),
    ],
)
def test_merge_keeps_callers_flags_and_adds_missing_defaults(monkeypatch, simulator, flags, expected):
    monkeypatch.delenv("QX_NO_PSL", raising=False)
    before = None if flags is None else list(flags)
    merged = simulation._merge_default_psl_analyse_flags(simulator, flags)
    assert type(merged) is list and merged == expected
    assert merged is not flags
    assert (None if flags is None else list(flags)) == before


@pytest.mark.parametrize("value, adds_default", [("1", False), ("0", True), ("", True), ("true", True)])
@pytest.mark.parametrize("flags", [None, ["--std=08"]])
def test_qx_no_psl_is_read_at_every_call(monkeypatch, value, adds_default, flags):
    monkeypatch.delenv("QX_NO_PSL", raising=False)
    base = list(flags or [])
    assert simulation._merge_default_psl_analyse_flags("nvc", flags) == base + ["--psl"]
    monkeypatch.setenv("QX_NO_PSL", value)
    assert simulation._merge_default_psl_analyse_flags("nvc", flags) == base + (["--psl"] if adds_default else [])
    monkeypatch.delenv("QX_NO_PSL")
    assert simulation._merge_default_psl_analyse_flags("nvc", flags) == base + ["--psl"]


# -- psl comments are plain comments to an analysis without the PSL flag.
PSL_DESIGN = """\
library ieee;
use ieee.std_logic_1164.all;

entity handshake is
  port (clk, req, ack : in std_logic);
end entity;

architecture rtl of handshake is
begin
  -- psl default clock is rising_edge(clk);
  -- psl request_is_acknowledged : assert always (req -> next ack);
end architecture;
"""
BROKEN_PSL_DESIGN = PSL_DESIGN.replace("(req -> next ack)", "(req -> next")


def analyse(simulator, design, flags, directory):
    source = directory / "handshake.vhd"
    source.write_text(design)
    if simulator == "ghdl":
        argv = ["ghdl", "-a", "--std=08", f"--workdir={directory}", *flags, str(source)]
    else:
        argv = ["nvc", "--std=2008", f"--work=work:{directory / 'work'}", "-a", *flags, str(source)]
    return subprocess.run(argv, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("simulator", [
    pytest.param("ghdl", marks=pytest.mark.skipif(shutil.which("ghdl") is None, reason="ghdl not installed")),
    pytest.param("nvc", marks=pytest.mark.skipif(shutil.which("nvc") is None, reason="nvc not installed")),
])
@pytest.mark.parametrize(
    "design, with_defaults, accepted",
    [
        (PSL_DESIGN, True, True),
        # The flags really switch PSL on: a broken assertion is an error with them only.
        (BROKEN_PSL_DESIGN, True, False),
        (BROKEN_PSL_DESIGN, False, True),
    ],
    ids=["assertion, default flags", "broken assertion, default flags", "broken assertion, no flags"],
)
def test_real_simulator_takes_the_default_flags(tmp_path, monkeypatch, simulator, design, with_defaults, accepted):
    monkeypatch.delenv("QX_NO_PSL", raising=False)
    flags = simulation._merge_default_psl_analyse_flags(simulator, None) if with_defaults else []
    done = analyse(simulator, design, flags, tmp_path)
    assert (done.returncode == 0) == accepted, done.stdout + done.stderr
