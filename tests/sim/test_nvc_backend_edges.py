"""The NVC backend at its edges: the ways a cocotb installation can be found or fail to answer,
an interpreter without a shared libpython, the caller's PYTHONPATH, every wrong kind of argument,
WAVES and entity-arch forms, odd interrupt settings and a clean-up that fails. Real processes
throughout: a stand-in nvc and cocotb on PATH, Debian's own statically linked interpreter."""

import json
import math
import os
import signal
import subprocess
import sys
import sysconfig
import textwrap
import time
import types
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT))

from vintal_core.sim.backends import nvc_backend  # noqa: E402

from test_nvc_backend_launch import (FAKE_COCOTB_PACKAGE, alive, bounded, ctrl_c, environment_of_the_run,  # noqa: E402,F401
                                     group_members, junit, nothing_known_of_cocotb, recorded, stand_ins,
                                     write_executable)

VHPI = "/opt/cocotb/libcocotbvhpi_nvc.so"


def run(build, extra_env=None, toplevel="tb_top", sim_args=None, **keywords):
    return nvc_backend.NVCBackend()._run_cocotb(toplevel, "test_tb_top", build, "work", sim_args, "vhdl",
                                                extra_env or {}, **keywords)


def argv_of_the_run(build):
    return (build / "argv.txt").read_text().splitlines()


# ---------------------------------------------------------------------------------------------
# Which interpreter is asked, for each shape of cocotb-config script

# The interpreter cocotb is installed for. It notes how it was asked: as the interpreter of a
# cocotb-config script run with --python-bin ("tool": it then names itself), or with the layer's
# query ("query": it answers cocotb 2.1's report, or what FAKE_ANSWER holds).
ASKED_PYTHON = r"""#!/bin/sh
asked="$(dirname "$0")/asked.txt"
if [ "$2" = --python-bin ]; then echo tool >> "$asked"; echo "$0"; exit 0; fi
echo query >> "$asked"
if [ -n "$FAKE_ANSWER$FAKE_ANSWER_STATUS" ]; then printf '%b' "$FAKE_ANSWER"; exit ${FAKE_ANSWER_STATUS:-0}; fi
printf '{"version": "2.1.0", "python_bin": "/opt/venv/bin/python", "vhpi": "%s", "libpython": "/opt/libpython3.so", "entry_point": "/opt/cocotb/simulator.so,initialize"}\n' "$VHPI"
"""


@pytest.fixture
def cocotb_config(stand_ins, monkeypatch):
    """Writes cocotb-config from a template ({python}: the stand-in interpreter's path, {name}: its
    file name); returns what the interpreter was asked, in order."""
    bin_dir = stand_ins.parent / "bin"
    python = bin_dir / "python-cocotb"
    write_executable(python, ASKED_PYTHON)
    monkeypatch.setenv("VHPI", VHPI)
    for name in ("FAKE_ANSWER", "FAKE_ANSWER_STATUS"):
        monkeypatch.delenv(name, raising=False)

    def write(template):
        write_executable(bin_dir / "cocotb-config", template.format(python=python, name=python.name))
        asked = bin_dir / "asked.txt"
        return lambda: asked.read_text().split() if asked.exists() else []

    return write


@pytest.mark.parametrize(
    "script, asked",
    [
        ("#!{python}\nimport sys\n", ["query"]),
        ("#! {python} -E\nimport sys\n", ["query"]),  # blanks after #!, an option after the interpreter
        ("#!/usr/bin/env {name}\nimport sys\n", ["query"]),  # looked up on PATH, as the kernel would
        ("#!/bin/sh\n'''exec' '{python}' \"$0\" \"$@\"\n' '''\n", ["query"]),
        # Scripts that name no interpreter the layer can read: the tool itself tells it.
        ("#!/bin/sh\n'''exec' {python} \"$0\" \"$@\"\n' '''\n", ["tool", "query"]),
        ("#!/bin/sh\nexec {python} \"$0\" \"$@\"\n", ["tool", "query"]),
        ("#!/usr/bin/env sh\nexec {python} \"$0\" \"$@\"\n", ["tool", "query"]),
        ("#!/bin/bash\nexec {python} \"$0\" \"$@\"\n", ["tool", "query"]),
        ("#!{python}", ["tool", "query"]),  # no line end after the #! line
    ],
    ids=["python", "blanks and an option", "env", "sh, single quotes", "sh, unquoted", "sh wrapper", "env sh",
         "bash wrapper", "no line end"],
)
def test_the_interpreter_of_each_kind_of_cocotb_config_is_asked(stand_ins, cocotb_config, script, asked):
    asked_now = cocotb_config(script)
    assert run(stand_ins)["tests"] == 3
    assert f"--load={VHPI}" in argv_of_the_run(stand_ins)
    assert asked_now() == asked


