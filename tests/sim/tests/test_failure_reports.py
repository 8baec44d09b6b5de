"""What pytest prints for a failing compiled check, set against what it prints for the same
failing comparison written in Python.

Each case is a layer with one fault (from the fault table of ``test_check_faults``) that one
check catches at one assertion, and a Python twin: a test with the same fixtures whose body
is ``left = ...; right = ...; assert left OP right[, message]`` with the values the compiled
assertion compared. One pytest process per case and ``--tb`` style (and, for the list, per
verbosity) runs the check, the twin and a test that calls the check directly for the
exception it raises, in a tree planted over the faulty layer. The compiled check's report
must show the C++ source with ``>`` at the assertion, the fixture values, the operands and the
operator, pytest's own explanation exactly as the twin's, and ``FILE.cpp:LINE``; junitxml
must hold the same text.
"""

from __future__ import annotations

import os
import re
import textwrap
import xml.etree.ElementTree as ElementTree
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import pytest

from layer_tree import CHECKS, GHDL, plant_tree
from test_check_faults import (
    DEFAULT,
    FALLBACK,
    GHDL_COMPILE_MESSAGE,
    GHDL_TIER3,
    MODULE_OF,
    NOT_DUPLICATED,
    VARIANTS,
    _layer_texts,
    assertion_line,
    run_checks,
)

VARIANT = {variant.id: variant for variant in VARIANTS}
WARNING = "QX_SIM_DETACH requested but `systemd-run --user` is unavailable"


@dataclass(frozen=True)
class Case:
    id: str
    variant: str  # id of the faulty layer in the fault table
    check: str
    assertion: tuple  # (function, ordinal of the assertion in its C++ body)
    left: object
    op: str
    right: object
    message: str | None = None

    @property
    def module(self) -> str:
        return MODULE_OF[self.check]

    @property
    def line(self) -> int:
        return assertion_line(self.module, *self.assertion)

    def twin(self, parameters: list[str]) -> str:
        message = "" if self.message is None else f", {self.message!r}"
        return (
            "import inspect\n\nimport pytest\n\nimport " + self.module + "\n\n\n"
            f"def test_twin({', '.join(parameters)}):\n"
            f"    left = {self.left!r}\n"
            f"    right = {self.right!r}\n"
            f"    assert left {self.op} right{message}\n\n\n"
            "def test_exception_unchanged(request):\n"
            f"    check = {self.module}.{self.check}\n"
            "    arguments = [request.getfixturevalue(name) for name in inspect.signature(check).parameters]\n"
            "    with pytest.raises(AssertionError) as raised:\n"
            "        check(*arguments)\n"
            f"    assert raised.value.args == {(() if self.message is None else (self.message,))!r}\n"
            f"    assert str(raised.value) == {self.message or ''!r}\n"
        )


CASES = [
    Case("list equality", "merge duplicates the caller's --psl", NOT_DUPLICATED, (NOT_DUPLICATED, 1),
         ["--std=08", "--psl", "--psl"], "==", ["--std=08", "--psl"]),
    Case("identity with True", "start_new_session=1", DEFAULT, (DEFAULT, 2), 1, "is", True),
    # The warning went to standard error: standard output holds the fake process's output.
    Case("membership of a substring", "warning on standard error", FALLBACK, (FALLBACK, 4), WARNING, "in",
         "cocotb: TESTS=1 PASS=1 FAIL=0 SKIP=0\n"),
    Case("a length, in the harness", "backend launches twice", DEFAULT, ("_run_nvc", 1), 2, "==", 1),
    Case("identity with True, with a message", "ensure answers 1", GHDL_TIER3, (GHDL_TIER3, 2), 1, "is", True,
         GHDL_COMPILE_MESSAGE),
]
CASE = {case.id: case for case in CASES}
# (case, --tb style, extra option): the list also with -v, -vv, -l and --assert=plain (where a
# Python assert explains nothing); every case also under -O.
# With one or two entries (the check's, a harness's), auto is long, as for Python tests.
RUNS = ([(case.id, style, "") for case in CASES for style in ("auto", "long", "short", "line", "native", "no")]
        + [("list equality", "long", option) for option in ("-v", "-vv", "-l", "--assert=plain")]
        + [(case.id, "long", "-O") for case in CASES])


@dataclass
class Report:
    output: str
    junit: dict  # test name -> (outcome, text of its failure element)
    returncode: int


def _parameters(case: Case) -> list[str]:
    """The check's parameters, as its C++ definition names them."""
    text = (CHECKS / f"{case.module}.cpp").read_text()
    definition = text[text.index(f'"{case.check}",'):]
    return re.findall(r'kit::param\("(\w+)"\)', definition[:definition.index("[]")])


