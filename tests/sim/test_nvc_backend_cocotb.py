"""NVCBackend._run_cocotb with real cocotb on real nvc.

`make test` runs this file under the Python of each cocotb test environment
(.venvs/cocotb-1.8, .venvs/cocotb-1.9, .venvs/cocotb-2.0, .venvs/cocotb-2.1): every case once per
cocotb line; under 1.8, which has no nvc support, only the case that says so. It skips under a
Python without cocotb and without nvc on PATH. Every run starts from an environment that was never activated: no VIRTUAL_ENV, none
of cocotb's variables, and a broken cocotb-config first on PATH, so the interpreter's own
cocotb must be the one that runs.
"""

import importlib.metadata
import importlib.util
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT))

from vintal_core.sim.backends import nvc_backend  # noqa: E402

# Marks rather than a skip of the module: a run of this file alone then still collects its
# tests, and pytest's exit status stays 0 when they all skip.
NVC = shutil.which("nvc")
HAS_COCOTB = importlib.util.find_spec("cocotb") is not None
pytestmark = [
    pytest.mark.skipif(not HAS_COCOTB,
                       reason="cocotb is not installed for this Python (make test runs this file in .venvs/cocotb-*)"),
    pytest.mark.skipif(NVC is None, reason="nvc not installed"),
]
COCOTB_VERSION = importlib.metadata.version("cocotb") if HAS_COCOTB else None
SERVED = COCOTB_VERSION is not None and tuple(int(part) for part in COCOTB_VERSION.split(".")[:2]) >= (1, 9)
served = pytest.mark.skipif(HAS_COCOTB and not SERVED, reason=f"cocotb {COCOTB_VERSION} has no nvc support")

ADDER_VHDL = """\
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;

entity adder is
  port (a, b : in unsigned(7 downto 0); sum : out unsigned(8 downto 0));
end entity;

architecture rtl of adder is
begin
  sum <= resize(a, 9) + resize(b, 9);
end architecture;
"""

# Two passing tests, one failing, one skipped: four different counts.
COUNTED_TESTS = """\
import cocotb
from cocotb.triggers import Timer


async def add(dut, a, b):
    dut.a.value = a
    dut.b.value = b
    await Timer(1, "ns")
    return int(dut.sum.value)


@cocotb.test()
async def adds_small_numbers(dut):
    assert await add(dut, 3, 4) == 7


@cocotb.test()
async def carries_into_the_ninth_bit(dut):
    assert await add(dut, 200, 100) == 300


@cocotb.test()
async def expects_a_wrong_sum(dut):
    assert await add(dut, 1, 1) == 3, "deliberately wrong"


@cocotb.test(skip=True)
async def never_runs(dut):
    raise AssertionError("a skipped test ran")
"""

# A flood of log lines, then a pause in wall-clock time, then one more line.
PACED_TEST = """\
import time

import cocotb
from cocotb.triggers import Timer


@cocotb.test()
async def floods_then_pauses(dut):
    for index in range(FLOOD):
        dut._log.info("flood line %d", index)
    dut._log.info("before the pause")
    time.sleep(PAUSE)
    await Timer(1, "ns")
    dut._log.info("after the pause")
"""
FLOOD = 5000
PAUSE = 1.5

BROKEN_COCOTB_CONFIG = "#!/bin/sh\necho 'not the cocotb of this Python' >&2\nexit 3\n"


@pytest.fixture(autouse=True)
def not_activated(tmp_path, monkeypatch):
    """nvc and a broken cocotb-config on PATH, and nothing of an activated environment."""
    decoy = tmp_path / "decoy bin"
    decoy.mkdir()
    (decoy / "cocotb-config").write_text(BROKEN_COCOTB_CONFIG)
    (decoy / "cocotb-config").chmod(0o755)
    monkeypatch.setenv("PATH", os.pathsep.join([str(decoy), os.path.dirname(NVC), "/usr/bin", "/bin"]))
    for name in list(os.environ):
        if name.startswith(("COCOTB_", "GPI_", "PYGPI_")) or name in (
                "VIRTUAL_ENV", "LIBPYTHON_LOC", "PYTHONHOME", "PYTHONPATH", "MODULE", "TOPLEVEL", "TOPLEVEL_LANG",
                "QX_SIM_DETACH"):
            monkeypatch.delenv(name)