@pytest.mark.parametrize(
    "script, answer, message, ends",
    [
        ("#!/nowhere/pypy3\n", None, "could not start /nowhere/pypy3 to ask cocotb for its configuration", True),
        ("#!/bin/sh\necho 'cocotb is half installed' >&2\nexit 2\n", None,
         "cocotb-config failed (exit status 2) when asked cocotb for its interpreter:\ncocotb is half installed", True),
        ("#!/bin/sh\nexit 3\n", None, "cocotb-config failed (exit status 3) when asked cocotb for its interpreter",
         True),
        ("#!{python}\n", ("", "1"), "python-cocotb failed (exit status 1) when asked cocotb for its configuration",
         True),
        # An answer without nvc's library: which cocotb it is, and for which interpreter.
        ("#!{python}\n", ('{"version": "2.1.0", "python_bin": "/opt/other/python"}\\n', "0"),
         "cocotb 2.1.0 (installed for /opt/other/python) has no nvc support", False),
        # A report cut short: said as cocotb's answer.
        ("#!{python}\n", ('{"version": "2.1.0", "vhpi\\n', "0"),
         "cocotb's answer to the configuration query is no JSON report: '{\"version\": \"2.1.0\", \"vhpi'", True),
    ],
    ids=["interpreter missing", "tool fails", "tool fails silently", "interpreter fails silently", "no library",
         "report cut short"],
)
def test_a_cocotb_that_fails_to_answer_is_said_so(stand_ins, cocotb_config, monkeypatch, script, answer, message,
                                                  ends):
    cocotb_config(script)
    if answer is not None:
        monkeypatch.setenv("FAKE_ANSWER", answer[0])
        monkeypatch.setenv("FAKE_ANSWER_STATUS", answer[1])
    with pytest.raises(RuntimeError) as raised:
        run(stand_ins)
    text = str(raised.value)
    assert message in text
    if ends:
        assert text.endswith(message)  # no colon and nothing after it when the program said nothing
    if "no JSON report" in message:
        assert isinstance(raised.value.__cause__, json.JSONDecodeError)
    assert not (stand_ins / "argv.txt").exists()


@pytest.mark.parametrize(
    "answer, load, kept",
    [
        # Whatever a site's start-up prints before it: the last line that holds a report.
        ('warning: an old setuptools\\n{"version": "2.0.1", "python_bin": "/p", "vhpi": "/opt/2.0/vhpi.so"}\\n'
         "bye\\n", "/opt/2.0/vhpi.so", True),
        # The library's path alone, as `cocotb-config --lib-name-path vhpi nvc` answers: used, never kept.
        ("/opt/alone/libcocotbvhpi_nvc.so\\n", "/opt/alone/libcocotbvhpi_nvc.so", False),
    ],
    ids=["noise before the report", "the library alone"],
)
def test_what_cocotb_answers_and_whether_it_is_kept(stand_ins, cocotb_config, monkeypatch, answer, load, kept):
    asked = cocotb_config("#!{python}\n")
    monkeypatch.setenv("FAKE_ANSWER", answer)
    for _ in range(2):
        run(stand_ins)
        assert f"--load={load}" in argv_of_the_run(stand_ins)
    assert asked() == ["query"] * (1 if kept else 2)


# ---------------------------------------------------------------------------------------------
# An interpreter without a shared libpython of its own (Debian's /usr/bin/python3 is linked
# statically): the library its build names, or a clear error where there is none