def _report(root: Path, case: Case, style: str, extra: str) -> Report:
    """Runs the case's check, its twin and the exception test in a tree planted at `root`."""
    variant = VARIANT[case.variant]
    root.mkdir(parents=True)
    env = plant_tree(root, _layer_texts(variant), variant.nvc)
    (root / "vintal_core" / "sim" / "tests" / "test_twin.py").write_text(case.twin(_parameters(case)))
    optimize = extra == "-O"
    arguments = ["vintal_core/sim/tests", "-k", f"{case.check} or test_twin or test_exception_unchanged",
                 f"--tb={style}", *([extra] if extra and not optimize else [])]
    # A wide terminal, so that the summary lines of check and twin are not cut at different places.
    env = {**env, **variant.env, "PYTHONDONTWRITEBYTECODE": "1", "COLUMNS": "400"}
    run = run_checks(root, env, *arguments, optimize=optimize)
    junit = {}
    for testcase in ElementTree.parse(root / "report.xml").iter("testcase"):
        failure = testcase.find("failure")
        junit[testcase.get("name")] = ("passed", None) if failure is None else ("failed", failure.text or "")
    return Report(run.output, junit, run.returncode)


@pytest.fixture(scope="module")
def reports(request, tmp_path_factory) -> dict:
    """Every selected run, made once and in parallel; maps (case, style, extra) to it."""
    if GHDL is None:
        pytest.fail("GHDL is needed to run the unisim checks (sudo apt-get install ghdl)")
    selected = sorted({item.callspec.params["run"] for item in request.session.items
                       if hasattr(item, "callspec") and "run" in item.callspec.params})
    base = tmp_path_factory.mktemp("reports")
    with ThreadPoolExecutor(max_workers=min(8, len(os.sched_getaffinity(0)))) as pool:
        futures = {run: pool.submit(_report, base / f"r{number}", CASE[run[0]], run[1], run[2])
                   for number, run in enumerate(selected)}
        return {run: future.result() for run, future in futures.items()}


def _section(output: str, name: str) -> list[str]:
    """The lines of the failure section of test `name` in pytest's terminal output."""
    lines = output.splitlines()
    header = re.compile(rf"^_+ {re.escape(name)} _+$")
    start = next(number for number, line in enumerate(lines) if header.match(line)) + 1
    end = next((number for number in range(start, len(lines))
                if re.match(r"^(_+ \S+ _+|=+ .* =+|-+ .* -+)$", lines[number])), len(lines))
    return lines[start:end]


def _exception_lines(lines: list[str]) -> list[str]:
    """The E block of a report, without its marks and its common indentation."""
    block = [line[1:] for line in lines if line.startswith("E ")]
    return textwrap.dedent("\n".join(block)).split("\n") if block else []


def _without_notes(lines: list[str]) -> list[str]:
    """Lines without the compiled assertion's note `at FILE.cpp:LINE` (a Python twin has none)."""
    return [line for line in lines if re.fullmatch(r"\s*at \S+\.cpp:\d+", line) is None]


def _summary(output: str, name: str) -> str:
    found = re.search(rf"^FAILED \S+::{re.escape(name)} - (.*)$", output, re.MULTILINE)
    assert found, output
    return found[1]


def _fixture_names(section: list[str]) -> list[str]:
    """The names of the fixture values shown above the source (`name = value, name = value`)."""
    source = next(number for number, line in enumerate(section) if line.startswith("    "))
    return [name for line in section[:source] for name in re.findall(r"(?:^|, )(\w+) = ", line)]


def _source_line(case: Case) -> str:
    return (CHECKS / f"{case.module}.cpp").read_text().splitlines()[case.line - 1].strip()


def _function(case: Case) -> str:
    return case.assertion[0]


def _runs(style: str, extra: str = "") -> list:
    """The runs of one --tb style; extra "*" for every verbosity, not -O."""
    return [run for run in RUNS if run[1] == style and (extra == "*" and run[2] != "-O" or run[2] == extra)]


def _checked(report: Report, case: Case) -> None:
    """What every run's outcome must be: check and twin fail, the exception is Python's assert's."""
    assert report.junit[case.check][0] == "failed", report.output
    assert report.junit["test_twin"][0] == "failed", report.output
    assert report.junit["test_exception_unchanged"] == ("passed", None), report.output
    assert _summary(report.output, case.check) == _summary(report.output, "test_twin"), report.output
    # Tests failed: exit status 1, as for Python tests (an error of pytest's own would be 3).
    assert report.returncode == 1 and "INTERNALERROR" not in report.output, report.output