def write_bench(root, tests):
    """A bench directory (a space in its name) with the analysed design and a test module."""
    bench = root / "my bench"
    build = bench / "build dir"
    build.mkdir(parents=True)
    (bench / "adder.vhd").write_text(ADDER_VHDL)
    (bench / "test_adder.py").write_text(tests)
    subprocess.run([NVC, f"--work=work:{build / 'work'}", "-L", str(build), "-a", str(bench / "adder.vhd")],
                   check=True, capture_output=True)
    return bench


def run(build_dir, toplevel="adder", test_module="test_adder", extra_env=None):
    return nvc_backend.NVCBackend()._run_cocotb(toplevel, test_module, build_dir, "work", None, "vhdl",
                                                extra_env or {})


COUNTS = {"returncode": 0, "tests": 4, "passed": 2, "failed": 1, "skipped": 1}


@served
@pytest.mark.parametrize(
    "where, build_dir",
    [
        ("bench", lambda bench: str(bench / "build dir")),
        ("bench", lambda bench: "build dir"),
        ("elsewhere", lambda bench: bench / "build dir"),
        ("elsewhere", lambda bench: Path("..") / "my bench" / "build dir"),
    ],
    ids=["absolute str from the bench", "relative str from the bench", "absolute path from elsewhere",
         "relative path from elsewhere"],
)
def test_passing_failing_and_skipped_tests_are_counted(tmp_path, monkeypatch, capsys, where, build_dir):
    bench = write_bench(tmp_path, COUNTED_TESTS)
    if where == "bench":
        monkeypatch.chdir(bench)
    else:
        # The test module is found through the caller's PYTHONPATH, which the run keeps.
        (tmp_path / "elsewhere").mkdir()
        monkeypatch.chdir(tmp_path / "elsewhere")
        monkeypatch.setenv("PYTHONPATH", str(bench))
    assert run(build_dir(bench)) == COUNTS
    out = capsys.readouterr().out
    assert "deliberately wrong" in out
    assert f"cocotb v{COCOTB_VERSION}" in out  # this interpreter's cocotb, not the decoy on PATH
    assert "TESTS=4 PASS=2 FAIL=1 SKIP=1" in out


@served
def test_unknown_toplevel_fails_with_nvcs_message(tmp_path, monkeypatch, capsys):
    bench = write_bench(tmp_path, COUNTED_TESTS)
    monkeypatch.chdir(bench)
    result = run("build dir", toplevel="no_such_entity")
    assert result["returncode"] != 0
    assert [result[key] for key in ("tests", "passed", "failed", "skipped")] == [None] * 4
    assert "cannot find unit WORK.NO_SUCH_ENTITY" in capsys.readouterr().out


@served
@pytest.mark.parametrize(
    "test_module, extra_env, cocotb_says",
    [
        ("test_adder", {"LIBPYTHON_LOC": "/nowhere/libpython3.so"}, "/nowhere/libpython3.so"),
        ("no_such_test_module", {}, "No module named 'no_such_test_module'"),
    ],
    ids=["the caller's libpython does not load", "the test module does not import"],
)
def test_cocotb_that_runs_no_test_does_not_read_as_success(tmp_path, monkeypatch, capsys, test_module, extra_env,
                                                            cocotb_says):
    bench = write_bench(tmp_path, COUNTED_TESTS)
    monkeypatch.chdir(bench)
    result = run("build dir", test_module=test_module, extra_env=extra_env)
    assert result == {"returncode": 1, "tests": None, "passed": None, "failed": None, "skipped": None}
    out = capsys.readouterr().out
    assert cocotb_says in out
    assert "cocotb ran no test: nvc exited 0 without a cocotb summary" in out


# A design that prints what looks like cocotb's summary, in a report and through textio, while it
# is elaborated (so before anything cocotb could stop).
LOOK_ALIKE_VHDL = """\
use std.textio.all;

entity look_alike is
end entity;

architecture sim of look_alike is
  impure function print_look_alikes return boolean is
    variable text : line;
  begin
    report "TESTS=7 PASS=7 FAIL=0 SKIP=0";
    write(text, string'("** TESTS=7 PASS=7 FAIL=0 SKIP=0"));
    writeline(output, text);
    write(text, string'("SUBTESTS=5 PASS=5 FAIL=0 SKIP=0"));
    writeline(output, text);
    return true;
  end function;
  constant printed : boolean := print_look_alikes;
begin
end architecture;
"""

