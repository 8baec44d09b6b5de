"""The NVC backend against real child processes: a stand-in ``nvc`` written onto PATH."""

import errno
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT))

from vintal_core.sim.backends import nvc_backend  # noqa: E402

# Records how it was started (in its working directory), then behaves as FAKE_NVC_MODE says.
FAKE_NVC = r"""#!/bin/sh
printf '%s\n' "$@" > argv.txt
env > env.txt
pwd > cwd.txt
echo $$ > pid.tmp && mv pid.tmp pid.txt
case "$FAKE_NVC_MODE" in
  helper-keeps-pipe) sleep 60 & echo $! > helper.txt ;;
  helper-closes-pipe) sleep 60 >/dev/null 2>&1 & echo $! > helper.txt ;;
  # The helper notes its pid once it has left nvc's session, and nvc goes on after that.
  helper-escapes) setsid sh -c 'echo $$ > helper.txt; exec sleep 60' &
                  while [ ! -s helper.txt ]; do sleep 0.01; done ;;
  helper-escapes-and-writes) setsid sh -c 'echo $$ > helper.txt; while echo more; do sleep 0.01; done' &
                             while [ ! -s helper.txt ]; do sleep 0.01; done ;;
  helper-notes-term) sh -c 'trap "echo term >> term.txt" TERM; echo $$ > helper.txt; while :; do sleep 0.05; done' &
                     while [ ! -s helper.txt ]; do sleep 0.01; done ;;
  linger) echo "started"; exec sleep 60 ;;
  reports-on-int) trap 'echo "** TESTS=3 PASS=1 FAIL=2 SKIP=0 **"; exit 1' INT
                  echo "started"; while :; do sleep 0.05; done ;;
  ignores-int) trap '' INT; echo "started"; exec sleep 60 ;;
  linger-no-newline) printf "started"; exec sleep 60 ;;
  interrupt-caller) echo "started"; while [ -n "$FAKE_GO" ] && [ ! -e "$FAKE_GO" ]; do sleep 0.01; done
                    kill -USR1 $PPID; exec sleep 60 ;;
  odd-byte) printf 'odd \377 byte\n' ;;
  output) cat "$FAKE_OUTPUT"; exit 0 ;;
  split-summary) printf '%56s** TESTS=5 PA' ''; sleep 0.2
                 printf 'SS=5 FAIL=0 SKIP=0                    3.00           0.03        116.16  **\n'; exit 0 ;;
  flood-no-newline) head -c "$FAKE_FLOOD" /dev/zero | tr '\0' x ;;
  results) cat "$FAKE_RESULTS" > "${COCOTB_RESULTS_FILE:-results.xml}" ;;
  results-fifo) mkfifo "${COCOTB_RESULTS_FILE:-results.xml}" ;;
  nothing) exit 0 ;;
esac
echo "     0.00ns INFO     cocotb.regression                  running tb_top"
# cocotb's total line, as its regression manager lays out its summary table
printf '%56s** %-40s  %6s  %12s   %12s   %11s  **\n' '' \
    "TESTS=${FAKE_TESTS:-3} PASS=${FAKE_PASS:-2} FAIL=${FAKE_FAIL:-1} SKIP=${FAKE_SKIP:-0}" '' 3.00 0.03 116.16
exit ${FAKE_STATUS:-0}
"""


def cocotb_total(tests, passed, failed, skipped, *, xfail=None, width=0, indent=" " * 56, sim="3.00", real="0.03",
                 ratio="116.16"):
    """The total line of cocotb's summary table (1.9 and 2.x lay it out alike), without its line end."""
    name = f"TESTS={tests} PASS={passed} FAIL={failed} SKIP={skipped}"
    if xfail is not None:
        name += f" XFAIL={xfail}"
    width = max(width, len(name))
    return f"{indent}** {name:<{width}}  {'':^6}  {sim:>12}   {real:>12}   {ratio:>11}  **"


# Stands for the interpreter that cocotb is installed for: answers the layer's query (-c) with
# the report of the cocotb of FAKE_COCOTB_VERSION, and notes each time it is asked.
FAKE_COCOTB_PYTHON = r"""#!/bin/sh
echo asked >> "$(dirname "$0")/asked.txt"
[ -z "$FAKE_QUERY_FAILS" ] || { echo "$FAKE_QUERY_FAILS" >&2; exit 1; }
version=${FAKE_COCOTB_VERSION:-2.1.0}
python=${FAKE_PYTHON_BIN:-/opt/venv/bin/python}
case "$version" in
  1.[0-8].*) printf '{"version": "%s", "python_bin": "%s"}\n' "$version" "$python"; exit 0 ;;
  1.*|2.0.*) entry= ;;
  *) entry=', "entry_point": "/opt/cocotb/simulator.so,initialize"' ;;
esac
printf '{"version": "%s", "python_bin": "%s", "vhpi": "%s", "libpython": "/opt/python/libpython3.10.so"%s}\n' \
  "$version" "$python" "${FAKE_VHPI:-/opt/cocotb/libcocotbvhpi_nvc.so}" "$entry"
"""

# cocotb-config as pip writes it: the layer reads its interpreter from the first line, or, for a
# path that a #! line cannot hold, from the second.
FAKE_COCOTB_CONFIG = "#!{python}\n# -*- coding: utf-8 -*-\nimport sys\n"
FAKE_COCOTB_CONFIG_SH = "#!/bin/sh\n'''exec' \"{python}\" \"$0\" \"$@\"\n' '''\nimport sys\n"


def write_executable(path, text):
    path.write_text(text)
    path.chmod(0o755)


def write_cocotb(bin_dir, python_text=FAKE_COCOTB_PYTHON):
    """A stand-in cocotb installation in BIN_DIR: its interpreter and its cocotb-config."""
    write_executable(bin_dir / "python-cocotb", python_text)
    python = bin_dir / "python-cocotb"
    write_executable(bin_dir / "cocotb-config",
                     (FAKE_COCOTB_CONFIG_SH if " " in str(python) else FAKE_COCOTB_CONFIG).format(python=python))
    return bin_dir / "asked.txt"


@pytest.fixture(autouse=True)
def nothing_known_of_cocotb(monkeypatch):
    """Each test asks cocotb afresh, and the interpreter running the tests lends none of its own."""
    monkeypatch.setattr(nvc_backend, "_cocotb_setups", {})


