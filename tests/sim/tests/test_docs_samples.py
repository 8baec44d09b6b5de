"""The reports that the README and docs/ show are what a run prints: each sample is checked
against a real run of the case it describes, with only what differs from machine to machine
normalised (the checkout's path, object addresses, durations). A change of a check's source,
of its line numbers or of the report's layout fails here until the text follows."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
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


def run(args: list[str], cwd: Path, env: dict, columns: int = 80):
    return warm_pytest.run(["-p", "no:cacheprovider", *args], cwd, {**env, "COLUMNS": str(columns)}, timeout=120)


def checkout_env(*, nvc: bool) -> dict:
    """This environment, with nvc on PATH or without it (GHDL stays)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    if not nvc:
        env["PATH"] = os.pathsep.join(d for d in env["PATH"].split(os.pathsep) if not Path(d, "nvc").exists())
    return env


@pytest.fixture(scope="module")
def failing_tree(tmp_path_factory) -> tuple[Path, dict]:
    """The README's case: the checks beside a layer whose merge appends --psl a second time."""
    root = tmp_path_factory.mktemp("failing")
    texts = {layer: (REFERENCE / f"{layer}.py").read_text() for layer in LAYER_FILES}
    sound = "        if flag not in merged:\n            merged.append(flag)\n"
    assert sound in texts["simulation"]
    texts["simulation"] = texts["simulation"].replace(sound, "        merged.append(flag)\n")
    return root, plant_tree(root, texts, nvc=False)


FAILING = "vintal_core/sim/tests/test_psl_default_flags.abi3.so::test_existing_psl_flag_is_not_duplicated"


def inline(document: str, start: str) -> re.Pattern:
    """The `code` span of `document` that begins with `start` (it may run over a line break), as
    a pattern: `...` stands for what the text leaves out, FILE and LINE for a file and a line."""
    text = re.sub(r"\s*\n\s*", " ", (REPO / document).read_text())
    (span,) = {found for found in re.findall(r"`([^`]+)`", text) if found.startswith(start)}
    pattern = re.escape(span).replace(re.escape("..."), ".*").replace("FILE", r"\S+").replace("LINE", r"\d+")
    return re.compile(pattern)


def test_the_readmes_failure_report_is_a_runs(failing_tree) -> None:
    root, env = failing_tree
    done = run([FAILING], root, env)
    report = section(done.stdout, "test_existing_psl_flag_is_not_duplicated")
    assert normalised(report) == normalised(sample("README.md", "test_existing_psl_flag_is_not_duplicated"))


@pytest.mark.parametrize("style, start", [("no", "FAILED ..."), ("line", "FILE.cpp:LINE:")])
def test_the_styles_lines_in_reading_failures_are_a_runs(failing_tree, style: str, start: str) -> None:
    root, env = failing_tree
    # A terminal wide enough for the summary line to keep its message.
    done = run([FAILING, f"--tb={style}", "-rf"], root, env, columns=200)
    shown = inline("docs/reading-failures.md", start)
    assert any(shown.match(line) for line in done.stdout.splitlines()), (shown.pattern, done.stdout)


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


@pytest.mark.skipif(os.environ.get("VINTAL_SANITIZE") == "1", reason="the soak measures nothing under ASan")
def test_the_soaks_line_in_soak_md_is_a_runs() -> None:
    done = subprocess.run([sys.executable, str(REPO / "tests" / "soak" / "soak.py"), "--only", "_run_nvc attached",
                           "--scale", "0.05"], capture_output=True, text=True, timeout=120)
    lines = [line for line in done.stdout.splitlines() if line.startswith("_run_nvc attached ")]
    assert len(lines) == 1, done.stdout + done.stderr
    (line,) = lines
    # The figures are the run's own (a short run's growth says nothing, and its call count is
    # narrower): what is compared is the line's fields.
    def layout(text: str) -> str:
        text = re.sub(r"\b(flat|GROWS)$", "VERDICT", re.sub(r"[+-]?\d+(\.\d+)?", "N", text))
        return re.sub(r" +", " ", text)
    assert layout(line) == layout(sample("docs/soak.md", "_run_nvc attached"))
