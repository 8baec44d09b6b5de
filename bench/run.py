"""Side-by-side benchmarks of the compiled modules: one table of ratios.

Every figure is a ratio of two sides measured in the same run, with the sides
interleaved round by round (A B, B A, A B, ...) so that the machine's drift and noise
fall on both alike. A figure is the median of the per-round ratios; the spread is the
range between their first and third quartiles. Run from the project root, after
`make build`:

    .venv/bin/python bench/run.py [--only imports,calls,unisim,pytest,build]

The table goes to stdout (Markdown), progress to stderr. bench/README.md says how to
read it.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import io
import json
import os
import py_compile
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PYTHON = str(ROOT / ".venv" / "bin" / "python")
CHECKS_DIR = ROOT / "vintal_core" / "sim" / "tests"

# The compiled modules and the sys.path entries they are imported with: the layer as a
# package from the project root, the check modules as top-level modules from their
# directory (as the collection plugin imports them).
MODULES = [
    ("vintal_core.generators.regbank.regbank_template", [ROOT]),
    ("vintal_core.sim.backends.nvc_backend", [ROOT]),
    ("vintal_core.sim.vendor_libraries", [ROOT]),
    ("vintal_core.sim.simulation", [ROOT]),
    ("test_nvc_launch_detach", [CHECKS_DIR, ROOT]),
    ("test_unisim_fallback_effect", [CHECKS_DIR, ROOT]),
    ("test_psl_default_flags", [CHECKS_DIR, ROOT]),
]

sys.path[:0] = [str(CHECKS_DIR), str(ROOT)]


def progress(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def interleaved(rounds: int, side_a, side_b) -> tuple[list[float], list[float]]:
    """Times of `rounds` runs of each side, alternating which side goes first."""
    a_times, b_times = [], []
    for i in range(rounds):
        if i % 2 == 0:
            a_times.append(side_a())
            b_times.append(side_b())
        else:
            b_times.append(side_b())
            a_times.append(side_a())
    return a_times, b_times


class Row:
    def __init__(self, what: str, a_label: str, b_label: str, a_times, b_times, unit: str, note: str = ""):
        ratios = sorted(a / b for a, b in zip(a_times, b_times))
        quartiles = statistics.quantiles(ratios, n=4, method="inclusive") if len(ratios) > 1 else ratios * 3
        self.cells = [
            what,
            f"{a_label}: {fmt(statistics.median(a_times), unit)}",
            f"{b_label}: {fmt(statistics.median(b_times), unit)}",
            f"**{statistics.median(ratios):.2f}x**",
            f"{quartiles[0]:.2f}-{quartiles[2]:.2f}",
            str(len(ratios)),
        ]
        self.note = note


def fmt(seconds: float, unit: str) -> str:
    if unit == "us":
        return f"{seconds * 1e6:.1f} us"
    if unit == "ms":
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


# ---------------------------------------------------------------------------------------
# Import of each compiled module vs an empty Python module, each in a fresh interpreter.
# The child first imports everything the module imports, then times importlib's import of
# the module alone, so the figure is the module's own load: finding the file, dlopen, the
# init function and the module's body. The empty module's side does the same pre-imports
# and the same timed call on an empty .py, loaded from its cached bytecode (written
# explicitly: PYTHONDONTWRITEBYTECODE may be set, and a first compile in a process costs
# about a millisecond of parser set-up that is no part of an import).

_DEPENDENCIES = """
import importlib, json, sys
sys.path[:0] = json.loads(sys.argv[1])
before = list(sys.modules)
importlib.import_module(sys.argv[2])
print(json.dumps([name for name in sys.modules if name not in before and name != sys.argv[2]]))
"""

_TIMED_IMPORT = """
import importlib, json, sys, time
sys.path[:0] = json.loads(sys.argv[1])
for name in json.loads(sys.argv[3]):
    importlib.import_module(name)
with open("/proc/self/maps") as maps:
    cxx_runtime_loaded = "libstdc++" in maps.read()
