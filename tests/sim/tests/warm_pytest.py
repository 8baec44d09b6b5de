"""`python -m pytest` runs forked from interpreters that have already imported pytest.

The tests here start a pytest run per faulty layer, per report style, per plugin option:
hundreds of runs, each spending three quarters of its processor time importing pytest before
it collects anything. A server imports pytest and its built-in plugins once, then forks a
child per run; the child takes the run's working directory, environment, `sys.path[0]` and
arguments, as `python -m pytest ARGS` in that directory would have them, and runs
`pytest.main`. Nothing of the run (the layer, the check modules, conftest files) is imported
before the fork.

What an interpreter reads only while it starts (its options, such as `-O`; `PYTHON*`
variables, the locale, the dynamic loader's and the sanitizers' variables, coverage's) is
fixed in a server: runs that differ in it get servers of their own, each started with exactly
those. Servers hold no threads (a fork copies only the forking thread), serve one run at a
time and end when their input closes.
"""

from __future__ import annotations

import atexit
import json
import os
import queue
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

# Read by the interpreter, the dynamic loader, a sanitizer runtime or coverage at start-up.
STARTUP_PREFIXES = ("PYTHON", "LANG", "LC_", "LD_", "ASAN_", "LSAN_", "UBSAN_", "COVERAGE", "GCOV")

_SERVER = r"""
import gc, importlib, json, os, sys
import pytest
import _pytest.config
for _name in _pytest.config.default_plugins:
    importlib.import_module("_pytest." + _name)
del sys.path[0]  # `-c`'s working directory; a run puts its own directory first
_main_file = importlib.import_module("pytest.__main__").__file__
# What is imported now stays for every child: out of the collector's sight, a child's
# collections do not walk (and so copy) the memory it shares with this process.
gc.freeze()
for line in sys.stdin:
    request = json.loads(line)
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            os.chdir(request["cwd"])
            os.environ.clear()
            os.environ.update(request["env"])
            for fd, (path, flags) in enumerate([(os.devnull, os.O_RDONLY)] + [
                    (request[name], os.O_WRONLY | os.O_CREAT | os.O_TRUNC) for name in ("stdout", "stderr")]):
                opened = os.open(path, flags, 0o600)
                os.dup2(opened, fd)
                os.close(opened)
            sys.path.insert(0, os.getcwd())
            sys.argv = [_main_file, *request["args"]]
            code = pytest.console_main()
        except SystemExit as stop:
            code = stop.code if isinstance(stop.code, int) else 1
        except BaseException:
            import traceback
            traceback.print_exc()
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
        # A normal exit, as after `python -m pytest`: atexit handlers and the extension
        # modules' destructors run (coverage and gcov write their data there).
        sys.exit(code)
    print(json.dumps({"pid": pid}), flush=True)
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"returncode": os.waitstatus_to_exitcode(status)}), flush=True)
"""


class _Server:
    def __init__(self, options: list[str], startup_env: dict) -> None:
        self.process = subprocess.Popen([sys.executable, *options, "-c", _SERVER], cwd="/", env=startup_env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def _reply(self, deadline: float | None) -> dict:
        assert self.process.stdout is not None
        if deadline is not None:
            ready, _, _ = select.select([self.process.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                raise TimeoutError
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"the pytest server ended (returncode {self.process.wait()})")
        return json.loads(line)

    def run(self, args: list[str], cwd: Path, env: dict, timeout: float) -> subprocess.CompletedProcess:
        assert self.process.stdin is not None
        with tempfile.TemporaryDirectory(prefix="warm-pytest-") as out:
            stdout, stderr = Path(out) / "stdout", Path(out) / "stderr"
            self.process.stdin.write(json.dumps({"cwd": str(cwd), "env": env, "args": args,
                                                 "stdout": str(stdout), "stderr": str(stderr)}) + "\n")
            self.process.stdin.flush()
            pid = self._reply(None)["pid"]
            try:
                returncode = self._reply(time.monotonic() + timeout)["returncode"]
            except TimeoutError:
                os.kill(pid, signal.SIGKILL)
                self._reply(None)
                raise subprocess.TimeoutExpired(["pytest", *args], timeout,
                                                _read(stdout), _read(stderr)) from None
            return subprocess.CompletedProcess(["pytest", *args], returncode, _read(stdout), _read(stderr))

    def close(self) -> None:
        if self.process.stdin is not None:
            self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()


def _read(path: Path) -> str:
    return path.read_text(errors="replace") if path.exists() else ""


_idle: dict[tuple, queue.SimpleQueue] = {}
_servers: list[_Server] = []
_lock = threading.Lock()


@atexit.register
def _close_all() -> None:
    for server in _servers:
        server.close()


def _startup(env: dict) -> dict:
    return {name: value for name, value in env.items() if name.startswith(STARTUP_PREFIXES)}


def run(args: list[str], cwd: Path, env: dict, *, timeout: float = 300, optimize: bool = False
        ) -> subprocess.CompletedProcess:
    """`python [-O] -m pytest ARGS` in `cwd` with exactly `env`, its output captured as text."""
    options = ["-O"] if optimize else []
    startup = _startup(env)
    key = (*options, *sorted(startup.items()))
    with _lock:
        idle = _idle.setdefault(key, queue.SimpleQueue())
    try:
        server = idle.get_nowait()
    except queue.Empty:
        server = _Server(options, startup)
        with _lock:
            _servers.append(server)
    try:
        return server.run(args, cwd, env, timeout)
    finally:
        if server.process.poll() is None:
            idle.put(server)
