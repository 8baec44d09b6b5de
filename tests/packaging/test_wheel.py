"""The release wheel (`make wheel`): one abi3 manylinux binary per module, importable, with its
metadata and licence, and the same bytes from any checkout of the same tree."""

import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from packaging_env import REPO, build_wheel, copy_checkout, slow
MODULES = {
    "vintal_core/generators/regbank/regbank_template.abi3.so",
    "vintal_core/sim/backends/nvc_backend.abi3.so",
    "vintal_core/sim/vendor_libraries.abi3.so",
    "vintal_core/sim/simulation.abi3.so",
    "vintal_core/sim/tests/test_nvc_launch_detach.abi3.so",
    "vintal_core/sim/tests/test_unisim_fallback_effect.abi3.so",
    "vintal_core/sim/tests/test_psl_default_flags.abi3.so",
}


def test_the_wheel_is_abi3_and_holds_each_module_once(wheel: Path) -> None:
    assert wheel.name.startswith("vintal_core-0.1.0-cp310-abi3-manylinux_") and wheel.name.endswith("_x86_64.whl")
    names = zipfile.ZipFile(wheel).namelist()
    binaries = {name for name in names if name.endswith(".so")}
    assert binaries == MODULES
    assert {"vintal_core/sim/pytest_plugin.py", "vintal_core/sim/tests/__init__.py"} <= set(names)
    # Each module's type stub, and the marker that tells type checkers to read them.
    assert {name.replace(".abi3.so", ".pyi") for name in MODULES} | {"vintal_core/py.typed"} <= set(names)
    assert not [name for name in names if name.endswith(".cpp") or name.startswith("tests/")]


def test_the_docs_name_the_tag_this_machine_builds(wheel: Path) -> None:
    release = Path("/etc/os-release").read_text() if Path("/etc/os-release").exists() else ""
    if 'ID=debian' not in release or 'VERSION_ID="12"' not in release:
        pytest.skip("docs/packaging.md names the tag a Debian 12 build gets")
    documented = set(re.findall(r"manylinux_\d+_\d+_x86_64", (REPO / "docs" / "packaging.md").read_text()))
    assert documented == {re.search(r"manylinux_\d+_\d+_x86_64", wheel.name)[0]}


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


def test_the_metadata_declares_python_the_test_extra_the_plugin_and_the_licence(wheel: Path) -> None:
    archive = zipfile.ZipFile(wheel)
    info = next(name.split("/")[0] for name in archive.namelist() if name.endswith(".dist-info/METADATA"))
    metadata = archive.read(f"{info}/METADATA").decode()
    assert "Requires-Python: >=3.10" in metadata
    assert "Provides-Extra: test" in metadata and "Requires-Dist: pytest>=7.0.1; extra == \"test\"" in metadata
    assert "Classifier: Framework :: Pytest" in metadata and "License :: OSI Approved :: MIT License" in metadata
    entry_points = archive.read(f"{info}/entry_points.txt").decode()
    assert "[pytest11]\nvintal_core.sim.pytest_plugin = vintal_core.sim.pytest_plugin" in entry_points
    assert any(name.startswith(f"{info}/") and name.endswith("LICENSE") for name in archive.namelist())


def test_the_binaries_name_no_build_directory(wheel: Path) -> None:
    archive = zipfile.ZipFile(wheel)
    for name in MODULES:
        data = archive.read(name)
        assert REPO.as_posix().encode() not in data and b"/build/wheel-" not in data, name
        assert b"vintal_core/sim/" in data or "regbank" in name  # sources named by their place in the project


@slow
def test_another_checkout_builds_the_same_bytes(wheel: Path, tmp_path: Path) -> None:
    checkout = copy_checkout(tmp_path / "another" / "checkout-at-a-longer-path")
    # Compiled here, from this checkout: objects that ccache kept from the first build would
    # make the two the same by construction.
    again = build_wheel(checkout, tmp_path / "dist", compile_afresh=True)
    assert again.name == wheel.name
    first, second = zipfile.ZipFile(wheel), zipfile.ZipFile(again)
    assert first.namelist() == second.namelist()
    differing = [name for name in first.namelist() if first.read(name) != second.read(name)]
    assert differing == []
    assert again.read_bytes() == wheel.read_bytes()