ONE_PASSING_TEST = """\
import cocotb
from cocotb.triggers import Timer


@cocotb.test()
async def waits(dut):
    await Timer(1, "ns")
"""

NO_TEST = {"returncode": 1, "tests": None, "passed": None, "failed": None, "skipped": None}


LINE = tuple(int(part) for part in COCOTB_VERSION.split(".")[:2]) if HAS_COCOTB else None


@served
@pytest.mark.parametrize(
    "extra_env",
    [
        {"LIBPYTHON_LOC": "/nowhere/libpython3.so"},
        pytest.param({"GPI_USERS": ""}, marks=pytest.mark.skipif(
            LINE is not None and LINE < (2, 1), reason=f"cocotb {COCOTB_VERSION} starts without GPI_USERS")),
    ],
    ids=["the caller's libpython does not load", "no GPI users"],
)
def test_a_design_that_prints_summary_words_is_no_summary(tmp_path, monkeypatch, capsys, extra_env):
    """cocotb never starts; what the design prints must not read as its summary."""
    bench = write_bench(tmp_path, ONE_PASSING_TEST)
    (bench / "look_alike.vhd").write_text(LOOK_ALIKE_VHDL)
    subprocess.run([NVC, f"--work=work:{bench / 'build dir' / 'work'}", "-a", str(bench / "look_alike.vhd")],
                   check=True, capture_output=True)
    monkeypatch.chdir(bench)
    assert run("build dir", toplevel="look_alike", extra_env=extra_env) == NO_TEST
    out = capsys.readouterr().out
    assert "TESTS=7 PASS=7 FAIL=0 SKIP=0" in out
    assert "cocotb ran no test" in out


@served
@pytest.mark.parametrize("results_file", [None, "custom results.xml", "ABSOLUTE"])
def test_results_of_an_earlier_run_do_not_count(tmp_path, monkeypatch, results_file):
    """A passing run leaves cocotb's results file; a later run in which cocotb never starts
    must not read it as its own."""
    bench = write_bench(tmp_path, ONE_PASSING_TEST)
    monkeypatch.chdir(bench)
    extra_env = {}
    if results_file is not None:
        extra_env["COCOTB_RESULTS_FILE"] = str(tmp_path / "results.xml") if results_file == "ABSOLUTE" else results_file
    written = Path(extra_env.get("COCOTB_RESULTS_FILE", "results.xml"))
    written = written if written.is_absolute() else bench / "build dir" / written
    assert run("build dir", extra_env=extra_env) == {"returncode": 0, "tests": 1, "passed": 1, "failed": 0,
                                                      "skipped": 0}
    assert written.is_file()
    assert run("build dir", extra_env={**extra_env, "LIBPYTHON_LOC": "/nowhere/libpython3.so"}) == NO_TEST
    assert not written.exists()


class _TimedLines:
    """sys.stdout that notes when each line was complete: the echo comes in chunks as they
    arrive, which may end inside a line."""

    def __init__(self):
        self.lines = []
        self._partial = ""

    def write(self, text):
        now = time.monotonic()
        *complete, self._partial = (self._partial + text).split("\n")
        self.lines.extend((now, line) for line in complete)
        return len(text)

    def flush(self):
        pass


@served
def test_output_arrives_line_by_line_while_the_simulation_runs(tmp_path, monkeypatch):
    bench = write_bench(tmp_path, PACED_TEST.replace("FLOOD", str(FLOOD)).replace("PAUSE", str(PAUSE)))
    monkeypatch.chdir(bench)
    stream = _TimedLines()
    monkeypatch.setattr(sys, "stdout", stream)
    result = run("build dir")
    finished = time.monotonic()
    monkeypatch.undo()
    assert result == {"returncode": 0, "tests": 1, "passed": 1, "failed": 0, "skipped": 0}

    def arrival(marker):
        [moment] = [moment for moment, line in stream.lines if marker in line]
        return moment

    before, after = arrival("before the pause"), arrival("after the pause")
    assert after - before > PAUSE * 0.8
    assert finished - before > PAUSE * 0.8
    flood = [int(line.rsplit(" ", 1)[1]) for _, line in stream.lines if "flood line " in line]
    assert flood == list(range(FLOOD))


CHILD_RUN = """\
import importlib.util, sys
if importlib.util.find_spec("cocotb") is not None:
    sys.exit(99)
sys.path.insert(0, {root!r})
from vintal_core.sim.backends import nvc_backend
print(nvc_backend.NVCBackend()._run_cocotb("adder", "test_adder", "build dir", "work", None, "vhdl", {{}}))
"""


