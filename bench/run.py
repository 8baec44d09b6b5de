"""Side-by-side benchmarks of the compiled modules: one table of ratios.

Every figure is a ratio of two sides measured in the same run, with the sides
interleaved round by round (A B, B A, A B, ...) so that the machine's drift and noise
fall on both alike. A figure is the median of the per-round ratios; the spread is the
range between their first and third quartiles. Run from the project root, after
`make build`:

    .venv/bin/python bench/run.py [--only imports,calls,unisim,pytest,build,cocotb]
    .venv/bin/python bench/run.py --readme bench/README.md    # what `make bench` runs

The peers are made by the bench itself: a minimal C abi3 module with as many functions as
each compiled module (compiled here with the C compiler), and the Python twins of the check
modules in bench/twins/.

The table goes to stdout (Markdown), progress to stderr; with --readme, a whole run's table
also replaces the one in that file (bench/table.py shapes it). bench/README.md says how to
read it.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import glob
import importlib.util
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
import timeit
from pathlib import Path

import pytest

from load_work import LOAD_WORK
from peers import bound_symbols, build_peer, needed_libraries
from table import HEADING, Row, Skipped, block_of, markdown, write_into

ROOT = Path(__file__).resolve().parent.parent
PYTHON = str(ROOT / ".venv" / "bin" / "python")
CHECKS_DIR = ROOT / "vintal_core" / "sim" / "tests"
TWINS_DIR = ROOT / "bench" / "twins"
KIT_DIR = ROOT / "tests" / "kit"

# The compiled modules and the sys.path entries they are imported with: the layer as a
# package from the project root, the check modules as top-level modules from their
# directory, as a tree without package markers imports them (the plugin imports them by
# their dotted name; the module's own import costs the same either way).
MODULES = [
    ("vintal_core.generators.regbank.regbank_template", [ROOT]),
    ("vintal_core.sim.backends.nvc_backend", [ROOT]),
    ("vintal_core.sim.vendor_libraries", [ROOT]),
    ("vintal_core.sim.simulation", [ROOT]),
    ("test_nvc_launch_detach", [CHECKS_DIR, ROOT]),
    ("test_unisim_fallback_effect", [CHECKS_DIR, ROOT]),
    ("test_psl_default_flags", [CHECKS_DIR, ROOT]),
]


sys.path[:0] = [str(CHECKS_DIR), str(ROOT), str(KIT_DIR)]

# The most A/B may be, by kind of row (bench/README.md says why each).
GOALS = {
    "import": 2.00,  # a compiled module against the least C module with as many functions that binds the same symbols
    "zero-work call": 0.85,
    "check call": 1.15,  # a compiled check against its Python twin
    "make check": 0.75,
    "cocotb": 1.05,
    "tier3": 1.10,  # the layer's Tier-3 compile against the bare tool commands, on a realistic mirror
}


def nvc_directory() -> str | None:
    """Where nvc is: on PATH, else the newest build under ~/.cache/nvc-*/bin (shared/tools/nvc)."""
    found = shutil.which("nvc")
    if found:
        return str(Path(found).parent)
    builds = sorted(glob.glob(os.path.expanduser("~/.cache/nvc-*/bin/nvc")))
    return str(Path(builds[-1]).parent) if builds else None


NVC_DIR = nvc_directory()
if NVC_DIR and not shutil.which("nvc"):
    os.environ["PATH"] = NVC_DIR + os.pathsep + os.environ["PATH"]


def load_twin(name: str):
    """A Python twin from bench/twins, as module `twin_NAME`."""
    spec = importlib.util.spec_from_file_location(f"twin_{name}", TWINS_DIR / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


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


# ---------------------------------------------------------------------------------------
# Import of each compiled module vs a minimal C abi3 module with as many functions, each in a
# fresh interpreter. The child first imports everything the module imports, then times
# importlib's import of the module alone, so the figure is the module's own load: finding
# the file, dlopen, the init function and the module's body. The peer side does the same
# pre-imports and the same timed call on the peer. Before the clock starts, each side has
# the path finder make (and fill) the finder of the directories the module is looked up in,
# with a name found in none of them: the peer's directory, first on sys.path, got its finder
# during the pre-imports, while the directory of a package's submodule got none until the
# timed import (about 40 us of it, paid once per directory by whichever module is first
# found there, and not the module's own). One more row: a check module vs its
# Python twin (bench/twins), loaded from its cached bytecode (written explicitly:
# PYTHONDONTWRITEBYTECODE may be set, and a first compile in a process costs about a
# millisecond of parser set-up that is no part of an import).

_DEPENDENCIES = """
import importlib, json, sys
sys.path[:0] = json.loads(sys.argv[1])
before = list(sys.modules)
module = importlib.import_module(sys.argv[2])
functions = 0
for value in list(vars(module).values()) + [v for c in vars(module).values() if isinstance(c, type)
                                             and c.__module__ == module.__name__ for v in vars(c).values()]:
    functions += repr(type(value)) == "<class 'kit.compiled_function'>"
