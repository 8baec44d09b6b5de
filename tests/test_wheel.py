"""`pip install .`: the wheel holds every module as one abi3 binary, and they import."""

import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
MODULES = {
    "vintal_core/generators/regbank/regbank_template.abi3.so",
    "vintal_core/sim/backends/nvc_backend.abi3.so",
    "vintal_core/sim/vendor_libraries.abi3.so",
    "vintal_core/sim/simulation.abi3.so",
    "vintal_core/sim/tests/test_nvc_launch_detach.abi3.so",
    "vintal_core/sim/tests/test_unisim_fallback_effect.abi3.so",
    "vintal_core/sim/tests/test_psl_default_flags.abi3.so",
}


@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> Path:
    pytest.importorskip("scikit_build_core", reason="the build backend is not installed here")
    out = tmp_path_factory.mktemp("dist")
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "--quiet",
         "--wheel-dir", str(out), str(REPO)],
        check=True, capture_output=True, text=True, timeout=600,
    )
    (found,) = out.glob("vintal_core-*.whl")
    return found


def test_the_wheel_is_abi3_and_holds_each_module_once(wheel: Path) -> None:
    assert "-cp310-abi3-" in wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    binaries = {name for name in names if name.endswith(".so")}
    assert binaries == MODULES
    assert "vintal_core/sim/tests/conftest.py" in names
    assert not [name for name in names if name.endswith(".cpp") or name.startswith("tests/")]


def test_the_installed_modules_import(wheel: Path, tmp_path: Path) -> None:
    target = tmp_path / "site"
    zipfile.ZipFile(wheel).extractall(target)
    script = (
        "import sys; sys.path.insert(0, sys.argv[1])\n"
        "import vintal_core.generators.regbank.regbank_template as t\n"
        "import vintal_core.sim.simulation as s\n"
        "assert t.__file__.startswith(sys.argv[1]) and s.__file__.startswith(sys.argv[1])\n"
        "print(len(t._REGBANK_TEMPLATE.splitlines()))\n"
    )
    result = subprocess.run([sys.executable, "-c", script, str(target)], cwd=tmp_path,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "143"
