"""The NVC backend under hostile callers and a starved process: real processes, signals at
chosen moments, a caller that collects or ignores its children, descriptors run out."""

import functools
import operator
import os
import platform
import resource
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

# bounded: a run that hangs fails its test, not the session (autouse here as there)
from test_nvc_backend_launch import bounded, group_members, write_cocotb, write_executable  # noqa: E402,F401

# What cocotb 1.9 and 2.x print as the last lines of a run, after the table of tests.
COCOTB_SUMMARY = ("                                                        "
                  "** TESTS=2 PASS=2 FAIL=0 SKIP=0                           3.00           0.03        116.16  **")

LOST = "nvc's exit status is lost"


def kernel_keeps_exit_records():
    """Linux 6.15 on keeps a collected process's exit status with its pidfd."""
    release = tuple(int(part) for part in platform.release().split("-")[0].split(".")[:2])
    return release >= (6, 15)


@pytest.fixture
def stand_in(tmp_path, monkeypatch):
    """A stand-in nvc whose script the test writes; BUILD/work exists."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_cocotb(bin_dir)
    monkeypatch.setattr(nvc_backend, "_cocotb_setups", {})
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    for name in ("QX_SIM_DETACH", "LIBPYTHON_LOC", "GPI_USERS", "PYGPI_PYTHON_BIN", "VIRTUAL_ENV",
                 "COCOTB_TRUST_INERTIAL_WRITES", "COCOTB_RESULTS_FILE"):
        monkeypatch.delenv(name, raising=False)
    build = tmp_path / "build"
    (build / "work").mkdir(parents=True)

    def write(script):
        write_executable(bin_dir / "nvc", "#!/bin/sh\n" + textwrap.dedent(script))
        return build

    return write


def run(build, extra_env=None):
    return nvc_backend.NVCBackend()._run_cocotb("tb_top", "test_tb_top", build, "work", None, "vhdl",
                                                extra_env or {})


# ---------------------------------------------------------------------------------------------
# What a caller's signal handler raises is the caller's, whatever kind of callable it is


class _Interrupted(Exception):
    pass


def _raise(exception, signum, frame):
    raise exception


def _function(signum, frame):
    raise _Interrupted


class _Handlers:
    def method(self, signum, frame):
        raise _Interrupted

    def __call__(self, signum, frame):
        raise _Interrupted


def _one_shot(signum, frame):
    """The common timeout handler: back to the default first, so it fires once."""
    signal.signal(signum, signal.SIG_DFL)
    raise _Interrupted


HANDLERS = {
    "function": (_function, _Interrupted),
    "bound method": (_Handlers().method, _Interrupted),
    "callable object": (_Handlers(), _Interrupted),
    "partial": (functools.partial(_raise, _Interrupted()), _Interrupted),
    "one-shot": (_one_shot, _Interrupted),
    # No Python frame of its own: calling it with (signum, frame) raises TypeError.
    "written in C": (functools.partial(operator.truediv, 1), TypeError),
}


@pytest.fixture(params=list(HANDLERS))
def usr1_handler(request):
    """SIGUSR1 handled by a callable of the parameter's kind; yields what it raises."""
    handler, raised = HANDLERS[request.param]
    previous = signal.signal(signal.SIGUSR1, handler)
    yield raised
    signal.signal(signal.SIGUSR1, previous)


class _SignallingStdout:
    """Signals its own process from inside the first write that holds "started": the signal
    arrives while the echo writes."""

    def __init__(self):
        self.text = ""

    def write(self, text):
        if "started" in text:
            os.kill(os.getpid(), signal.SIGUSR1)
            time.sleep(0.2)  # Python code after the signal: where the interpreter runs handlers
        self.text += text
        return len(text)

    def flush(self):
        pass


def test_a_handler_that_raises_while_the_echo_writes_ends_the_run(stand_in, monkeypatch, usr1_handler):
    build = stand_in("echo started\nexec sleep 3\n")
    monkeypatch.setattr(sys, "stdout", _SignallingStdout())
    started = time.monotonic()
    with pytest.raises(usr1_handler):
        run(build)
    assert time.monotonic() - started < 2.5


def test_a_handler_that_raises_while_the_systemd_probe_waits_is_not_no_systemd(tmp_path, monkeypatch,
                                                                             usr1_handler):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_executable(bin_dir / "systemd-run", "#!/bin/sh\nexit 0\n")
    write_executable(bin_dir / "systemctl", "#!/bin/sh\nkill -USR1 $PPID\nexec sleep 3\n")
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}/usr/bin{os.pathsep}/bin")
    started = time.monotonic()
    with pytest.raises(usr1_handler):
        nvc_backend._systemd_run_user_available()
    assert time.monotonic() - started < 2.5


class _SlowStdout:
    """sys.stdout whose write takes a while in Python code: signal handlers run inside it."""

    def __init__(self, pause=0.5):
        self.text = ""
        self.pause = pause

    def write(self, text):
        time.sleep(self.pause if not self.text else 0)
        self.text += text
        return len(text)

    def flush(self):
        pass


