"""Compiled checks go through pytest's own function generation: parametrize marks,
``pytest_generate_tests`` plugins (pytest-repeat's ``--count``), ``--fixtures-per-test``, node
ids written with the C++ source or with the compiled module, and JUnit classnames."""

from __future__ import annotations

import shutil
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from test_collection import PLUGIN, SAMPLE, SAMPLE_SOURCE, run_pytest, source_line

SAMPLES = Path(__file__).parent / "sample"
PARAMETRIZED = next(SAMPLES.glob("test_sample_parametrized.abi3.so"), None)

pytestmark = pytest.mark.skipif(None in (SAMPLE, PARAMETRIZED), reason="sample modules not built (run `make build`)")


@pytest.fixture
def suite(tmp_path: Path) -> Path:
    """The plugin and both sample modules, compiled only, as an installed check directory."""
    directory = tmp_path / "checks"
    directory.mkdir()
    shutil.copy(PLUGIN, directory / "conftest.py")
    for module in (SAMPLE, PARAMETRIZED):
        shutil.copy(module, directory / module.name)
    return directory


@pytest.fixture
def source_suite(suite: Path) -> Path:
    """The same with the C++ sources beside the modules and named as check sources, as in a checkout."""
    for module in (SAMPLE, PARAMETRIZED):
        # With their own times, older than the build, as in a checkout.
        shutil.copy2(module.parent / (module.name.split(".", 1)[0] + ".cpp"), suite)
    (suite / "pytest.ini").write_text("[pytest]\ncompiled_check_sources = test_*.cpp\n")
    return suite


def collected(result) -> list[str]:
    return [line for line in result.stdout.splitlines() if "::" in line]


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        (["test_sample_parametrized.abi3.so"],
         ["test_sample_parametrized.abi3.so::test_number_is_not_two[1]",
          "test_sample_parametrized.abi3.so::test_number_is_not_two[2]"]),
        (["test_sample_checks.abi3.so::test_passes", "--count", "3"],
         [f"test_sample_checks.abi3.so::test_passes[{n}-3]" for n in (1, 2, 3)]),
        (["test_sample_parametrized.abi3.so", "--count", "2", "-k", "2-2"],
         ["test_sample_parametrized.abi3.so::test_number_is_not_two[1-2-2]",
          "test_sample_parametrized.abi3.so::test_number_is_not_two[2-2-2]"]),
    ],
    ids=["parametrize mark", "pytest-repeat --count", "both, selected by id"],
)
def test_checks_are_generated_as_python_test_functions(suite: Path, args, expected) -> None:
    pytest.importorskip("pytest_repeat", reason="pytest-repeat is not installed")
    result = run_pytest(suite, "--collect-only", "-q", *args)
    assert collected(result) == expected, result.stdout + result.stderr


def test_each_parametrized_item_runs_with_its_value(suite: Path) -> None:
    result = run_pytest(suite, "-v", "test_sample_parametrized.abi3.so")
    assert "test_number_is_not_two[1] PASSED" in result.stdout
    assert "test_number_is_not_two[2] FAILED" in result.stdout
    assert "ValueError: sample: the number is two" in result.stdout


def test_fixtures_per_test_names_the_cpp_place_of_each_check(suite: Path) -> None:
    result = run_pytest(suite, "--fixtures-per-test", "test_sample_checks.abi3.so")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "INTERNALERROR" not in result.stdout + result.stderr
    line = source_line('m.def("test_uses_fixtures"')
    assert f"fixtures used by test_uses_fixtures" in result.stdout
    # pytest names the place relative to the directory it runs in; pytest 8 counts the line
    # of a function's code one past its first.
    assert any(f"{SAMPLE_SOURCE.name}:{n})" in result.stdout for n in (line, line + 1)), result.stdout


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        ([], ["test_sample_checks.cpp::test_passes", "test_sample_parametrized.cpp::test_number_is_not_two[1]"]),
        (["test_sample_checks.cpp::test_passes"], ["test_sample_checks.cpp::test_passes"]),
        (["test_sample_checks.abi3.so::test_passes"], ["test_sample_checks.abi3.so::test_passes"]),
        (["test_sample_parametrized.cpp::test_number_is_not_two[2]"],
         ["test_sample_parametrized.cpp::test_number_is_not_two[2]"]),
    ],
    ids=["directory", "source node id", "module node id", "parametrized node id"],
)
def test_node_ids_take_the_source_or_the_module(source_suite: Path, args, expected) -> None:
    result = run_pytest(source_suite, "--collect-only", "-q", *args)
    ids = collected(result)
    assert set(expected) <= set(ids), result.stdout + result.stderr
    if not args:
        # Each check once, by its source: the compiled module beside it is not collected again.
        assert len(ids) == len(set(ids)) and all(".cpp::" in node for node in ids)
    else:
        assert ids == expected


def test_a_source_without_its_module_is_a_collection_error_that_says_build(source_suite: Path) -> None:
    (source_suite / "test_sample_checks.abi3.so").unlink()
    result = run_pytest(source_suite, "-q")
    assert result.returncode == 2
    assert "no compiled module 'test_sample_checks'" in result.stdout and "make build" in result.stdout


@pytest.mark.parametrize("layout", ["suite", "source_suite"])
def test_junit_classnames_are_the_module_name(request, layout: str) -> None:
    directory = request.getfixturevalue(layout)
    run_pytest(directory, "--junitxml=report.xml", "-k", "passes or number")
    classnames = {case.get("classname") for case in ET.parse(directory / "report.xml").getroot().iter("testcase")}
    assert classnames == {"test_sample_checks", "test_sample_parametrized"}
