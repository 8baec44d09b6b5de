"""The collection plugin, run by a real pytest over a compiled sample check module."""

from __future__ import annotations

import os
import re
import shutil
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

import warm_pytest

REPO = Path(__file__).resolve().parents[3]
PLUGIN = REPO / "vintal_core" / "sim" / "pytest_plugin.py"
SAMPLE = next((Path(__file__).parent / "sample").glob("test_sample_checks.abi3.so"), None)
SAMPLE_SOURCE = (Path(__file__).parent / "sample" / "test_sample_checks.cpp").resolve()

pytestmark = pytest.mark.skipif(SAMPLE is None, reason="sample module not built (run `make build`)")

CHECKS = {
    "test_passes": "passed",
    "test_fails_without_message": "failed",
    "test_fails_with_message": "failed",
    "test_raises_key_error": "failed",
    "test_skipped": "skipped",
    "test_uses_fixtures": "passed",
    "test_compares_an_unprintable_object": "failed",
    "test_assertion_dropped_under_optimize": "failed",
}


@pytest.fixture
def suite(tmp_path: Path) -> Path:
    """A directory holding the plugin and the sample module, as a check directory does."""
    directory = tmp_path / "checks"
    directory.mkdir()
    shutil.copy(PLUGIN, directory / "conftest.py")
    shutil.copy(SAMPLE, directory / SAMPLE.name)
    return directory