print(json.dumps([[name for name in sys.modules if name not in before and name != sys.argv[2]], functions,
                  module.__file__]))
"""

_TIMED_IMPORT = """
import importlib, importlib.machinery, json, sys, time
sys.path[:0] = json.loads(sys.argv[1])
for name in json.loads(sys.argv[3]):
    importlib.import_module(name)
work = compile(sys.argv[4], "<load work>", "exec")
parent = sys.argv[2].rpartition(".")[0]
importlib.machinery.PathFinder.find_spec("bench_absent", sys.modules[parent].__path__ if parent else None)
start = time.perf_counter_ns()
importlib.import_module(sys.argv[2])
exec(work, {})
print(time.perf_counter_ns() - start)
"""

def child(script: str, *args: str) -> str:
    return subprocess.run([PYTHON, "-c", script, *args], cwd=ROOT, check=True, capture_output=True, text=True).stdout


def import_row(what: str, a_label: str, b_label: str, a_args, b_args, dependencies, rounds: int,
               goal: float | None = None, note: str = "") -> Row:
    def side(paths, name, work=""):
        return lambda: int(child(_TIMED_IMPORT, json.dumps(paths), name, json.dumps(dependencies), work)) / 1e9

    a, b = interleaved(rounds, side(*a_args), side(*b_args))
    return Row(what, a_label, b_label, a, b, "us", note, goal)


def bench_imports(rounds: int) -> list[Row]:
    rows = []
    with tempfile.TemporaryDirectory(prefix="bench-peers-") as peer_dir:
        for name, entries in MODULES:
            paths = [str(entry) for entry in entries]
            dependencies, functions, library = json.loads(child(_DEPENDENCIES, json.dumps(paths), name))
            peer = build_peer(Path(peer_dir), functions)
            work = LOAD_WORK.get(name)
            what = f"import `{name}` ({functions} functions)"
            # Against the bare peer: the whole wait, shown without a goal.
            rows.append(import_row(what, "compiled", "C abi3 peer", (paths, name), ([peer_dir, *paths], peer),
                                   dependencies, rounds))
            if work:
                rows.append(import_row(f"{what}, the load-time work on both sides", "compiled",
                                       "C abi3 peer + that work", (paths, name), ([peer_dir, *paths], peer, work),
                                       dependencies, rounds, None,
                                       "the peer side then does in Python what the module must do at load: "
                                       "two `shutil.which` searches of PATH, two skipif marks made and applied"))
            # The row with the goal: against a peer that also binds at dlopen what the module binds
            # there, as the same module written in C would; what is left is the module's own work
            # while it loads.
            what_bound = f"{what}, against a peer that binds the same symbols"
            symbols, libraries = bound_symbols(library), needed_libraries(library)
            if symbols is None or libraries is None:
                rows.append(Skipped(what_bound, "binutils not installed", GOALS["import"]))
            else:
                bound_peer = build_peer(Path(peer_dir), functions, symbols, libraries)
                label = "C abi3 peer + its symbols" + (" + that work" if work else "")
                rows.append(import_row(what_bound, "compiled", label, (paths, name),
                                       ([peer_dir, *paths], bound_peer, work or ""), dependencies, rounds,
                                       GOALS["import"],
                                       f"the peer also binds the module's {len(symbols)} symbols at `dlopen` "
                                       "(a function of its own that it never calls refers to each), linked with "
                                       "the libraries it needs"))
            progress(f"  import {name}: done")
        twin_dir = Path(peer_dir) / "twin"
        twin_dir.mkdir()
        paths = [str(CHECKS_DIR), str(ROOT)]
        for twin in sorted(TWINS_DIR.glob("test_*.py")):
            name = twin.stem
            shutil.copy(twin, twin_dir)
            py_compile.compile(str(twin_dir / twin.name), doraise=True)
            dependencies, _, _ = json.loads(child(_DEPENDENCIES, json.dumps(paths), name))
            rows.append(import_row(f"import `{name}` (layer loaded)", "compiled", "Python twin",
                                   (paths, name), ([str(twin_dir), str(ROOT)], name), dependencies, rounds))
            progress(f"  import {name} vs its twin: done")
    return rows


# ---------------------------------------------------------------------------------------
# One call of a compiled check vs the same check written in Python, on the same layer.
# Fixtures (a MonkeyPatch, a fresh temporary directory) are made before the timed batch
# and undone after it, in reverse order, so each call gets its own as under pytest.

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
    import kit_probe
    import test_nvc_launch_detach
    import test_psl_default_flags

    psl_twin = load_twin("test_psl_default_flags")
    nvc_twin = load_twin("test_nvc_launch_detach")
    rows = []

    # A function that does nothing, called as pytest calls a test: `f(**kwargs)`.
    def ignore(value):
        return None

    number = 20000
    timers = [timeit.Timer("f(**kwargs)", globals={"f": f, "kwargs": {"value": 1}}) for f in (kit_probe.ignore, ignore)]
    for timer in timers:
        timer.timeit(number)  # warm-up
    a, b = interleaved(rounds * 3, *[lambda timer=timer: timer.timeit(number) / number for timer in timers])
    rows.append(Row("call a zero-work function as pytest does, `f(**kwargs)`", "kit function", "Python function",
                    a, b, "us", f"{number} calls per round (timeit's loop included on both sides)",
                    GOALS["zero-work call"]))
    progress("  call zero-work function: done")

    cases = [
        ("test_existing_psl_flag_is_not_duplicated", test_psl_default_flags.test_existing_psl_flag_is_not_duplicated,
         psl_twin.test_existing_psl_flag_is_not_duplicated, False, 2000),
        ("test_nvc_default_installs_pdeathsig_and_reaps",
         test_nvc_launch_detach.test_nvc_default_installs_pdeathsig_and_reaps,
         nvc_twin.test_nvc_default_installs_pdeathsig_and_reaps, True, 200),
    ]
    with tempfile.TemporaryDirectory(prefix="bench-calls-") as scratch_dir:
        scratch = Path(scratch_dir)
        for name, compiled, python, with_tmp, calls in cases:
            timed_batch(compiled, calls, with_tmp, scratch)  # warm-up
            timed_batch(python, calls, with_tmp, scratch)
            a, b = interleaved(rounds, lambda: timed_batch(compiled, calls, with_tmp, scratch),
                               lambda: timed_batch(python, calls, with_tmp, scratch))
            rows.append(Row(f"call `{name}`", "compiled", "Python twin", a, b, "us",
                            f"{calls} calls per round", GOALS["check call"]))
            progress(f"  call {name}: done")
    return rows


# ---------------------------------------------------------------------------------------
# ensure_ghdl_unisim / ensure_nvc_unisim on Tier-3 with a cold cache vs the bare tool
# commands that analyse the same files (what a user would type to make the library by
# hand): on a generated mirror of a real tree's size (bench/unisim_mirror.py: 1,000
# components in unisim_VCOMP.vhd, 36 primitive models), packages then models as the layer
# analyses them; and on the check module's two-file mirror, where the layer's fixed cost
# shows most.


def plant_check_mirror(root: Path) -> Path:
    """The check module's own two-file mirror, so both sides compile what the check compiles."""
    import test_unisim_fallback_effect

    return test_unisim_fallback_effect._plant_mirror(root)


