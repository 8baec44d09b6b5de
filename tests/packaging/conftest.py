"""What the packaging tests share, made once per session: the wheel, built by `tools/wheel` from
a copy of the working tree in a temporary directory or taken from $VINTAL_WHEEL (`make test`
builds it once for every interpreter); an environment with it installed, at each pytest version;
and an editable install of another copy of the tree.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from packaging_env import REPO, build_wheel, copy_checkout, make_venv, pip, run


@pytest.fixture(scope="session")
def wheel(tmp_path_factory) -> Path:
    given = os.environ.get("VINTAL_WHEEL")
    if given:
        return Path(given)
    pytest.importorskip("scikit_build_core", reason="the build backend is not installed here")
    checkout = copy_checkout(tmp_path_factory.mktemp("checkout"))
    # tools/wheel runs the build of the copy it lies in.
    return build_wheel(checkout, tmp_path_factory.mktemp("dist"))


# The oldest and the newest release of each pytest major the plugin supports.
PYTEST_VERSIONS = [
    pytest.param("7.0.1", marks=pytest.mark.skipif(sys.version_info >= (3, 11), reason="pytest 7.0 predates Python 3.11")),
    pytest.param("7.4.4", marks=pytest.mark.skipif(sys.version_info >= (3, 13), reason="pytest 7.4 predates Python 3.13")),
    "8.4.2",
    "9.2.0",
]


@pytest.fixture(scope="session", params=PYTEST_VERSIONS)
def installed(request, wheel: Path, tmp_path_factory) -> Path:
    """An environment with the wheel and its test extra installed, at one pytest version."""
    directory = tmp_path_factory.mktemp(f"installed-pytest-{request.param}")
    return make_venv(directory / "venv", f"pytest=={request.param}", f"{wheel}[test]")


def other_python(version: str) -> Path | None:
    """CPython `version` (3.N) from pyenv or on PATH, or None."""
    if shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
        found = sorted(Path(root, "versions").glob(f"{version}.*/bin/python3"))
        if found:
            return found[-1]
    found = shutil.which(f"python{version}")
    return Path(found) if found else None


@pytest.fixture(scope="session", params=["3.10", "3.13"], ids=["editable, build tools shared", "editable 3.13 as a user"])
def editable(request, tmp_path_factory) -> tuple[Path, Path]:
    """A copy of the checkout installed editable, and that environment's python.

    On .venv's interpreter, built by this environment's build tools. The tests ask where an
    editable install puts what and what pytest collects from it, not what the optimiser makes
    of the code (the in-place build and the wheel, the ones the suite runs, are optimised): the
    build goes without optimisation, in two thirds of the time. On CPython 3.13, as a user
    installs: `pip install -e '.[test]'`, the build tools and pytest from the package index
    (pytest at this project's pin), the build isolated."""
    checkout = copy_checkout(tmp_path_factory.mktemp("editable") / "checkout")
    if request.param == "3.10":
        python = make_venv(checkout.parent / "venv", share_ours=True)
        options = ["--no-deps", "--no-build-isolation",
                   "--config-settings=cmake.define.CMAKE_CXX_FLAGS_RELEASE=-O0 -DNDEBUG", "-e", str(checkout)]
    else:
        interpreter = other_python(request.param)
        if interpreter is None:
            pytest.skip(f"no CPython {request.param} here")
        # With the pip that venv gives it, as a user has it (.venv's is too old for 3.13).
        subprocess.run([str(interpreter), "-m", "venv", str(checkout.parent / "venv")], check=True, timeout=120)
        python = checkout.parent / "venv" / "bin" / "python"
        done = run([str(python), "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "-e",
                    f"{checkout}[test]", "-c", str(REPO / "requirements-dev.txt")], checkout, timeout=900)
        assert done.returncode == 0, done.stderr
        return python, checkout
    done = run([*pip(python), "install", "--quiet", "--disable-pip-version-check", *options], checkout, timeout=900)
    assert done.returncode == 0, done.stderr
    return python, checkout