def run_pytest(directory: Path, *args: str, optimize: bool = False, log: Path | None = None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTEST_", "SAMPLE_"))}
    if log is not None:
        env["SAMPLE_LOG"] = str(log)
    # The project's own runs leave Hypothesis' plugin out (pyproject.toml's addopts), and a
    # run with it loaded is tested in tests/test_plugin_loading.py; this directory has no such
    # configuration, so the command says it (the plugin costs ~0.8 s of start-up a run).
    return warm_pytest.run(["-p", "no:cacheprovider", "-p", "no:hypothesispytest", *args], directory, env,
                           timeout=120, optimize=optimize)


def junit_outcomes(report: Path) -> dict[str, tuple[str, str | None]]:
    outcomes = {}
    for case in ET.parse(report).getroot().iter("testcase"):
        outcome, message = "passed", None
        for kind in ("failure", "error", "skipped"):
            element = case.find(kind)
            if element is not None:
                outcome, message = {"failure": "failed"}.get(kind, kind), element.get("message")
        outcomes[case.get("name")] = (outcome, message)
    return outcomes


def test_every_check_is_collected_and_reported_with_its_outcome(suite: Path) -> None:
    result = run_pytest(suite, "--junitxml=report.xml")
    assert result.returncode == 1, result.stdout + result.stderr
    assert "INTERNALERROR" not in result.stdout + result.stderr
    outcomes = junit_outcomes(suite / "report.xml")
    assert {name: outcome for name, (outcome, _) in outcomes.items()} == CHECKS
    # The message is pytest's text of the exception, as for a Python test's assert (then the
    # note naming the C++ line, where the interpreter shows notes).
    assert outcomes["test_fails_with_message"][1].splitlines()[:2] == [
        "AssertionError: sample: the message of a failed check", "assert False"]
    assert outcomes["test_fails_without_message"][1].splitlines()[0] == "assert 1 == 2"
    assert outcomes["test_raises_key_error"][1] == "KeyError: 'missing'"
    assert outcomes["test_skipped"][1] == "sample: skipped on purpose"


def source_line(text: str) -> int:
    """The line of the sample's C++ source that holds `text`."""
    return next(i for i, line in enumerate(SAMPLE_SOURCE.read_text().splitlines(), 1) if text in line)


def test_a_failure_names_the_message_and_the_cpp_file_and_line(suite: Path) -> None:
    result = run_pytest(suite, "-k", "fails_with_message")
    line = source_line('"sample: the message of a failed check"')
    assert re.search(r"^E +AssertionError: sample: the message of a failed check$", result.stdout, re.MULTILINE)
    assert f"{SAMPLE_SOURCE}:{line}" in result.stdout
    assert "INTERNALERROR" not in result.stdout + result.stderr


def test_a_failure_without_message_still_names_its_cpp_line(suite: Path) -> None:
    result = run_pytest(suite, "-k", "fails_without_message", "--tb=line")
    line = source_line("KIT_ASSERT(c, 1, ==, 2);")
    assert f"{SAMPLE_SOURCE}:{line}: assert 1 == 2" in result.stdout


@pytest.mark.parametrize(
    ("args", "expected_in_output"),
    [
        (["-v"], "test_sample_checks.abi3.so::test_passes PASSED"),
        (["-rs"], "sample: skipped on purpose"),
        (["-k", "passes or fixtures"], "2 passed, 6 deselected"),
        (["--collect-only", "-q"], "test_sample_checks.abi3.so::test_uses_fixtures"),
    ],
    ids=["verbose", "skip-reasons", "keyword-selection", "collect-only"],
)
def test_runner_options_work_as_for_python_test_files(suite: Path, args, expected_in_output) -> None:
    result = run_pytest(suite, *args)
    assert expected_in_output in result.stdout, result.stdout + result.stderr


def test_collect_only_lists_exactly_the_modules_own_checks(suite: Path) -> None:
    result = run_pytest(suite, "--collect-only", "-q")
    listed = [line.split("::", 1)[1] for line in result.stdout.splitlines() if "::" in line]
    # `test_not_ours` is bound in the module but defined by another one.
    assert listed == list(CHECKS)


def test_keyword_selection_does_not_match_function_metadata(suite: Path) -> None:
    # A check's attributes (name, code, signature) are no keywords: only names and markers are.
    result = run_pytest(suite, "-k", "code or signature or qualname", "--collect-only", "-q")
    assert "no tests collected" in result.stdout or "0 selected" in result.stdout, result.stdout


def test_a_skipped_check_never_runs(suite: Path, tmp_path: Path) -> None:
    log = tmp_path / "log.txt"
    run_pytest(suite, "-k", "skipped", log=log)
    assert not log.exists()


@pytest.mark.parametrize(
    ("optimize", "outcome", "statements"),
    [
        (False, "1 failed", ["plain statement", "assertion left", "assertion right"]),
        (True, "1 passed", ["plain statement"]),
    ],
    ids=["assertions-on", "python-O"],
)
def test_optimize_drops_the_assertion_with_the_calls_in_it(
    suite: Path, tmp_path: Path, optimize: bool, outcome: str, statements: list[str]
) -> None:
    log = tmp_path / "log.txt"
    result = run_pytest(suite, "-k", "dropped_under_optimize", optimize=optimize, log=log)
    assert outcome in result.stdout, result.stdout
    assert log.read_text().splitlines() == statements


def test_a_module_that_cannot_be_imported_is_a_collection_error(suite: Path) -> None:
    (suite / "test_broken.abi3.so").write_bytes(b"not a shared object")
    result = run_pytest(suite)
    assert "ImportError while importing test module" in result.stdout
    assert "test_broken.abi3.so" in result.stdout
    assert "INTERNALERROR" not in result.stdout + result.stderr
    assert result.returncode == 2


def test_the_module_is_imported_under_its_real_name(suite: Path) -> None:
    (suite / "test_where.py").write_text(
        "import sys\n"
        "def test_where():\n"
        "    module = sys.modules['test_sample_checks']\n"
        "    assert module.__name__ == 'test_sample_checks'\n"
        "    assert module.__file__.endswith('test_sample_checks.abi3.so')\n"
    )
    result = run_pytest(suite, "-k", "passes or where", "test_sample_checks.abi3.so", "test_where.py")
    assert "2 passed" in result.stdout, result.stdout


# Hides the C++ sources from the process, as on a machine that has the built modules only.
HIDE_SOURCES = """
import linecache

_getlines = linecache.getlines


def getlines(filename, module_globals=None):
    return [] if filename.endswith(".cpp") else _getlines(filename, module_globals)


linecache.getlines = getlines
"""


@pytest.mark.parametrize(
    ("style", "expected"),
    [
        # pytest's `???` for a source it cannot read, as for a Python file.
        ("long", [">   ???", "E   assert 1 == 2", f"{SAMPLE_SOURCE}:{{line}}: AssertionError"]),
        ("short", [f"{SAMPLE_SOURCE}:{{line}}: in test_fails_without_message", "    ???", "E   assert 1 == 2"]),
        ("native", ["Traceback (most recent call last):",
                    f'  File "{SAMPLE_SOURCE}", line {{line}}, in test_fails_without_message',
                    "AssertionError: assert 1 == 2"]),
    ],
)
def test_without_the_cpp_source_a_report_names_file_and_line_alone(suite: Path, style, expected) -> None:
    (suite / "hide_sources.py").write_text(HIDE_SOURCES)
    result = run_pytest(suite, "-p", "hide_sources", "-k", "fails_without_message", f"--tb={style}")
    line = source_line("KIT_ASSERT(c, 1, ==, 2);")
    lines = result.stdout.splitlines()
    start = next(number for number, text in enumerate(lines) if "test_fails_without_message" in text and "__" in text)
    section = [text for text in lines[start + 1:] if text and not text.startswith(("E   at ", "at "))]
    if style == "native":
        # From pytest 7.4 on, pytest's own frames come first in this style, as for a Python test.
        section = section[:1] + section[next(number for number, text in enumerate(section) if str(SAMPLE_SOURCE) in text):]
    assert section[:len(expected)] == [text.format(line=line) for text in expected], result.stdout
    assert "KIT_ASSERT" not in result.stdout and "INTERNALERROR" not in result.stdout + result.stderr


# Breaks the making of the report's C++ lines, in the plugin (the directory's conftest.py).
BREAK_PLACING = """
import sys


def pytest_collection_finish(session):
    def broken(*args):
        raise RuntimeError("no frame")

    sys.modules["conftest"]._frame = broken
"""


def test_a_report_whose_cpp_lines_cannot_be_made_is_pytests_plain_one_with_a_warning(suite: Path) -> None:
    (suite / "break_placing.py").write_text(BREAK_PLACING)
    result = run_pytest(suite, "-p", "break_placing", "-k", "fails_without_message", "-W", "default")
    output = result.stdout + result.stderr
    assert result.returncode == 1 and "INTERNALERROR" not in output and "1 failed" in output, output
    assert "the C++ lines of the report are missing: RuntimeError('no frame')" in output, output


def test_an_operand_whose_repr_raises_is_reported_as_pytest_reports_it(suite: Path) -> None:
    result = run_pytest(suite, "-k", "unprintable")
    assert re.search(r"^E +AssertionError: assert <\[RuntimeError\('sample: no repr'\) raised in repr\(\)\] "
                     r"_Unprintable object at 0x[0-9a-f]+> == 1$", result.stdout, re.MULTILINE), result.stdout
    assert "INTERNALERROR" not in result.stdout + result.stderr


def _failures(output: str) -> str:
    """The FAILURES part of a run's output, with object addresses and temporary paths blanked."""
    summary = output.rindex("\n", 0, output.index(" short test summary info "))
    part = output[output.index(" FAILURES "):summary]
    part = re.sub(r"^\[gw\d+\] .*\n", "", part, flags=re.MULTILINE)
    return re.sub(r"0x[0-9a-f]+|/\S*/pytest-\d+/\S*", "...", part)


def test_reports_made_in_pytest_xdist_workers_read_as_in_one_process(suite: Path) -> None:
    # The workers send their reports to the controller as data: every piece must come through.
    pytest.importorskip("xdist")
    selected = "fails or key_error or unprintable or dropped"
    one = run_pytest(suite, "-k", selected)
    workers = run_pytest(suite, "-n", "2", "-k", selected)
    assert "INTERNALERROR" not in workers.stdout + workers.stderr
    sections = lambda output: sorted(_failures(output).split("\n_"))  # noqa: E731  (order differs by worker)
    assert sections(workers.stdout) == sections(one.stdout), workers.stdout