def forced_tier3(monkeypatch, vl, root: Path, src: Path) -> None:
    monkeypatch.setattr(vl, "GHDL_UNISIM_WORKDIR", root / "ghdlwork")
    monkeypatch.setattr(vl, "_ghdl_unisim_read_dirs", lambda: [])
    monkeypatch.setattr(vl, "_nvc_lib_dir", lambda: root / "nvclib")
    monkeypatch.setattr(vl, "_vivado_source_dir", lambda: None)
    monkeypatch.setattr(vl, "_ensure_unisim_sources", lambda verbose=False: True)
    monkeypatch.setattr(vl, "_resolve_unisim_path", lambda: src)


# The bare commands of each tool: the packages, then (with a full tree) the models, with
# the options the layer gives each (the models' relaxations are the tools' own for
# Vivado's sources).
BARE_PACKAGES = {
    "ghdl": lambda bare, files: ["ghdl", "-a", "--std=08", "--work=unisim", f"--workdir={bare}", *files],
    "nvc": lambda bare, files: ["nvc", "--std=2008", f"--work=unisim:{bare / 'unisim'}", "-a", *files],
}
BARE_MODELS = {
    "ghdl": lambda bare, files: ["ghdl", "-a", "--std=08", "-fexplicit", "-frelaxed", "-fsynopsys",
                                 "--no-vital-checks", "--work=unisim", f"--workdir={bare}", *files],
    "nvc": lambda bare, files: ["nvc", "--std=2008", f"--work=unisim:{bare / 'unisim'}", "-a", "--relaxed", *files],
}
PUBLISHED = {"ghdl": "ghdlwork/unisim-obj08.cf", "nvc": "nvclib/unisim/_NVC_LIB"}