def test_a_callers_timeout_during_a_slow_echo_is_not_lost(stand_in, monkeypatch):
    """A one-shot SIGALRM handler raises TimeoutError while the echo writes: the run ends then,
    not when the bench does."""

    def timeout(signum, frame):
        signal.signal(signum, signal.SIG_DFL)
        raise TimeoutError("the caller's time is up")

    build = stand_in("i=0\nwhile [ $i -lt 60 ]; do echo working; sleep 0.05; i=$((i + 1)); done\n")
    stdout = _SlowStdout(pause=2)
    monkeypatch.setattr(sys, "stdout", stdout)
    previous = signal.signal(signal.SIGALRM, timeout)
    started = time.monotonic()
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        with pytest.raises(TimeoutError, match="the caller's time is up"):
            run(build)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert time.monotonic() - started < 2


@pytest.mark.parametrize(
    "stream_error",
    [OSError(5, "Input/output error"), TimeoutError("the stream's own timeout"), ValueError("closed file")],
    ids=["EIO", "a TimeoutError of the stream", "closed"],
)
def test_a_failing_stream_still_never_ends_a_run(stand_in, monkeypatch, usr1_handler, stream_error):
    """With a raising handler installed (but no signal), what the stream raises is the stream's."""

    class Failing:
        def write(self, text):
            raise stream_error

        def flush(self):
            raise stream_error

    build = stand_in(f"echo '{COCOTB_SUMMARY}'\n")
    monkeypatch.setattr(sys, "stdout", Failing())
    assert run(build)["tests"] == 2


# ---------------------------------------------------------------------------------------------
# nvc's exit status, whatever the caller does with SIGCHLD


def collect_every_child(signum, frame):
    """A caller's SIGCHLD handler as asyncio's and many servers' are: waitpid(-1) until none."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


@pytest.mark.parametrize(
    "sigchld, slow_stdout",
    [
        (collect_every_child, False),  # the handler runs when the run looks at signals
        (collect_every_child, True),  # it runs inside the echo, before the run looks at the child
        (signal.SIG_IGN, False),  # the kernel collects the child at once
    ],
    ids=["SIGCHLD handler", "SIGCHLD handler during the echo", "SIGCHLD ignored"],
)
def test_nvc_exit_status_survives_a_caller_that_collects_children(stand_in, monkeypatch, capsys, sigchld,
                                                                  slow_stdout):
    """nvc prints a passing summary and exits 3: the run must not read as success."""
    build = stand_in(f"""\
        echo '{COCOTB_SUMMARY}'
        sleep 0.2
        exit 3
        """)
    previous = signal.signal(signal.SIGCHLD, sigchld)
    try:
        stdout = _SlowStdout() if slow_stdout else None
        if stdout is not None:
            monkeypatch.setattr(sys, "stdout", stdout)
        result = run(build)
    finally:
        signal.signal(signal.SIGCHLD, previous)
    out = stdout.text if stdout is not None else capsys.readouterr().out
    assert result["tests"] == 2
    if kernel_keeps_exit_records() or not slow_stdout and sigchld is not signal.SIG_IGN:
        assert result["returncode"] == 3, out
        assert LOST not in out
    else:
        assert result["returncode"] == 1, out
        assert LOST in out


@pytest.fixture
def no_descriptor_after_the_start(monkeypatch):
    """Popen as usual; then every descriptor is taken until the run ends, so no pidfd opens."""
    real_popen = nvc_backend.subprocess.Popen
    taken = []
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)

    def starving_popen(argv, **kwargs):
        proc = real_popen(argv, **kwargs)
        if argv[0] != "nvc":
            return proc
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(int(fd) for fd in os.listdir("/proc/self/fd")) + 8, hard))
        while True:
            try:
                taken.append(os.open("/dev/null", os.O_RDONLY))
            except OSError:
                return proc

    monkeypatch.setattr(nvc_backend.subprocess, "Popen", starving_popen)
    yield
    for fd in taken:
        os.close(fd)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_an_exit_status_nobody_kept_is_a_failure_with_a_message(stand_in, monkeypatch, no_descriptor_after_the_start):
    """Without a pidfd, an exit that a SIGCHLD handler collects inside the echo is lost: the run
    says so and reports 1, never 0."""
    build = stand_in(f"echo '{COCOTB_SUMMARY}'\nsleep 0.2\nexit 0\n")
    stdout = _SlowStdout()
    monkeypatch.setattr(sys, "stdout", stdout)
    previous = signal.signal(signal.SIGCHLD, collect_every_child)
    try:
        result = run(build)
    finally:
        signal.signal(signal.SIGCHLD, previous)
    assert (result["returncode"], result["tests"]) == (1, 2), stdout.text
    assert LOST in stdout.text


@pytest.mark.parametrize("sigchld", [signal.SIG_DFL, collect_every_child, signal.SIG_IGN],
                         ids=["SIGCHLD default", "SIGCHLD handler", "SIGCHLD ignored"])
@pytest.mark.parametrize("status, expected", [(0, 0), (5, 5), ("kill", -signal.SIGKILL)])
def test_every_exit_status_is_reported(stand_in, sigchld, status, expected):
    exit_line = "kill -KILL $$" if status == "kill" else f"exit {status}"
    build = stand_in(f"echo '{COCOTB_SUMMARY}'\nsleep 0.1\n{exit_line}\n")
    previous = signal.signal(signal.SIGCHLD, sigchld)
    try:
        result = run(build)
    finally:
        signal.signal(signal.SIGCHLD, previous)
    if sigchld is signal.SIG_IGN and not kernel_keeps_exit_records():
        assert result["returncode"] == 1
    else:
        assert result["returncode"] == expected


# ---------------------------------------------------------------------------------------------
# The group reaper with no descriptor to spare

STARVED_REAP = """
import errno, os, resource, subprocess, sys, time
sys.path.insert(0, {root!r})
from vintal_core.sim.backends import nvc_backend

