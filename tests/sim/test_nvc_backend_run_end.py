"""How an NVC backend run ends and what it hands cocotb, on the stand-in nvc: the group of an
attached run is ended and a detached run's is not, the drain after nvc's exit is bounded also
against a writer that never pauses, the last bytes of the output are echoed, the caller's
VIRTUAL_ENV stands under cocotb 1.x, and every parameter is taken by keyword."""

import os
import sys
import time

import pytest

from test_nvc_backend_launch import (  # noqa: F401  (stand_ins and bounded are fixtures)
    FAKE_NVC,
    alive,
    bounded,
    cocotb_total,
    environment_of_the_run,
    group_members,
    nvc_backend,
    run,
    stand_ins,
    wait_until,
    write_executable,
)

# A helper that leaves nvc's session and writes without pause, its pipe enlarged to 1 MiB and
# full before nvc exits; only a closed pipe stops it.
FLOOD = """import fcntl, os
try:
    fcntl.fcntl(1, 1031, 1 << 20)  # F_SETPIPE_SZ
except OSError:
    pass
with open("helper.tmp", "w") as pid:
    pid.write(str(os.getpid()))
os.rename("helper.tmp", "helper.txt")
chunk = b"more\\n" * 13107
while True:
    os.write(1, chunk)
"""
# nvc writes its summary before the helper starts and nothing after it: a write of its own into
# the flooded pipe could wait behind the helper's for seconds, and nvc's exit with it.
MODES = {
    "helper-escapes-and-floods": f"printf '%s\\n' '{cocotb_total(3, 2, 1, 0)}'; setsid flood &\n"
                                 "                while [ ! -s helper.txt ]; do sleep 0.01; done; sleep 0.1; exit 0 ;;",
}


@pytest.fixture
def nvc(stand_ins):
    """The stand-in nvc with the further modes."""
    bin_dir = stand_ins.parent / "bin"
    write_executable(bin_dir / "flood", f"#!{sys.executable}\n{FLOOD}")
    extra = "".join(f"  {mode}) {text}\n" for mode, text in MODES.items())
    write_executable(bin_dir / "nvc", FAKE_NVC.replace('case "$FAKE_NVC_MODE" in\n',
                                                       'case "$FAKE_NVC_MODE" in\n' + extra, 1))
    return stand_ins


class SlowConsole:
    """A console slower than the writer, as a terminal is against a flood: what the full pipe
    holds at nvc's exit takes it longer than the drain limit. It keeps only how much it was
    given (a flood would fill memory)."""

    encoding = "utf-8"

    def __init__(self):
        self.written = 0

    def write(self, text):
        time.sleep(0.05)
        self.written += len(text)
        return len(text)

    def flush(self):
        pass


@pytest.mark.parametrize("detached", [False, True], ids=["attached", "detached"])
def test_an_attached_runs_group_is_ended_and_a_detached_runs_is_left(nvc, monkeypatch, detached):
    # Without a user systemd a detached run keeps only what sets it apart: its group lives on.
    monkeypatch.setattr(nvc_backend, "_systemd_run_user_available", lambda: False)
    result = run(nvc, {"FAKE_NVC_MODE": "helper-keeps-pipe", **({"QX_SIM_DETACH": "1"} if detached else {})})
    assert result["tests"] == 3
    nvc_pid = int((nvc / "pid.txt").read_text())
    helper = int((nvc / "helper.txt").read_text())
    assert alive(helper) is detached
    assert group_members(nvc_pid) == ([helper] if detached else [])


def test_the_drain_after_nvc_exits_ends_at_its_limit_against_a_writer_that_never_pauses(nvc, monkeypatch):
    console = SlowConsole()
    monkeypatch.setattr(sys, "stdout", console)
    started = time.monotonic()
    run(nvc, {"FAKE_NVC_MODE": "helper-escapes-and-floods"})
    took = time.monotonic() - started
    # The pipe is never empty: only the limit (half a second) ends the read, and nvc's exit
    # came 0.1 s after the start.
    assert 0.5 <= took < 3, took
    assert console.written > 0
    # Its pipe closed, the writer ends.
    assert wait_until(lambda: not alive(int((nvc / "helper.txt").read_text())), timeout=5)


def test_the_last_bytes_of_the_output_are_echoed(nvc, tmp_path, capsys):
    # Line ends as a text stream has them, a final \r included, and an incomplete character
    # at the very end shown as the replacement character.
    (tmp_path / "output").write_bytes(b"one\r\ntwo\rthree\r\xc3")
    run(nvc, {"FAKE_NVC_MODE": "output", "FAKE_OUTPUT": str(tmp_path / "output")})
    assert capsys.readouterr().out.startswith("one\ntwo\nthree\n\ufffd")


@pytest.mark.parametrize("set_in", ["the process environment", "the run's extra environment"])
def test_a_virtual_env_the_caller_set_stands_under_cocotb_1(nvc, tmp_path, monkeypatch, set_in):
    # The config tool's interpreter lies in a virtual environment, which 1.x would be given.
    venv = tmp_path / "cocotb venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "pyvenv.cfg").write_text("home = /usr/bin\n")
    monkeypatch.setenv("FAKE_COCOTB_VERSION", "1.9.2")
    monkeypatch.setenv("FAKE_PYTHON_BIN", str(venv / "bin" / "python"))
    extra_env = {}
    if set_in == "the process environment":
        monkeypatch.setenv("VIRTUAL_ENV", "/mine/venv")
    else:
        extra_env["VIRTUAL_ENV"] = "/mine/venv"
    run(nvc, extra_env)
    assert environment_of_the_run(nvc)["VIRTUAL_ENV"] == "/mine/venv"


def test_every_parameter_is_taken_by_keyword(nvc):
    result = nvc_backend.NVCBackend()._run_cocotb(toplevel="tb_top", test_module="test_tb_top", build_dir=nvc,
                                                  work_library="work", sim_args=["--stop-time=1us"],
                                                  language="verilog", extra_env={"FAKE_MARK": "kept"})
    assert result["tests"] == 3
    env = environment_of_the_run(nvc)
    assert (env["TOPLEVEL_LANG"], env["TOPLEVEL"], env["MODULE"], env["FAKE_MARK"]) == ("verilog", "tb_top",
                                                                                       "test_tb_top", "kept")
    assert (nvc / "argv.txt").read_text().splitlines()[-1] == "--stop-time=1us"
    assert os.path.samefile((nvc / "cwd.txt").read_text().strip(), nvc)
