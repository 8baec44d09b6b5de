"""mypy reads the modules' stubs where a user has the project: in the checkout (on MYPYPATH),
installed from the wheel, and installed editable; it reveals the types they declare and refuses
a call that they do not allow."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from packaging_env import REPO, slow

pytestmark = pytest.mark.skipif(
    subprocess.run([sys.executable, "-c", "import mypy"], capture_output=True).returncode != 0,
    reason="mypy is not installed here (requirements-dev.txt pins it)")

# A user's file: each `reveal_type` line ends with the type mypy must reveal; the line marked
# `# error:` must be refused with that error code.
USER_FILE = '''\
from vintal_core.generators.regbank.regbank_template import _REGBANK_TEMPLATE
from vintal_core.sim import simulation, vendor_libraries
from vintal_core.sim.backends.nvc_backend import NVCBackend
from vintal_core.sim.tests import test_nvc_launch_detach, test_psl_default_flags, test_unisim_fallback_effect

reveal_type(_REGBANK_TEMPLATE)  # builtins.str
reveal_type(simulation._merge_default_psl_analyse_flags("nvc", ["--std=08"]))  # builtins.list[builtins.str]
reveal_type(vendor_libraries.ensure_ghdl_unisim(verbose=True))  # builtins.bool
reveal_type(vendor_libraries.GHDL_UNISIM_WORKDIR)  # pathlib.Path
reveal_type(NVCBackend()._run_cocotb("top", "test_top", "build", "work", extra_env={"A": "1"}))  # builtins.dict[builtins.str, builtins.int | None]
reveal_type(test_unisim_fallback_effect.vl.nvc_unisim_available())  # builtins.bool
reveal_type(test_nvc_launch_detach.NVCBackend)  # def () -> vintal_core.sim.backends.nvc_backend.NVCBackend
reveal_type(test_psl_default_flags.test_existing_psl_flag_is_not_duplicated)  # def (monkeypatch: _pytest.monkeypatch.MonkeyPatch)
NVCBackend()._run_cocotb("top", language="vhdl")  # error: call-arg
'''


def expected(source: str) -> tuple[dict[int, str], dict[int, str]]:
    """The revealed types and error codes that `source`'s comments ask for, by line. mypy 2
    leaves out the builtins' module (`str`), mypy 1 names it (`builtins.str`): both are read
    without it."""
    reveals, errors = {}, {}
    for number, line in enumerate(source.splitlines(), 1):
        if line.startswith("reveal_type("):
            reveals[number] = line.rsplit("  # ", 1)[1].replace("builtins.", "")
        elif "  # error: " in line:
            errors[number] = line.rsplit("  # error: ", 1)[1]
    return reveals, errors


def mypy_report(directory: Path, *, python: Path | None = None, mypy_path: Path | None = None) -> str:
    """mypy on USER_FILE in `directory`, as a user runs it: on `python`'s installed packages,
    or with the tree `mypy_path` on MYPYPATH."""
    user_file = directory / "user.py"
    user_file.write_text(USER_FILE)
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    if mypy_path is not None:
        env["MYPYPATH"] = str(mypy_path)
    command = [sys.executable, "-m", "mypy", "--no-error-summary", "--show-error-codes", "--no-color-output",
               "--cache-dir", str(directory / ".mypy_cache")]
    if python is not None:
        command += ["--python-executable", str(python)]
    done = subprocess.run([*command, str(user_file)], cwd=directory, env=env, capture_output=True, text=True,
                          timeout=300)
    return done.stdout + done.stderr


def check(report: str) -> None:
    reveals, errors = expected(USER_FILE)
    revealed = {int(n): t.replace("builtins.", "")
                for n, t in re.findall(r'^[^:\n]+:(\d+): note: Revealed type is "(.*)"$', report, re.M)}
    refused = {int(n): code for n, code in re.findall(r"^[^:\n]+:(\d+): error: .*\[([a-z-]+)\]$", report, re.M)}
    assert revealed == reveals, report
    assert refused == errors, report


def test_mypy_reads_the_checkouts_stubs(tmp_path: Path) -> None:
    check(mypy_report(tmp_path, mypy_path=REPO))


@slow
def test_mypy_reads_the_installed_wheels_stubs(installed: Path, tmp_path: Path) -> None:
    check(mypy_report(tmp_path, python=installed))


@slow
def test_mypy_reads_the_stubs_through_an_editable_install(editable, tmp_path: Path) -> None:
    python, _ = editable
    check(mypy_report(tmp_path, python=python))
