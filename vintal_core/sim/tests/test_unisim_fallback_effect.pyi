# Checks that the unisim Tier-3 manual compile works with the real nvc and ghdl.
import shutil as shutil
from pathlib import Path

import pytest as pytest

from vintal_core.sim import vendor_libraries

vl = vendor_libraries

_VCOMP: str
_VPKG: str

def _plant_mirror(tmp_path: Path) -> Path: ...
def _force_tier3(monkeypatch: pytest.MonkeyPatch, src: Path) -> None: ...
def test_nvc_tier3_compiles_and_flips_available(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None: ...
def test_ghdl_tier3_compiles_and_flips_available(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None: ...