STATIC_PYTHON = "/usr/bin/python3"

IN_STATIC_PYTHON = """
import json, os, sys, sysconfig
sys.path[:0] = [{root!r}, {site!r}]
config = json.loads(sys.argv[1])
real = sysconfig.get_config_var
sysconfig.get_config_var = lambda name: config[name] if name in config else real(name)
from vintal_core.sim.backends import nvc_backend
try:
    nvc_backend.NVCBackend()._run_cocotb("tb_top", "test_tb_top", {build!r}, "work", None, "vhdl", {{}})
except RuntimeError as e:
    print("RuntimeError:", e)
"""


def linked_statically(python):
    """True when PYTHON runs on no libpython of its own (whatever its build's configuration says)."""
    probe = "print(any('/libpython' in line for line in open('/proc/self/maps')))"
    try:
        return subprocess.run([python, "-c", probe], capture_output=True, text=True, timeout=30).stdout.strip() == "False"
    except OSError:
        return False


@pytest.mark.skipif(not linked_statically(STATIC_PYTHON), reason=f"no statically linked {STATIC_PYTHON} here")
@pytest.mark.parametrize(
    "files, config, expected",
    [
        # The versioned name first; a name whose file is not there is passed over.
        (["lib/libpython3.11.so.1.0", "lib/libpython3.11.so"],
         {"LIBDIR": "lib", "INSTSONAME": "libpython3.11.so.1.0", "LDLIBRARY": "libpython3.11.so"},
         "lib/libpython3.11.so.1.0"),
        (["lib/libpython3.11.so"], {"LIBDIR": "lib", "INSTSONAME": "libpython3.11.so.1.0",
                                    "LDLIBRARY": "libpython3.11.so"}, "lib/libpython3.11.so"),
        # No LIBDIR: the build's config directory.
        (["config/libpython3.11.so"], {"LIBDIR": None, "LIBPL": "config", "INSTSONAME": None,
                                       "LDLIBRARY": "libpython3.11.so"}, "config/libpython3.11.so"),
        # A static archive, or a library of another name, is no libpython to load.
        (["lib/libpython3.11.a", "lib/python.so"],
         {"LIBDIR": "lib", "LIBPL": None, "INSTSONAME": "python.so", "LDLIBRARY": "libpython3.11.a"}, None),
    ],
    ids=["versioned name", "unversioned name", "config directory", "none to load"],
)
def test_an_interpreter_linked_statically_names_its_builds_libpython(stand_ins, tmp_path, files, config, expected):
    site = tmp_path / "site"
    for name, text in FAKE_COCOTB_PACKAGE.items():
        (site / name).parent.mkdir(parents=True, exist_ok=True)
        (site / name).write_text(text)
    for name in files:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"")
    config = {name: value if value is None or "/" in value or "." in value else str(tmp_path / value)
              for name, value in config.items()}
    script = IN_STATIC_PYTHON.format(root=str(REPO_ROOT), site=str(site), build=str(stand_ins))
    done = subprocess.run([STATIC_PYTHON, "-c", script, json.dumps(config)], capture_output=True, text=True,
                          timeout=60, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    if expected is None:
        # cocotb 2.1 loads nothing without it: said before nvc starts, with the way out.
        assert "found no libpython for" in done.stdout and "set LIBPYTHON_LOC" in done.stdout
        assert not (stand_ins / "argv.txt").exists()
    else:
        env = environment_of_the_run(stand_ins)
        assert env["LIBPYTHON_LOC"] == str(tmp_path / expected)
        assert env["GPI_USERS"] == f"{tmp_path / expected};/opt/in-process/simulator.so,initialize"


# ---------------------------------------------------------------------------------------------
# The test module is found from the caller's directory, before the caller's own PYTHONPATH


@pytest.mark.parametrize(
    "process, extra_env, expected",
    [
        (None, {}, ["CWD"]),
        ("", {}, ["CWD"]),
        ("/mine/a:/mine/b", {}, ["CWD", "/mine/a", "/mine/b"]),
        # The run's own environment has the last word, as given.
        ("/mine/a", {"PYTHONPATH": "/only/this"}, ["/only/this"]),
    ],
    ids=["unset", "empty", "the callers", "extra_env"],
)
def test_pythonpath_of_the_run(stand_ins, monkeypatch, process, extra_env, expected):
    if process is None:
        monkeypatch.delenv("PYTHONPATH", raising=False)
    else:
        monkeypatch.setenv("PYTHONPATH", process)
    run(stand_ins, extra_env)
    expected = [os.getcwd() if part == "CWD" else part for part in expected]
    assert environment_of_the_run(stand_ins)["PYTHONPATH"].split(os.pathsep) == expected


# ---------------------------------------------------------------------------------------------
# Arguments of every kind


class _RefusesIteration:
    def __iter__(self):
        raise RuntimeError("this collection is locked")


def _words():
    yield "--stop-time=1us"
    yield "--wave"


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"sim_args": bytearray(b"-x")}, TypeError, "sim_args must be a sequence of str, not a single bytearray"),
        ({"elab_args": b"-O0"}, TypeError, "elab_args must be a sequence of str, not a single bytes"),
        ({"elab_args": 1.5}, TypeError, "elab_args must be a sequence of str, not float"),
        ({"sim_args": ["--wave", None]}, TypeError, "sim_args[1] must be str, not NoneType"),
        ({"elab_args": [b"-O0"]}, TypeError, "elab_args[0] must be str, not bytes"),
        # What the argument itself raises is its own, unchanged.
        ({"sim_args": _RefusesIteration()}, RuntimeError, "this collection is locked"),
        ({"parameters": "WIDTH=8"}, TypeError, "parameters must be a mapping of generic names to values, not str"),
        ({"parameters": {("W",): 8}}, TypeError, "parameters keys must be str (generic names), not tuple"),
        ({"parameters": {"": 8}}, ValueError, "parameters: '' is not a generic name"),
        ({"extra_env": {"WAVES": "2"}}, ValueError, "WAVES='2' is neither true"),
    ],
    ids=["sim_args bytearray", "elab_args bytes", "elab_args float", "sim_args None item", "elab_args bytes item",
         "iteration refused", "parameters str", "parameters tuple key", "parameters empty name", "WAVES=2"],
)
def test_wrong_arguments_are_refused_before_anything_starts(stand_ins, arguments, error, message):
    arguments = {"sim_args": None, "extra_env": {}, **arguments}
    with pytest.raises(error) as raised:
        nvc_backend.NVCBackend()._run_cocotb("tb_top", "test_tb_top", stand_ins, "work", language="vhdl",
                                             **arguments)
    assert message in str(raised.value)
    assert not (stand_ins / "argv.txt").exists()