@pytest.mark.parametrize("run", _runs("long", "*") + _runs("auto"), ids=" ".join)
def test_long_report_shows_source_operands_and_pytest_explanation(reports, run):
    case = CASE[run[0]]
    report = reports[run]
    _checked(report, case)
    ours, twin = _section(report.output, case.check), _section(report.output, "test_twin")
    # The C++ source down to the failing assertion, `>` at its line as pytest marks a Python line.
    # An assertion of a harness the check called comes after the check's own entry, which
    # marks the check's first line: the line that called the harness is not known.
    marked = [line[1:].strip() for line in ours if line.startswith(">")]
    callers = [] if _function(case) == case.check else [_check_line(case.module, case.check)]
    assert marked == [*callers, _source_line(case)], report.output
    assert re.fullmatch(rf"\S*/{case.module}\.cpp:{case.line}: AssertionError", ours[-1]), report.output
    # The fixture values, as the twin shows its own.
    assert _fixture_names(ours) == _fixture_names(twin) == _parameters(case), report.output
    # The operands and the operator, then pytest's explanation: exactly the twin's E lines.
    exception = _exception_lines(ours)
    compared = f"assert {case.left!r} {case.op} {case.right!r}"
    assert bool([line for line in exception if line.endswith(compared)]) == (run[2] != "--assert=plain"), exception
    if case.message is not None:
        assert exception[0] == f"AssertionError: {case.message}"
    assert _without_notes(exception) == _exception_lines(twin), report.output
    if run[2] == "-l":
        # --showlocals: the frame's Python locals, which for a C++ check are its fixture values.
        assert [line for line in ours if re.fullmatch(r"monkeypatch += <_pytest.monkeypatch.MonkeyPatch .*>", line)]
    # junitxml holds the same text.
    assert report.junit[case.check][1].strip() == "\n".join(ours).strip()


@pytest.mark.parametrize("run", _runs("short"), ids=" ".join)
def test_short_report_names_place_and_line_then_the_explanation(reports, run):
    case = CASE[run[0]]
    report = reports[run]
    _checked(report, case)
    ours, twin = _section(report.output, case.check), _section(report.output, "test_twin")
    where = next(number for number, line in enumerate(ours)
                 if re.fullmatch(rf"\S*/{case.module}\.cpp:{case.line}: in {_function(case)}", line))
    assert ours[where + 1] == "    " + _source_line(case), report.output
    assert _without_notes(_exception_lines(ours)) == _exception_lines(twin), report.output
    assert not [line for line in ours if line.startswith(">") or re.match(r"^\w+ = ", line)], report.output


def _crash_lines(output: str) -> dict:
    """--tb=line: each failure's `PATH:LINE: message` line, by file, with the lines above it."""
    lines = output.splitlines()
    start = next(number for number, line in enumerate(lines) if " FAILURES " in line) + 1
    crashes, block = {}, []
    for line in lines[start:]:
        if line.startswith("====="):
            break
        found = re.fullmatch(r"(\S+):(\d+): (.*)", line)
        if found:
            crashes[Path(found[1]).name] = (int(found[2]), found[3], block)
            block = []
        else:
            block.append(line)
    return crashes


@pytest.mark.parametrize("run", _runs("line"), ids=" ".join)
def test_line_report_is_the_file_line_and_message_as_for_python(reports, run):
    case = CASE[run[0]]
    report = reports[run]
    _checked(report, case)
    crashes = _crash_lines(report.output)
    line, message, above = crashes[f"{case.module}.cpp"]
    twin_line, twin_message, twin_above = crashes["test_twin.py"]
    assert (line, message) == (case.line, twin_message), report.output
    assert _without_notes(_exception_lines(above)) == _exception_lines(twin_above), report.output


def _native_tail(lines: list[str]) -> tuple[str, str, list[str]]:
    """--tb=native: the last frame's line, its source line, and the exception lines after it."""
    last = max(number for number, line in enumerate(lines) if line.startswith('  File "'))
    # From 3.11 on a line of carets may follow a source line; the C++ frame has no columns.
    rest = lines[last + 2:]
    if rest and re.fullmatch(r"\s*[~^]+\s*", rest[0]):
        rest = rest[1:]
    return lines[last], lines[last + 1], rest


@pytest.mark.parametrize("run", _runs("native"), ids=" ".join)
def test_native_report_is_a_python_traceback_through_the_cpp_line(reports, run):
    case = CASE[run[0]]
    report = reports[run]
    _checked(report, case)
    ours = _section(report.output, case.check)
    assert ours[0] == "Traceback (most recent call last):", report.output
    frame, source, exception = _native_tail(ours)
    assert re.fullmatch(rf'  File "\S*/{case.module}\.cpp", line {case.line}, in {_function(case)}', frame), ours
    assert source == "    " + _source_line(case)
    assert _without_notes(exception) == _native_tail(_section(report.output, "test_twin"))[2], report.output


