"""The NVC backend against real child processes: a stand-in ``nvc`` written onto PATH."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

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
  linger) echo "started"; exec sleep 60 ;;
esac
echo "     0.00ns INFO     cocotb.regression                  running tb_top"
echo "** TESTS=${FAKE_TESTS:-3} PASS=${FAKE_PASS:-2} FAIL=${FAKE_FAIL:-1} SKIP=${FAKE_SKIP:-0} **"
exit ${FAKE_STATUS:-0}
"""

# Answers as cocotb's config tool of the line in FAKE_COCOTB_VERSION does; 1.x has no
# --pygpi-entry-point.
FAKE_COCOTB_CONFIG = r"""#!/bin/sh
case "$*" in
  "--version") echo "${FAKE_COCOTB_VERSION:-2.1.0}" ;;
  "--lib-name-path vhpi nvc") echo /opt/cocotb/libcocotbvhpi_nvc.so ;;
  "--libpython") echo /opt/python/libpython3.10.so ;;
  "--python-bin") echo "${FAKE_PYTHON_BIN:-/opt/venv/bin/python}" ;;
  "--pygpi-entry-point")
    case "${FAKE_COCOTB_VERSION:-2.1.0}" in 1.*) exit 2 ;; esac
    echo /opt/cocotb/simulator.so,initialize ;;
  *) exit 2 ;;
esac
"""


def write_executable(path, text):
    path.write_text(text)
    path.chmod(0o755)


