"""The Python twin of vintal_core/sim/tests/test_unisim_fallback_effect.cpp, for bench/run.py."""

import shutil

import pytest

from vintal_core.sim import vendor_libraries as vl

_VCOMP = """library ieee;
use ieee.std_logic_1164.all;
package vcomponents is
  component BUFG
    port (O : out std_logic; I : in std_logic);
  end component;
end package vcomponents;
"""

_VPKG = """package vpkg is
  constant unisim_marker : integer := 1;
end package vpkg;
"""


def _plant_mirror(tmp_path):
    src = tmp_path / "unisim_src"
    src.mkdir()
    (src / "unisim_VCOMP.vhd").write_text(_VCOMP)
    (src / "unisim_VPKG.vhd").write_text(_VPKG)
    return src


def _force_tier3(monkeypatch, src):
    """Disable Tier-1/Tier-2 so the cascade reaches the Tier-3 manual compile."""
    monkeypatch.setattr(vl, "_vivado_source_dir", lambda: None)
    monkeypatch.setattr(vl, "_ensure_unisim_sources", lambda verbose=False: True)
    monkeypatch.setattr(vl, "_resolve_unisim_path", lambda: src)


@pytest.mark.skipif(shutil.which("nvc") is None, reason="nvc not installed")
def test_nvc_tier3_compiles_and_flips_available(tmp_path, monkeypatch):
    nvc_lib = tmp_path / "nvclib"
    monkeypatch.setattr(vl, "_nvc_lib_dir", lambda: nvc_lib)
    _force_tier3(monkeypatch, _plant_mirror(tmp_path))
    assert vl.nvc_unisim_available() is False
    ok = vl.ensure_nvc_unisim(verbose=True)
    assert ok is True, "Tier-3 nvc manual compile must succeed on real nvc"
    assert vl.nvc_unisim_available() is True
    assert (nvc_lib / "unisim" / "_NVC_LIB").exists()


@pytest.mark.skipif(shutil.which("ghdl") is None, reason="ghdl not installed")
def test_ghdl_tier3_compiles_and_flips_available(tmp_path, monkeypatch):
    workdir = tmp_path / "ghdlwork"
    monkeypatch.setattr(vl, "GHDL_UNISIM_WORKDIR", workdir)
    monkeypatch.setattr(vl, "_ghdl_unisim_read_dirs", lambda: [])
    _force_tier3(monkeypatch, _plant_mirror(tmp_path))
    assert vl.ghdl_unisim_available() is False
    ok = vl.ensure_ghdl_unisim(verbose=True)
    assert ok is True, "Tier-3 ghdl manual compile must succeed on real ghdl"
    assert vl.ghdl_unisim_available() is True
    assert (workdir / "unisim-obj08.cf").exists()


if __name__ == "__main__":
    raise SystemExit(pytest.main([__file__, "-v"]))