@served
def test_an_interpreter_without_cocotb_takes_it_from_path(tmp_path, monkeypatch):
    bench = write_bench(tmp_path, COUNTED_TESTS)
    base_python = Path(sys.base_prefix) / "bin" / "python3"
    if sys.prefix == sys.base_prefix or not base_python.exists():
        pytest.skip("needs this cocotb inside a virtual environment over a base Python")
    cocotb_bin = Path(sys.executable).parent
    monkeypatch.setenv("PATH", os.pathsep.join([str(cocotb_bin), os.environ["PATH"]]))
    env = dict(os.environ)
    child = subprocess.run([str(base_python), "-c", CHILD_RUN.format(root=str(REPO_ROOT))], cwd=bench, env=env,
                           capture_output=True, text=True, timeout=120)
    if child.returncode == 99:
        pytest.skip("the base Python has a cocotb of its own")
    assert child.returncode == 0, child.stdout + child.stderr
    assert child.stdout.strip().splitlines()[-1] == repr(COUNTS)
    assert f"cocotb v{COCOTB_VERSION}" in child.stdout


# The shape of cocotb's matrix_multiplier example (its PyPI packages ship no examples): the
# generics set every port's width, and the defaults differ from what the bench asks for.
MATRIX_VHDL = """\
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;

entity matrix_multiplier is
  generic (DATA_WIDTH : positive := 8; A_ROWS : positive := 8; B_COLUMNS : positive := 5;
           A_COLUMNS_B_ROWS : positive := 4);
  port (a_i : in std_logic_vector(A_ROWS * A_COLUMNS_B_ROWS * DATA_WIDTH - 1 downto 0);
        b_i : in std_logic_vector(A_COLUMNS_B_ROWS * B_COLUMNS * DATA_WIDTH - 1 downto 0);
        c_o : out std_logic_vector(A_ROWS * B_COLUMNS * (2 * DATA_WIDTH + A_COLUMNS_B_ROWS) - 1 downto 0));
end entity;

architecture rtl of matrix_multiplier is
  constant C_WIDTH : positive := 2 * DATA_WIDTH + A_COLUMNS_B_ROWS;
begin
  process (a_i, b_i)
    variable sum : unsigned(C_WIDTH - 1 downto 0);
    variable a, b : unsigned(DATA_WIDTH - 1 downto 0);
  begin
    for row in 0 to A_ROWS - 1 loop
      for column in 0 to B_COLUMNS - 1 loop
        sum := (others => '0');
        for k in 0 to A_COLUMNS_B_ROWS - 1 loop
          a := unsigned(a_i((row * A_COLUMNS_B_ROWS + k + 1) * DATA_WIDTH - 1 downto
                            (row * A_COLUMNS_B_ROWS + k) * DATA_WIDTH));
          b := unsigned(b_i((k * B_COLUMNS + column + 1) * DATA_WIDTH - 1 downto (k * B_COLUMNS + column) * DATA_WIDTH));
          sum := sum + resize(a * b, C_WIDTH);
        end loop;
        c_o((row * B_COLUMNS + column + 1) * C_WIDTH - 1 downto (row * B_COLUMNS + column) * C_WIDTH) <=
          std_logic_vector(sum);
      end loop;
    end loop;
  end process;
end architecture;
"""

MATRIX_TESTS = """\
import os
import random

import cocotb
from cocotb.triggers import Timer


def words(values, width):
    return sum(value << (index * width) for index, value in enumerate(values))


@cocotb.test()
async def multiplies_on_the_benchs_generics(dut):
    width, rows, columns, inner = (int(os.environ[name]) for name in
                                   ("DATA_WIDTH", "A_ROWS", "B_COLUMNS", "A_COLUMNS_B_ROWS"))
    c_width = 2 * width + inner
    assert (len(dut.a_i), len(dut.b_i), len(dut.c_o)) == (rows * inner * width, inner * columns * width,
                                                          rows * columns * c_width)
    a = [random.getrandbits(width) for _ in range(rows * inner)]
    b = [random.getrandbits(width) for _ in range(inner * columns)]
    a[0] = b[0] = 2 ** width - 1  # the widest operands
    dut.a_i.value = words(a, width)
    dut.b_i.value = words(b, width)
    await Timer(1, "ns")
    expected = [sum(a[row * inner + k] * b[k * columns + column] for k in range(inner))
                for row in range(rows) for column in range(columns)]
    assert int(dut.c_o.value) == words(expected, c_width)
"""