def alive(pid):
    """True while PID runs; a zombie has finished running."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] not in ("Z", "X")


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
    write_executable(bin_dir / "cocotb-config", FAKE_COCOTB_CONFIG)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    for name in ("QX_SIM_DETACH", "LIBPYTHON_LOC", "FAKE_NVC_MODE", "GPI_USERS", "PYGPI_PYTHON_BIN", "VIRTUAL_ENV",
                 "COCOTB_TRUST_INERTIAL_WRITES", "FAKE_COCOTB_VERSION", "FAKE_PYTHON_BIN"):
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
    # Global options first, then the elaborate and run commands, run options last.
    assert argv == [f"--work=work:{build}/work", "-L", build, "-e", "tb_top", "-r",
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
          "PYGPI_PYTHON_BIN": "PYTHON", "COCOTB_TRUST_INERTIAL_WRITES": "1", "VIRTUAL_ENV": None}
LINE_1 = {"GPI_USERS": None, "PYGPI_PYTHON_BIN": "PYTHON", "COCOTB_TRUST_INERTIAL_WRITES": None,
          "VIRTUAL_ENV": "VENV"}
CALLERS = {"GPI_USERS": "/mine/libpython.so;/mine/entry,go", "PYGPI_PYTHON_BIN": "/mine/python",
           "COCOTB_TRUST_INERTIAL_WRITES": "0", "VIRTUAL_ENV": "/mine/venv", "LIBPYTHON_LOC": "/mine/libpython.so"}


@pytest.mark.parametrize(
    "version, venv, extra_env, expected",
    [
        ("2.1.0", False, {}, LINE_2),
        ("2.0.1", True, {}, LINE_2),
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


FAKE_CONFIG_MODULE = """\
import sys
answers = {"--version": "2.1.0", "--lib-name-path vhpi nvc": "ORIGIN/libcocotbvhpi_nvc.so"}
print(answers.get(" ".join(sys.argv[1:]), "ORIGIN/other"))
"""


@pytest.mark.parametrize(
    "installed, origin",
    [
        ("script beside the interpreter", "/opt/beside"),
        ("cocotb_tools", "/opt/cocotb-2-module"),
        ("cocotb", "/opt/cocotb-1-module"),
        ("nothing", "/opt/cocotb"),  # cocotb-config from PATH
    ],
)
def test_the_interpreters_own_cocotb_comes_before_path(stand_ins, tmp_path, monkeypatch, installed, origin):
    interpreter_dir = tmp_path / "interpreter bin"
    interpreter_dir.mkdir()
    (interpreter_dir / "python").symlink_to(sys.executable)
    monkeypatch.setattr(sys, "executable", str(interpreter_dir / "python"))
    if installed == "script beside the interpreter":
        write_executable(interpreter_dir / "cocotb-config", FAKE_COCOTB_CONFIG.replace("/opt/cocotb/", f"{origin}/"))
    elif installed != "nothing":
        package = tmp_path / "site" / installed
        package.mkdir(parents=True)
        (package / "__init__.py").write_text("")
        (package / "config.py").write_text(FAKE_CONFIG_MODULE.replace("ORIGIN", origin))
        monkeypatch.syspath_prepend(str(tmp_path / "site"))
        monkeypatch.setenv("PYTHONPATH", str(tmp_path / "site"))
    run(stand_ins)
    argv = (stand_ins / "argv.txt").read_text().splitlines()
    assert f"--load={origin}/libcocotbvhpi_nvc.so" in argv


@pytest.mark.parametrize("mode", ["helper-keeps-pipe", "helper-closes-pipe"])
def test_attached_run_leaves_no_process_of_its_group(stand_ins, mode):
    started = time.monotonic()
    result = run(stand_ins, {"FAKE_NVC_MODE": mode})
    assert time.monotonic() - started < 10
    assert result["returncode"] == 0 and result["tests"] == 3
    nvc_pid = int((stand_ins / "pid.txt").read_text())
    assert not alive(int((stand_ins / "helper.txt").read_text()))
    assert group_members(nvc_pid) == []


class _ExplodingStdout:
    def write(self, text):
        raise RuntimeError("stdout went away")

    def flush(self):
        pass


def test_reading_failure_still_reaps_once(stand_ins, monkeypatch):
    reaped = []
    real_reap = nvc_backend._reap_process_group

    def counting_reap(proc):
        reaped.append(proc.pid)
        real_reap(proc)

    monkeypatch.setattr(nvc_backend, "_reap_process_group", counting_reap)
    monkeypatch.setattr(sys, "stdout", _ExplodingStdout())
    with pytest.raises(RuntimeError, match="stdout went away"):
        run(stand_ins, {"FAKE_NVC_MODE": "linger"})
    nvc_pid = int((stand_ins / "pid.txt").read_text())
    assert reaped == [nvc_pid]
    assert wait_until(lambda: not alive(nvc_pid), timeout=5)


class _RecordedProcess:
    def __init__(self):
        self.pid = 12345
        self.returncode = 0
        self.stdout = ["** TESTS=1 PASS=1 FAIL=0 SKIP=0 **\n"]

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


def test_hook_outside_a_launch_only_sets_the_signal():
    assert subprocess.Popen(["true"], preexec_fn=nvc_backend._set_pdeathsig).wait() == 0


PARENT_SCRIPT = """
import sys
sys.path.insert(0, {root!r})
from vintal_core.sim.backends import nvc_backend
nvc_backend._systemd_run_user_available = lambda: False
nvc_backend.NVCBackend()._run_cocotb("tb_top", "test_tb_top", {build!r}, "work", None, "vhdl", {extra_env!r})
"""


@pytest.mark.parametrize("detach, survives", [(False, False), (True, True)])
def test_child_and_a_parent_killed_with_sigkill(stand_ins, tmp_path, detach, survives):
    extra_env = {"FAKE_NVC_MODE": "linger"}
    if detach:
        extra_env["QX_SIM_DETACH"] = "1"
    script = PARENT_SCRIPT.format(root=str(REPO_ROOT), build=str(stand_ins), extra_env=extra_env)
    parent_out = tmp_path / "parent.out"
    with parent_out.open("w") as out:
        parent = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdout=out,
                                  stderr=subprocess.STDOUT)
    try:
        # "started" in the parent's output: the line was streamed while the child still runs.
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
    [("running", 0, True), ("degraded", 1, True), ("offline", 1, False), ("", 1, False)],
)
def test_systemd_probe_reads_the_user_managers_state(tmp_path, monkeypatch, state, status, expected):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_executable(bin_dir / "systemd-run", "#!/bin/sh\nexit 0\n")
    write_executable(bin_dir / "systemctl", f"#!/bin/sh\n[ \"$*\" = '--user is-system-running' ] || exit 9\n"
                                            f"echo '{state}'\nexit {status}\n")
    monkeypatch.setenv("PATH", str(bin_dir))
    assert nvc_backend._systemd_run_user_available() is expected


def test_systemd_probe_without_systemd_run(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert nvc_backend._systemd_run_user_available() is False


def test_systemd_probe_is_bounded_in_time(tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_executable(bin_dir / "systemd-run", "#!/bin/sh\nexit 0\n")
    write_executable(bin_dir / "systemctl", "#!/bin/sh\nexec sleep 60\n")
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}/usr/bin{os.pathsep}/bin")
    started = time.monotonic()
    assert nvc_backend._systemd_run_user_available() is False
    assert time.monotonic() - started < 15