start = time.perf_counter_ns()
importlib.import_module(sys.argv[2])
print(time.perf_counter_ns() - start, int(cxx_runtime_loaded))
"""


def child(script: str, *args: str) -> str:
    return subprocess.run([PYTHON, "-c", script, *args], cwd=ROOT, check=True, capture_output=True, text=True).stdout


def bench_imports(rounds: int) -> list[Row]:
    rows = []
    with tempfile.TemporaryDirectory(prefix="bench-empty-") as empty_dir:
        empty_module = Path(empty_dir) / "bench_empty_module.py"
        empty_module.write_text("")
        py_compile.compile(str(empty_module), doraise=True)
        for name, entries in MODULES:
            paths = [str(entry) for entry in entries]
            dependencies = json.loads(child(_DEPENDENCIES, json.dumps(paths), name))
            empty_paths = json.dumps([empty_dir, *paths])
            cxx_runtime = []

            def compiled():
                elapsed, loaded = child(_TIMED_IMPORT, json.dumps(paths), name, json.dumps(dependencies)).split()
                cxx_runtime.append(loaded == "1")
                return int(elapsed) / 1e9

            def empty():
                elapsed, _ = child(_TIMED_IMPORT, empty_paths, "bench_empty_module", json.dumps(dependencies)).split()
                return int(elapsed) / 1e9

            a, b = interleaved(rounds, compiled, empty)
            note = "" if all(cxx_runtime) else "first C++ module of the process: includes loading libstdc++"
            rows.append(Row(f"import `{name}`", "compiled", "empty .py", a, b, "us", note))
            progress(f"  import {name}: done")
    return rows


# ---------------------------------------------------------------------------------------
# One call of a compiled check vs the same check written in Python, on the same layer.
# Fixtures (a MonkeyPatch, a fresh temporary directory) are made before the timed batch
# and undone after it, in reverse order, so each call gets its own as under pytest.

from vintal_core.sim.backends import nvc_backend  # noqa: E402
from vintal_core.sim.backends.nvc_backend import NVCBackend  # noqa: E402
from vintal_core.sim.simulation import _merge_default_psl_analyse_flags  # noqa: E402


def py_existing_psl_flag_is_not_duplicated(monkeypatch):
    monkeypatch.delenv("QX_NO_PSL", raising=False)
    merged = _merge_default_psl_analyse_flags("nvc", ["--std=08", "--psl"])
    assert merged == ["--std=08", "--psl"]
    assert merged.count("--psl") == 1


class _FakeProcess:
    def __init__(self):
        self.pid = 12345
        self.returncode = 0
        self.stdout = ["cocotb: TESTS=1 PASS=1 FAIL=0 SKIP=0\n"]

    def wait(self):
        return self.returncode


def _run_nvc(monkeypatch, tmp_path: Path, /, *, detach: bool, systemd_available: bool):
    build_dir = tmp_path / "build"
    work_dir = build_dir / "work"
    work_dir.mkdir(parents=True)
    popen_calls = []
    reap_calls = []

    def fake_popen(argv, **kwargs):
        popen_calls.append((argv, kwargs))
        return _FakeProcess()

    monkeypatch.setattr(nvc_backend.subprocess, "check_output", lambda *args, **kwargs: "/tmp/libcocotbvhpi_nvc.so")
    monkeypatch.setattr(nvc_backend.subprocess, "Popen", fake_popen)
    monkeypatch.setattr(nvc_backend, "_reap_process_group", lambda proc: reap_calls.append(proc.pid))
    monkeypatch.setattr(nvc_backend, "_systemd_run_user_available", lambda: bool(systemd_available))
    monkeypatch.delenv("QX_SIM_DETACH", raising=False)
    extra_env = {"QX_SIM_DETACH": "1"} if detach else {}
    NVCBackend()._run_cocotb("tb_top", "test_tb_top", build_dir, "work", None, "vhdl", extra_env)
    assert len(popen_calls) == 1
    return popen_calls[0], reap_calls


def py_nvc_default_installs_pdeathsig_and_reaps(monkeypatch, tmp_path):
    (argv, kwargs), reap_calls = _run_nvc(monkeypatch, tmp_path, detach=False, systemd_available=True)
    assert argv[0] == "nvc"
    assert kwargs["start_new_session"] is True
    assert kwargs["preexec_fn"] is nvc_backend._set_pdeathsig
    assert reap_calls == [12345]


def timed_batch(check, calls: int, with_tmp: bool, scratch: Path) -> float:
    fixtures = [pytest.MonkeyPatch() for _ in range(calls)]
    dirs = [Path(tempfile.mkdtemp(dir=scratch)) for _ in range(calls)] if with_tmp else [None] * calls
    gc.collect()
    gc.disable()
    try:
        with contextlib.redirect_stdout(io.StringIO()):  # the backend echoes nvc's output
            start = time.perf_counter_ns()
            if with_tmp:
                for monkeypatch, tmp_path in zip(fixtures, dirs):
                    check(monkeypatch, tmp_path)
            else:
                for monkeypatch in fixtures:
                    check(monkeypatch)
            elapsed = time.perf_counter_ns() - start
    finally:
        gc.enable()
        for monkeypatch in reversed(fixtures):
            monkeypatch.undo()
    return elapsed / 1e9 / calls


def bench_calls(rounds: int) -> list[Row]:
    import test_nvc_launch_detach
    import test_psl_default_flags

    cases = [
        ("test_existing_psl_flag_is_not_duplicated", test_psl_default_flags.test_existing_psl_flag_is_not_duplicated,
         py_existing_psl_flag_is_not_duplicated, False, 2000),
        ("test_nvc_default_installs_pdeathsig_and_reaps",
         test_nvc_launch_detach.test_nvc_default_installs_pdeathsig_and_reaps,
         py_nvc_default_installs_pdeathsig_and_reaps, True, 200),
    ]
    rows = []
    with tempfile.TemporaryDirectory(prefix="bench-calls-") as scratch_dir:
        scratch = Path(scratch_dir)
        for name, compiled, python, with_tmp, calls in cases:
            timed_batch(compiled, calls, with_tmp, scratch)  # warm-up
            timed_batch(python, calls, with_tmp, scratch)
            a, b = interleaved(rounds, lambda: timed_batch(compiled, calls, with_tmp, scratch),
                               lambda: timed_batch(python, calls, with_tmp, scratch))
            rows.append(Row(f"call `{name}`", "compiled", "Python twin", a, b, "us",
                            f"{calls} calls per round"))
            progress(f"  call {name}: done")
    return rows


# ---------------------------------------------------------------------------------------
# ensure_ghdl_unisim on Tier-3 with a cold cache vs the GHDL command lines it runs.

def plant_mirror(root: Path) -> Path:
    """The check module's own two-file mirror, so both sides compile what the check compiles."""
    import test_unisim_fallback_effect

    return test_unisim_fallback_effect._plant_mirror(root)