def test_arguments_of_every_accepted_kind_reach_nvc(stand_ins):
    run(stand_ins, sim_args=_words(), elab_args=("-O0", "--jit-threshold=1"),
        parameters=types.MappingProxyType({"WIDTH": 8, "MODE": Path("fast")}))
    argv = argv_of_the_run(stand_ins)
    assert argv[argv.index("--jit") + 1:argv.index("-r")] == ["-O0", "--jit-threshold=1", "-gWIDTH=8", "-gMODE=fast"]
    assert argv[-2:] == ["--stop-time=1us", "--wave"]


@pytest.mark.parametrize(
    "waves, recorded",
    [("1", True), ("YES", True), (" on ", True), ("Enable", True), ("y", True), ("true", True),
     ("0", False), ("off", False), ("NO", False), ("disable", False), ("", False), ("  ", False), (None, False)],
)
@pytest.mark.parametrize("where", ["process", "extra_env"])
def test_waves_values(stand_ins, monkeypatch, waves, recorded, where):
    monkeypatch.delenv("WAVES", raising=False)
    extra_env = {}
    if waves is not None:
        if where == "process":
            monkeypatch.setenv("WAVES", waves)
        else:
            extra_env["WAVES"] = waves
    run(stand_ins, extra_env)
    waves_option = [arg for arg in argv_of_the_run(stand_ins) if arg.startswith("--wave")]
    assert waves_option == ([f"--wave={stand_ins / 'tb_top.fst'}"] if recorded else [])


