"""simulation.analyse with the real nvc and GHDL: the library it makes runs, the default PSL
flag is merged in (and left out with QX_NO_PSL=1), bad arguments and failures are raised.

The cases that run cocotb skip under a Python without it; `make test` runs this file again in
each cocotb test environment (.venvs/cocotb-*).
"""

import importlib.metadata
import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT))

from vintal_core.sim import simulation  # noqa: E402
from vintal_core.sim.backends import nvc_backend  # noqa: E402

from test_simulation_psl import PSL_DESIGN  # noqa: E402  (the handshake design, a PSL assertion in it)

NVC = shutil.which("nvc")
GHDL = shutil.which("ghdl")
# cocotb serves nvc from 1.9 on; the 1.8 environment of `make test` only shows that it is refused.
HAS_COCOTB = importlib.util.find_spec("cocotb") is not None and tuple(
    int(part) for part in importlib.metadata.version("cocotb").split(".")[:2]) >= (1, 9)
needs_nvc = pytest.mark.skipif(NVC is None, reason="nvc not installed")
needs_ghdl = pytest.mark.skipif(GHDL is None, reason="ghdl not installed")
needs_cocotb = pytest.mark.skipif(
    not HAS_COCOTB,
    reason="no cocotb 1.9 or later is installed for this Python (make test runs this file in .venvs/cocotb-*)")
SIMULATORS = [pytest.param("nvc", marks=needs_nvc), pytest.param("ghdl", marks=needs_ghdl)]

# req rises and ack never follows: the assertion fails at the first clock edge after req.
HANDSHAKE = PSL_DESIGN
HANDSHAKE_TB = """\
library ieee;
use ieee.std_logic_1164.all;

entity handshake_tb is
end entity;

architecture test of handshake_tb is
  signal clk, req, ack : std_logic := '0';
begin
  clk <= not clk after 5 ns;
  req <= '1' after 12 ns;
  dut : entity work.handshake port map (clk, req, ack);
end architecture;
"""
COCOTB_TEST = """\
import cocotb
from cocotb.triggers import Timer


@cocotb.test()
async def request_without_acknowledge(dut):
    dut.ack.value = 0
    dut.req.value = 1
    for _ in range(4):
        dut.clk.value = 0
        await Timer(5, "ns")
        dut.clk.value = 1
        await Timer(5, "ns")
"""
SYNTAX_ERROR = HANDSHAKE.replace("port (clk, req, ack : in std_logic);", "port (clk, req, ack : in std_logic)")
BROKEN_PSL = HANDSHAKE.replace("(req -> next ack)", "(req -> next")


def ghdl_backend(name):
    """Debian's GHDL picks a backend by GHDL_BACKEND and falls back to another one silently."""
    present = GHDL is not None and os.access(Path(GHDL).parent / f"ghdl-{name}", os.X_OK)
    return pytest.mark.skipif(not present, reason=f"GHDL's {name} backend not installed")


# How a user runs the analysed design: elaboration must succeed, then the run's exit status and
# output tell whether the assertion fired.
def run_tool(argv, cwd):
    done = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout + done.stderr


def run_nvc(library, build):
    common = [NVC, f"--work=work:{library}", "-L", build]
    status, output = run_tool([*common, "-e", "handshake_tb"], build)
    assert status == 0, output
    return run_tool([*common, "-r", "handshake_tb", "--stop-time=100ns"], build)


def ghdl_runner(run_flags):
    def run(library, build):
        common = ["--std=08", f"--workdir={library}", *run_flags()]
        status, output = run_tool([GHDL, "-e", *common, "handshake_tb"], build)
        assert status == 0, output
        return run_tool([GHDL, "-r", *common, "handshake_tb", "--stop-time=100ns", "--assert-level=error"], build)
    return run


def run_nvc_cocotb(library, build):
    result = nvc_backend.NVCBackend()._run_cocotb("handshake", "test_handshake", build, "work", None, "vhdl", {})
    assert result["passed"] == 1, result
    return result["returncode"], None


RUNNERS = [
    pytest.param("nvc", None, run_nvc, marks=needs_nvc, id="nvc"),
    pytest.param("nvc", None, run_nvc_cocotb, marks=[needs_nvc, needs_cocotb], id="nvc, cocotb"),
    # The default backend with the flags as the docs give them: mcode analyses again when it runs.
    pytest.param("ghdl", None, ghdl_runner(lambda: simulation._merge_default_psl_analyse_flags("ghdl", None)),
                 marks=needs_ghdl, id="ghdl, run with the merged flags"),
    # These keep what the analyse step compiled: the run is given no PSL flag.
    pytest.param("ghdl", "llvm", ghdl_runner(list), marks=[needs_ghdl, ghdl_backend("llvm")], id="ghdl-llvm"),
    pytest.param("ghdl", "gcc", ghdl_runner(list), marks=[needs_ghdl, ghdl_backend("gcc")], id="ghdl-gcc"),
]


