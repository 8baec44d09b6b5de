"""What the three compiled check modules are to Python: what importing them does, the names
they define and in which order, the signatures of their functions, and what their helpers
hand the simulation layer. The modules are loaded in this process from a tree above a stub
layer that records what it is given, and unloaded again afterwards."""

from __future__ import annotations

import importlib
import inspect
import pathlib
import sys
from pathlib import Path

import pytest

from layer_tree import MODULES, plant_tree

STANDARD_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

# A backend that keeps what the harness hands it. Its `subprocess` is a namespace of its
# own, so the harness's replacements never reach the process-wide module.
STUB_BACKEND = '''
import os
import types


def _not_replaced(*args, **kwargs):
    raise AssertionError("the harness left this in place")


subprocess = types.SimpleNamespace(Popen=_not_replaced, check_output=_not_replaced)
_set_pdeathsig = _not_replaced
_reap_process_group = _not_replaced
_systemd_run_user_available = _not_replaced
seen = []


class NVCBackend:
    def _run_cocotb(self, *args, **kwargs):
        build_dir = args[2]
        argv = ["nvc", "-r", "tb_top"]
        seen.append({
            "args": args,
            "kwargs": kwargs,
            "QX_SIM_DETACH": os.environ.get("QX_SIM_DETACH", "absent"),
            "directories": sorted(str(path.relative_to(build_dir.parent)) for path in build_dir.parent.rglob("*")),
            "check_output": [subprocess.check_output(), subprocess.check_output(["cocotb-config"], text=True)],
            "systemd": _systemd_run_user_available(),
            "argv": argv,
        })
        process = subprocess.Popen(argv=argv, preexec_fn=None, cwd=build_dir)
        seen[-1]["process"] = process
        seen[-1]["output"] = list(process.stdout)
        seen[-1]["returncode"] = process.wait()
        _reap_process_group(process)
'''
STUB_VENDOR_LIBRARIES = '''
from pathlib import Path

GHDL_UNISIM_WORKDIR = Path("/nonexistent/ghdl-unisim")


def _vivado_source_dir():
    return Path("/opt/Xilinx")


def _ensure_unisim_sources(verbose=False):
    return False


def _resolve_unisim_path():
    return Path("/opt/Xilinx/unisims")


def _nvc_lib_dir():
    return Path("/nonexistent/nvc")


def _ghdl_unisim_read_dirs():
    return []


def nvc_unisim_available():
    return False


def ensure_nvc_unisim(verbose=False):
    return False


def ghdl_unisim_available():
    return False


def ensure_ghdl_unisim(verbose=False):
    return False
'''
STUB_SIMULATION = '''
def _default_psl_analyse_flags(simulator):
    return []


def _merge_default_psl_analyse_flags(simulator, flags):
    return list(flags or [])
'''


def _ours(name: str) -> bool:
    return name == "vintal_core" or name.startswith("vintal_core.") or name in MODULES


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """A tree above the stub layer; the checks and the layer loaded from it are unloaded
    at the end, and whatever this process had loaded under those names comes back."""
    root = tmp_path / "tree"
    root.mkdir()
    plant_tree(root, {"nvc_backend": STUB_BACKEND, "vendor_libraries": STUB_VENDOR_LIBRARIES,
                      "simulation": STUB_SIMULATION}, nvc=False)
    saved = {name: module for name, module in sys.modules.items() if _ours(name)}
    for name in saved:
        del sys.modules[name]
    monkeypatch.setattr(sys, "path", list(sys.path))
    # Neither tool is on this PATH, so both skip markers are set.
    monkeypatch.setenv("PATH", str(root / "bin" / "missing"))
    yield root
    for name in [name for name in sys.modules if _ours(name)]:
        del sys.modules[name]
    sys.modules.update(saved)


def load(root: Path, name: str):
    """Imports a check module of the tree as a run started in the tree would: the tree and
    the module's directory first on the path."""
    tests = str(root / "vintal_core" / "sim" / "tests")
    sys.path[:0] = [tests, str(root)]
    return importlib.import_module(name)


def own_names(module) -> list:
    names = list(vars(module))
    assert set(names[: len(STANDARD_ATTRIBUTES)]) == STANDARD_ATTRIBUTES
    return names[len(STANDARD_ATTRIBUTES):]


def signature(function) -> str:
    return str(inspect.signature(function))


# --- test_nvc_launch_detach -----------------------------------------------------------------