leader = subprocess.Popen(["sh", "-c", "trap '' TERM; sleep 60 & trap '' TERM; sleep 60 & wait"],
                          start_new_session=True)
print(leader.pid, flush=True)
sys.stdin.readline()  # the test has seen the group's members

# Every descriptor in use but one: /proc can be listed, no /proc/N/stat opened.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
limit = max(int(name) for name in os.listdir("/proc/self/fd")) + 8
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
fillers = []
while True:
    try:
        fillers.append(os.open("/dev/null", os.O_RDONLY))
    except OSError as e:
        assert e.errno == errno.EMFILE
        break
os.close(fillers.pop())
nvc_backend._reap_process_group(leader)
for fd in fillers:
    os.close(fd)
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
print("reaped", flush=True)
sys.stdin.readline()
"""


def test_reap_with_one_free_descriptor_still_ends_a_member_that_ignores_sigterm():
    child = subprocess.Popen([sys.executable, "-c", STARVED_REAP.format(root=str(REPO_ROOT))],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    leader = None
    try:
        leader = int(child.stdout.readline())
        deadline = time.monotonic() + 10
        while len(group_members(leader)) < 3 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert len(group_members(leader)) == 3
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.stdout.readline() == "reaped\n"
        # The reaper counted the members it could not look at as alive and sent SIGKILL.
        assert group_members(leader) == []
        child.stdin.write("\n")
        child.stdin.close()
        assert child.wait(timeout=20) == 0
    finally:
        child.kill()
        child.wait()
        if leader is not None:
            try:
                os.killpg(leader, signal.SIGKILL)
            except ProcessLookupError:
                pass


# The work that a handler's exception left (a probe, a slow write) ends in its thread with an
# exception of its own while the interpreter runs on, and then the interpreter ends: nothing of
# it is dropped without the GIL, and the process exits as Python would.
LEFT_WORK = """
import os, signal, sys, time
sys.path.insert(0, {root!r})
from vintal_core.sim.backends import nvc_backend


class Interrupted(Exception):
    pass


def interrupt(signum, frame):
    raise Interrupted


signal.signal(signal.SIGUSR1, interrupt)
if sys.argv[1] == "probe":
    nvc_backend._SYSTEMD_PROBE_LIMIT = 0.5  # the left probe fails (TimeoutExpired) while Python runs on
    try:
        nvc_backend._systemd_run_user_available()
    except Interrupted:
        print("interrupted", flush=True)
else:
    class Stuck:
        def write(self, text):
            os.kill(os.getpid(), signal.SIGUSR1)
            time.sleep(0.5)
            raise OSError("the stream fails after the run has ended")

        def flush(self):
            pass

    nvc_backend.subprocess.check_output = lambda *args, **kwargs: "/opt/libvhpi.so"
    class Process:
        pid = 12345
        returncode = 0
        stdout = ["started\\n"]
        def wait(self):
            return 0
    nvc_backend.subprocess.Popen = lambda argv, **kwargs: Process()
    nvc_backend._reap_process_group = lambda proc: None
    sys.stdout, real = Stuck(), sys.stdout
    try:
        nvc_backend.NVCBackend()._run_cocotb("tb", "test", {build!r}, "work", None, "vhdl", {{}})
    except Interrupted:
        sys.stdout = real
        print("interrupted", flush=True)
time.sleep(1)  # the left work ends meanwhile, with an exception
"""


@pytest.mark.parametrize("left", ["probe", "write"])
def test_the_interpreter_ends_cleanly_while_left_work_goes_on(tmp_path, monkeypatch, left):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_executable(bin_dir / "systemd-run", "#!/bin/sh\nexit 0\n")
    write_executable(bin_dir / "systemctl", "#!/bin/sh\nkill -USR1 $PPID\nexec sleep 3\n")
    write_cocotb(bin_dir)
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}/usr/bin{os.pathsep}/bin", LIBPYTHON_LOC="x")
    (tmp_path / "build" / "work").mkdir(parents=True)
    script = LEFT_WORK.format(root=str(REPO_ROOT), build=str(tmp_path / "build"))
    done = subprocess.run([sys.executable, "-c", script, left], capture_output=True, text=True, env=env, timeout=30)
    assert (done.returncode, done.stdout) == (0, "interrupted\n"), done.stderr[-3000:]