def bench_unisim(rounds: int) -> list[Row]:
    import unisim_mirror
    from vintal_core.sim import vendor_libraries as vl

    ensure = {"ghdl": vl.ensure_ghdl_unisim, "nvc": vl.ensure_nvc_unisim}
    # (what, how it is planted, whether it has models, the goal): the goal is the realistic
    # tree's; the two files show the layer's fixed cost.
    mirrors = [
        (f"{unisim_mirror.COMPONENTS:,} components, {unisim_mirror.MODELS} models", unisim_mirror.plant_realistic_mirror,
         True, GOALS["tier3"]),
        ("the check's two files", plant_check_mirror, False, None),
    ]
    rows = []
    scratch = Path(tempfile.mkdtemp(prefix="bench-unisim-"))
    try:
        for tool in ("ghdl", "nvc"):
            for mirror, plant, with_models, goal in mirrors:
                what = f"`ensure_{tool}_unisim()` Tier-3, cold cache, {mirror}"
                if shutil.which(tool) is None:
                    progress(f"  ensure_{tool}_unisim ({mirror}): skipped, {tool} not installed")
                    rows.append(Skipped(what, f"{tool} not installed", goal))
                    continue
                # One mirror for all rounds: the sources are only read, by both sides alike.
                src = plant(Path(tempfile.mkdtemp(dir=scratch)))
                packages = [str(src / "unisim_VPKG.vhd"), str(src / "unisim_VCOMP.vhd")]
                models = unisim_mirror.model_files(src) if with_models else []

                def layer() -> float:
                    root = Path(tempfile.mkdtemp(dir=scratch))
                    with pytest.MonkeyPatch.context() as monkeypatch:
                        forced_tier3(monkeypatch, vl, root, src)
                        start = time.perf_counter()
                        ok = ensure[tool]()
                        elapsed = time.perf_counter() - start
                    assert ok is True and (root / PUBLISHED[tool]).is_file()
                    return elapsed

                def bare() -> float:
                    directory = Path(tempfile.mkdtemp(dir=scratch))
                    commands = [BARE_PACKAGES[tool](directory, packages)]
                    if models:
                        commands.append(BARE_MODELS[tool](directory, models))
                    start = time.perf_counter()
                    for argv in commands:
                        completed = subprocess.run(argv, capture_output=True, text=True)
                        assert completed.returncode == 0, (argv, completed.stderr)
                    return time.perf_counter() - start

                bare()  # warm-up: the tool's own libraries and the mirror into the page cache
                layer()
                a, b = interleaved(rounds, layer, bare)
                shown = [" ".join(BARE_PACKAGES[tool](Path("$BARE"), ["unisim_VPKG.vhd", "unisim_VCOMP.vhd"]))]
                if models:
                    shown.append(" ".join(BARE_MODELS[tool](Path("$BARE"), ["primitive/..."])))
                rows.append(Row(what, "layer", f"bare {tool} -a", a, b, "ms",
                                "bare: " + ", then ".join(f"`{command}`" for command in shown), goal))
                progress(f"  ensure_{tool}_unisim ({mirror}): done")
        return rows
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# ---------------------------------------------------------------------------------------
# The `make check` run vs the same ten checks as Python files (bench/twins) in a directory of
# their own with an empty pytest.ini: the environment as it was before the project chose its
# plugins (every installed plugin loaded, Hypothesis' among them).