def alive(pid):
    """True while PID runs; a zombie has finished running."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] not in ("Z", "X")


def reaped(pid):
    """True when nothing is left of PID, not even a zombie: its parent has waited for it."""
    return not Path(f"/proc/{pid}").exists()


def group_members(pgid):
    members = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if int(fields[2]) == pgid and fields[0] not in ("Z", "X"):
                members.append(int(entry.name))
    return members


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


@pytest.fixture(autouse=True)
def bounded():
    """A run that hangs fails the test instead of the whole session."""

    def expire(signum, frame):
        raise TimeoutError("the test ran out of time")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(30)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture
def stand_ins(tmp_path, monkeypatch):
    """The stand-in nvc and cocotb-config first on PATH; BUILD/work exists."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_executable(bin_dir / "nvc", FAKE_NVC)
    write_cocotb(bin_dir)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    for name in ("QX_SIM_DETACH", "LIBPYTHON_LOC", "FAKE_NVC_MODE", "GPI_USERS", "PYGPI_PYTHON_BIN", "VIRTUAL_ENV",
                 "COCOTB_TRUST_INERTIAL_WRITES", "FAKE_COCOTB_VERSION", "FAKE_PYTHON_BIN", "FAKE_VHPI", "WAVES",
                 "FAKE_QUERY_FAILS"):
        monkeypatch.delenv(name, raising=False)
    build = tmp_path / "build"
    (build / "work").mkdir(parents=True)
    yield build
    # Whatever a failed test left running goes with it.
    for pid_file in ("pid.txt", "helper.txt"):
        if (build / pid_file).exists():
            pid = int((build / pid_file).read_text())
            for kill in (os.killpg, os.kill):
                try:
                    kill(pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass


def run(build, extra_env=None, sim_args=None):
    return nvc_backend.NVCBackend()._run_cocotb("tb_top", "test_tb_top", build, "work", sim_args, "vhdl",
                                                extra_env or {})


@pytest.mark.parametrize(
    "env, expected",
    [
        ({}, {"returncode": 0, "tests": 3, "passed": 2, "failed": 1, "skipped": 0}),
        ({"FAKE_STATUS": "1", "FAKE_TESTS": "12", "FAKE_PASS": "7", "FAKE_FAIL": "4", "FAKE_SKIP": "1"},
         {"returncode": 1, "tests": 12, "passed": 7, "failed": 4, "skipped": 1}),
    ],
)
def test_attached_run_streams_output_and_returns_summary(stand_ins, capsys, env, expected):
    result = run(stand_ins, env)
    assert result == expected
    out = capsys.readouterr().out
    assert "cocotb.regression" in out
    assert f"TESTS={expected['tests']} PASS={expected['passed']}" in out


NO_TEST = "cocotb ran no test: nvc exited 0 without a cocotb summary (TESTS=... PASS=...); returncode 1"


@pytest.mark.parametrize("status, returncode", [(2, 2), (0, 1)])
def test_run_without_summary_reports_none_counts(stand_ins, tmp_path, capsys, status, returncode):
    write_executable(tmp_path / "bin" / "nvc", f"#!/bin/sh\necho 'nvc: no cocotb here'\nexit {status}\n")
    assert run(stand_ins) == {"returncode": returncode, "tests": None, "passed": None, "failed": None,
                              "skipped": None}
    # An exit status of 0 without a summary would read as success: it is reported as 1, and said.
    out = capsys.readouterr().out
    assert "nvc: no cocotb here" in out
    assert (NO_TEST in out) == (status == 0)


def environment_of_the_run(build):
    return dict(line.split("=", 1) for line in (build / "env.txt").read_text().splitlines() if "=" in line)


def test_nvc_command_line_environment_and_directory(stand_ins):
    run(stand_ins, {"FAKE_MARK": "from-extra-env", "MODULE": "test_override"}, ["--stop-time=1us", "--wave"])
    argv = (stand_ins / "argv.txt").read_text().splitlines()
    build = str(stand_ins)
    # Global options first, then elaboration as cocotb's runner has it, run options last.
    assert argv == [f"--work=work:{build}/work", "-L", build, "-e", "tb_top", "--no-save", "--jit", "-r",
                    "--load=/opt/cocotb/libcocotbvhpi_nvc.so", "--stop-time=1us", "--wave"]
    env = environment_of_the_run(stand_ins)
    assert env["MODULE"] == "test_override"  # extra_env is laid over cocotb's variables
    assert env["COCOTB_TEST_MODULES"] == "test_tb_top"
    assert env["TOPLEVEL"] == env["COCOTB_TOPLEVEL"] == "tb_top"
    assert env["TOPLEVEL_LANG"] == "vhdl"
    assert env["FAKE_MARK"] == "from-extra-env"
    assert env["LIBPYTHON_LOC"] == "/opt/python/libpython3.10.so"
    assert env["PYTHONPATH"].split(os.pathsep)[0] == os.getcwd()
    assert (stand_ins / "cwd.txt").read_text().strip() == build


@pytest.mark.parametrize(
    "toplevel, keywords, extra_env, elaboration, run_options, cocotb_toplevel",
    [
        ("tb_top", {"parameters": {"DATA_WIDTH": 32, "NAME": "x y", "FLAG": True}, "elab_args": ["-O0"]}, {},
         ["-O0", "-gDATA_WIDTH=32", "-gNAME=x y", "-gFLAG=True"], [], "tb_top"),
        ("dff-behavioral", {}, {}, [], [], "dff"),
        ("dff-behavioral", {}, {"WAVES": "1"}, [], ["--wave=BUILD/dff-behavioral.fst"], "dff"),
        ("tb_top", {"parameters": {}, "elab_args": ()}, {"WAVES": "0"}, [], [], "tb_top"),
    ],
    ids=["generics and elaboration options", "entity-arch", "waves", "nothing asked"],
)
def test_elaboration_options_generics_architecture_and_waves(stand_ins, toplevel, keywords, extra_env, elaboration,
                                                             run_options, cocotb_toplevel):
    nvc_backend.NVCBackend()._run_cocotb(toplevel, "test_tb_top", stand_ins, "work", ["--stop-time=1us"], "vhdl",
                                         extra_env, **keywords)
    argv = (stand_ins / "argv.txt").read_text().splitlines()
    run_options = [option.replace("BUILD", str(stand_ins)) for option in run_options]
    assert argv[3:] == ["-e", toplevel, "--no-save", "--jit", *elaboration, "-r",
                        "--load=/opt/cocotb/libcocotbvhpi_nvc.so", *run_options, "--stop-time=1us"]
    env = environment_of_the_run(stand_ins)
    assert env["TOPLEVEL"] == env["COCOTB_TOPLEVEL"] == cocotb_toplevel


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"sim_args": "--stop-time=1us"}, TypeError, "sim_args must be a sequence of str, not a single str"),
        ({"elab_args": "-O0"}, TypeError, "elab_args must be a sequence of str, not a single str"),
        ({"sim_args": b"--stop-time=1us"}, TypeError, "sim_args must be a sequence of str, not a single bytes"),
        ({"sim_args": 3}, TypeError, "sim_args must be a sequence of str, not int"),
        ({"elab_args": ["-O0", Path("x")]}, TypeError, "elab_args[1] must be str, not PosixPath"),
        ({"parameters": [("DATA_WIDTH", 32)]}, TypeError, "parameters must be a mapping"),
        ({"parameters": {1: 32}}, TypeError, "parameters keys must be str"),
        ({"parameters": {"A=B": 1}}, ValueError, "'A=B' is not a generic name"),
        ({"extra_env": {"WAVES": "maybe"}}, ValueError, "WAVES='maybe'"),
    ],
    ids=["sim_args str", "elab_args str", "sim_args bytes", "sim_args int", "elab_args item", "parameters list",
         "parameters key", "parameters name", "WAVES"],
)
def test_bad_arguments_are_refused_before_anything_starts(stand_ins, monkeypatch, arguments, error, message):
    asked = stand_ins.parent / "bin" / "asked.txt"
    arguments = {"sim_args": None, "extra_env": {}, **arguments}
    with pytest.raises(error) as raised:
        nvc_backend.NVCBackend()._run_cocotb("tb_top", "test_tb_top", stand_ins, "work", language="vhdl",
                                             **arguments)
    assert message in str(raised.value)
    assert not (stand_ins / "argv.txt").exists()
    if "WAVES" not in message:
        assert not asked.exists()


@pytest.mark.parametrize("detach", [False, True])
def test_a_missing_nvc_is_said_so(stand_ins, monkeypatch, detach):
    (stand_ins.parent / "bin" / "nvc").unlink()
    monkeypatch.setenv("PATH", f"{stand_ins.parent / 'bin'}{os.pathsep}/nowhere")
    monkeypatch.setattr(nvc_backend, "_systemd_run_user_available", lambda: False)
    with pytest.raises(FileNotFoundError, match="nvc was not found on PATH"):
        run(stand_ins, {"QX_SIM_DETACH": "1"} if detach else {})