class RecordingSubprocess:
    """The subprocess module, with `run` noting each command and the files it names."""

    def __init__(self):
        self.commands = []

    def __getattr__(self, name):
        return getattr(subprocess, name)

    def run(self, argv, **kwargs):
        args = [os.fspath(arg) for arg in argv]
        inputs = {arg: Path(arg).read_bytes() for arg in args if os.path.isfile(arg)}
        self.commands.append((args, kwargs, inputs))
        return subprocess.run(argv, **kwargs)


def forced_tier3(root: Path, monkeypatch, vl) -> Path:
    src = plant_mirror(root)
    monkeypatch.setattr(vl, "GHDL_UNISIM_WORKDIR", root / "ghdlwork")
    monkeypatch.setattr(vl, "_ghdl_unisim_read_dirs", lambda: [])
    monkeypatch.setattr(vl, "_vivado_source_dir", lambda: None)
    monkeypatch.setattr(vl, "_ensure_unisim_sources", lambda verbose=False: True)
    monkeypatch.setattr(vl, "_resolve_unisim_path", lambda: src)
    return root / "ghdlwork"


def bench_unisim(rounds: int) -> list[Row]:
    from vintal_core.sim import vendor_libraries as vl

    if shutil.which("ghdl") is None:
        progress("  ensure_ghdl_unisim: skipped, ghdl not installed")
        return []
    scratch = Path(tempfile.mkdtemp(prefix="bench-unisim-"))
    try:
        # One recorded run gives the commands. Their directories are the run's own (a
        # staging directory renamed to the library, a probe directory removed afterwards),
        # so a replay maps each to a fresh one: the staging work directory and the published
        # library to one directory the compile writes into, everything else under the
        # recorded root to the same place under the replay's root.
        recorded_root = scratch / "recorded"
        recorded_root.mkdir()
        recorder = RecordingSubprocess()
        with pytest.MonkeyPatch.context() as monkeypatch:
            target = forced_tier3(recorded_root, monkeypatch, vl)
            monkeypatch.setattr(vl, "subprocess", recorder)
            assert vl.ensure_ghdl_unisim() is True
        commands = recorder.commands
        workdirs = [arg.split("=", 1)[1] for args, _, _ in commands for arg in args if arg.startswith("--workdir=")]
        staging_work, others = workdirs[0], workdirs[1:]

        def mapping(root: Path) -> list[tuple[str, str]]:
            pairs = [(staging_work, str(root / "library")), (str(target), str(root / "library"))]
            pairs += [(directory, str(root / f"dir{i}")) for i, directory in enumerate(others)]
            pairs.append((str(recorded_root), str(root)))
            return sorted(pairs, key=lambda pair: -len(pair[0]))

        def mapped(text: str, pairs) -> str:
            for old, new in pairs:
                if text.startswith(old):
                    return new + text[len(old):]
                if old in text:
                    return text.replace(old, new)
            return text

        def fresh_root() -> Path:
            return Path(tempfile.mkdtemp(dir=scratch))

        def layer() -> float:
            root = fresh_root()
            with pytest.MonkeyPatch.context() as monkeypatch:
                forced_tier3(root, monkeypatch, vl)
                start = time.perf_counter()
                ok = vl.ensure_ghdl_unisim()
                elapsed = time.perf_counter() - start
            assert ok is True and (root / "ghdlwork" / "unisim-obj08.cf").is_file()
            return elapsed

        def bare() -> float:
            root = fresh_root()
            pairs = mapping(root)
            replay = [([mapped(arg, pairs) for arg in args], kwargs) for args, kwargs, _ in commands]
            for directory in [staging_work, *others]:
                Path(mapped(directory, pairs)).mkdir(parents=True, exist_ok=True)
            for _, _, inputs in commands:
                for path, content in inputs.items():
                    copy = Path(mapped(path, pairs))
                    copy.parent.mkdir(parents=True, exist_ok=True)
                    copy.write_bytes(content)
            start = time.perf_counter()
            for argv, kwargs in replay:
                completed = subprocess.run(argv, **kwargs)
                assert completed.returncode == 0, (argv, completed.stderr)
            return time.perf_counter() - start

        bare()  # warm-up: GHDL's own libraries into the page cache
        a, b = interleaved(rounds, layer, bare)
        placeholders = mapping(Path("$ROOT"))
        shown = "; ".join(" ".join(mapped(arg, placeholders) for arg in args) for args, _, _ in commands)
        rows = [Row("`ensure_ghdl_unisim()` Tier-3, cold cache (target <= 1.15x)", "layer", "bare ghdl", a, b,
                    "ms", f"{len(commands)} commands: {shown}")]
        progress("  ensure_ghdl_unisim: done")
        return rows
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# ---------------------------------------------------------------------------------------
# The `make check` run vs pytest's collection of the same directory.