def test_nvc_module_defines_its_names_in_order_and_puts_its_root_first(tree):
    module = load(tree, "test_nvc_launch_detach")
    # The tree was on the path already: the module inserts it again.
    assert own_names(module) == [
        "sys", "Path", "nvc_backend", "NVCBackend", "_FakeProcess", "_run_nvc", *MODULES["test_nvc_launch_detach"]]
    assert module.__doc__ is None
    assert module.sys is sys and module.Path is pathlib.Path
    assert module.nvc_backend is sys.modules["vintal_core.sim.backends.nvc_backend"]
    assert module.nvc_backend.__file__ == str(tree / "vintal_core" / "sim" / "backends" / "nvc_backend.py")
    assert module.NVCBackend is module.nvc_backend.NVCBackend
    assert sys.path[:3] == [str(tree), str(tree / "vintal_core" / "sim" / "tests"), str(tree)]


def test_nvc_module_functions_look_like_python_functions(tree):
    module = load(tree, "test_nvc_launch_detach")
    path_class = f"{pathlib.Path.__module__}.Path"
    assert signature(module._run_nvc) == (
        f"(monkeypatch, tmp_path: {path_class}, /, *, detach: bool, systemd_available: bool)")
    assert module._run_nvc.__annotations__ == {"tmp_path": pathlib.Path, "detach": bool, "systemd_available": bool}
    assert module._run_nvc.__kwdefaults__ is None and module._run_nvc.__defaults__ is None
    checks = [getattr(module, name) for name in MODULES["test_nvc_launch_detach"]]
    assert [signature(check) for check in checks] == ["(monkeypatch, tmp_path)"] * 2 + ["(monkeypatch, tmp_path, capsys)"]
    assert all(f.__doc__ is None and f.__module__ == "test_nvc_launch_detach" for f in [module._run_nvc, *checks])
    assert [f.__qualname__ for f in checks] == list(MODULES["test_nvc_launch_detach"])


def test_fake_process_is_a_plain_class(tree):
    fake_process = load(tree, "test_nvc_launch_detach")._FakeProcess
    assert fake_process.__bases__ == (object,) and fake_process.__doc__ is None
    assert [name for name in vars(fake_process) if not name.startswith("__") or name == "__init__"] == ["__init__", "wait"]
    first, second = fake_process(), fake_process()
    assert vars(first) == {"pid": 12345, "returncode": 0, "stdout": ["cocotb: TESTS=1 PASS=1 FAIL=0 SKIP=0\n"]}
    assert first.stdout is not second.stdout
    first.returncode = 3
    assert (first.wait(), second.wait()) == (3, 0)
    with pytest.raises(TypeError):
        first.wait(10)
    with pytest.raises(TypeError):
        fake_process(1)


@pytest.mark.parametrize(
    ("detach", "systemd_available", "extra_env", "systemd"),
    [
        (True, True, {"QX_SIM_DETACH": "1"}, True),
        (False, False, {}, False),
        (1, 0, {"QX_SIM_DETACH": "1"}, False),
        ("", [0], {}, True),
    ],
    ids=["True, True", "False, False", "1, 0", "empty text, non-empty list"],
)
def test_harness_hands_the_backend_one_run_and_keeps_its_launch(tree, tmp_path, detach, systemd_available,
                                                                 extra_env, systemd):
    module = load(tree, "test_nvc_launch_detach")
    layer = module.nvc_backend
    originals = dict(vars(layer.subprocess)), layer._reap_process_group, layer._systemd_run_user_available
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    with pytest.MonkeyPatch.context() as monkeypatch:
        monkeypatch.setenv("QX_SIM_DETACH", "1")
        (argv, kwargs), reap_calls = module._run_nvc(monkeypatch, run_dir, detach=detach,
                                                     systemd_available=systemd_available)
        fake_popen = layer.subprocess.Popen
    (seen,) = layer.seen
    assert seen["args"] == ("tb_top", "test_tb_top", run_dir / "build", "work", None, "vhdl", extra_env)
    assert type(seen["args"][6]) is dict and seen["kwargs"] == {}
    assert seen["QX_SIM_DETACH"] == "absent"
    assert seen["directories"] == ["build", "build/work"]
    assert seen["check_output"] == ["/tmp/libcocotbvhpi_nvc.so"] * 2
    assert seen["systemd"] is systemd
    assert argv is seen["argv"] and kwargs == {"preexec_fn": None, "cwd": run_dir / "build"}
    assert type(seen["process"]) is module._FakeProcess
    assert (seen["output"], seen["returncode"]) == (["cocotb: TESTS=1 PASS=1 FAIL=0 SKIP=0\n"], 0)
    assert reap_calls == [12345]
    assert fake_popen.__qualname__ == "_run_nvc.<locals>.fake_popen"
    assert signature(fake_popen) == "(argv, **kwargs)"
    # Everything the harness replaced or removed is back.
    assert (dict(vars(layer.subprocess)), layer._reap_process_group, layer._systemd_run_user_available) == originals
    assert "QX_SIM_DETACH" not in __import__("os").environ