def test_a_missing_build_directory_is_not_taken_for_a_missing_nvc(stand_ins, tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        run(tmp_path / "no such build")
    assert "nvc was not found" not in str(raised.value)


@pytest.mark.parametrize("given", [str, Path])
def test_relative_build_dir_is_made_absolute(stand_ins, tmp_path, monkeypatch, given):
    monkeypatch.chdir(tmp_path)
    run(given("build"))
    build = str(stand_ins)
    argv = (stand_ins / "argv.txt").read_text().splitlines()
    assert argv[:3] == [f"--work=work:{build}/work", "-L", build]
    assert (stand_ins / "cwd.txt").read_text().strip() == build


# What each cocotb line needs beyond the shared variables, as its makefiles and runner set it;
# PYTHON stands for the interpreter the config tool names, VENV for its virtual environment.
LINE_2 = {"GPI_USERS": "/opt/python/libpython3.10.so;/opt/cocotb/simulator.so,initialize",
          "PYGPI_PYTHON_BIN": "PYTHON", "COCOTB_TRUST_INERTIAL_WRITES": "1", "VIRTUAL_ENV": None,
          "LIBPYTHON_LOC": "/opt/python/libpython3.10.so"}
# 2.0 has no entry point to name: it loads libpython from LIBPYTHON_LOC itself.
LINE_2_0 = {**LINE_2, "GPI_USERS": None}
LINE_1 = {"GPI_USERS": None, "PYGPI_PYTHON_BIN": "PYTHON", "COCOTB_TRUST_INERTIAL_WRITES": None,
          "VIRTUAL_ENV": "VENV"}
CALLERS = {"GPI_USERS": "/mine/libpython.so;/mine/entry,go", "PYGPI_PYTHON_BIN": "/mine/python",
           "COCOTB_TRUST_INERTIAL_WRITES": "0", "VIRTUAL_ENV": "/mine/venv", "LIBPYTHON_LOC": "/mine/libpython.so"}


@pytest.mark.parametrize(
    "version, venv, extra_env, expected",
    [
        ("2.1.0", False, {}, LINE_2),
        ("2.0.1", True, {}, LINE_2_0),
        ("1.9.2", True, {}, LINE_1),
        # 1.x without a virtual environment: the interpreter's own installation.
        ("1.9.2", False, {}, {**LINE_1, "VIRTUAL_ENV": None}),
        ("2.1.0", False, CALLERS, CALLERS),
        ("1.9.2", True, CALLERS, CALLERS),
    ],
    ids=["2.1", "2.0 in a venv", "1.9 in a venv", "1.9 without a venv", "2.1, set by the caller",
         "1.9, set by the caller"],
)
def test_environment_per_cocotb_line(stand_ins, tmp_path, monkeypatch, version, venv, extra_env, expected):
    monkeypatch.setenv("FAKE_COCOTB_VERSION", version)
    python, venv_dir = "/opt/venv/bin/python", tmp_path / "cocotb venv"
    if venv:
        (venv_dir / "bin").mkdir(parents=True)
        (venv_dir / "pyvenv.cfg").write_text("home = /usr/bin\n")
        python = str(venv_dir / "bin" / "python")
        monkeypatch.setenv("FAKE_PYTHON_BIN", python)
    expected = {name: value if value is None else value.replace("PYTHON", python).replace("VENV", str(venv_dir))
                for name, value in expected.items()}
    run(stand_ins, extra_env)
    env = environment_of_the_run(stand_ins)
    assert {name: env.get(name) for name in expected} == expected


# A cocotb 2.1 importable by this interpreter: what the layer's query reads of it.
FAKE_COCOTB_PACKAGE = {
    "cocotb/__init__.py": "__version__ = '2.1.0'\n",
    "cocotb-2.1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: cocotb\nVersion: 2.1.0\n",
    "cocotb_tools/__init__.py": "",
    "cocotb_tools/config.py": textwrap.dedent("""\
        def lib_entry(interface, simulator):
            return "/opt/in-process/libcocotb%s_%s.so" % (interface, simulator)
        def pygpi_entry_point():
            return "/opt/in-process/simulator.so,initialize"
    """),
    # cocotb's way to libpython starts ldconfig: in the caller's process the layer asks the
    # interpreter itself, and starts nothing but the run.
    "find_libpython.py": "def find_libpython():\n    raise AssertionError('find_libpython called in-process')\n",
}


def no_subprocess(*args, **kwargs):
    raise AssertionError(f"a process was started to ask cocotb: {args}")


@pytest.mark.parametrize("installed", ["in this interpreter", "script beside the interpreter", "only on PATH"])
def test_the_interpreters_own_cocotb_comes_before_path(stand_ins, tmp_path, monkeypatch, installed):
    interpreter_dir = tmp_path / "interpreter bin"
    interpreter_dir.mkdir()
    (interpreter_dir / "python").symlink_to(sys.executable)
    monkeypatch.setattr(sys, "executable", str(interpreter_dir / "python"))
    if installed == "in this interpreter":
        for name, text in FAKE_COCOTB_PACKAGE.items():
            (tmp_path / "site" / name).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / "site" / name).write_text(text)
        monkeypatch.syspath_prepend(str(tmp_path / "site"))
        monkeypatch.setattr(nvc_backend.subprocess, "check_output", no_subprocess)
        started = []
        real_popen = subprocess.Popen

        def counting_popen(argv, **kwargs):
            started.append(argv[0])
            return real_popen(argv, **kwargs)

        monkeypatch.setattr(nvc_backend.subprocess, "Popen", counting_popen)
        expected = "/opt/in-process/libcocotbvhpi_nvc.so"
    elif installed == "script beside the interpreter":
        write_cocotb(interpreter_dir, FAKE_COCOTB_PYTHON.replace("/opt/cocotb/", "/opt/beside/"))
        expected = "/opt/beside/libcocotbvhpi_nvc.so"
    else:
        expected = "/opt/cocotb/libcocotbvhpi_nvc.so"
    for _ in range(2):
        run(stand_ins)
        argv = (stand_ins / "argv.txt").read_text().splitlines()
        assert f"--load={expected}" in argv
    if installed == "in this interpreter":
        assert started == ["nvc", "nvc"]
        libpython, entry_point = environment_of_the_run(stand_ins)["GPI_USERS"].split(";")
        assert entry_point == "/opt/in-process/simulator.so,initialize"
        assert Path(libpython).name.startswith("libpython") and Path(libpython).is_file()


def test_cocotb_is_asked_once_per_installation(stand_ins, tmp_path, monkeypatch):
    asked = stand_ins.parent / "bin" / "asked.txt"
    for _ in range(3):
        run(stand_ins)
    assert asked.read_text().splitlines() == ["asked"]
    # Another cocotb installed in its place (pip rewrites the script) is asked again.
    config = stand_ins.parent / "bin" / "cocotb-config"
    config.write_text(config.read_text() + "# reinstalled\n")
    monkeypatch.setenv("FAKE_COCOTB_VERSION", "2.0.1")
    run(stand_ins)
    assert asked.read_text().splitlines() == ["asked", "asked"]
    assert "GPI_USERS" not in environment_of_the_run(stand_ins)


@pytest.mark.parametrize(
    "setting, message",
    [
        ({"FAKE_COCOTB_VERSION": "1.8.1"},
         "cocotb 1.8.1 (installed for /opt/venv/bin/python) has no nvc support: "
         "the nvc backend needs cocotb 1.9 or later"),
        ({"FAKE_QUERY_FAILS": "ModuleNotFoundError: No module named 'find_libpython'"},
         "No module named 'find_libpython'"),
        ({"PATH": "/nowhere"}, "cocotb was not found: this interpreter has no cocotb, and no cocotb-config is on PATH"),
    ],
    ids=["cocotb 1.8", "cocotb that fails to answer", "no cocotb"],
)
def test_a_cocotb_that_cannot_serve_is_said_so(stand_ins, monkeypatch, setting, message):
    for name, value in setting.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(RuntimeError) as raised:
        run(stand_ins)
    assert message in str(raised.value)
    assert not (stand_ins / "argv.txt").exists()