# Two architectures of one entity; the one analysed last is nvc's default.
PICK_VHDL = """\
library ieee;
use ieee.std_logic_1164.all;

entity pick is
  port (o : out std_logic_vector(7 downto 0));
end entity;

architecture one of pick is
begin
  o <= x"01";
end architecture;

architecture two of pick is
begin
  o <= x"02";
end architecture;
"""

PICK_TESTS = """\
import os

import cocotb
from cocotb.triggers import Timer


@cocotb.test()
async def the_chosen_architecture_drives(dut):
    await Timer(1, "ns")
    assert int(dut.o.value) == int(os.environ["EXPECTED"])
"""

GENERICS = {"DATA_WIDTH": 32, "A_ROWS": 2, "B_COLUMNS": 3, "A_COLUMNS_B_ROWS": 4}
ONE_PASSED = {"returncode": 0, "tests": 1, "passed": 1, "failed": 0, "skipped": 0}


def write_design(root, vhdl, tests, module):
    bench = root / "bench"
    build = bench / "build"
    build.mkdir(parents=True)
    (bench / "design.vhd").write_text(vhdl)
    (bench / f"{module}.py").write_text(tests)
    subprocess.run([NVC, f"--work=work:{build / 'work'}", "-L", str(build), "-a", str(bench / "design.vhd")],
                   check=True, capture_output=True)
    return bench


@served
@pytest.mark.parametrize(
    "case, toplevel, keywords, extra_env, expected",
    [
        ("generics", "matrix_multiplier", {"parameters": GENERICS}, {name: str(v) for name, v in GENERICS.items()},
         ONE_PASSED),
        ("defaults are not the bench's", "matrix_multiplier", {}, {name: str(v) for name, v in GENERICS.items()},
         {**ONE_PASSED, "passed": 0, "failed": 1}),
        ("entity-arch", "pick-one", {}, {"EXPECTED": "1"}, ONE_PASSED),
        ("default architecture", "pick", {}, {"EXPECTED": "2"}, ONE_PASSED),
        ("elab_args", "pick-two", {"elab_args": ["-O0"]}, {"EXPECTED": "2"}, ONE_PASSED),
    ],
)
def test_generics_and_architectures_reach_the_design(tmp_path, monkeypatch, case, toplevel, keywords, extra_env,
                                                     expected):
    if toplevel.startswith("pick"):
        bench = write_design(tmp_path, PICK_VHDL, PICK_TESTS, "test_pick")
        module = "test_pick"
    else:
        bench = write_design(tmp_path, MATRIX_VHDL, MATRIX_TESTS, "test_matrix")
        module = "test_matrix"
    monkeypatch.chdir(bench)
    result = nvc_backend.NVCBackend()._run_cocotb(toplevel, module, "build", "work", None, "vhdl", extra_env,
                                                  **keywords)
    assert result == expected


@served
@pytest.mark.parametrize("waves", ["1", "0", None])
def test_waves_writes_the_wave_file_in_the_build_directory(tmp_path, monkeypatch, waves):
    bench = write_bench(tmp_path, COUNTED_TESTS)
    monkeypatch.chdir(bench)
    if waves is not None:
        monkeypatch.setenv("WAVES", waves)
    assert run("build dir") == COUNTS
    wave = bench / "build dir" / "adder.fst"
    assert wave.exists() == (waves == "1")
    if waves == "1":
        assert wave.stat().st_size > 0


@served
@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"sim_args": "--stop-time=1us"}, TypeError, "sim_args must be a sequence of str"),
        ({"parameters": ["DATA_WIDTH=32"]}, TypeError, "parameters must be a mapping"),
        ({"path": "/nowhere"}, FileNotFoundError, "nvc was not found on PATH"),
    ],
    ids=["a str for sim_args", "a list for parameters", "no nvc"],
)
def test_a_bad_argument_or_a_missing_nvc_is_said_so(tmp_path, monkeypatch, arguments, error, message):
    bench = write_bench(tmp_path, COUNTED_TESTS)
    monkeypatch.chdir(bench)
    if "path" in arguments:
        monkeypatch.setenv("PATH", arguments.pop("path"))
    arguments = {"sim_args": None, **arguments}
    with pytest.raises(error, match=message):
        nvc_backend.NVCBackend()._run_cocotb("adder", "test_adder", "build dir", "work", language="vhdl",
                                             extra_env={}, **arguments)
    assert not (bench / "build dir" / "results.xml").exists()