@pytest.mark.parametrize(
    "arguments",
    [
        lambda mp, path: ((mp, path), {"detach": True}),
        lambda mp, path: ((mp, path), {"systemd_available": True}),
        lambda mp, path: ((mp, path, True, True), {}),
        lambda mp, path: ((mp,), {"tmp_path": path, "detach": True, "systemd_available": True}),
        lambda mp, path: ((mp, path), {"detach": True, "systemd_available": True, "verbose": True}),
    ],
    ids=["no systemd_available", "no detach", "all positional", "tmp_path by keyword", "another keyword"],
)
def test_harness_refuses_wrong_calls_before_it_does_anything(tree, tmp_path, arguments):
    module = load(tree, "test_nvc_launch_detach")
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    with pytest.MonkeyPatch.context() as monkeypatch:
        args, kwargs = arguments(monkeypatch, run_dir)
        with pytest.raises(TypeError, match=r"^_run_nvc\(\) "):
            module._run_nvc(*args, **kwargs)
        assert list(run_dir.iterdir()) == []
        assert module.nvc_backend.subprocess.Popen.__name__ == "_not_replaced"
    assert module.nvc_backend.seen == []


def test_harness_stops_before_the_backend_on_an_existing_work_dir_or_a_missing_attribute(tree, tmp_path):
    module = load(tree, "test_nvc_launch_detach")
    (tmp_path / "build" / "work").mkdir(parents=True)
    with pytest.MonkeyPatch.context() as monkeypatch:
        with pytest.raises(FileExistsError):
            module._run_nvc(monkeypatch, tmp_path, detach=False, systemd_available=False)
    del module.nvc_backend._systemd_run_user_available
    with pytest.MonkeyPatch.context() as monkeypatch:
        with pytest.raises(AttributeError, match="_systemd_run_user_available"):
            module._run_nvc(monkeypatch, tmp_path / "other", detach=False, systemd_available=False)
    assert module.nvc_backend.seen == []


def test_errors_of_the_backend_pass_through_the_checks_unchanged(tree, tmp_path, capsys):
    module = load(tree, "test_nvc_launch_detach")
    failure = LookupError("from the backend")

    def failing_run(self, *args):
        raise failure

    checks = [getattr(module, name) for name in MODULES["test_nvc_launch_detach"]]
    for number, check in enumerate(checks):
        with pytest.MonkeyPatch.context() as monkeypatch:
            monkeypatch.setattr(module.NVCBackend, "_run_cocotb", failing_run)
            arguments = (monkeypatch, tmp_path / str(number), capsys)[: len(inspect.signature(check).parameters)]
            (tmp_path / str(number)).mkdir()
            with pytest.raises(LookupError) as raised:
                check(*arguments)
        assert raised.value is failure


# --- test_unisim_fallback_effect ------------------------------------------------------------


def test_unisim_module_defines_its_names_in_order(tree):
    module = load(tree, "test_unisim_fallback_effect")
    assert own_names(module) == ["shutil", "pytest", "vl", "_VCOMP", "_VPKG", "_plant_mirror", "_force_tier3",
                                 *MODULES["test_unisim_fallback_effect"]]
    assert module.vl is sys.modules["vintal_core.sim.vendor_libraries"] and module.pytest is pytest
    doc = module.__doc__
    assert (len(doc), doc.count("\n"), doc.count("\u2014"), doc.endswith(".\n")) == (774, 13, 2, True)
    assert doc.splitlines()[0] == "VNT-P4.107 \u2014 EFFECT tests for the unisim Tier-3 (no-Vivado) manual-compile"
    assert module._force_tier3.__doc__ == "Disable Tier-1/Tier-2 so the cascade reaches the Tier-3 manual compile."
    assert module._plant_mirror.__doc__ is None
    assert [signature(f) for f in (module._plant_mirror, module._force_tier3)] == ["(tmp_path)", "(monkeypatch, src)"]
    for name in MODULES["test_unisim_fallback_effect"]:
        assert signature(getattr(module, name)) == "(tmp_path, monkeypatch)"


def test_unisim_checks_carry_skip_markers_computed_at_load(tree):
    module = load(tree, "test_unisim_fallback_effect")
    for name, tool in zip(MODULES["test_unisim_fallback_effect"], ("nvc", "ghdl")):
        (mark,) = getattr(module, name).pytestmark
        assert (mark.name, mark.args, mark.kwargs) == ("skipif", (True,), {"reason": f"{tool} not installed"})