@pytest.mark.parametrize("mode", ["helper-keeps-pipe", "helper-closes-pipe"])
def test_attached_run_leaves_no_process_of_its_group(stand_ins, mode):
    started = time.monotonic()
    result = run(stand_ins, {"FAKE_NVC_MODE": mode})
    assert time.monotonic() - started < 10
    assert result["returncode"] == 0 and result["tests"] == 3
    nvc_pid = int((stand_ins / "pid.txt").read_text())
    assert not alive(int((stand_ins / "helper.txt").read_text()))
    assert group_members(nvc_pid) == []
    assert reaped(nvc_pid)  # the run waited for its child: no zombie is left to the caller


class _RecordedProcess:
    def __init__(self):
        self.pid = 12345
        self.returncode = 0
        self.stdout = [cocotb_total(1, 1, 0, 0) + "\n"]

    def wait(self):
        return self.returncode


@pytest.mark.parametrize(
    "process_env, extra_env, detached",
    [
        (None, {"QX_SIM_DETACH": "1"}, True),
        ("1", {}, True),  # the run's environment holds what the process environment holds
        ("1", {"QX_SIM_DETACH": "0"}, False),  # and extra_env overrides it for this run
        (None, {"QX_SIM_DETACH": "yes"}, False),
    ],
)
def test_detach_is_decided_by_the_runs_environment(stand_ins, monkeypatch, process_env, extra_env, detached):
    launches = []

    def recording_popen(argv, **kwargs):
        launches.append((argv, kwargs))
        return _RecordedProcess()

    if process_env is not None:
        monkeypatch.setenv("QX_SIM_DETACH", process_env)
    monkeypatch.setattr(nvc_backend.subprocess, "check_output", lambda *args, **kwargs: "/opt/libvhpi.so")
    monkeypatch.setattr(nvc_backend.subprocess, "Popen", recording_popen)
    monkeypatch.setattr(nvc_backend, "_reap_process_group", lambda proc: None)
    monkeypatch.setattr(nvc_backend, "_systemd_run_user_available", lambda: False)
    run(stand_ins, extra_env)
    [(argv, kwargs)] = launches
    assert argv[0] == "nvc"
    assert (kwargs["preexec_fn"] is None) == detached
    assert kwargs["start_new_session"] is True


def test_hook_kills_a_child_whose_parent_is_not_the_launcher(stand_ins, monkeypatch):
    """The child of a process other than the recorded launcher ends itself before exec: the
    situation of a child whose launcher died between fork and the hook."""
    real_popen = subprocess.Popen
    exit_codes = []

    def popen_from_a_forked_process(argv, **kwargs):
        pid = os.fork()
        if pid == 0:
            try:
                code = real_popen(["true"], preexec_fn=kwargs["preexec_fn"]).wait()
                os._exit(0 if code == -signal.SIGKILL else 1)
            except BaseException:
                os._exit(2)
        exit_codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        return _RecordedProcess()

    monkeypatch.setattr(nvc_backend.subprocess, "check_output", lambda *args, **kwargs: "/opt/libvhpi.so")
    monkeypatch.setattr(nvc_backend.subprocess, "Popen", popen_from_a_forked_process)
    monkeypatch.setattr(nvc_backend, "_reap_process_group", lambda proc: None)
    run(stand_ins)
    assert exit_codes == [0]


# Prints the death signal of the process that runs it (prctl PR_GET_PDEATHSIG); with "call",
# after calling the hook itself.
DEATH_SIGNAL = textwrap.dedent("""\
    import ctypes, sys
    if sys.argv[1] == "call":
        sys.path.insert(0, sys.argv[2])
        from vintal_core.sim.backends import nvc_backend
        nvc_backend._set_pdeathsig()
    signal = ctypes.c_int(-1)
    ctypes.CDLL(None, use_errno=True).prctl(2, ctypes.byref(signal), 0, 0, 0)
    print(signal.value)
""")


@pytest.mark.parametrize("how", ["preexec_fn", "call"])
def test_hook_outside_a_launch_only_sets_the_signal(how):
    """The death signal is SIGKILL, and the process goes on (no launcher is recorded)."""
    hook = nvc_backend._set_pdeathsig if how == "preexec_fn" else None
    completed = subprocess.run([sys.executable, "-c", DEATH_SIGNAL, how, str(REPO_ROOT)], preexec_fn=hook,
                               capture_output=True, text=True, timeout=60)
    assert (completed.returncode, completed.stdout.strip()) == (0, str(int(signal.SIGKILL))), completed.stderr


@pytest.fixture
def recorded(monkeypatch):
    """The real Popen, keeping the nvc process objects it makes for a look after the run."""
    made = []
    real_popen = subprocess.Popen

    def keeping_popen(argv, *args, **kwargs):
        proc = real_popen(argv, *args, **kwargs)
        if argv[0] == "nvc" and "-r" in argv:
            made.append(proc)
            # A stand-in that signals the caller waits for this, so that the signal cannot
            # come before the process object is kept.
            go = (kwargs.get("env") or {}).get("FAKE_GO")
            if go:
                Path(go).touch()
        return proc

    monkeypatch.setattr(nvc_backend.subprocess, "Popen", keeping_popen)
    return made


@pytest.mark.parametrize("detach", [False, True])
def test_run_closes_the_pipe_and_collects_the_child(stand_ins, recorded, monkeypatch, detach):
    monkeypatch.setattr(nvc_backend, "_systemd_run_user_available", lambda: False)
    assert run(stand_ins, {"QX_SIM_DETACH": "1"} if detach else {})["tests"] == 3
    [proc] = recorded
    assert proc.stdout.closed
    assert proc.returncode == 0


class _Interrupted(Exception):
    pass


class _InterruptingStdout(io.StringIO):
    """Raises KeyboardInterrupt from the first write that holds "started"."""

    def write(self, text):
        if "started" in text:
            raise KeyboardInterrupt
        return super().write(text)


class _SignallingStdout(io.StringIO):
    """Signals its own process from the first write that holds "started", as a signal that
    arrives while the echo writes: the handler runs inside the write."""

    def write(self, text):
        if "started" in text:
            os.kill(os.getpid(), signal.SIGUSR1)
        return super().write(text)


@pytest.fixture
def usr1_raises():
    def interrupt(signum, frame):
        raise _Interrupted

    previous = signal.signal(signal.SIGUSR1, interrupt)
    yield
    signal.signal(signal.SIGUSR1, previous)


@pytest.mark.parametrize("how, raised", [("signal handler", _Interrupted), ("echo", KeyboardInterrupt),
                                         ("signal handler during the echo", _Interrupted)])
def test_interrupted_run_reaps_once_closes_and_collects(stand_ins, recorded, monkeypatch, usr1_raises, ctrl_c, tmp_path,
                                                        how, raised):
    """The run ends on an exception while nvc runs: from a Python signal handler (nvc signals the
    caller after its first line, or the signal comes while the echo writes, where the echo's
    leniency towards a failing stream must not swallow it) or from sys.stdout's write."""
    reaped = []
    real_reap = nvc_backend._reap_process_group

    def counting_reap(proc):
        reaped.append(proc.pid)
        real_reap(proc)

    monkeypatch.setattr(nvc_backend, "_reap_process_group", counting_reap)
    if how != "signal handler":
        monkeypatch.setattr(sys, "stdout", _InterruptingStdout() if how == "echo" else _SignallingStdout())
    with pytest.raises(raised):
        run(stand_ins, {"FAKE_NVC_MODE": "interrupt-caller" if how == "signal handler" else "linger",
                        "FAKE_GO": str(tmp_path / "go")})
    [proc] = recorded
    assert reaped == [proc.pid]
    assert proc.stdout.closed
    # A KeyboardInterrupt is passed on to nvc's group first (which ends the stand-in's sleep).
    assert proc.returncode == -(signal.SIGINT if raised is KeyboardInterrupt else signal.SIGTERM)
    assert not alive(proc.pid)


