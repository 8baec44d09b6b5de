"""The reports that the README and docs/ show are what a run prints: each sample is checked
against a real run of the case it describes, with only what differs from machine to machine
normalised (the checkout's path, object addresses, durations). A change of a check's source,
of its line numbers or of the report's layout fails here until the text follows."""

from __future__ import annotations

import os
import re
import shutil
import time
from pathlib import Path

import pytest

import warm_pytest
from layer_tree import GHDL, LAYER_FILES, REFERENCE, REPO, plant_tree

BUILT = next((REPO / "vintal_core" / "sim" / "tests").glob("test_psl_default_flags.*.so"), None)
pytestmark = pytest.mark.skipif(BUILT is None, reason="modules not built in place (run `make build`)")


def normalised(text: str) -> str:
    text = text.replace(str(REPO), "/path/to/checkout")
    text = re.sub(r"\b0x[0-9a-f]+\b", "0x…", text)
    return re.sub(r" in \d+\.\d+s\b", " in …s", text)


def sample(document: str, marker: str) -> str:
    """The one fenced block of `document` that holds `marker`."""
    blocks = re.findall(r"^```[a-z]*\n(.*?)^```$", (REPO / document).read_text(), re.M | re.S)
    found = [block for block in blocks if marker in block]
    assert len(found) == 1, f"{document}: {len(found)} blocks hold {marker!r}"
    return found[0].rstrip("\n")


def section(output: str, title: str) -> str:
    """pytest's report section headed `title` (`___ title ___`), down to the next one."""
    lines = output.splitlines()
    start = next(n for n, line in enumerate(lines) if re.fullmatch(rf"_+ {re.escape(title)} _+", line))
    end = next((n for n in range(start + 1, len(lines)) if re.match(r"^(_{3,} |={3,} )", lines[n])), len(lines))
    return "\n".join(lines[start:end]).rstrip("\n")


def run(args: list[str], cwd: Path, env: dict):
    return warm_pytest.run(["-p", "no:cacheprovider", *args], cwd, {**env, "COLUMNS": "80"}, timeout=120)


def checkout_env(*, nvc: bool) -> dict:
    """This environment, with nvc on PATH or without it (GHDL stays)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    if not nvc:
        env["PATH"] = os.pathsep.join(d for d in env["PATH"].split(os.pathsep) if not Path(d, "nvc").exists())
    return env


def test_the_readmes_failure_report_is_a_runs(tmp_path: Path) -> None:
    # The README's case: a layer whose merge appends --psl a second time.
    texts = {layer: (REFERENCE / f"{layer}.py").read_text() for layer in LAYER_FILES}
    sound = "        if flag not in merged:\n            merged.append(flag)\n"
    assert sound in texts["simulation"]
    texts["simulation"] = texts["simulation"].replace(sound, "        merged.append(flag)\n")
    env = plant_tree(tmp_path, texts, nvc=False)
    done = run(["vintal_core/sim/tests/test_psl_default_flags.abi3.so::test_existing_psl_flag_is_not_duplicated"],
               tmp_path, env)
    report = section(done.stdout, "test_existing_psl_flag_is_not_duplicated")
    assert normalised(report) == normalised(sample("README.md", "test_existing_psl_flag_is_not_duplicated"))


def lines_in_order(shown: str, output: str) -> list[str]:
    """The lines of a sample (`...` for lines left out) missing from `output`, or out of order."""
    remaining = normalised(output).splitlines()
    missing = []
    for line in normalised(shown).splitlines():
        if line == "...":
            continue
        if line in remaining:
            remaining = remaining[remaining.index(line) + 1:]
        else:
            missing.append(line)
    return missing


@pytest.mark.skipif(GHDL is None, reason="ghdl not installed")
@pytest.mark.parametrize("document, marker, nvc", [
    ("README.md", "10 passed in", True),
    ("docs/checks.md", "9 passed, 1 skipped in", False),
], ids=["README: make check", "checks.md: make check without nvc"])
def test_make_checks_output_is_a_runs(document: str, marker: str, nvc: bool) -> None:
    if nvc and shutil.which("nvc") is None:
        pytest.skip("nvc not installed")
    # make check's command.
    done = run(["vintal_core/sim/tests", "-v", "-rs"], REPO, checkout_env(nvc=nvc))
    assert lines_in_order(sample(document, marker), done.stdout) == [], done.stdout


def test_the_stale_build_message_is_a_runs(tmp_path: Path) -> None:
    # A copy of the check module and its source, as a checkout holds them, the source saved
    # after the build.
    root = tmp_path / "checkout"
    for init in REPO.joinpath("vintal_core").rglob("__init__.py"):
        (root / init.relative_to(REPO)).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(init, root / init.relative_to(REPO))
    for module in ("simulation", "tests/test_psl_default_flags"):
        built = next((REPO / "vintal_core" / "sim").glob(f"{module}.*.so"))
        shutil.copy(built, root / built.relative_to(REPO))
        shutil.copy2(REPO / "vintal_core" / "sim" / f"{module}.cpp", root / "vintal_core" / "sim" / f"{module}.cpp")
    later = time.time() + 2
    os.utime(root / "vintal_core" / "sim" / "tests" / "test_psl_default_flags.cpp", (later, later))
    shutil.copy(REPO / "vintal_core" / "sim" / "pytest_plugin.py", root / "conftest.py")
    (root / "pytest.ini").write_text("[pytest]\ncompiled_check_sources = test_*.cpp\n")
    done = run(["vintal_core/sim/tests"], root, checkout_env(nvc=False))
    shown = sample("docs/pytest-plugin.md", "is older than its source").replace("/path/to/checkout", str(root))
    assert lines_in_order(shown, done.stdout) == [], done.stdout