def bench_pytest(rounds: int) -> list[Row]:
    options = ["-v", "-rs", "-p", "no:cacheprovider"]
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    with tempfile.TemporaryDirectory(prefix="bench-twins-") as twin_dir:
        for twin in TWINS_DIR.glob("test_*.py"):
            shutil.copy(twin, twin_dir)
        Path(twin_dir, "pytest.ini").write_text("")

        def run(argv: list[str], cwd) -> float:
            start = time.perf_counter()
            subprocess.run(argv, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL)
            return time.perf_counter() - start

        def make_check() -> float:
            return run([PYTHON, "-m", "pytest", "vintal_core/sim/tests", *options], ROOT)

        def twins() -> float:
            return run([PYTHON, "-m", "pytest", ".", *options], twin_dir)

        make_check()
        twins()
        a, b = interleaved(rounds, make_check, twins)
    progress("  pytest: done")
    return [Row("`make check`'s pytest run vs the ten checks as Python files", "make check", "Python files", a, b, "s",
                "whole interpreter runs, start-up included; the Python files in today's environment (all plugins)",
                GOALS["make check"])]


# ---------------------------------------------------------------------------------------
# Clean build of every target in a copy of the tree: two cores vs all.


def bench_build(rounds: int) -> list[Row]:
    cores = os.cpu_count() or 1
    two_cores = ["taskset", "-c", "0,1"] if shutil.which("taskset") and cores >= 2 else []
    env = dict(os.environ, PATH=f"{ROOT / '.venv' / 'bin'}{os.pathsep}{os.environ['PATH']}",
               CCACHE_DISABLE="1")  # a clean build, not one served from ccache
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

        a, b = interleaved(rounds, lambda: clean_build(two_cores, 2), lambda: clean_build([], cores))
        progress("  build: done")
        label = "`taskset -c 0,1`, -j2" if two_cores else "-j2"
        return [Row(f"clean build on 2 cores vs all {cores}", label, f"-j{cores}", a, b, "s",
                    "every target, in a copy of the tree, ccache off")]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# ---------------------------------------------------------------------------------------
# A cocotb run on nvc: the layer's `_run_cocotb` against cocotb 2.1's own runner, both in the
# interpreter of .venvs/cocotb-2.1 (bench/cocotb_run.py, which interleaves the rounds and makes
# a fresh build directory for each run).


