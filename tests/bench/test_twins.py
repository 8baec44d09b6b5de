"""The Python twins in bench/twins/ are the compiled check modules written in Python: the bench
sets each against its compiled module, so a twin that drifts (a check added, renamed or given
other parameters, a helper or a constant changed) would make the bench compare two different
things. Each twin defines the compiled module's checks, helpers and constants, in the same
order, with the same signatures, docstrings, markers and values."""

from __future__ import annotations

import importlib
import importlib.util
import inspect
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MODULES = ["test_nvc_launch_detach", "test_psl_default_flags", "test_unisim_fallback_effect"]


def load(path: Path, name: str):
    """The Python file at PATH, run as module NAME."""
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def twin_of(name: str):
    return load(ROOT / "bench" / "twins" / f"{name}.py", f"bench_twin_{name}")


def defined(module) -> dict:
    """The functions, classes and text constants the module itself defines, in its order (the
    names it imports are left out: the twin need not bind `sys` or `pytest`)."""
    own = {}
    for name, value in vars(module).items():
        if name.startswith("__") or inspect.ismodule(value):
            continue
        if callable(value) and getattr(value, "__module__", None) != module.__name__:
            continue
        own[name] = value
    return own


def shape(value) -> object:
    """What a definition is, as the bench relies on it."""
    if isinstance(value, type):
        return ("class", value.__bases__, {name: shape(member) for name, member in vars(value).items()
                                           if not name.startswith("__") or name == "__init__"})
    if callable(value):
        marks = [(mark.name, mark.kwargs) for mark in getattr(value, "pytestmark", [])]
        return ("function", str(inspect.signature(value)), value.__doc__, marks)
    return ("value", value)


@pytest.mark.parametrize("name", MODULES)
def test_each_twin_defines_what_its_compiled_module_defines(name):
    compiled = importlib.import_module(f"vintal_core.sim.tests.{name}")
    twin = twin_of(name)
    ours, theirs = defined(compiled), defined(twin)
    assert list(theirs) == list(ours)
    assert {key: shape(value) for key, value in theirs.items()} == {key: shape(value) for key, value in ours.items()}


def _load_work() -> dict:
    return load(ROOT / "bench" / "load_work.py", "bench_load_work").LOAD_WORK


@pytest.mark.parametrize("name", sorted(_load_work()))
def test_the_peers_load_time_work_is_the_modules(name):
    """Where the C peer's side also does a module's load-time work, that work is the module's:
    as many skipif marks, with the same conditions and reasons, and nothing else marked."""
    compiled = importlib.import_module(f"vintal_core.sim.tests.{name}")
    namespace: dict = {}
    exec(_load_work()[name], namespace)

    def marks(functions):
        return sorted((mark.name, mark.args, tuple(sorted(mark.kwargs.items())))
                      for function in functions for mark in getattr(function, "pytestmark", []))

    ours = [value for value in defined(compiled).values() if callable(value)]
    peers = [value for value in namespace.values() if inspect.isfunction(value)]
    assert marks(peers) == marks(ours)
    assert marks(ours), "the module marks its checks"
