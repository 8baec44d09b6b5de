"""A run forked from a pytest server sees what `python -m pytest` started afresh sees."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

import warm_pytest

PROBE = """
import json, os, sys

def test_probe():
    seen = {"cwd": os.getcwd(), "path": sys.path[:2], "env": dict(os.environ), "argv0": os.path.basename(sys.argv[0]),
            "flags": [sys.flags.optimize, sys.flags.dont_write_bytecode], "stdin": sys.stdin.isatty(),
            "layer": sorted(name for name in sys.modules if name.startswith("vintal_core"))}
    with open(os.environ["PROBE_OUT"], "w") as out:
        json.dump(seen, out)
    print("the probe ran")
    assert os.environ.get("PROBE_FAIL") is None, "failing on purpose"
"""


def fresh(args: list[str], cwd: Path, env: dict, optimize: bool) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, *(["-O"] if optimize else []), "-m", "pytest", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize(
    ("extra", "optimize"),
    [({}, False), ({"PYTHONDONTWRITEBYTECODE": "1"}, False), ({"PYTHONPATH": "{decoy}"}, False),
     ({"PROBE_FAIL": "1"}, False), ({}, True)],
    ids=["plain", "startup-flag", "pythonpath", "failing", "optimize"],
)
def test_a_warm_run_matches_a_fresh_one(tmp_path: Path, extra: dict, optimize: bool) -> None:
    # The probe one directory down: pytest puts that directory first on sys.path, and the
    # run's own directory must come right after it, as `python -m` puts it there.
    suite = tmp_path / "suite dir"
    (suite / "checks").mkdir(parents=True)
    (suite / "checks" / "test_probe.py").write_text(PROBE)
    decoy = tmp_path / "decoy"
    decoy.mkdir()
    base = {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "LANG": "C.UTF-8", "PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1",
            **{name: value.format(decoy=decoy) for name, value in extra.items()}}
    seen, done = {}, {}
    for how, runner in (("fresh", fresh), ("warm", warm_pytest.run)):
        env = {**base, "PROBE_OUT": str(tmp_path / f"{how}.json")}
        done[how] = runner(["-p", "no:cacheprovider", "-q", "-s"], suite, env, optimize=optimize)
        seen[how] = json.loads((tmp_path / f"{how}.json").read_text())
        assert seen[how]["env"].pop("PROBE_OUT") == env["PROBE_OUT"]
    assert seen["warm"] == seen["fresh"]
    assert done["warm"].returncode == done["fresh"].returncode == (1 if "PROBE_FAIL" in extra else 0)
    for how in done:
        assert "the probe ran" in done[how].stdout
        assert ("failing on purpose" in done[how].stdout) == ("PROBE_FAIL" in extra)


def test_a_run_past_its_timeout_is_killed_and_the_server_serves_on(tmp_path: Path) -> None:
    (tmp_path / "test_slow.py").write_text("import time\n\ndef test_slow():\n    time.sleep(60)\n")
    (tmp_path / "test_quick.py").write_text("def test_quick():\n    pass\n")
    env = {"PATH": os.environ["PATH"], "LANG": "C.UTF-8", "PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"}
    started = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired):
        warm_pytest.run(["-p", "no:cacheprovider", "test_slow.py"], tmp_path, env, timeout=2)
    assert time.monotonic() - started < 30
    done = warm_pytest.run(["-p", "no:cacheprovider", "test_quick.py"], tmp_path, env, timeout=60)
    assert done.returncode == 0 and "1 passed" in done.stdout, done.stdout + done.stderr