class _CtrlCStdout(io.StringIO):
    """A terminal's Ctrl-C at the first write that holds "started": SIGINT to this process, and
    again AGAIN seconds later when AGAIN is set."""

    def __init__(self, again=None):
        super().__init__()
        self.again = again

    def write(self, text):
        written = super().write(text)
        if "started" in text:
            if self.again is not None:
                threading.Timer(self.again, os.kill, (os.getpid(), signal.SIGINT)).start()
            os.kill(os.getpid(), signal.SIGINT)
        return written


@pytest.fixture
def ctrl_c(monkeypatch):
    """SIGINT raises KeyboardInterrupt here, as in an interactive interpreter, and the processes
    started meanwhile get its default action (a runner started in the background, as make test's
    jobs are, has SIGINT ignored, which they would inherit)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize(
    "mode, grace, again, returncode, shown, took",
    [
        # nvc stops on SIGINT and cocotb's summary comes after it: echoed, then the interrupt.
        ("reports-on-int", 30, None, 1, "TESTS=3 PASS=1 FAIL=2 SKIP=0", (0, 5)),
        # nvc ignores SIGINT: the group is ended once the grace period is over.
        ("ignores-int", 0.5, None, -signal.SIGTERM, "started", (0.5, 5)),
        # A second Ctrl-C does not wait for the rest of the grace period.
        ("ignores-int", 30, 0.3, -signal.SIGTERM, "started", (0.3, 5)),
    ],
    ids=["nvc reports", "nvc ignores SIGINT", "a second Ctrl-C"],
)
def test_ctrl_c_passes_the_interrupt_to_nvc_and_waits_a_grace_period(stand_ins, recorded, monkeypatch, ctrl_c, mode,
                                                                      grace, again, returncode, shown, took):
    monkeypatch.setattr(nvc_backend, "_INTERRUPT_GRACE", grace)
    stdout = _CtrlCStdout(again)
    monkeypatch.setattr(sys, "stdout", stdout)
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        run(stand_ins, {"FAKE_NVC_MODE": mode})
    elapsed = time.monotonic() - started
    [proc] = recorded
    assert proc.returncode == returncode
    assert group_members(proc.pid) == []
    assert shown in stdout.getvalue()
    assert took[0] <= elapsed < took[1]


def test_ctrl_c_leaves_a_detached_nvc_alone(stand_ins, recorded, monkeypatch, ctrl_c):
    monkeypatch.setattr(nvc_backend, "_systemd_run_user_available", lambda: False)
    monkeypatch.setattr(nvc_backend, "_INTERRUPT_GRACE", 30)
    monkeypatch.setattr(sys, "stdout", _CtrlCStdout())
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        run(stand_ins, {"FAKE_NVC_MODE": "linger", "QX_SIM_DETACH": "1"})
    assert time.monotonic() - started < 5
    [proc] = recorded
    assert alive(proc.pid)  # not interrupted, not ended: the stand_ins fixture ends it


@pytest.fixture(params=["SIGCHLD default", "SIGCHLD ignored"])
def sigchld(request):
    """Once with SIGCHLD as Python leaves it, once ignored: then the kernel collects every
    child at once and nothing is left to wait for."""
    previous = signal.signal(signal.SIGCHLD, signal.SIG_IGN if request.param == "SIGCHLD ignored" else signal.SIG_DFL)
    yield request.param
    signal.signal(signal.SIGCHLD, previous)


@pytest.mark.parametrize(
    "mode, helper_outlives_the_run",
    [
        ("helper-keeps-pipe", False),  # in nvc's group: ended with it
        ("helper-escapes", True),  # a session of its own: nobody ends it, it cannot hold the run
        ("helper-escapes-and-writes", False),  # writes on: the closed pipe ends it (SIGPIPE)
    ],
)
def test_a_helper_holding_the_pipe_does_not_hold_the_run(stand_ins, sigchld, mode, helper_outlives_the_run):
    started = time.monotonic()
    result = run(stand_ins, {"FAKE_NVC_MODE": mode})
    assert time.monotonic() - started < 5
    assert result["tests"] == 3
    nvc_pid = int((stand_ins / "pid.txt").read_text())
    helper = int((stand_ins / "helper.txt").read_text())
    assert group_members(nvc_pid) == []
    if helper_outlives_the_run:
        time.sleep(0.2)
        assert alive(helper)
    else:
        assert wait_until(lambda: not alive(helper), timeout=5)


def test_group_ending_sends_sigterm_first(stand_ins):
    """A helper that traps SIGTERM notes it and goes on: SIGKILL after the grace period ends it."""
    started = time.monotonic()
    run(stand_ins, {"FAKE_NVC_MODE": "helper-notes-term"})
    slow = time.monotonic() - started
    assert (stand_ins / "term.txt").read_text() == "term\n"
    assert not alive(int((stand_ins / "helper.txt").read_text()))
    # Against that grace period, a run whose group is gone with nvc returns at once.
    started = time.monotonic()
    run(stand_ins)
    assert (time.monotonic() - started) * 5 < slow


# ---------------------------------------------------------------------------------------------
# The output: echo in bounded chunks, the summary in linear time, an echo never ends a run


TOTAL = cocotb_total(4, 2, 1, 1)


@pytest.mark.parametrize(
    "output, expected",
    [
        (f"{TOTAL}\n", (4, 2, 1, 1)),
        (f"{cocotb_total(4, 2, 1, 1, indent='')}\n", (4, 2, 1, 1)),  # a log without an indent
        (f"{cocotb_total(3, 1, 1, 0, xfail=1)}\n", (3, 1, 1, 0)),  # cocotb 2.x's XFAIL preview
        (f"{cocotb_total(12, 12, 0, 0, width=300)}\n", (12, 12, 0, 0)),  # a long test name widens the column
        (f"{cocotb_total(1, 1, 0, 0, sim='0.00', real='0.00', ratio='nan')}\n", (1, 1, 0, 0)),
        (f"{cocotb_total(1, 1, 0, 0, sim='123456789012.50', real='99999.99', ratio='inf')}\n", (1, 1, 0, 0)),
        (f"{TOTAL}\r\n", (4, 2, 1, 1)),
        (TOTAL, (4, 2, 1, 1)),  # no line end before the end of output
        (f"{cocotb_total(1, 1, 0, 0)}\n{cocotb_total(3, 1, 2, 0)}\nbye\n", (3, 1, 2, 0)),  # the last
        (f"{cocotb_total(3, 1, 2, 0)}\n{cocotb_total(9, 'x', 0, 0)}\n", (3, 1, 2, 0)),
        # Look-alikes: none is the line cocotb writes.
        ("TESTS=7 PASS=7 FAIL=0 SKIP=0\n", None),
        ("** Note: 0ms+0: TESTS=7 PASS=7 FAIL=0 SKIP=0\n", None),  # a design's report
        (f"{TOTAL.replace('** TESTS', '** SUBTESTS')}\n", None),
        (f"{TOTAL.replace('** TESTS', 'x ** TESTS')}\n", None),
        (f"{TOTAL} and more\n", None),
        (f"{TOTAL.replace(' PASS', '  PASS')}\n", None),
        (f"{TOTAL.replace(' ', chr(9))}\n", None),
        ("** TESTS=4 PASS=2 FAIL=1 SKIP=1 **\n", None),  # no times
        ("** TESTS=4 PASS=2 FAIL=1 SKIP=1         3.00   0.03   116.16  **\n", None),  # a column too narrow
        (f"{cocotb_total(1, 1, 0, 0, sim='3.0')}\n", None),
        (f"{TOTAL.replace('  **', ' **')}\n", None),
        (f"{TOTAL.replace('SKIP=1', 'SKIP=')}\n", None),
        (f"{cocotb_total(99999999999999999999, 1, 0, 0)}\n", None),  # beyond 64 bits: not a count
        (f"{TOTAL.lower()}\n", None),
        (f"{TOTAL[:80]}\n{TOTAL[80:]}\n", None),  # a summary lies in one line
    ],
    # Short names: pytest 8 puts the test's id into the environment of every child.
    ids=["cocotb", "no indent", "xfail", "wide", "nan", "inf", "crlf", "no line end", "the last", "a broken one",
         "bare words", "report", "subtests", "prefix", "suffix", "two blanks", "tabs", "no times", "narrow",
         "one decimal", "one blank at the end", "no count", "beyond 64 bits", "lower case", "two lines"],
)
def test_summary_found_in_the_output(stand_ins, tmp_path, output, expected):
    (tmp_path / "output").write_text(output)
    result = run(stand_ins, {"FAKE_NVC_MODE": "output", "FAKE_OUTPUT": str(tmp_path / "output")})
    assert (result["tests"], result["passed"], result["failed"], result["skipped"]) == (expected or (None,) * 4)


def test_summary_cut_across_two_reads(stand_ins):
    result = run(stand_ins, {"FAKE_NVC_MODE": "split-summary"})
    assert (result["tests"], result["passed"], result["failed"], result["skipped"]) == (5, 5, 0, 0)


def junit(*outcomes):
    """A results file as cocotb writes one: a testcase per outcome ("pass", "failure", "error",
    "skipped")."""
    cases = "".join(f'<testcase name="t{i}" classname="test_tb_top" time="0.001">'
                    + ("" if outcome == "pass" else f'<{outcome} message="m" />') + "</testcase>"
                    for i, outcome in enumerate(outcomes))
    return f'<?xml version="1.0" encoding="utf-8"?><testsuites name="results"><testsuite name="all">{cases}' \
           "</testsuite></testsuites>"


@pytest.mark.parametrize(
    "results, results_file, expected",
    [
        # The file wins over the text (3 tests, 2 passed, 1 failed).
        (junit("pass", "pass", "failure", "error", "skipped"), None, (5, 2, 2, 1)),
        (junit("pass"), "named results.xml", (1, 1, 0, 0)),
        (junit("skipped", "pass"), "ABSOLUTE", (2, 1, 0, 1)),
        # An empty name is no name: results.xml.
        (junit("pass", "skipped"), "", (2, 1, 0, 1)),
        # A file that is cut short, is no XML or holds no test leaves the choice to the text.
        (junit("pass", "pass")[:60], None, (3, 2, 1, 0)),
        ("not xml at all", None, (3, 2, 1, 0)),
        (junit(), None, (3, 2, 1, 0)),
    ],
    ids=["preferred", "named", "absolute", "empty name", "cut short", "no xml", "no test"],
)
def test_cocotbs_results_file_is_preferred_to_the_text(stand_ins, tmp_path, results, results_file, expected):
    (tmp_path / "results").write_text(results)
    extra_env = {"FAKE_NVC_MODE": "results", "FAKE_RESULTS": str(tmp_path / "results")}
    if results_file is not None:
        extra_env["COCOTB_RESULTS_FILE"] = str(tmp_path / "r.xml") if results_file == "ABSOLUTE" else results_file
    result = run(stand_ins, extra_env)
    assert (result["tests"], result["passed"], result["failed"], result["skipped"]) == expected
    assert result["returncode"] == 0


def test_a_results_file_left_by_an_earlier_run_is_removed_first(stand_ins, capsys):
    (stand_ins / "results.xml").write_text(junit("pass", "pass"))
    assert run(stand_ins, {"FAKE_NVC_MODE": "nothing"}) == {"returncode": 1, "tests": None, "passed": None,
                                                            "failed": None, "skipped": None}
    assert NO_TEST in capsys.readouterr().out
    assert not (stand_ins / "results.xml").exists()


HUGE_LINE_SCRIPT = """
import sys
sys.path.insert(0, {root!r})
from vintal_core.sim.backends import nvc_backend
line = open({output!r}).read()
class Process:
    pid = 12345
    returncode = 0
    def __init__(self):
        self.stdout = [line]
    def wait(self):
        return 0