@pytest.fixture
def bench(tmp_path, monkeypatch):
    """A directory with a space in its name holding the design, as the current directory."""
    directory = tmp_path / "my bench"
    directory.mkdir()
    (directory / "handshake.vhd").write_text(HANDSHAKE)
    (directory / "handshake_tb.vhd").write_text(HANDSHAKE_TB)
    (directory / "test_handshake.py").write_text(COCOTB_TEST)
    monkeypatch.chdir(directory)
    monkeypatch.delenv("QX_NO_PSL", raising=False)
    return directory


@pytest.mark.parametrize("psl", [True, False], ids=["PSL on", "QX_NO_PSL=1"])
@pytest.mark.parametrize("simulator, backend, runner", RUNNERS)
def test_the_psl_assertion_fires_only_with_psl_on(bench, monkeypatch, capsys, simulator, backend, runner, psl):
    if not psl:
        monkeypatch.setenv("QX_NO_PSL", "1")
    if backend:
        monkeypatch.setenv("GHDL_BACKEND", backend)  # the analysis and the run alike
    library = simulation.analyse(simulator, ["handshake.vhd", Path("handshake_tb.vhd")], "build")
    assert library == str(bench / "build" / "work")
    status, output = runner(library, str(bench / "build"))
    assert (status != 0) == psl, output or capsys.readouterr().out
    if output is not None:
        # A fired assertion names its place in the design.
        assert ("handshake.vhd" in output) == psl, output


@pytest.mark.parametrize("simulator", SIMULATORS)
@pytest.mark.parametrize(
    "design, psl, fails",
    [(SYNTAX_ERROR, True, True), (BROKEN_PSL, True, True), (BROKEN_PSL, False, False)],
    ids=["syntax error", "broken PSL, PSL on", "broken PSL, QX_NO_PSL=1"],
)
def test_a_failed_analysis_is_raised_with_the_tools_diagnostic(bench, monkeypatch, capsys, simulator, design, psl,
                                                               fails):
    if not psl:
        monkeypatch.setenv("QX_NO_PSL", "1")
    (bench / "broken.vhd").write_text(design)
    if not fails:
        assert simulation.analyse(simulator, ["broken.vhd"], bench / "build") == str(bench / "build" / "work")
        return
    with pytest.raises(subprocess.CalledProcessError) as raised:
        simulation.analyse(simulator, ["broken.vhd"], bench / "build")
    error = raised.value
    assert error.returncode != 0 and error.cmd[0] == simulator
    assert str(bench / "broken.vhd") in error.cmd
    # The diagnostic names the file, reaches the user as the tool wrote it, and is kept on the error.
    assert "broken.vhd" in error.output
    assert error.output in capsys.readouterr().out


@pytest.mark.parametrize("simulator", SIMULATORS)
def test_the_merge_is_looked_up_at_every_call(bench, monkeypatch, simulator):
    calls = []

    def merge(name, flags):
        calls.append((name, flags))
        return [*flags, "--not-an-option-of-any-tool"]

    monkeypatch.setattr(simulation, "_merge_default_psl_analyse_flags", merge)
    with pytest.raises(subprocess.CalledProcessError) as raised:
        simulation.analyse(simulator, ["handshake.vhd"], "build", flags=(f for f in ["-v"]))
    assert calls == [(simulator, ["-v"])]
    assert "--not-an-option-of-any-tool" in raised.value.cmd


@pytest.mark.parametrize("simulator", SIMULATORS)
@pytest.mark.parametrize("standard", ["1993", "08"])
def test_libraries_of_the_build_directory_are_used_by_the_next_analysis(bench, simulator, standard):
    (bench / "pkg.vhd").write_text("package constants is\n  constant width : integer := 8;\nend package;\n")
    (bench / "user.vhd").write_text("library helpers;\nuse helpers.constants.all;\n\n"
                                    "entity user is\n  port (x : in bit_vector(width - 1 downto 0));\nend entity;\n")
    helpers = simulation.analyse(simulator, ["pkg.vhd"], "build", work_library="helpers", standard=standard)
    flags = ["-P" + helpers] if simulator == "ghdl" else None
    library = simulation.analyse(simulator, ["user.vhd"], "build", standard=standard, flags=flags)
    assert Path(helpers).parent == Path(library).parent == bench / "build"


