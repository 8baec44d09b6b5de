"""The Python twin of vintal_core/sim/tests/test_psl_default_flags.cpp, for bench/run.py."""

from vintal_core.sim.simulation import _default_psl_analyse_flags, _merge_default_psl_analyse_flags


def test_default_psl_analyse_flags_by_simulator():
    assert _default_psl_analyse_flags("nvc") == ["--psl"]
    assert _default_psl_analyse_flags("ghdl") == ["-fpsl"]
    assert _default_psl_analyse_flags("verilator") == []
    assert _default_psl_analyse_flags("icarus") == []


def test_nvc_merge_adds_default_psl(monkeypatch):
    monkeypatch.delenv("QX_NO_PSL", raising=False)
    assert _merge_default_psl_analyse_flags("nvc", None) == ["--psl"]


def test_ghdl_merge_adds_default_psl(monkeypatch):
    monkeypatch.delenv("QX_NO_PSL", raising=False)
    assert _merge_default_psl_analyse_flags("ghdl", []) == ["-fpsl"]


def test_qx_no_psl_disables_default_flag(monkeypatch):
    monkeypatch.setenv("QX_NO_PSL", "1")
    assert _merge_default_psl_analyse_flags("nvc", []) == []


def test_existing_psl_flag_is_not_duplicated(monkeypatch):
    monkeypatch.delenv("QX_NO_PSL", raising=False)
    merged = _merge_default_psl_analyse_flags("nvc", ["--std=08", "--psl"])
    assert merged == ["--std=08", "--psl"]
    assert merged.count("--psl") == 1
