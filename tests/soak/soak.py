"""Reference-leak soak of the compiled modules, in one interpreter.

Every compiled check, the NVC harness and its fakes, the Tier-3 helpers and the simulation
layer's operations are called many times with real fixtures (pytest's MonkeyPatch, a fresh
temporary directory, a capture of sys.stdout and sys.stderr standing in for capsys), on
their passing paths and on their error paths. For each workload the driver warms up, then
reads ``sys.getallocatedblocks()`` and the resident set (from /proc/self/statm) after each
of five equal segments of calls, after a full garbage collection each time. A reference
that C++ keeps too many strands its object for good, so a leak is the same growth in every
segment; a sound module is flat.

    python tests/soak/soak.py [--scale F] [--only NAME ...] [--json]

prints one line per workload and exits 1 when a workload grows by more than
``--limit`` percent (default 0.5) per 1,000 calls, in allocated blocks or in resident
memory. ``--scale`` multiplies every call count (``make soak`` uses 1).
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import errno
import gc
import io
import itertools
import json
import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parents[2]
CHECKS_DIR = ROOT / "vintal_core" / "sim" / "tests"
KIT_DIR = ROOT / "tests" / "kit"
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")

# A stand-in nvc for the backend's real-process path: prints the total line of cocotb's summary
# table and exits.
STAND_IN_NVC = ("#!/bin/sh\nprintf '%56s** %-40s  %6s  %12s   %12s   %11s  **\\n' '' 'TESTS=1 PASS=1 FAIL=0 SKIP=0' '' "
                "3.00 0.03 116.16\nexit 0\n")
# A stand-in for the interpreter cocotb is installed for, answering the backend's question about
# cocotb, and the cocotb-config that names it on its first line, as pip writes one.
STAND_IN_COCOTB_PYTHON = ("#!/bin/sh\necho '{\"version\": \"2.1.0\", \"python_bin\": \"/nowhere/python\", "
                          "\"vhpi\": \"/tmp/libcocotbvhpi_nvc.so\", \"libpython\": \"/nowhere/libpython.so\"}'\n")
STAND_IN_COCOTB_CONFIG = "#!{python}\n"
# A stand-in GHDL whose every analysis fails with a diagnostic, for analyse's error path.
STAND_IN_FAILING_GHDL = "#!/bin/sh\necho 'broken.vhd:1:1: error' >&2\nexit 1\n"

for entry in (str(ROOT), str(CHECKS_DIR), str(KIT_DIR)):
    if entry not in sys.path:
        sys.path.insert(0, entry)

import pytest  # noqa: E402  (after the path set-up, like the modules below)

import kit_probe  # noqa: E402
import test_nvc_launch_detach as nvc_checks  # noqa: E402
import test_psl_default_flags as psl_checks  # noqa: E402
import test_unisim_fallback_effect as unisim_checks  # noqa: E402
from vintal_core.sim import simulation, vendor_libraries  # noqa: E402
from vintal_core.sim.backends import nvc_backend  # noqa: E402

CaptureResult = collections.namedtuple("CaptureResult", ["out", "err"])


class Capture:
    """What a check uses of capsys: ``readouterr()`` gives and resets what was written."""

    def __init__(self) -> None:
        self._saved = (sys.stdout, sys.stderr)
        self._out, self._err = io.StringIO(), io.StringIO()
        sys.stdout, sys.stderr = self._out, self._err

    def readouterr(self) -> CaptureResult:
        result = CaptureResult(self._out.getvalue(), self._err.getvalue())
        for stream in (self._out, self._err):
            stream.seek(0)
            stream.truncate()
        return result

    def close(self) -> None:
        sys.stdout, sys.stderr = self._saved


@dataclass
class Fixtures:
    monkeypatch: pytest.MonkeyPatch
    tmp_path: Path
    capsys: Capture


class _RecurringNames:
    """Temporary names drawn from a small fixed set, for tempfile's candidate names.

    CPython 3.12's pathlib interns the parts of every path it parses, and interned strings
    are immortal there: every new temporary name (the layer's staging and probe directories)
    would grow the interpreter by a block without any leak of ours. The layer removes those
    directories after each call, so a few recurring names serve every call.
    """

    def __init__(self) -> None:
        self._names = itertools.cycle([f"soak{index}" for index in range(16)])

    def __iter__(self):
        return self

    def __next__(self) -> str:
        return next(self._names)


class Soak:
    """Fresh fixtures for every call, all under one scratch directory, undone afterwards."""

    def __init__(self, scratch: Path) -> None:
        tempfile._name_sequence = _RecurringNames()  # what tempfile._get_candidate_names hands out
        self.scratch = scratch
        self.stand_ins = scratch / "bin"
        self.stand_ins.mkdir()
        for name, text in (("nvc", STAND_IN_NVC), ("python-cocotb", STAND_IN_COCOTB_PYTHON),
                           ("cocotb-config", STAND_IN_COCOTB_CONFIG.format(python=self.stand_ins / "python-cocotb")),
                           ("ghdl", STAND_IN_FAILING_GHDL)):
            (self.stand_ins / name).write_text(text)
            (self.stand_ins / name).chmod(0o755)

    @contextlib.contextmanager
    def fixtures(self):
        monkeypatch = pytest.MonkeyPatch()
        # The same name every time: CPython 3.12's pathlib interns the parts of every path it
        # parses, and interned strings are immortal there, so a new name a call would grow
        # the interpreter by one block a call without any leak of ours.
        tmp_path = self.scratch / "call"
        tmp_path.mkdir()
        capsys = Capture()
        try:
            yield Fixtures(monkeypatch, tmp_path, capsys)
        finally:
            capsys.close()
            monkeypatch.undo()
            shutil.rmtree(tmp_path)


def expect(error: type[BaseException], call: Callable[[], object]) -> None:
    """Runs an error path: the call must raise `error` (anything else is the soak's failure)."""
    try:
        call()
    except error:
        return
    raise AssertionError(f"expected {error.__name__}")


# ---------------------------------------------------------------------------------------------
# The workloads: name -> (calls, one call given fresh fixtures). Calls are per run at scale 1.


def _harness(detach: bool, systemd: bool):
    def run(f: Fixtures) -> None:
        (argv, kwargs), reaped = nvc_checks._run_nvc(f.monkeypatch, f.tmp_path, detach=detach,
                                                     systemd_available=systemd)
        assert argv and isinstance(kwargs, dict) and isinstance(reaped, list)
    return run


def _harness_work_dir_exists(f: Fixtures) -> None:
    (f.tmp_path / "build" / "work").mkdir(parents=True)
    expect(FileExistsError, lambda: nvc_checks._run_nvc(f.monkeypatch, f.tmp_path, detach=False,
                                                        systemd_available=False))


def _harness_wrong_call(f: Fixtures) -> None:
    expect(TypeError, lambda: nvc_checks._run_nvc(f.monkeypatch, f.tmp_path, detach=True))


def _fake_process(f: Fixtures) -> None:
    process = nvc_checks._FakeProcess()
    assert process.wait() == 0 and process.pid == 12345
    expect(TypeError, lambda: process.wait(1))


def _check(module, name: str, *fixture_names: str):
    check = getattr(module, name)

    def run(f: Fixtures) -> None:
        check(*(getattr(f, fixture) for fixture in fixture_names))
    return run


def _failing_psl_check(f: Fixtures) -> None:
    # The compiled assert's failure path: AssertionError with its location note.
    f.monkeypatch.setattr(psl_checks, "_default_psl_analyse_flags", lambda simulator: ["--wrong"])
    expect(AssertionError, psl_checks.test_default_psl_analyse_flags_by_simulator)


def _plant_and_force(f: Fixtures) -> None:
    src = unisim_checks._plant_mirror(f.tmp_path)
    expect(FileExistsError, lambda: unisim_checks._plant_mirror(f.tmp_path))
    unisim_checks._force_tier3(f.monkeypatch, src)
    vl = unisim_checks.vl
    assert vl._vivado_source_dir() is None
    assert vl._ensure_unisim_sources() is True and vl._ensure_unisim_sources(verbose=True) is True
    expect(TypeError, lambda: vl._ensure_unisim_sources(True, True))
    assert vl._resolve_unisim_path() is src


def _nvc_tier3_without_nvc(f: Fixtures) -> None:
    # No nvc here: the check's compile answers False and its assertion fails.
    f.monkeypatch.setenv("PATH", str(f.tmp_path))
    expect(AssertionError, lambda: unisim_checks.test_nvc_tier3_compiles_and_flips_available(
        f.tmp_path, f.monkeypatch))


def _psl_operations(f: Fixtures) -> None:
    for simulator in ("nvc", "ghdl", "verilator", "icarus", "other"):
        simulation._default_psl_analyse_flags(simulator)
        simulation._merge_default_psl_analyse_flags(simulator, None)
        simulation._merge_default_psl_analyse_flags(simulator, ["--std=08", "--psl", "-fpsl"])
    f.monkeypatch.setenv("QX_NO_PSL", "1")
    simulation._merge_default_psl_analyse_flags("nvc", ("--a",))
    expect(TypeError, lambda: simulation._merge_default_psl_analyse_flags("nvc", 5))


def _library_queries(f: Fixtures) -> None:
    vivado = f.tmp_path / "vivado"
    (vivado / "data" / "vhdl" / "src").mkdir(parents=True)
    f.monkeypatch.setenv("XILINX_VIVADO", str(vivado))
    f.monkeypatch.setenv("QX_UNISIM_SRC", str(f.tmp_path / "nowhere"))
    f.monkeypatch.setattr(vendor_libraries, "GHDL_UNISIM_WORKDIR", f.tmp_path / "ghdl")
    f.monkeypatch.setattr(vendor_libraries, "_nvc_lib_dir", lambda: f.tmp_path / "nvclib")
    assert vendor_libraries._vivado_source_dir() is not None
    assert vendor_libraries._resolve_unisim_path() == f.tmp_path / "nowhere"
    assert vendor_libraries._ensure_unisim_sources(verbose=True) is False
    assert vendor_libraries.nvc_unisim_available() is False
    assert vendor_libraries.ghdl_unisim_available() is False
    vendor_libraries._ghdl_unisim_read_dirs()
    (f.tmp_path / "ghdl").mkdir()
    (f.tmp_path / "ghdl" / "unisim-obj08.cf").write_text("")
    assert vendor_libraries.ensure_ghdl_unisim() is True  # already available
    f.capsys.readouterr()


def _ensure_failures(f: Fixtures) -> None:
    # No Vivado, no sources; then sources but no nvc to run: both answer False with a reason.
    f.monkeypatch.delenv("XILINX_VIVADO", raising=False)
    f.monkeypatch.setenv("QX_UNISIM_SRC", str(f.tmp_path / "nowhere"))
    f.monkeypatch.setattr(vendor_libraries, "_nvc_lib_dir", lambda: f.tmp_path / "nvclib")
    assert vendor_libraries.ensure_nvc_unisim() is False
    src = unisim_checks._plant_mirror(f.tmp_path)
    f.monkeypatch.setenv("QX_UNISIM_SRC", str(src))
    f.monkeypatch.setenv("PATH", str(f.tmp_path))
    assert vendor_libraries.ensure_nvc_unisim(verbose=True) is False
    f.capsys.readouterr()


with open("/proc/sys/kernel/pid_max") as pid_max:
    NO_SUCH_GROUP = int(pid_max.read()) + 1


class _Process:
    def __init__(self, pid: int) -> None:
        self.pid = pid


def _backend_hooks(f: Fixtures) -> None:
    # Outside a launch the hook only arms the death signal of this very process, which
    # changes nothing while its parent lives.
    assert nvc_backend._set_pdeathsig() is None
    # A group id above the kernel's largest pid: it cannot exist, so nothing is signalled.
    nvc_backend._reap_process_group(_Process(NO_SUCH_GROUP))
    nvc_backend._reap_process_group(_Process(os.getpgrp()))  # our own group: never signalled
    f.monkeypatch.setenv("PATH", str(f.tmp_path))
    assert nvc_backend._systemd_run_user_available() is False
    expect(TypeError, lambda: nvc_backend._reap_process_group())
    expect(AttributeError, lambda: nvc_backend._reap_process_group(None))


def _real_process_run(stand_ins: Path):
    # The attached run against a real child: the pipe read in chunks, the reap, the close and wait.
    def run(f: Fixtures) -> None:
        f.monkeypatch.setenv("PATH", f"{stand_ins}{os.pathsep}{os.environ['PATH']}")
        f.monkeypatch.delenv("QX_SIM_DETACH", raising=False)
        (f.tmp_path / "work").mkdir()
        result = nvc_backend.NVCBackend()._run_cocotb("tb_top", "test_tb_top", f.tmp_path, "work", None, "vhdl",
                                                      {"LIBPYTHON_LOC": "/nowhere"})
        assert result == {"returncode": 0, "tests": 1, "passed": 1, "failed": 0, "skipped": 0}, result
        f.capsys.readouterr()
    return run


class _RefusingStdout:
    """Refuses every echo; with INTERRUPT, by KeyboardInterrupt, which ends the run."""

    def __init__(self, interrupt: bool) -> None:
        self.interrupt = interrupt

    def write(self, text: str) -> None:
        raise KeyboardInterrupt if self.interrupt else OSError(errno.EPIPE, "Broken pipe")

    def flush(self) -> None:
        pass


def _real_process_run_refused(stand_ins: Path):
    # An echo that fails (left out) and one that interrupts (the run's clean-up path).
    def run(f: Fixtures) -> None:
        f.monkeypatch.setenv("PATH", f"{stand_ins}{os.pathsep}{os.environ['PATH']}")
        f.monkeypatch.delenv("QX_SIM_DETACH", raising=False)
        (f.tmp_path / "work").mkdir()
        def call():
            return nvc_backend.NVCBackend()._run_cocotb("tb_top", "test_tb_top", f.tmp_path, "work", None, "vhdl",
                                                        {"LIBPYTHON_LOC": "/nowhere"})

        # Not through monkeypatch: its undo comes after the capture's and would put the
        # capture's stream back.
        captured = sys.stdout
        try:
            sys.stdout = _RefusingStdout(False)
            assert call()["tests"] == 1
            sys.stdout = _RefusingStdout(True)
            expect(KeyboardInterrupt, call)
        finally:
            sys.stdout = captured
    return run


def _analyse(stand_ins: Path):
    # A real child on the passing path (nvc) and on the failing one (GHDL), a missing tool,
    # and the argument checks.
    def run(f: Fixtures) -> None:
        f.monkeypatch.setenv("PATH", str(stand_ins))
        f.monkeypatch.delenv("QX_NO_PSL", raising=False)
        build = f.tmp_path / "build"
        assert simulation.analyse("nvc", ["a.vhd"], build, flags=["--relaxed"]) == str(build / "work")
        expect(subprocess.CalledProcessError, lambda: simulation.analyse("ghdl", [Path("a.vhd")], build,
                                                                         standard="93"))
        expect(TypeError, lambda: simulation.analyse("nvc", "a.vhd", build))
        expect(TypeError, lambda: simulation.analyse("nvc", ["a.vhd"], build, flags=["--x", 1]))
        expect(ValueError, lambda: simulation.analyse("nvc", ["a.vhd"], build, standard="2007"))
        expect(ValueError, lambda: simulation.analyse("nvc", ["a.vhd"], build, work_library="a__b"))
        f.monkeypatch.setenv("PATH", str(f.tmp_path))
        expect(FileNotFoundError, lambda: simulation.analyse("ghdl", ["a.vhd"], build))
        f.capsys.readouterr()
    return run


def _leaking(f: Fixtures) -> None:
    kit_probe.leak_a_reference(object())


def _not_leaking(f: Fixtures) -> None:
    kit_probe.hold(object())()


def _kit_binding(f: Fixtures) -> None:
    # Bound natively: positional, by keyword, defaults, *args and **kwargs.
    kit_probe.signature_zoo(1, 2, 3, 4, flag=True, more=5)
    kit_probe.plain(1, b=2, d=3)
    kit_probe.interned("ORDER_FIRST")
    # Bound by the Python binder: a str subclass as keyword, then wrong calls.
    kit_probe.plain(1, **{_Key("b"): 2, "d": 3})
    for call in (lambda: kit_probe.plain(1), lambda: kit_probe.plain(1, 2, 3, 4, d=5),
                 lambda: kit_probe.plain(1, 2, d=3, x=4), lambda: kit_probe.interned("no_such_global")):
        try:
            call()
        except (TypeError, AttributeError):
            pass


def _kit_host_paths(f: Fixtures) -> None:
    # Path.resolve's realpath done natively, and through pathlib where it hands over (a missing
    # file, too few ancestors).
    assert kit_probe.resolved_ancestor(Path, __file__, 1) == str(Path(__file__).resolve().parents[1])
    kit_probe.resolved_ancestor(Path, str(f.tmp_path / "missing" / "file"), 0)
    expect(IndexError, lambda: kit_probe.resolved_ancestor(Path, __file__, 400))


class _RefusingStream:
    encoding = "ascii"

    def write(self, text):
        raise ValueError("I/O operation on closed file.")


def _kit_edge(f: Fixtures) -> None:
    # The edge helpers on their passing and failing paths: errno errors, paths, defaults,
    # formatting, named parameters and the output policy (an encoding stand-in, a refusal).
    expect(FileNotFoundError, lambda: kit_probe.raise_os_error(errno.ENOENT, b"/no/such"))
    assert kit_probe.fsdecode(kit_probe.fsencode(Path("a") / "b")) == "a/b"
    expect(ValueError, lambda: kit_probe.fsencode("cut\0short"))
    assert kit_probe.get_or({"k": 1}, "k", None) == 1 and kit_probe.getattr_or(f, "absent", 2) == 2
    assert kit_probe.format("{} and {}", Path("p"), 3) == "p and 3"
    expect(SystemError, lambda: kit_probe.format("{}"))
    expect(TypeError, lambda: kit_probe.to_strings(["a", 1]))
    assert kit_probe.arg_named("rest", 1, 2) == (2,)
    expect(SystemError, lambda: kit_probe.arg_named("nope"))
    # Swapped by hand: the fixtures' capture is closed before monkeypatch is undone.
    captured = sys.stdout
    try:
        sys.stdout = io.TextIOWrapper(io.BytesIO(), encoding="ascii")
        kit_probe.write("stdout", "caf\u00e9")
        sys.stdout = _RefusingStream()
        kit_probe.write("stdout", "text", quiet=True)
        expect(ValueError, lambda: kit_probe.write("stdout", "text"))
    finally:
        sys.stdout = captured


class _Key(str):
    pass


def workloads(soak: Soak) -> dict[str, tuple[int, Callable[[Fixtures], None]]]:
    table = {
        "_run_nvc attached": (2000, _harness(False, True)),
        "_run_nvc detached, systemd scope": (2000, _harness(True, True)),
        "_run_nvc detached, no systemd": (2000, _harness(True, False)),
        "_run_nvc work dir exists (FileExistsError)": (2000, _harness_work_dir_exists),
        "_run_nvc wrong call (TypeError)": (4000, _harness_wrong_call),
        "_FakeProcess": (4000, _fake_process),
        "test_nvc_default_installs_pdeathsig_and_reaps": (2000, _check(
            nvc_checks, "test_nvc_default_installs_pdeathsig_and_reaps", "monkeypatch", "tmp_path")),
        "test_nvc_detach_uses_systemd_scope_without_pdeathsig_or_reap": (2000, _check(
            nvc_checks, "test_nvc_detach_uses_systemd_scope_without_pdeathsig_or_reap", "monkeypatch", "tmp_path")),
        "test_nvc_detach_falls_back_without_pdeathsig_or_reap": (2000, _check(
            nvc_checks, "test_nvc_detach_falls_back_without_pdeathsig_or_reap", "monkeypatch", "tmp_path",
            "capsys")),
        "test_default_psl_analyse_flags_by_simulator": (4000, _check(
            psl_checks, "test_default_psl_analyse_flags_by_simulator")),
        "test_nvc_merge_adds_default_psl": (4000, _check(psl_checks, "test_nvc_merge_adds_default_psl",
                                                         "monkeypatch")),
        "test_ghdl_merge_adds_default_psl": (4000, _check(psl_checks, "test_ghdl_merge_adds_default_psl",
                                                          "monkeypatch")),
        "test_qx_no_psl_disables_default_flag": (4000, _check(psl_checks, "test_qx_no_psl_disables_default_flag",
                                                              "monkeypatch")),
        "test_existing_psl_flag_is_not_duplicated": (4000, _check(
            psl_checks, "test_existing_psl_flag_is_not_duplicated", "monkeypatch")),
        "failing PSL check (AssertionError)": (4000, _failing_psl_check),
        "_plant_mirror, _force_tier3 and its lambdas": (2000, _plant_and_force),
        "test_nvc_tier3_compiles_and_flips_available without nvc": (1000, _nvc_tier3_without_nvc),
        "simulation PSL operations": (4000, _psl_operations),
        "simulation.analyse, real children and its errors": (300, _analyse(soak.stand_ins)),
        "vendor_libraries queries": (2000, _library_queries),
        "ensure_nvc_unisim failures": (1000, _ensure_failures),
        "nvc_backend hooks": (2000, _backend_hooks),
        "NVCBackend._run_cocotb, real child": (300, _real_process_run(soak.stand_ins)),
        "NVCBackend._run_cocotb, real child, echo refused": (400, _real_process_run_refused(soak.stand_ins)),
        "kit argument binding, native and by the binder": (4000, _kit_binding),
        "kit resolved_ancestor": (4000, _kit_host_paths),
        "kit edge helpers, passing and failing": (4000, _kit_edge),
    }
    if shutil.which("ghdl") is not None:
        # Each call runs real GHDL three times (two analyses and the probe design), about
        # 30 ms a call, so fewer calls; a leak per call still shows as steady growth.
        table["test_ghdl_tier3_compiles_and_flips_available"] = (300, _check(
            unisim_checks, "test_ghdl_tier3_compiles_and_flips_available", "tmp_path", "monkeypatch"))
    # The soak's own proof, run only when named: a probe that leaks one reference a call,
    # and the same probe's sound sibling.
    table["kit probe leak_a_reference"] = (0, _leaking)
    table["kit probe hold (control)"] = (0, _not_leaking)
    return table


# ---------------------------------------------------------------------------------------------
# Measurement


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE


SEGMENTS = 5


@dataclass
class Growth:
    """Samples taken after the warm-up and after each of SEGMENTS equal runs of calls.

    The figure is the median growth of one segment: a leak adds the same amount to every
    segment, while a one-off step (a cache filled late, the allocator taking a new arena, a
    page of the resident set touched for the first time) lands in one segment only.
    """

    name: str
    calls: int
    blocks: list[int]
    rss: list[int]

    @staticmethod
    def _median_step(samples: list[int]) -> float:
        steps = sorted(after - before for before, after in zip(samples, samples[1:]))
        middle = len(steps) // 2
        return steps[middle] if len(steps) % 2 else (steps[middle - 1] + steps[middle]) / 2

    def _percent_per_1000(self, samples: list[int]) -> float:
        per_call = self._median_step(samples) / (self.calls / SEGMENTS)
        return per_call * 1000 / samples[0] * 100

    @property
    def blocks_percent_per_1000(self) -> float:
        return self._percent_per_1000(self.blocks)

    @property
    def rss_percent_per_1000(self) -> float:
        return self._percent_per_1000(self.rss)

    def flat(self, limit: float) -> bool:
        return self.blocks_percent_per_1000 < limit and self.rss_percent_per_1000 < limit

    def line(self, limit: float) -> str:
        verdict = "flat" if self.flat(limit) else "GROWS"
        return (f"{self.name:<62} {self.calls:>6} calls  blocks {self.blocks[0]:>7} -> {self.blocks[-1]:>7}"
                f" ({self.blocks_percent_per_1000:+.4f} %/1000)  rss {self.rss[0] / 2**20:6.1f} ->"
                f" {self.rss[-1] / 2**20:6.1f} MiB ({self.rss_percent_per_1000:+.4f} %/1000)  {verdict}")


def settle() -> None:
    for _ in range(3):
        gc.collect()


def run(soak: Soak, call: Callable[[Fixtures], None], count: int) -> None:
    for _ in range(count):
        with soak.fixtures() as fixtures:
            call(fixtures)


def warm_up(soak: Soak, calls: int, call: Callable[[Fixtures], None]) -> None:
    run(soak, call, max(calls // 2, 20))


def measure(soak: Soak, name: str, calls: int, call: Callable[[Fixtures], None]) -> Growth:
    def sample() -> None:
        settle()
        blocks.append(sys.getallocatedblocks())
        rss.append(resident_bytes())

    warm_up(soak, calls, call)
    segment = max(calls // SEGMENTS, 1)
    blocks: list[int] = []
    rss: list[int] = []
    sample()
    for _ in range(SEGMENTS):
        run(soak, call, segment)
        sample()
    return Growth(name, segment * SEGMENTS, blocks, rss)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="multiply every workload's call count")
    parser.add_argument("--calls", type=int, help="run every selected workload this many times instead")
    parser.add_argument("--only", action="append", help="run only the workloads of these names")
    parser.add_argument("--limit", type=float, default=0.5, help="allowed growth, percent per 1,000 calls")
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON list")
    options = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="vintal-soak-") as scratch:
        soak = Soak(Path(scratch))
        table = workloads(soak)
        names = options.only or [name for name, (calls, _) in table.items() if calls > 0]
        unknown = [name for name in names if name not in table]
        if unknown:
            parser.error(f"no such workload: {', '.join(unknown)}")
        counts = {name: options.calls or max(int(table[name][0] * options.scale), 10) for name in names}
        # Every workload once before any is measured: the interpreter's caches (imports,
        # interned names, method caches, the fixtures' first-use state) and the C
        # allocator's heap settle only once all of them have run; neither is a leak.
        for name in names:
            warm_up(soak, counts[name], table[name][1])
        results = []
        for name in names:
            results.append(measure(soak, name, counts[name], table[name][1]))
            if not options.json:
                print(results[-1].line(options.limit), flush=True)
    total_calls = sum(result.calls for result in results)
    if options.json:
        print(json.dumps([dict(asdict(r), blocks_percent_per_1000=r.blocks_percent_per_1000,
                               rss_percent_per_1000=r.rss_percent_per_1000, flat=r.flat(options.limit))
                          for r in results]))
    else:
        worst = max(results, key=lambda r: max(r.blocks_percent_per_1000, r.rss_percent_per_1000))
        print(f"soak: {len(results)} workloads, {total_calls} calls; largest growth per 1,000 calls:"
              f" blocks {max(r.blocks_percent_per_1000 for r in results):+.4f} %,"
              f" resident {max(r.rss_percent_per_1000 for r in results):+.4f} % (limit {options.limit} %;"
              f" {worst.name})")
    return 0 if all(result.flat(options.limit) for result in results) else 1


if __name__ == "__main__":
    sys.exit(main())