if {via!r} == "pipe":
    result = nvc_backend.NVCBackend()._run_cocotb("tb", "test", {build!r}, "work", None, "vhdl",
                                                  {{"FAKE_NVC_MODE": "output", "FAKE_OUTPUT": {output!r}}})
else:
    nvc_backend.subprocess.check_output = lambda *args, **kwargs: "/opt/libvhpi.so"
    nvc_backend.subprocess.Popen = lambda argv, **kwargs: Process()
    result = nvc_backend.NVCBackend()._run_cocotb("tb", "test", {build!r}, "work", None, "vhdl", {{}})
print("RESULT", result["tests"], result["skipped"], file=sys.stderr)
"""


@pytest.mark.parametrize("via", ["pipe", "iterated lines"])
@pytest.mark.parametrize(
    "line, expected",
    [
        (cocotb_total("1" * 200_000, 1, 0, 0) + "\n", "None None"),
        (cocotb_total(1, 1, 0, 0, width=200_000) + "\n", "1 0"),
        (cocotb_total(1, 1, 0, "0" * 200_000 + "1") + "\n", "1 1"),
        ("** TESTS=" * 50_000 + "\n", "None None"),
    ],
    ids=["digits", "blanks", "leading zeros", "repeated starts"],
)
def test_a_huge_summary_like_line_is_parsed_in_a_child(stand_ins, tmp_path, via, line, expected):
    """In a child interpreter, so that a crash fails this test and not the session."""
    (tmp_path / "output").write_text(line)
    script = HUGE_LINE_SCRIPT.format(root=str(REPO_ROOT), build=str(stand_ins), output=str(tmp_path / "output"),
                                     via=via)
    env = dict(os.environ, LIBPYTHON_LOC="x")
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", script], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True, env=env, timeout=20)
    assert done.returncode == 0, done.stderr[-2000:]
    assert f"RESULT {expected}" in done.stderr
    assert time.monotonic() - started < 10


FLOOD_SCRIPT = """
import resource, sys
sys.path.insert(0, {root!r})
from vintal_core.sim.backends import nvc_backend
def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
before = peak_kib()
result = nvc_backend.NVCBackend()._run_cocotb("tb", "test", {build!r}, "work", None, "vhdl",
                                              {{"FAKE_NVC_MODE": "flood-no-newline", "FAKE_FLOOD": "{size}"}})
