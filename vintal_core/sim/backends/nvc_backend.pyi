# The nvc simulator backend of the simulation layer.
import os
import subprocess as subprocess
from collections.abc import Mapping, Sequence
from typing import Any

_SYSTEMD_PROBE_LIMIT: int
_INTERRUPT_GRACE: int  # seconds; a float does too

def _set_pdeathsig() -> None: ...
def _reap_process_group(proc: subprocess.Popen[Any]) -> None: ...
def _systemd_run_user_available() -> bool: ...

# What each cocotb installation reported, keyed by the installation's files.
_cocotb_setups: dict  # type: ignore[type-arg]

class NVCBackend:
    def __init__(self) -> None: ...
    # "returncode" (an int) and "tests", "passed", "failed", "skipped" (an int, or None
    # without a cocotb summary).
    def _run_cocotb(
        self,
        toplevel: str,
        test_module: str,
        build_dir: str | os.PathLike[str],
        work_library: str,
        sim_args: Sequence[str] | None = None,
        language: str = "vhdl",
        extra_env: Mapping[str, str] | None = None,
        *,
        parameters: Mapping[str, object] | None = None,
        elab_args: Sequence[str] | None = None,
    ) -> dict[str, int | None]: ...