@pytest.mark.parametrize(
    "toplevel, entity",
    [
        ("counter", "counter"),
        ("counter-rtl", "counter"),
        ("counter-rtl-extra", "counter"),  # nvc's own concern; cocotb gets what precedes the first '-'
        ("\\my-top\\", "\\my-top\\"),  # an extended identifier is a name of its own
        ("\\my-top\\-rtl", "\\my-top\\-rtl"),
    ],
    ids=["entity", "entity-arch", "two dashes", "extended identifier", "extended with arch"],
)
def test_entity_arch_forms(stand_ins, monkeypatch, toplevel, entity):
    monkeypatch.setenv("WAVES", "1")
    run(stand_ins, toplevel=toplevel)
    argv = argv_of_the_run(stand_ins)
    assert argv[argv.index("-e") + 1] == toplevel
    assert f"--wave={stand_ins / toplevel}.fst" in argv
    env = environment_of_the_run(stand_ins)
    assert env["TOPLEVEL"] == env["COCOTB_TOPLEVEL"] == entity


# ---------------------------------------------------------------------------------------------
# Interrupts: odd grace settings, and a clean-up that fails after one


class _CtrlCAtStart:
    """sys.stdout that sends this process SIGINT at the first write holding "started"."""

    def __init__(self):
        self.text = ""

    def write(self, text):
        self.text += text
        if "started" in text:
            os.kill(os.getpid(), signal.SIGINT)
        return len(text)

    def flush(self):
        pass


@pytest.mark.parametrize("grace", [0, -1, math.nan, -math.inf])
def test_ctrl_c_with_no_grace_ends_nvc_at_once(stand_ins, recorded, monkeypatch, ctrl_c, grace):
    """nvc ignores SIGINT: a grace period of none (or one that is no time at all) ends its group
    right away, never waits."""
    monkeypatch.setattr(nvc_backend, "_INTERRUPT_GRACE", grace)
    monkeypatch.setattr(sys, "stdout", _CtrlCAtStart())
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        run(stand_ins, {"FAKE_NVC_MODE": "ignores-int"})
    assert time.monotonic() - started < 2.5
    [proc] = recorded
    assert proc.returncode == -signal.SIGTERM
    assert group_members(proc.pid) == []


def test_an_unreadable_grace_setting_still_ends_the_run(stand_ins, recorded, monkeypatch):
    monkeypatch.setattr(nvc_backend, "_INTERRUPT_GRACE", "3")
    with pytest.raises(TypeError):
        run(stand_ins, {"FAKE_NVC_MODE": "linger"})
    [proc] = recorded
    assert proc.returncode is not None and not alive(proc.pid)
    assert group_members(proc.pid) == []


class _InterruptAtStart:
    def write(self, text):
        if "started" in text:
            raise KeyboardInterrupt
        return len(text)

    def flush(self):
        pass


@pytest.mark.parametrize("failing", ["_reap_process_group", "close", "wait"])
def test_a_failing_clean_up_step_does_not_replace_the_runs_error(stand_ins, recorded, monkeypatch, ctrl_c, failing):
    """The run ends on a KeyboardInterrupt; a clean-up step that fails after it does not hide it,
    and the steps after it still run."""
    real_reap = nvc_backend._reap_process_group

    def fail(*args):
        raise OSError(f"{failing} failed")

    if failing == "_reap_process_group":
        def reap_then_fail(proc):
            real_reap(proc)
            fail()

        monkeypatch.setattr(nvc_backend, "_reap_process_group", reap_then_fail)
    else:
        real_popen = nvc_backend.subprocess.Popen

        def popen_with_a_failing_step(argv, **kwargs):
            proc = real_popen(argv, **kwargs)
            if argv[0] != "nvc":
                return proc
            if failing == "close":
                real_close = proc.stdout.close
                proc.stdout.close = lambda: (real_close(), fail())
            else:
                real_wait = proc.wait
                proc.wait = lambda *args, **kwargs: (real_wait(*args, **kwargs), fail())
            return proc

        monkeypatch.setattr(nvc_backend.subprocess, "Popen", popen_with_a_failing_step)
    monkeypatch.setattr(sys, "stdout", _InterruptAtStart())
    with pytest.raises(KeyboardInterrupt):
        run(stand_ins, {"FAKE_NVC_MODE": "linger"})
    [proc] = recorded
    assert proc.stdout.closed
    assert proc.returncode is not None and not alive(proc.pid)
    assert group_members(proc.pid) == []