print("GROWTH", peak_kib() - before, "TESTS", result["tests"], file=sys.stderr)
"""


def test_output_without_newlines_keeps_memory_flat(stand_ins, tmp_path):
    """64 MiB without a newline, echoed to a file: the peak resident size of the caller barely
    grows, where a reader that waits for the line end holds all of it at once (several times)."""
    size = 64 * 1024 * 1024
    script = FLOOD_SCRIPT.format(root=str(REPO_ROOT), build=str(stand_ins), size=size)
    echoed = tmp_path / "echoed"
    with echoed.open("w") as out:
        done = subprocess.run([sys.executable, "-c", script], stdout=out, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, LIBPYTHON_LOC="x"), timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    growth_kib = int(done.stderr.split("GROWTH")[1].split()[0])
    assert growth_kib < 16 * 1024, done.stderr
    assert "TESTS 3" in done.stderr
    assert echoed.stat().st_size > size


class _BrokenStdout:
    def __init__(self, error):
        self.error = error

    def write(self, text):
        raise self.error

    def flush(self):
        raise self.error


def latin1_stdout():
    return io.TextIOWrapper(io.BytesIO(), encoding="latin-1")


@pytest.mark.parametrize("detach", [False, True])
@pytest.mark.parametrize(
    "make_stdout, make_stderr",
    [
        (latin1_stdout, None),  # strict and without U+FFFD, the stand-in for an odd byte
        (lambda: None, None),
        (lambda: None, lambda: None),
        (lambda: _BrokenStdout(OSError(errno.EPIPE, "Broken pipe")), None),
        (lambda: _BrokenStdout(ValueError("I/O operation on closed file")), None),
        (lambda: _BrokenStdout(RuntimeError("stdout went away")), None),
        (lambda: object(), None),  # no write at all
    ],
    ids=["latin-1", "stdout None", "stdout and stderr None", "EPIPE", "closed", "raising", "no write"],
)
def test_echo_never_ends_a_run(stand_ins, monkeypatch, recorded, make_stdout, make_stderr, detach):
    monkeypatch.setattr(nvc_backend, "_systemd_run_user_available", lambda: False)
    stdout = make_stdout()
    monkeypatch.setattr(sys, "stdout", stdout)
    if make_stderr is not None:
        monkeypatch.setattr(sys, "stderr", make_stderr())
    extra_env = {"FAKE_NVC_MODE": "odd-byte"}
    if detach:
        extra_env["QX_SIM_DETACH"] = "1"
    result = run(stand_ins, extra_env)
    assert result == {"returncode": 0, "tests": 3, "passed": 2, "failed": 1, "skipped": 0}
    [proc] = recorded
    assert proc.stdout.closed and proc.returncode == 0
    if make_stdout is latin1_stdout:
        stdout.flush()
        echoed = stdout.buffer.getvalue()
        assert b"odd ? byte\n" in echoed and b"TESTS=3 PASS=2" in echoed
        assert (b"QX_SIM_DETACH requested" in echoed) == detach


PARENT_SCRIPT = """
import sys
sys.path.insert(0, {root!r})
from vintal_core.sim.backends import nvc_backend
nvc_backend._systemd_run_user_available = lambda: False
nvc_backend.NVCBackend()._run_cocotb("tb_top", "test_tb_top", {build!r}, "work", None, "vhdl", {extra_env!r})
"""


@pytest.mark.parametrize("mode", ["linger", "linger-no-newline"])
@pytest.mark.parametrize("detach, survives", [(False, False), (True, True)])
def test_child_and_a_parent_killed_with_sigkill(stand_ins, tmp_path, detach, survives, mode):
    extra_env = {"FAKE_NVC_MODE": mode}
    if detach:
        extra_env["QX_SIM_DETACH"] = "1"
    script = PARENT_SCRIPT.format(root=str(REPO_ROOT), build=str(stand_ins), extra_env=extra_env)
    parent_out = tmp_path / "parent.out"
    with parent_out.open("w") as out:
        parent = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdout=out,
                                  stderr=subprocess.STDOUT)
    try:
        # "started" in the parent's output: it was echoed while the child still runs, also
        # without a line end.
        assert wait_until(lambda: "started" in parent_out.read_text()), parent_out.read_text()
        nvc_pid = int((stand_ins / "pid.txt").read_text())
        assert alive(nvc_pid)
    finally:
        parent.kill()
        parent.wait()
    if detach:
        assert "QX_SIM_DETACH requested but `systemd-run --user` is unavailable" in parent_out.read_text()
    if survives:
        time.sleep(0.5)
        assert alive(nvc_pid)
    else:
        assert wait_until(lambda: not alive(nvc_pid), timeout=5)


# ---------------------------------------------------------------------------------------------
# _reap_process_group on its own


class _Pid:
    def __init__(self, pid):
        self.pid = pid


@pytest.mark.parametrize("ignores_sigterm", [False, True])
def test_reap_ends_the_whole_group(ignores_sigterm):
    trap = "trap '' TERM; " if ignores_sigterm else ""
    leader = subprocess.Popen(["sh", "-c", f"{trap}sleep 60 & {trap}sleep 60 & wait"], start_new_session=True)
    try:
        assert wait_until(lambda: len(group_members(leader.pid)) == 3, timeout=5)
        started = time.monotonic()
        nvc_backend._reap_process_group(leader)
        assert time.monotonic() - started < 5
        assert group_members(leader.pid) == []
    finally:
        try:
            os.killpg(leader.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        leader.wait()


def test_reap_tolerates_a_group_that_is_gone():
    leader = subprocess.Popen(["true"], start_new_session=True)
    leader.wait()
    assert nvc_backend._reap_process_group(leader) is None


def test_reap_keeps_no_descriptor_per_look_at_proc():
    """A zombie leader can be signalled, so every call looks through /proc for live members."""
    leader = subprocess.Popen(["true"], start_new_session=True)
    try:
        assert wait_until(lambda: not alive(leader.pid), timeout=5)
        before = len(os.listdir("/proc/self/fd"))
        for _ in range(50):
            nvc_backend._reap_process_group(leader)
        assert len(os.listdir("/proc/self/fd")) == before
    finally:
        leader.wait()


@pytest.mark.parametrize("offset", [2 ** 32, -(2 ** 32)])
def test_reap_never_signals_a_group_that_a_pid_beyond_pid_t_would_wrap_to(offset):
    leader = subprocess.Popen(["sleep", "60"], start_new_session=True)
    try:
        assert nvc_backend._reap_process_group(_Pid(leader.pid + offset)) is None
        time.sleep(0.1)
        assert leader.poll() is None
    finally:
        leader.kill()
        leader.wait()


def test_reap_never_signals_the_callers_group():
    probe = (f"import os, sys; sys.path.insert(0, {str(REPO_ROOT)!r})\n"
             "from vintal_core.sim.backends import nvc_backend\n"
             "class P: pid = os.getpgrp()\n"
             "nvc_backend._reap_process_group(P())\n"
             "print('alive')\n")
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, start_new_session=True,
                          timeout=20)
    assert (done.returncode, done.stdout) == (0, "alive\n")


# ---------------------------------------------------------------------------------------------
# _systemd_run_user_available


@pytest.mark.parametrize(
    "state, status, expected",
    [("running", 0, True), ("degraded", 1, True), ("starting", 1, True), ("initializing", 1, False),
     ("stopping", 1, False), ("maintenance", 1, False), ("offline", 1, False), ("", 1, False)],
)
def test_systemd_probe_reads_the_user_managers_state(tmp_path, monkeypatch, state, status, expected):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_executable(bin_dir / "systemd-run", "#!/bin/sh\nexit 0\n")
    write_executable(bin_dir / "systemctl", f"#!/bin/sh\n[ \"$*\" = '--user is-system-running' ] || exit 9\n"
                                            f"echo '{state}'\nexit {status}\n")
    monkeypatch.setenv("PATH", str(bin_dir))
    assert nvc_backend._systemd_run_user_available() is expected


@pytest.mark.parametrize("present", [(), ("systemctl",), ("systemd-run",)])
def test_systemd_probe_needs_both_tools(tmp_path, monkeypatch, present):
    """A systemctl that reports a running manager does not do without systemd-run, nor the reverse."""
    for name in present:
        write_executable(tmp_path / name, "#!/bin/sh\necho running\n")
    monkeypatch.setenv("PATH", str(tmp_path))
    assert nvc_backend._systemd_run_user_available() is False


def test_an_interrupt_during_the_systemd_probe_is_not_taken_for_no_systemd(tmp_path, monkeypatch, usr1_raises):
    """What a signal handler raises while the probe waits is the caller's, not the probe's failure."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_executable(bin_dir / "systemd-run", "#!/bin/sh\nexit 0\n")
    write_executable(bin_dir / "systemctl", "#!/bin/sh\nkill -USR1 $PPID\nexec sleep 60\n")
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}/usr/bin{os.pathsep}/bin")
    with pytest.raises(_Interrupted):
        nvc_backend._systemd_run_user_available()


