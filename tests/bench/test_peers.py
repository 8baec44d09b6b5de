"""The C peers of the bench's import rows are what the rows say: a peer loads like any abi3
module, and the peer that binds a module's symbols makes the dynamic loader bind every one of
them, so that its row leaves the module's own work at load and nothing of its linking."""

from __future__ import annotations

import importlib.util
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MODULE = ROOT / "vintal_core" / "generators" / "regbank" / "regbank_template.abi3.so"

pytestmark = pytest.mark.skipif(shutil.which("nm") is None or shutil.which("objdump") is None,
                                reason="binutils not installed")


def _load_peers():
    spec = importlib.util.spec_from_file_location("bench_peers", ROOT / "bench" / "peers.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


peers = _load_peers()


def test_the_module_binds_symbols_of_the_interpreter_and_needs_libc():
    symbols = peers.bound_symbols(MODULE)
    assert "PyModuleDef_Init" in symbols
    assert all("@" not in symbol for symbol in symbols)
    assert "libc.so.6" in peers.needed_libraries(MODULE)


@pytest.mark.parametrize("with_symbols", [False, True], ids=["bare", "binding the module's symbols"])
def test_a_peer_loads_and_binds_what_it_is_given(tmp_path, with_symbols):
    symbols = peers.bound_symbols(MODULE) if with_symbols else []
    libraries = peers.needed_libraries(MODULE) if with_symbols else []
    name = peers.build_peer(tmp_path, 3, symbols, libraries)
    # Imported as the bench imports it; CPython loads it with RTLD_NOW, so any symbol that did
    # not resolve would fail the import here.
    run = subprocess.run([sys.executable, "-c", f"import {name}; print({name}.f0(), {name}.f2())"], cwd=tmp_path,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["None", "None"]
    assert set(symbols) <= set(peers.bound_symbols(tmp_path / f"{name}.abi3.so"))
    assert set(libraries) <= set(peers.needed_libraries(tmp_path / f"{name}.abi3.so"))


def test_peers_binding_other_symbols_are_other_peers(tmp_path):
    """Two modules may bind as many symbols but not the same: each gets a peer of its own."""
    first = peers.build_peer(tmp_path, 1, ["PyLong_FromLong", "malloc"])
    second = peers.build_peer(tmp_path, 1, ["PyFloat_FromDouble", "free"])
    assert first != second
    assert {"PyFloat_FromDouble", "free"} <= set(peers.bound_symbols(tmp_path / f"{second}.abi3.so"))