@pytest.mark.skipif(SERVED, reason="cocotb serves nvc from 1.9 on; this case is for an older one")
def test_a_cocotb_without_nvc_support_is_said_so(tmp_path, monkeypatch):
    bench = write_bench(tmp_path, COUNTED_TESTS)
    monkeypatch.chdir(bench)
    with pytest.raises(RuntimeError, match=rf"cocotb {COCOTB_VERSION} \(installed for .*\) has no nvc support: "
                                           r"the nvc backend needs cocotb 1\.9 or later"):
        run("build dir")


# A test that runs until it is interrupted, between two that pass at once; it notes the pid of
# the process it runs in, nvc's own.
SLOW_TESTS = """\
import os
import time

import cocotb
from cocotb.triggers import Timer


@cocotb.test()
async def passes_first(dut):
    await Timer(1, "ns")


@cocotb.test()
async def runs_until_interrupted(dut):
    with open("nvc.pid", "w") as pid:
        pid.write(str(os.getpid()))
    print("SLOW TEST STARTED", flush=True)
    while True:
        await Timer(1, "ns")
        time.sleep(0.001)


@cocotb.test()
async def comes_after(dut):
    await Timer(1, "ns")
"""

PTY_RUN = """\
import sys
sys.path.insert(0, {root!r})
from vintal_core.sim.backends import nvc_backend
try:
    nvc_backend.NVCBackend()._run_cocotb("adder", "test_adder", "build dir", "work", None, "vhdl", {{}})
except KeyboardInterrupt:
    print("RAISED KeyboardInterrupt", flush=True)
    sys.exit(130)
print("RETURNED", flush=True)
"""


def read_until(master, output, marker, timeout):
    """Reads the terminal into OUTPUT until MARKER shows (None: until it closes)."""
    deadline = time.monotonic() + timeout
    while marker is None or marker not in output.decode(errors="replace"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no {marker!r} within {timeout} s; the terminal showed:\n"
                                 + output.decode(errors="replace"))
        ready, _, _ = select.select([master], [], [], left)
        if not ready:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the terminal's other side is closed
            chunk = b""
        if not chunk:
            if marker is None:
                return
            raise AssertionError(f"the terminal closed before {marker!r}:\n" + output.decode(errors="replace"))
        output.extend(chunk)


def wait_or_kill(pid, timeout):
    """The wait status of child PID; killed first when it has not ended within TIMEOUT s."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)  # nvc, launched attached, dies with it
    return os.waitpid(pid, 0)[1]


@served
def test_ctrl_c_in_a_terminal_shows_cocotbs_summary_and_leaves_no_nvc(tmp_path):
    bench = write_bench(tmp_path, SLOW_TESTS)
    build = bench / "build dir"
    pid, master = pty.fork()
    if pid == 0:  # the run's process, with the terminal as its controlling terminal
        try:
            # A shell at a terminal leaves SIGINT at its default; a runner started in the
            # background (make test's jobs) has it ignored, and Python would keep that.
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.chdir(bench)
            os.execve(sys.executable, [sys.executable, "-c", PTY_RUN.format(root=str(REPO_ROOT))], dict(os.environ))
        finally:
            os._exit(127)
    output = bytearray()
    try:
        read_until(master, output, "SLOW TEST STARTED", 60)
        interrupted = time.monotonic()
        os.write(master, b"\x03")  # Ctrl-C: the terminal sends SIGINT to its foreground group
        read_until(master, output, None, 30)
        took = time.monotonic() - interrupted
    finally:
        os.close(master)
        status = wait_or_kill(pid, 10)
    text = output.decode(errors="replace")
    assert os.waitstatus_to_exitcode(status) == 130, text
    assert "RAISED KeyboardInterrupt" in text
    assert re.search(r"TESTS=3 PASS=1 FAIL=\d+ SKIP=0", text), text
    assert (build / "results.xml").exists()
    assert took < 10
    nvc_pid = int((build / "nvc.pid").read_text())
    assert not Path(f"/proc/{nvc_pid}").exists() or \
        Path(f"/proc/{nvc_pid}/stat").read_text().rsplit(")", 1)[1].split()[0] in ("Z", "X")