def bench_pytest(rounds: int) -> list[Row]:
    base = [PYTHON, "-m", "pytest", "vintal_core/sim/tests", "-v", "-rs", "-p", "no:cacheprovider"]

    def run(extra: list[str]) -> float:
        start = time.perf_counter()
        subprocess.run(base + extra, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        return time.perf_counter() - start

    run([])
    a, b = interleaved(rounds, lambda: run([]), lambda: run(["--collect-only"]))
    progress("  pytest: done")
    return [Row("`make check` run vs `--collect-only`", "run", "collect", a, b, "s",
                "whole interpreter runs, start-up included")]


# ---------------------------------------------------------------------------------------
# Clean build of every target in a copy of the tree, all cores vs two.


def bench_build(rounds: int) -> list[Row]:
    cores = os.cpu_count() or 1
    env = dict(os.environ, PATH=f"{ROOT / '.venv' / 'bin'}{os.pathsep}{os.environ['PATH']}")
    scratch = Path(tempfile.mkdtemp(prefix="bench-build-"))
    try:
        tree = scratch / "tree"
        shutil.copytree(ROOT, tree, symlinks=True, ignore=shutil.ignore_patterns(
            ".git", ".venv", ".venvs", "build", "build-*", "dist", "*.so", "__pycache__", ".pytest_cache",
            ".hypothesis", ".benchmarks", "compile_commands.json"))
        build = tree / "build"
        subprocess.run(["cmake", "-S", str(tree), "-B", str(build), "-G", "Ninja", f"-DPython_EXECUTABLE={PYTHON}"],
                       env=env, check=True, stdout=subprocess.DEVNULL)

        def clean_build(prefix: list[str], jobs: int) -> float:
            subprocess.run(["cmake", "--build", str(build), "--target", "clean"], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            start = time.perf_counter()
            subprocess.run([*prefix, "cmake", "--build", str(build), "-j", str(jobs)], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            return time.perf_counter() - start

        two_cores = ["taskset", "-c", "0,1"] if shutil.which("taskset") and cores >= 2 else None
        all_cores, j2, pinned = [], [], []
        for i in range(rounds):
            order = [("all", all_cores, [], cores), ("j2", j2, [], 2)]
            if two_cores:
                order.append(("pinned", pinned, two_cores, 2))
            if i % 2:
                order.reverse()
            for _, times, prefix, jobs in order:
                times.append(clean_build(prefix, jobs))
        rows = [Row(f"clean build, `-j2` vs all {cores} cores", "-j2", f"-j{cores}", j2, all_cores, "s")]
        if two_cores:
            rows.append(Row(f"clean build, `taskset -c 0,1 -j2` vs all {cores} cores", "2 cores", f"-j{cores}",
                            pinned, all_cores, "s"))
        progress("  build: done")
        return rows
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


SECTIONS = {
    "imports": (bench_imports, 11),
    "calls": (bench_calls, 15),
    "unisim": (bench_unisim, 31),
    "pytest": (bench_pytest, 7),
    "build": (bench_build, 3),
}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--only", default=",".join(SECTIONS), help="comma-separated sections: " + ", ".join(SECTIONS))
    options = parser.parse_args()
    chosen = [name.strip() for name in options.only.split(",") if name.strip()]
    unknown = [name for name in chosen if name not in SECTIONS]
    if unknown:
        parser.error(f"unknown section(s): {', '.join(unknown)}")

    started = time.perf_counter()
    rows: list[Row] = []
    for name in chosen:
        function, rounds = SECTIONS[name]
        progress(f"{name} ({rounds} rounds)")
        rows += function(rounds)

    header = ["measurement", "side A (median)", "side B (median)", "A/B (median)", "spread (IQR)", "rounds"]
    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} cores, "
          f"{time.strftime('%Y-%m-%d %H:%M')}, {time.perf_counter() - started:.0f} s\n")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row.cells) + " |")
    notes = [f"- {row.cells[0]}: {row.note}" for row in rows if row.note]
    if notes:
        print()
        print("\n".join(notes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