# ---------------------------------------------------------------------------------------------
# A process that cannot start another thread (its address space is all but used up): the echo
# and the read of the results file run in the calling thread, and their fallbacks still hold

NO_THREAD = """
import json, os, resource, sys, threading
sys.path.insert(0, {root!r})
from vintal_core.sim.backends import nvc_backend
import codecs, io, xml.etree.ElementTree  # what the run imports, while memory is still there


class Failing:
    def write(self, text):
        raise OSError(5, "Input/output error")

    def flush(self):
        pass


def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024


soft, hard = resource.getrlimit(resource.RLIMIT_AS)
# Room for the run's own allocations, not for a thread's stack (64 MiB, from RLIMIT_STACK).
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 16 * 1024 * 1024, hard))
try:
    threading.Thread(target=lambda: None).start()
    outcome = "a thread started"
except RuntimeError:
    try:
        if sys.argv[1] == "probe":
            nvc_backend._SYSTEMD_PROBE_LIMIT = 0.2
            outcome = nvc_backend._systemd_run_user_available()
        else:
            if sys.argv[1] == "failing stdout":
                sys.stdout, real = Failing(), sys.stdout
            outcome = nvc_backend.NVCBackend()._run_cocotb("tb_top", "test_tb_top", {build!r}, "work", None,
                                                           "vhdl", {{}})
            sys.stdout = sys.__stdout__
    except BaseException as e:
        sys.stdout = sys.__stdout__
        outcome = f"raised {{type(e).__name__}}: {{e}}"
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(json.dumps(outcome))
"""


def _stack_of(size):
    def limit():
        import resource

        resource.setrlimit(resource.RLIMIT_STACK, (size, resource.getrlimit(resource.RLIMIT_STACK)[1]))

    return limit


@pytest.mark.parametrize(
    "case, expected",
    [
        ("no results file", {"returncode": 0, "tests": 3, "passed": 2, "failed": 1, "skipped": 0}),
        ("failing stdout", {"returncode": 0, "tests": 3, "passed": 2, "failed": 1, "skipped": 0}),
        ("probe", False),  # a manager that never answers: no scope, never an error
    ],
)
def test_without_a_thread_to_spare_a_run_still_ends_as_it_would(stand_ins, case, expected):
    bin_dir = stand_ins.parent / "bin"
    write_executable(bin_dir / "systemd-run", "#!/bin/sh\nexit 0\n")
    write_executable(bin_dir / "systemctl", "#!/bin/sh\nexec sleep 5\n")
    script = NO_THREAD.format(root=str(REPO_ROOT), build=str(stand_ins))
    done = subprocess.run([sys.executable, "-c", script, case], capture_output=True, text=True, timeout=60,
                          preexec_fn=_stack_of(64 * 1024 * 1024))
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.splitlines()[-1]) == expected, done.stdout[-3000:]


# ---------------------------------------------------------------------------------------------
# An earlier run's results file that cannot be removed tells nothing of this run


def test_a_results_file_that_cannot_be_removed_is_not_taken_for_this_runs(stand_ins, monkeypatch):
    """As in a build directory the user cannot write to: the stale file stays, and the counts
    come from this run's own output."""
    stale = stand_ins / "results.xml"
    stale.write_text(junit("pass", "pass"))
    real_remove = os.remove

    def refuse(path, *args, **kwargs):
        if Path(path) == stale:
            raise PermissionError(13, "Permission denied", str(path))
        return real_remove(path, *args, **kwargs)

    monkeypatch.setattr(os, "remove", refuse)
    result = run(stand_ins)
    assert stale.exists()
    assert (result["tests"], result["passed"], result["failed"], result["skipped"]) == (3, 2, 1, 0)


# ---------------------------------------------------------------------------------------------
# An interrupt once nvc has closed its output but still runs


