"""The Python twin of vintal_core/sim/tests/test_nvc_launch_detach.cpp, for bench/run.py.

The compiled module first puts the directory three levels above its own file on sys.path;
the twin, run from a copy in a temporary directory that may have no such ancestor, leaves
sys.path as bench/run.py sets it."""

from pathlib import Path

from vintal_core.sim.backends import nvc_backend
from vintal_core.sim.backends.nvc_backend import NVCBackend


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


def test_nvc_default_installs_pdeathsig_and_reaps(monkeypatch, tmp_path):
    (argv, kwargs), reap_calls = _run_nvc(monkeypatch, tmp_path, detach=False, systemd_available=True)
    assert argv[0] == "nvc"
    assert kwargs["start_new_session"] is True
    assert kwargs["preexec_fn"] is nvc_backend._set_pdeathsig
    assert reap_calls == [12345]


def test_nvc_detach_uses_systemd_scope_without_pdeathsig_or_reap(monkeypatch, tmp_path):
    (argv, kwargs), reap_calls = _run_nvc(monkeypatch, tmp_path, detach=True, systemd_available=True)
    assert argv[:4] == ["systemd-run", "--user", "--scope", "--quiet"]
    assert argv[4] == "nvc"
    assert kwargs["preexec_fn"] is None
    assert reap_calls == []


def test_nvc_detach_falls_back_without_pdeathsig_or_reap(monkeypatch, tmp_path, capsys):
    (argv, kwargs), reap_calls = _run_nvc(monkeypatch, tmp_path, detach=True, systemd_available=False)
    assert argv[0] == "nvc"
    assert kwargs["preexec_fn"] is None
    assert reap_calls == []
    assert "QX_SIM_DETACH requested but `systemd-run --user` is unavailable" in capsys.readouterr().out