def test_mirror_holds_exactly_the_two_package_sources(tree, tmp_path):
    module = load(tree, "test_unisim_fallback_effect")
    mirror_root = tmp_path / "mirror"
    mirror_root.mkdir()
    src = module._plant_mirror(mirror_root)
    assert src == mirror_root / "unisim_src"
    files = {path.name: path.read_bytes() for path in src.iterdir()}
    assert files == {"unisim_VCOMP.vhd": module._VCOMP.encode(), "unisim_VPKG.vhd": module._VPKG.encode()}
    assert [len(files[name]) for name in ("unisim_VCOMP.vhd", "unisim_VPKG.vhd")] == [173, 75]
    assert module._VCOMP.count("\n") == 7 and module._VPKG.count("\n") == 3
    with pytest.raises(FileExistsError):
        module._plant_mirror(mirror_root)


def test_force_tier3_replaces_the_vivado_tiers_until_the_fixture_undoes_it(tree, tmp_path):
    module = load(tree, "test_unisim_fallback_effect")
    layer = module.vl
    names = ("_vivado_source_dir", "_ensure_unisim_sources", "_resolve_unisim_path")
    originals = [getattr(layer, name) for name in names]
    with pytest.MonkeyPatch.context() as monkeypatch:
        assert module._force_tier3(monkeypatch, tmp_path) is None
        vivado, ensure, resolve = (getattr(layer, name) for name in names)
        assert {f.__qualname__ for f in (vivado, ensure, resolve)} == {"_force_tier3.<locals>.<lambda>"}
        assert vivado() is None
        assert [ensure(), ensure(False), ensure(True), ensure(verbose=True)] == [True] * 4
        assert ensure.__defaults__ == (False,)
        for bad in [lambda: ensure(True, True), lambda: ensure(quiet=True), lambda: vivado(1), lambda: resolve(1)]:
            with pytest.raises(TypeError):
                bad()
        assert resolve() is tmp_path and resolve() is tmp_path
    assert [getattr(layer, name) for name in names] == originals


def test_force_tier3_stops_at_a_missing_attribute(tree, tmp_path):
    module = load(tree, "test_unisim_fallback_effect")
    del module.vl._resolve_unisim_path
    original = module.vl._vivado_source_dir
    with pytest.MonkeyPatch.context() as monkeypatch:
        with pytest.raises(AttributeError, match="_resolve_unisim_path"):
            module._force_tier3(monkeypatch, tmp_path)
    assert module.vl._vivado_source_dir is original


# --- test_psl_default_flags -----------------------------------------------------------------


def test_psl_module_binds_the_two_operations_and_nothing_else(tree):
    module = load(tree, "test_psl_default_flags")
    layer = sys.modules["vintal_core.sim.simulation"]
    assert own_names(module) == ["_default_psl_analyse_flags", "_merge_default_psl_analyse_flags",
                                 *MODULES["test_psl_default_flags"]]
    assert module.__doc__ is None
    assert module._default_psl_analyse_flags is layer._default_psl_analyse_flags
    assert module._merge_default_psl_analyse_flags is layer._merge_default_psl_analyse_flags
    checks = [getattr(module, name) for name in MODULES["test_psl_default_flags"]]
    assert [signature(check) for check in checks] == ["()"] + ["(monkeypatch)"] * 4
    assert all(check.__doc__ is None for check in checks)


def test_psl_checks_call_the_operations_bound_at_the_moment_of_the_call(tree, monkeypatch):
    module = load(tree, "test_psl_default_flags")
    calls = []

    def default_flags(simulator):
        calls.append(simulator)
        return {"nvc": ["--psl"], "ghdl": ["-fpsl"]}.get(simulator, [])

    monkeypatch.setattr(module, "_default_psl_analyse_flags", default_flags)
    module.test_default_psl_analyse_flags_by_simulator()
    assert calls == ["nvc", "ghdl", "verilator", "icarus"]
    # The stub's merge adds nothing; a merge bound in its place afterwards is the one called.
    with pytest.raises(AssertionError):
        module.test_nvc_merge_adds_default_psl(monkeypatch)
    monkeypatch.setattr(module, "_merge_default_psl_analyse_flags", lambda simulator, flags: ["--psl"])
    module.test_nvc_merge_adds_default_psl(monkeypatch)


@pytest.mark.parametrize("missing", ["_default_psl_analyse_flags", "_merge_default_psl_analyse_flags"])
def test_psl_module_fails_to_load_without_either_operation(tree, missing):
    layer = tree / "vintal_core" / "sim" / "simulation.py"
    layer.write_text(layer.read_text().replace(f"def {missing}(", "def _renamed("))
    with pytest.raises(ImportError) as raised:
        load(tree, "test_psl_default_flags")
    assert str(raised.value) == f"cannot import name '{missing}' from 'vintal_core.sim.simulation' ({layer})"
    assert (raised.value.name, raised.value.path) == ("vintal_core.sim.simulation", str(layer))
    assert "test_psl_default_flags" not in sys.modules