def test_systemd_probe_is_bounded_in_time(tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_executable(bin_dir / "systemd-run", "#!/bin/sh\nexit 0\n")
    write_executable(bin_dir / "systemctl", "#!/bin/sh\nexec sleep 60\n")
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}/usr/bin{os.pathsep}/bin")
    assert nvc_backend._SYSTEMD_PROBE_LIMIT == 5  # what users get
    monkeypatch.setattr(nvc_backend, "_SYSTEMD_PROBE_LIMIT", 0.3)
    started = time.monotonic()
    assert nvc_backend._systemd_run_user_available() is False
    assert 0.3 <= time.monotonic() - started < 3


# ---------------------------------------------------------------------------------------------
# The real nvc (first on PATH), with a VHPI plugin that does nothing in place of cocotb's

needs_nvc = pytest.mark.skipif(shutil.which("nvc") is None or shutil.which("cc") is None,
                               reason="nvc or a C compiler not installed")

REAL_TOTAL = cocotb_total(2, 1, 1, 0)

REAL_DESIGNS = {
    "summary": f"""
        write(output, "{REAL_TOTAL}" & LF);
        wait;""",
    # 4 MiB through nvc's own output without a line end, then the summary on a line of its own
    "flood without newlines": f"""
        for i in 1 to 4096 loop
            write(output, chunk);
        end loop;
        write(output, LF & "{REAL_TOTAL}" & LF);
        wait;""",
    # what a design reports is no summary, whatever its words
    "report": """
        report "TESTS=2 PASS=1 FAIL=1 SKIP=0";
        wait;""",
    "runs on": """
        report "started";
        loop
            wait for 1 ns;
        end loop;""",
}


@pytest.fixture
def real_nvc(tmp_path, monkeypatch):
    """BUILD/work holds the analysed design of the test's parameter; cocotb-config names the plugin."""

    def analyse(design):
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        plugin = tmp_path / "plugin.so"
        (tmp_path / "plugin.c").write_text("void (*vhpi_startup_routines[])(void) = {0};\n")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(plugin), str(tmp_path / "plugin.c")], check=True)
        write_cocotb(bin_dir)
        monkeypatch.setenv("FAKE_VHPI", str(plugin))
        monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
        monkeypatch.setenv("LIBPYTHON_LOC", "unused")
        monkeypatch.delenv("QX_SIM_DETACH", raising=False)
        source = tmp_path / "tb_top.vhd"
        source.write_text(textwrap.dedent("""
            use std.textio.all;
            entity tb_top is
            end entity;
            architecture sim of tb_top is
                constant chunk : string(1 to 1024) := (others => 'x');
            begin
                process
                begin
            """) + REAL_DESIGNS[design] + "\n    end process;\nend architecture;\n")
        build = tmp_path / "build"
        build.mkdir()
        subprocess.run(["nvc", f"--work=work:{build / 'work'}", "-a", str(source)], check=True, cwd=tmp_path)
        return build

    return analyse


@needs_nvc
@pytest.mark.parametrize("design", ["summary", "flood without newlines", "report"])
def test_real_nvc_run(real_nvc, recorded, capsys, design):
    result = run(real_nvc(design))
    if design == "report":
        assert result == {"returncode": 1, "tests": None, "passed": None, "failed": None, "skipped": None}
    else:
        assert result == {"returncode": 0, "tests": 2, "passed": 1, "failed": 1, "skipped": 0}
    [proc] = recorded
    assert proc.stdout.closed
    assert group_members(proc.pid) == []
    out = capsys.readouterr().out
    assert "TESTS=2 PASS=1 FAIL=1 SKIP=0" in out
    assert (NO_TEST in out) == (design == "report")
    if design == "flood without newlines":
        assert out.count("x") >= 4096 * 1024


@needs_nvc
def test_real_nvc_interrupted(real_nvc, recorded, monkeypatch):
    build = real_nvc("runs on")
    monkeypatch.setattr(sys, "stdout", _InterruptingStdout())
    with pytest.raises(KeyboardInterrupt):
        run(build)
    [proc] = recorded
    assert proc.stdout.closed and proc.returncode is not None
    assert group_members(proc.pid) == []


# ---------------------------------------------------------------------------------------------
# The summary scanner against a regular expression, on text cut into pieces at random


DECIMAL = rb"-?(?:[0-9]+\.[0-9]{2}|inf|nan)"
SUMMARY = re.compile(rb"(?m)^ *\*\* TESTS=([0-9]+) PASS=([0-9]+) FAIL=([0-9]+) SKIP=([0-9]+)(?: XFAIL=[0-9]+)? {10,}"
                     + DECIMAL + rb" {3,}" + DECIMAL + rb" {3,}" + DECIMAL + rb"  \*\*\r?$")


def _near(part, *others):
    """PART mostly, sometimes one of OTHERS (a part cut short, changed or left out)."""
    return st.sampled_from([part] * 6 + list(others))


# Total lines of cocotb's table, most of them whole, some with one part broken, between lines of
# whatever else; the pieces are then cut at random into the reads of a pipe.
_total_lines = st.tuples(
    _near("", " ", " " * 56, "x"),
    _near("** TESTS=", "** TESTS", "* TESTS=", "**  TESTS=", "TESTS="),
    st.sampled_from(["0", "3", "12"]),
    _near(" PASS=", "  PASS=", " PASS", "\tPASS="),
    st.sampled_from(["0", "3", "12"]),
    _near(" FAIL=", " FAIL", "\nFAIL="),
    st.sampled_from(["0", "3", "12"]),
    _near(" SKIP=", " SKIP"),
    _near("0", "", "07"),
    _near("", " XFAIL=1", " XFAIL=", "XFAIL=1"),
    _near(" " * 10, " " * 9, " " * 40, "\t" * 10),
    _near("3.00", "3.0", "-0.00", "inf", "nan", "3.", "12345.67"),
    _near("   ", "  ", "     "),
    _near("0.03", "0.3", "nan"),
    _near("   ", " "),
    _near("116.16", "-.--", "inf"),
    _near("  **", " **", "  *", "  ** x", "  **\r", "   **"),
).map("".join)
summary_texts = st.lists(st.one_of(_total_lines, st.sampled_from(["", "x", "TESTS=1 PASS=1 FAIL=0 SKIP=0", "**"])),
                         max_size=4).map("\n".join)


class _PiecesProcess:
    def __init__(self, pieces):
        self.pid = 12345
        self.returncode = 0
        self.stdout = pieces

    def wait(self):
        return 0


@settings(derandomize=True, database=None, max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(text=summary_texts, cuts=st.lists(st.integers(0, 200), max_size=6))
def test_summary_scanner_agrees_with_a_regular_expression(text, cuts, monkeypatch):
    bounds = sorted({0, len(text), *(cut for cut in cuts if cut < len(text))})
    pieces = [text[a:b] for a, b in zip(bounds, bounds[1:])]
    with monkeypatch.context() as patch:
        patch.setattr(nvc_backend.subprocess, "check_output", lambda *args, **kwargs: "/opt/libvhpi.so")
        patch.setattr(nvc_backend.subprocess, "Popen", lambda argv, **kwargs: _PiecesProcess(pieces))
        patch.setattr(nvc_backend, "_reap_process_group", lambda proc: None)
        patch.setattr(sys, "stdout", None)
        patch.setenv("LIBPYTHON_LOC", "x")
        result = run(Path("/nonexistent"))
    matches = list(SUMMARY.finditer(text.encode()))
    expected = tuple(int(n) for n in matches[-1].groups()) if matches else (None,) * 4
    assert (result["tests"], result["passed"], result["failed"], result["skipped"]) == expected