@pytest.mark.parametrize("simulator", SIMULATORS)
def test_a_name_that_is_not_utf8_reaches_the_tool_as_it_is(bench, simulator):
    odd = bench / os.fsdecode(b"odd-\xff-name")
    odd.mkdir()
    (odd / "handshake.vhd").write_text(HANDSHAKE)
    library = simulation.analyse(simulator, [os.fsencode(odd / "handshake.vhd")], odd / "build")
    assert library == str(odd / "build" / "work")
    assert os.listdir(library)


NOT_MADE = object()


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("nvc", "handshake.vhd", "build"), {}, TypeError, "sources must be a list of paths, not str"),
        (("nvc", Path("handshake.vhd"), "build"), {}, TypeError, "sources must be a list of paths, not PosixPath"),
        (("nvc", 5, "build"), {}, TypeError, "sources must be a list of paths, not int"),
        (("nvc", [], "build"), {}, ValueError, "sources is empty"),
        (("nvc", ["handshake.vhd", None], "build"), {}, TypeError, r"sources\[1\] must be a str or path object"),
        (("nvc", ["handshake.vhd"], 5), {}, TypeError, "build_dir must be a str or path object, not int"),
        ((b"nvc", ["handshake.vhd"], "build"), {}, TypeError, "simulator must be a str, not bytes"),
        (("verilator", ["handshake.vhd"], "build"), {}, ValueError, "simulator must be 'nvc' or 'ghdl'"),
        (("nvc", ["handshake.vhd"], "build", "work"), {}, TypeError, "positional argument"),
        (("nvc", ["handshake.vhd"], "build"), {"standard": 2008}, TypeError, "standard must be a str"),
        (("nvc", ["handshake.vhd"], "build"), {"standard": "2007"}, ValueError, "standard must be one of"),
        (("nvc", ["handshake.vhd"], "build"), {"work_library": "../elsewhere"}, ValueError,
         "work_library must be a VHDL identifier"),
        (("ghdl", ["handshake.vhd"], "build"), {"work_library": "my__lib"}, ValueError, "VHDL identifier"),
        (("nvc", ["handshake.vhd"], "build"), {"work_library": None}, TypeError, "work_library must be a str"),
        (("nvc", ["handshake.vhd"], "build"), {"flags": "--relaxed"}, TypeError, "flags must be a list of str"),
        (("ghdl", ["handshake.vhd"], "build"), {"flags": ["-frelaxed", 1]}, TypeError, r"flags\[1\] must be a str"),
        (("nvc", ["handshake.vhd"], "build"), {"verbose": True}, TypeError, "unexpected keyword argument"),
    ],
)
def test_bad_arguments_are_refused_before_anything_runs(bench, monkeypatch, args, kwargs, error, message):
    monkeypatch.setattr(simulation, "subprocess", NOT_MADE)  # nothing may start
    with pytest.raises(error, match=message):
        simulation.analyse(*args, **kwargs)
    assert not (bench / "build").exists()


@pytest.mark.parametrize("simulator", ["nvc", "ghdl"])
def test_a_missing_tool_is_not_found_on_path(bench, monkeypatch, simulator):
    (bench / "empty").mkdir()
    monkeypatch.setenv("PATH", str(bench / "empty"))
    with pytest.raises(FileNotFoundError, match=f"^{simulator} was not found on PATH$"):
        simulation.analyse(simulator, ["handshake.vhd"], "build")
    assert not (bench / "build").exists()


def documented_files(text):
    """The files of the end-to-end example: each fenced block after a line "`NAME`:"."""
    files = dict(re.findall(r"^`([\w.]+)`:\n\n```\w*\n(.*?)^```$", text, re.S | re.M))
    printed = re.search(r"then prints:\n\n```\n(.*?)\n```", text, re.S).group(1)
    return files, printed


@needs_nvc
@needs_cocotb
def test_the_documented_example_runs_as_documented(tmp_path):
    files, printed = documented_files((REPO_ROOT / "docs" / "layer.md").read_text())
    assert sorted(files) == ["handshake.vhd", "run.py", "test_handshake.py"]
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    env = {name: value for name, value in os.environ.items() if name != "QX_NO_PSL"}
    env["PYTHONPATH"] = str(REPO_ROOT)
    done = subprocess.run([sys.executable, "run.py"], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1] == printed, done.stdout
