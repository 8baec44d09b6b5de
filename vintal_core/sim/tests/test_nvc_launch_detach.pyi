# Checks of how the NVC backend launches the simulator: attached, detached behind a systemd
# scope, detached fallback.
import sys as sys
from pathlib import Path as Path
from typing import Any

import pytest

from vintal_core.sim.backends import nvc_backend as nvc_backend
from vintal_core.sim.backends.nvc_backend import NVCBackend as NVCBackend

class _FakeProcess:
    pid: int
    returncode: int
    stdout: list[str]
    def __init__(self) -> None: ...
    def wait(self) -> int: ...

# The one launch record (argv, the keyword arguments of Popen) and the ids of the reaped processes.
def _run_nvc(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path, /, *, detach: bool, systemd_available: bool
) -> tuple[tuple[list[str], dict[str, Any]], list[int]]: ...
def test_nvc_default_installs_pdeathsig_and_reaps(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None: ...
def test_nvc_detach_uses_systemd_scope_without_pdeathsig_or_reap(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None: ...
def test_nvc_detach_falls_back_without_pdeathsig_or_reap(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None: ...
