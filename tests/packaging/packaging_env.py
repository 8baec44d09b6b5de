"""Checkout copies, wheel builds, virtual environments and user-like runs for the packaging tests."""

from __future__ import annotations

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
CHECKS = 10

# Tests that build the project again or install it into new environments from PyPI: `make test`
# runs them once, on .venv's interpreter.
slow = pytest.mark.skipif(not os.environ.get("VINTAL_SLOW_TESTS"),
                          reason="builds or installs the project again: set VINTAL_SLOW_TESTS=1 (make test does)")


def copy_checkout(destination: Path) -> Path:
    """The working tree's files (tracked or new, never ignored: no build, no in-place module);
    in a tree that is no git checkout (`make sanitize` runs in a copy), all but build products."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=REPO,
                            capture_output=True)
    if listed.returncode != 0 or not (REPO / ".git").exists():
        ignored = shutil.ignore_patterns("build", "build-*", ".venv", ".venvs", "dist", "*.so", "__pycache__",
                                         ".pytest_cache", ".hypothesis", "compile_commands.json")
        shutil.copytree(REPO, destination, ignore=ignored, dirs_exist_ok=True)
        return destination
    for name in filter(None, listed.stdout.decode().split("\0")):
        source = REPO / name
        if source.is_file():
            (destination / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, destination / name)
    return destination


def source_date_epoch() -> str:
    """The date tools/wheel gives the archive entries in the checkout."""
    done = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=REPO, capture_output=True, text=True)
    return done.stdout.strip() or "315532800"


def build_wheel(checkout: Path, out: Path, *, compile_afresh: bool = False) -> Path:
    """`tools/wheel` in `checkout`; with `compile_afresh`, every object is compiled, none taken
    from ccache (which would hand a build the objects of an earlier one)."""
    env = dict(os.environ, SOURCE_DATE_EPOCH=source_date_epoch(), PATH=f"{Path(sys.executable).parent}:{os.environ['PATH']}")
    if compile_afresh:
        env["CCACHE_DISABLE"] = "1"
    done = subprocess.run([str(REPO / "tools" / "wheel"), str(out)], cwd=checkout, env=env, capture_output=True,
                          text=True, timeout=900)
    assert done.returncode == 0, done.stderr
    return Path(done.stdout.strip().splitlines()[-1])


def pip(python: Path) -> list[str]:
    """The command of pip installing into `python`'s environment: this environment's own pip
    (.venv has one, with its bytecode) with `--python`, or else the pip that `venv` would put
    there (this interpreter's bundled one), run from its wheel, which compiles pip's sources at
    every run: 1.2 s of processor time more a command. Putting a pip into each
    environment, as ensurepip does, costs four seconds an environment."""
    if importlib.util.find_spec("pip") is not None:
        return [sys.executable, "-m", "pip", "--python", str(python)]
    import ensurepip

    (wheel,) = (Path(ensurepip.__file__).parent / "_bundled").glob("pip-*.whl")
    return [str(python), str(wheel / "pip")]


def make_venv(directory: Path, *requirements: str, share_ours: bool = False) -> Path:
    """A virtual environment with `requirements` from PyPI; with `share_ours`, it also sees
    this environment's packages (the build tools) behind its own. pip installs into it (see
    `pip`), but is not installed there."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(directory)], check=True, timeout=120)
    python = directory / "bin" / "python"
    if share_ours:
        site = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                              capture_output=True, text=True, check=True).stdout.strip()
        ours = [path for path in sys.path if path.endswith("site-packages")]
        Path(site, "zz_shared.pth").write_text("\n".join(ours) + "\n")
        # pytest's console script, as its installation would write it.
        script = directory / "bin" / "pytest"
        script.write_text(f"#!{python}\nimport sys\nimport pytest\nsys.exit(pytest.main())\n")
        script.chmod(0o755)
    if requirements:
        done = subprocess.run([*pip(python), "install", "--quiet", "--disable-pip-version-check", *requirements],
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr
    return python


def run(command: list[str], cwd: Path, timeout: float = 300, env_path: Path | None = None,
        path_first: Path | None = None) -> subprocess.CompletedProcess:
    """A run as a user's shell makes it: nothing of this pytest, no bytecode left behind, no
    PYTHONPATH but `env_path` when given, and `path_first` (when given) first on PATH."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTEST_", "PYTHONPATH"))}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if path_first is not None:
        env["PATH"] = f"{path_first}{os.pathsep}{env.get('PATH', '')}"
    if env_path is not None:
        env["PYTHONPATH"] = str(env_path)
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
