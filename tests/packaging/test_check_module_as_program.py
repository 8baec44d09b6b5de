"""`python -m vintal_core.sim.tests MODULE` runs a check module as the main program, in the
checkout and from an installed wheel: pytest on the module with `-v`, and the process ends with
pytest's exit status, so a failing check is never reported as success."""

from __future__ import annotations

import shutil
import sys
from pathlib import Path

import pytest

from packaging_env import REPO, run, slow

IN_PLACE = next((REPO / "vintal_core" / "sim" / "tests").glob("test_unisim_fallback_effect.*.so"), None)

# A GHDL that refuses every command: the GHDL Tier-3 check runs (GHDL is "installed") and fails.
FAILING_GHDL = "#!/bin/sh\necho 'ghdl: refused' >&2\nexit 1\n"

CASES = [
    # module, GHDL refuses, exit status (None: the pytest command's own on the module's file,
    # which must not be 0), what the -v report must show
    ("test_unisim_fallback_effect", False, 0, "test_ghdl_tier3_compiles_and_flips_available PASSED"),
    ("test_unisim_fallback_effect", True, None, "test_ghdl_tier3_compiles_and_flips_available FAILED"),
    ("test_psl_default_flags", False, 0, "test_existing_psl_flag_is_not_duplicated PASSED"),
    ("test_no_such_module", False, 2, "usage: python -m vintal_core.sim.tests MODULE"),
]
IDS = ["tier-3 passes", "tier-3 fails", "no main block", "unknown module"]


def run_as_program(python: Path, cwd: Path, tmp_path: Path, module: str, failing_ghdl: bool):
    fake = None
    if failing_ghdl:
        fake = tmp_path / "bin"
        fake.mkdir()
        (fake / "ghdl").write_text(FAILING_GHDL)
        (fake / "ghdl").chmod(0o755)
    return run([str(python), "-m", "vintal_core.sim.tests", module], cwd, path_first=fake)


def check(done, status: int | None, shown: str, python: Path, cwd: Path, tmp_path: Path, module: str,
          failing_ghdl: bool) -> None:
    text = done.stdout + done.stderr
    if status is None:
        # What the pytest command itself ends with on the module's file, under the same PATH.
        pytest_itself = run([str(python), "-m", "pytest", "-p", "no:cacheprovider", "-v", module_file(python, cwd, module)],
                            cwd, path_first=tmp_path / "bin" if failing_ghdl else None)
        assert pytest_itself.returncode != 0, pytest_itself.stdout
        status = pytest_itself.returncode
    assert done.returncode == status, text
    assert shown in text, text


def module_file(python: Path, cwd: Path, module: str) -> str:
    done = run([str(python), "-c", f"import importlib.util as u; print(u.find_spec('vintal_core.sim.tests.{module}').origin)"],
               cwd)
    return done.stdout.strip()


@pytest.mark.skipif(IN_PLACE is None, reason="modules not built in place (run `make build`)")
@pytest.mark.skipif(shutil.which("ghdl") is None, reason="ghdl not installed")
@pytest.mark.parametrize("module, failing_ghdl, status, shown", CASES, ids=IDS)
def test_in_the_checkout(tmp_path: Path, module: str, failing_ghdl: bool, status: int, shown: str) -> None:
    python = Path(sys.executable)
    done = run_as_program(python, REPO, tmp_path, module, failing_ghdl)
    check(done, status, shown, python, REPO, tmp_path, module, failing_ghdl)


@slow
@pytest.mark.skipif(shutil.which("ghdl") is None, reason="ghdl not installed")
@pytest.mark.parametrize("module, failing_ghdl, status, shown", CASES, ids=IDS)
def test_from_the_installed_wheel(installed: Path, tmp_path: Path, module: str, failing_ghdl: bool, status: int,
                                  shown: str) -> None:
    done = run_as_program(installed, tmp_path, tmp_path, module, failing_ghdl)
    check(done, status, shown, installed, tmp_path, tmp_path, module, failing_ghdl)
    if module != "test_no_such_module":
        # The installed module ran, not a checkout's.
        assert str(installed.parent.parent) in done.stdout, done.stdout