class _Interrupted(Exception):
    pass


# nvc closes its output, and once the run has seen the end of it, the caller is signalled.
CLOSES_THEN_SIGNALS = """\
echo $$ > pid.txt
exec >/dev/null 2>&1
sleep 0.3
kill -{signal} $PPID
exec sleep 60
"""


@pytest.mark.parametrize(
    "signal_name, raised, detach, returncode",
    [
        # Ctrl-C: passed on to nvc, which stops; then raised.
        ("INT", KeyboardInterrupt, False, -signal.SIGINT),
        # Another handler's exception: raised at once, nvc's group ended.
        ("USR1", _Interrupted, False, -signal.SIGTERM),
        # A detached nvc is left to run.
        ("INT", KeyboardInterrupt, True, None),
    ],
    ids=["ctrl-c", "another handler", "detached"],
)
def test_an_interrupt_after_nvc_closed_its_output(stand_ins, recorded, monkeypatch, ctrl_c, signal_name, raised,
                                                  detach, returncode):
    def interrupt(signum, frame):
        raise _Interrupted

    previous = signal.signal(signal.SIGUSR1, interrupt)
    monkeypatch.setattr(nvc_backend, "_systemd_run_user_available", lambda: False)
    monkeypatch.setattr(nvc_backend, "_INTERRUPT_GRACE", 30)
    write_executable(stand_ins.parent / "bin" / "nvc", "#!/bin/sh\n" + CLOSES_THEN_SIGNALS.format(signal=signal_name))
    started = time.monotonic()
    try:
        with pytest.raises(raised):
            run(stand_ins, {"QX_SIM_DETACH": "1"} if detach else {})
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert time.monotonic() - started < 5
    [proc] = recorded
    if detach:
        assert alive(proc.pid)  # the stand_ins fixture ends it
    else:
        assert proc.returncode == returncode
        assert group_members(proc.pid) == []


# ---------------------------------------------------------------------------------------------
# A sub-interpreter runs no signal handler: the work runs where it is asked, and its failures
# keep their fallbacks there too. Only a detached run can start there: subprocess refuses the
# attached run's pre-exec hook in a sub-interpreter.

IN_SUBINTERPRETER = """
import _testcapi, json, sys
code = '''
import json, sys
sys.path.insert(0, {root!r})
from vintal_core.sim.backends import nvc_backend
nvc_backend._SYSTEMD_PROBE_LIMIT = 0.2


class Failing:
    def write(self, text):
        raise OSError(5, "Input/output error")

    def flush(self):
        pass


outcome = [nvc_backend._systemd_run_user_available()]
outcome.append(nvc_backend.NVCBackend()._run_cocotb("tb_top", "test_tb_top", {build!r}, "work", None, "vhdl",
                                                    {{"QX_SIM_DETACH": "1"}}))
sys.stdout = Failing()
outcome.append(nvc_backend.NVCBackend()._run_cocotb("tb_top", "test_tb_top", {build!r}, "work", None, "vhdl",
                                                    {{"QX_SIM_DETACH": "1"}}))
with open({out!r}, "w") as file:
    json.dump(outcome, file)
'''
sys.exit(_testcapi.run_in_subinterp(code))
"""


def test_a_run_from_a_sub_interpreter(stand_ins, tmp_path):
    pytest.importorskip("_testcapi")
    bin_dir = stand_ins.parent / "bin"
    write_executable(bin_dir / "systemd-run", "#!/bin/sh\nexit 0\n")
    write_executable(bin_dir / "systemctl", "#!/bin/sh\nexec sleep 5\n")
    out = tmp_path / "outcome.json"
    script = IN_SUBINTERPRETER.format(root=str(REPO_ROOT), build=str(stand_ins), out=str(out))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    passed = {"returncode": 0, "tests": 3, "passed": 2, "failed": 1, "skipped": 0}
    assert json.loads(out.read_text()) == [False, passed, passed]
    assert "QX_SIM_DETACH requested but `systemd-run --user` is unavailable" in done.stdout
    assert "TESTS=3 PASS=2" in done.stdout
