"""A sound NVC backend in Python: the stand-in the fault table breaks one way at a time."""

import ctypes
import os
import signal
import subprocess
import sys
from pathlib import Path

_PR_SET_PDEATHSIG = 1


def _set_pdeathsig():
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def _reap_process_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


def _systemd_run_user_available():
    return False


class NVCBackend:
    def _run_cocotb(self, toplevel, test_module, build_dir, work_lib, waves, language, extra_env):
        env = {**os.environ, **extra_env, "MODULE": test_module, "TOPLEVEL_LANG": language}
        vhpi = subprocess.check_output(["cocotb-config", "--lib-name-path", "vhpi", "nvc"], text=True).strip()
        argv = ["nvc", f"--work={work_lib}:{Path(build_dir) / work_lib}", "-e", toplevel, "-r", f"--load={vhpi}"]
        if waves:
            argv.append(f"--wave={waves}")
        detach = extra_env.get("QX_SIM_DETACH") == "1"
        if detach and _systemd_run_user_available():
            argv = ["systemd-run", "--user", "--scope", "--quiet", *argv]
        elif detach:
            print("warning: QX_SIM_DETACH requested but `systemd-run --user` is unavailable; running detached")
        proc = subprocess.Popen(
            argv,
            cwd=build_dir,
            env=env,
            stdout=subprocess.PIPE,
            text=True,
            start_new_session=True,
            preexec_fn=None if detach else _set_pdeathsig,
        )
        for line in proc.stdout:
            sys.stdout.write(line)
        returncode = proc.wait()
        if not detach:
            _reap_process_group(proc)
        return returncode