def bench_cocotb(rounds: int) -> list[Row]:
    what = "a cocotb run on nvc (`simple adder`, one test)"
    if NVC_DIR is None:
        return [Skipped(what, "nvc not installed", GOALS["cocotb"])]
    pythons = subprocess.run([str(ROOT / "tools" / "dev"), "cocotb"], cwd=ROOT, check=True, capture_output=True,
                             text=True).stdout.split()
    python = next((ROOT / line for line in pythons if "cocotb-2.1" in line), None)
    if python is None:
        return [Skipped(what, "no .venvs/cocotb-2.1", GOALS["cocotb"])]
    with tempfile.TemporaryDirectory(prefix="bench-cocotb-") as out_dir:
        out = Path(out_dir) / "times.json"
        done = subprocess.run([str(python), str(ROOT / "bench" / "cocotb_run.py"), str(out), str(rounds)], cwd=ROOT,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stderr)
            raise SystemExit(f"bench/cocotb_run.py failed with exit status {done.returncode}")
        times = json.loads(out.read_text())
    progress("  cocotb: done")
    note = ("cocotb 2.1.0's `get_runner('nvc')` `build()` + `test()` against `nvc -a` (the runner's command) + "
            "`NVCBackend._run_cocotb`; a fresh build directory per run, rounds interleaved")
    return [Row(f"{what}: analysis and run", "layer", "cocotb runner", times["layer"]["whole"],
                times["runner"]["whole"], "s", note, GOALS["cocotb"]),
            Row(f"{what}: the run alone", "layer `_run_cocotb`", "`runner.test()`", times["layer"]["test"],
                times["runner"]["test"], "s", goal=GOALS["cocotb"])]


SECTIONS = {
    "imports": (bench_imports, 11),
    "calls": (bench_calls, 15),
    "unisim": (bench_unisim, 21),
    "pytest": (bench_pytest, 7),
    "build": (bench_build, 2),
    "cocotb": (bench_cocotb, 15),
}


def describe_tool(name: str) -> str:
    """The tool's name and version as `NAME --version` says them, with GHDL's code generator."""
    if shutil.which(name) is None:
        return f"no {name}"
    lines = subprocess.run([name, "--version"], capture_output=True, text=True).stdout.splitlines() or [name]
    generator = [line.strip() for line in lines if line.strip().endswith("code generator")]
    return lines[0].split(" (")[0].strip() + (f" ({generator[0]})" if generator else "")


def describe_machine(load_before: float) -> str:
    """What the heading says of the machine: the interpreter, the processors, the system, the
    load around the run, and the tools the rows ran."""
    cpu = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")), "unknown processor") if Path("/proc/cpuinfo").exists() else ""
    system = next((line.split("=", 1)[1].strip('"') for line in Path("/etc/os-release").read_text().splitlines()
                   if line.startswith("PRETTY_NAME=")), sys.platform) if Path("/etc/os-release").exists() else ""
    return (f"Python {sys.version.split()[0]}, {os.cpu_count()} cores ({cpu}), {system}, load average "
            f"{load_before:.1f} at the start and {os.getloadavg()[0]:.1f} at the end; {describe_tool('nvc')}, "
            f"{describe_tool('ghdl')}")


def commit() -> str:
    """The checkout's commit, "-dirty" when its tracked files differ from it."""
    try:
        head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        changed = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
                                 capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return head + ("-dirty" if changed else "")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--only", default=",".join(SECTIONS), help="comma-separated sections: " + ", ".join(SECTIONS))
    parser.add_argument("--readme", type=Path, help="also write the table into this file, between its markers "
                        "(bench/README.md; a whole run only)")
    options = parser.parse_args()
    chosen = [name.strip() for name in options.only.split(",") if name.strip()]
    unknown = [name for name in chosen if name not in SECTIONS]
    if unknown:
        parser.error(f"unknown section(s): {', '.join(unknown)}")
    if options.readme is not None and chosen != list(SECTIONS):
        parser.error("--readme takes the table of a whole run: leave out --only")
    if options.readme is not None:
        block_of(options.readme.read_text(encoding="utf-8"))  # fail now, not after the run

    when = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    measured_at = commit()
    load_before = os.getloadavg()[0]
    started = time.perf_counter()
    rows: list[Row] = []
    for name in chosen:
        function, rounds = SECTIONS[name]
        progress(f"{name} ({rounds} rounds)")
        rows += function(rounds)

    command = " ".join(["bench/run.py", *sys.argv[1:]])
    heading = HEADING.format(when=when, command=command, duration=time.perf_counter() - started,
                             commit=measured_at, machine=describe_machine(load_before))
    table = markdown(heading, rows)
    print(table, end="")
    if options.readme is not None:
        write_into(options.readme, table)
        progress(f"table written into {options.readme}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