@pytest.mark.parametrize("run", _runs("no"), ids=" ".join)
def test_no_report_leaves_only_the_summary(reports, run):
    case = CASE[run[0]]
    report = reports[run]
    _checked(report, case)
    assert " FAILURES " not in report.output and "KIT_ASSERT" not in report.output, report.output


@pytest.mark.parametrize("run", _runs("long", "-O"), ids=" ".join)
def test_under_optimize_the_check_passes(reports, run):
    case = CASE[run[0]]
    report = reports[run]
    # The assertion is dropped whole, as Python drops its own (pytest's rewritten asserts in
    # test files stay, so the twin still fails): the check passes and the direct call raises
    # nothing, so the exception test fails at pytest.raises.
    assert report.junit[case.check] == ("passed", None), report.output
    assert report.junit["test_exception_unchanged"][0] == "failed", report.output
    assert "DID NOT RAISE" in report.junit["test_exception_unchanged"][1]


# Errors that are no assertion: (faulty layer, check, the exception line, the layer's function
# that raised it, or None when the check's own C++ raised it).
ERRORS = [
    ("the layer's own exception", "compile insists on existing library directories", GHDL_TIER3,
     "FileNotFoundError: no GHDL work directory ghdlwork", "ensure_ghdl_unisim"),
    ("a KeyError of the check's lookup", "start_new_session left out", DEFAULT,
     "KeyError: 'start_new_session'", None),
]


@pytest.mark.parametrize("style", ["auto", "long", "native"])
@pytest.mark.parametrize(("variant_id", "check", "exception", "raiser"), [error[1:] for error in ERRORS],
                         ids=[error[0] for error in ERRORS])
def test_an_error_shows_the_layer_traceback_under_the_check_source(tmp_path, variant_id, check, exception, raiser,
                                                                   style):
    variant = VARIANT[variant_id]
    env = plant_tree(tmp_path, _layer_texts(variant), variant.nvc)
    run = run_checks(tmp_path, {**env, "PYTHONDONTWRITEBYTECODE": "1"}, "vintal_core/sim/tests", "-k", check,
                     f"--tb={style}")
    module = MODULE_OF[check]
    first = _first_line(module, check)
    source = (CHECKS / f"{module}.cpp").read_text().splitlines()
    layer = tmp_path / "vintal_core" / "sim" / "vendor_libraries.py"
    ours = _section(run.output, check)
    assert run.outcomes[check] == f"failed: {exception}", run.output
    assert run.returncode == 1 and "INTERNALERROR" not in run.output, run.output
    if style == "native":
        # The check's frame follows its caller's (pytest's, shown as pytest shows them for a
        # Python test) at the check's first line; the layer's frames follow it.
        frames = [line for line in ours if line.startswith('  File "')]
        placed = frames.index(f'  File "{CHECKS / module}.cpp", line {first}, in {check}')
        assert [frame for frame in frames[placed + 1:] if str(layer) not in frame] == [], run.output
        assert len(frames[placed + 1:]) == (raiser is not None), run.output
        if raiser is not None:
            assert re.fullmatch(rf'  File "{re.escape(str(layer))}", line \d+, in {raiser}', frames[-1]), run.output
        assert ours[-1] == exception, run.output
        return
    # The check's entry first, with its fixture values, at its first line: which line called
    # the layer is not known.
    marked = [line for line in ours if line.startswith(">")]
    assert marked[0][1:].strip() == source[first - 1].strip(), run.output
    assert re.match(r"\w+ = ", ours[1]), run.output
    if raiser is None:
        assert len(marked) == 1, run.output
        assert re.fullmatch(rf"E\s+{re.escape(exception)}", _last_e_line(ours)), run.output
        assert ours[-1] == f"{CHECKS / module}.cpp:{first}: {exception.split(':')[0]}", run.output
    else:
        assert len(marked) == 2 and "raise FileNotFoundError" in marked[1], run.output
        assert f"def {raiser}(verbose=False):" in "\n".join(ours), run.output
        assert re.fullmatch(r"vintal_core/sim/vendor_libraries\.py:\d+: FileNotFoundError", ours[-1]), run.output


def _first_line(module: str, check: str) -> int:
    """The line of the C++ call that defines `check` (its __code__'s first line)."""
    lines = (CHECKS / f"{module}.cpp").read_text().splitlines()
    named = next(number for number, line in enumerate(lines) if f'"{check}",' in line)
    return named + 1 if re.search(r"(\.def|kit::function)\(", lines[named]) else named


def _check_line(module: str, check: str) -> str:
    """The check's first line, as its report shows it."""
    return (CHECKS / f"{module}.cpp").read_text().splitlines()[_first_line(module, check) - 1].strip()


def _last_e_line(section: list[str]) -> str:
    return [line for line in section if line.startswith("E ")][-1]
