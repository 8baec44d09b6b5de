"""`pytest` and `python -m pytest` collect and run the ten checks in every way a user has the
project: in the checkout (from the root or a subdirectory), editable (`pip install -e .`),
and installed (`pytest --pyargs vintal_core.sim.tests`, on the oldest and newest pytest 7 and
on pytest 8 and 9); each time against the intended layer: the checkout's in a checkout, the
installed one elsewhere. Installed, a failing check gets its full report in every --tb style.
An editable install (with .venv's build tools, and on CPython 3.13 as a user makes one) warns
in no pytest run of its environment, runs the checks by package name from any directory, and
refuses a module older than its source, unless it rebuilds on import."""

from __future__ import annotations

import os
import re
import sys
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

from packaging_env import CHECKS, REPO, copy_checkout, make_venv, pip, run, slow

IN_PLACE = next((REPO / "vintal_core" / "sim" / "tests").glob("test_psl_default_flags.*.so"), None)

# A plugin that names, at the end of the run, the layer the checks imported and the plugin that ran.
PROBE = '''
import sys
def pytest_terminal_summary(terminalreporter, config):
    terminalreporter.write_line("LAYER " + sys.modules["vintal_core.sim.simulation"].__file__)
    terminalreporter.write_line("PLUGIN " + config.pluginmanager.get_plugin("vintal_core.sim.pytest_plugin").__file__)
'''


@pytest.fixture(scope="module")
def probe(tmp_path_factory) -> Path:
    directory = tmp_path_factory.mktemp("probe")
    (directory / "layer_probe.py").write_text(PROBE)
    return directory


def nested(tmp_path: Path) -> list[str]:
    """The options of a nested pytest: no cache, the probe, and a base temporary directory of its
    own (in the shared one, pytest's removal of old directories races with other runs')."""
    return ["-p", "no:cacheprovider", "-p", "layer_probe", f"--basetemp={tmp_path / 'basetemp'}"]


def probed(python: Path, tmp_path: Path, *args: str) -> list[str]:
    """The environment's `pytest` command with the probe (which `run` is given as its PYTHONPATH)."""
    return [str(python.parent / "pytest"), *nested(tmp_path), *args]


def outcome(done) -> tuple[int, str, str]:
    """(checks that passed or skipped, the layer's file, the plugin's file), with the output on failure.
    A run fails by its exit status and its summary line, not by words in its output: a warning
    may say "error" (pytest's own "(rm_rf) error removing ..." among them)."""
    text = done.stdout + done.stderr
    summary = re.findall(r"^=* ?((?:\d+ \w+(?:, )?)+) in [\d.]+s\b", done.stdout, re.M)
    assert done.returncode == 0 and "INTERNALERROR" not in text and summary, text
    counts = {kind: int(n) for n, kind in re.findall(r"(\d+) (passed|skipped|failed|errors?)\b", summary[-1])}
    assert not counts.get("failed") and not counts.get("error") and not counts.get("errors"), text
    layer = re.search(r"^LAYER (.+)$", done.stdout, re.M)
    plugin = re.search(r"^PLUGIN (.+)$", done.stdout, re.M)
    return sum(counts.values()), layer and layer[1], plugin and plugin[1]


def within(path: str, directory: Path) -> bool:
    return Path(path).resolve().is_relative_to(directory.resolve())


# Nested runs of a small module as `outcome` sees them: what it must accept and what it must refuse.
RM_RF_WARNING = ("import pytest, warnings\n"
                 "def test_passes():\n"
                 "    warnings.warn(pytest.PytestWarning('(rm_rf) error removing /tmp/pytest-of-u/garbage-1\\n'\n"
                 "                                       'OSError: [Errno 39] Directory not empty'))\n")
OUTCOMES = [
    ("a pass with pytest's warning of a failed removal", RM_RF_WARNING, 1),
    ("a pass that prints the words", "def test_passes():\n    print(' error  failed')\n", 1),
    ("a failed test", "def test_fails():\n    assert False\n", None),
    ("an error in a fixture", "import pytest\n@pytest.fixture\ndef broken():\n    raise OSError\n"
     "def test_uses(broken):\n    pass\n", None),
    ("a module that does not import", "import no_such_module_here\n", None),
]


@pytest.mark.parametrize("name, module, ran", OUTCOMES, ids=[case[0] for case in OUTCOMES])
def test_outcome_judges_a_run_by_its_result_not_by_its_words(tmp_path: Path, name: str, module: str, ran) -> None:
    (tmp_path / "test_nested.py").write_text(module)
    done = run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-rA", f"--basetemp={tmp_path / 'basetemp'}",
                "test_nested.py"], tmp_path)
    if ran is None:
        with pytest.raises(AssertionError):
            outcome(done)
    else:
        assert outcome(done)[0] == ran


@pytest.mark.skipif(IN_PLACE is None, reason="modules not built in place (run `make build`)")
@pytest.mark.parametrize("how, cwd, args", [
    ("pytest", ".", ["vintal_core/sim/tests"]),
    ("python -m pytest", "vintal_core/sim", ["tests"]),
    ("pytest", "vintal_core/sim/tests", []),
    ("python -m pytest", "tests", ["../vintal_core/sim/tests/test_psl_default_flags.cpp",
                                   "../vintal_core/sim/tests/test_nvc_launch_detach.cpp",
                                   "../vintal_core/sim/tests/test_unisim_fallback_effect.cpp"]),
], ids=["pytest at the root", "python -m pytest in the layer", "pytest in the checks", "python -m pytest in tests"])
def test_in_the_checkout(probe: Path, tmp_path: Path, how: str, cwd: str, args: list[str]) -> None:
    python = Path(sys.executable)
    if how == "pytest":
        command = probed(python, tmp_path, *args)
    else:
        command = [str(python), "-m", "pytest", *nested(tmp_path), *args]
    done = run(command, REPO / cwd, env_path=probe)
    ran, layer, plugin = outcome(done)
    assert ran == CHECKS
    assert within(layer, REPO) and within(plugin, REPO)


@pytest.mark.skipif(IN_PLACE is None, reason="modules not built in place (run `make build`)")
def test_the_checkouts_checks_by_package_name_from_elsewhere_run_once(probe: Path, tmp_path: Path) -> None:
    # No configuration there names the sources: the in-place modules are collected, their
    # sources beside them not a second time.
    python = Path(sys.executable)
    done = run([str(python), "-m", "pytest", *nested(tmp_path), "-p", "vintal_core.sim.pytest_plugin", "--pyargs",
                "vintal_core.sim.tests"], tmp_path, env_path=f"{probe}{os.pathsep}{REPO}")
    ran, layer, plugin = outcome(done)
    assert ran == CHECKS
    assert within(layer, REPO) and within(plugin, REPO)


@pytest.mark.skipif(IN_PLACE is None, reason="modules not built in place (run `make build`)")
def test_a_bare_pytest_at_the_root_collects_the_whole_suite_without_errors() -> None:
    done = run([str(Path(sys.executable).parent / "pytest"), "-p", "no:cacheprovider", "--collect-only", "-q"], REPO)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"vintal_core/sim/tests/test_psl_default_flags.cpp::test_nvc_merge_adds_default_psl" in done.stdout


@slow
def test_installed_checks_run_by_package_name(installed: Path, probe: Path, tmp_path: Path) -> None:
    done = run(probed(installed, tmp_path, "--pyargs", "vintal_core.sim.tests"), tmp_path, env_path=probe)
    ran, layer, plugin = outcome(done)
    assert ran == CHECKS
    site = installed.parent.parent
    assert within(layer, site) and within(plugin, site)


GHDL_CHECK = "test_ghdl_tier3_compiles_and_flips_available"
GHDL_MESSAGE = "Tier-3 ghdl manual compile must succeed on real ghdl"
GHDL_SOURCE = (REPO / "vintal_core" / "sim" / "tests" / "test_unisim_fallback_effect.cpp").read_text().splitlines()
GHDL_ASSERTION = next(number for number, line in enumerate(GHDL_SOURCE, start=1) if GHDL_MESSAGE in line)
PLACE = rf"\S*test_unisim_fallback_effect\.cpp:{GHDL_ASSERTION}"
# What each --tb style must show of the failure (regular expressions, each a whole line); the
# installed wheel has no C++ sources, so pytest shows `???` for the source, as for a Python file.
FAILED_REPORT = {
    "auto": [r"tmp_path = PosixPath\(.*\)", r">\s+\?\?\?", rf"E\s+AssertionError: {GHDL_MESSAGE}",
             r"E\s+assert False is True", rf"{PLACE}: AssertionError"],
    "short": [rf"{PLACE}: in {GHDL_CHECK}", r"\s+\?\?\?", rf"E\s+AssertionError: {GHDL_MESSAGE}",
              r"E\s+assert False is True"],
    "line": [rf"{PLACE}: AssertionError: {GHDL_MESSAGE}"],
    "native": [rf'  File "\S*test_unisim_fallback_effect\.cpp", line {GHDL_ASSERTION}, in {GHDL_CHECK}',
               rf"AssertionError: {GHDL_MESSAGE}", "assert False is True"],
    "no": [],
}
FAILED_REPORT["long"] = FAILED_REPORT["auto"]


def _in_order(patterns: list[str], lines: list[str]) -> bool:
    remaining = iter(lines)
    return all(any(re.fullmatch(pattern, line) for line in remaining) for pattern in patterns)


@slow
@pytest.mark.parametrize("style", list(FAILED_REPORT))
def test_an_installed_check_that_fails_gets_the_full_report(installed: Path, tmp_path: Path, style: str) -> None:
    # A GHDL that fails every command: the GHDL Tier-3 check fails at its compile assertion.
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "ghdl").write_text("#!/bin/sh\nexit 1\n")
    (tools / "ghdl").chmod(0o755)
    report = tmp_path / "report.xml"
    done = run([str(installed.parent / "pytest"), "-p", "no:cacheprovider", "--pyargs", "vintal_core.sim.tests",
                "-k", GHDL_CHECK, f"--tb={style}", f"--junitxml={report}"], tmp_path, path_first=tools)
    output = done.stdout + done.stderr
    assert done.returncode == 1 and "INTERNALERROR" not in output and "1 failed" in output, output
    assert _in_order(FAILED_REPORT[style], done.stdout.splitlines()), output
    assert (" FAILURES " in done.stdout) == (style != "no"), output
    failure = ElementTree.parse(report).find(".//failure")
    assert failure is not None and "assert False is True" in failure.get("message", ""), output


@slow
@pytest.mark.skipif(IN_PLACE is None, reason="modules not built in place (run `make build`)")
def test_a_checkout_tests_its_own_layer_though_the_plugin_is_installed(installed: Path, probe: Path,
                                                                       tmp_path: Path) -> None:
    done = run(probed(installed, tmp_path, "vintal_core/sim/tests"), REPO, env_path=probe)
    ran, layer, plugin = outcome(done)
    # Registered once (twice would collect every check twice), through the entry point, which
    # imports the plugin before or after the checkout goes first on sys.path, by pytest version.
    assert ran == CHECKS
    assert within(plugin, installed.parent.parent) or within(plugin, REPO)
    assert within(layer, REPO)


@slow
@pytest.mark.parametrize("cwd, args", [
    (".", ["vintal_core/sim/tests"]),
    ("vintal_core/sim/tests", []),
    (None, ["--pyargs", "vintal_core.sim.tests"]),
], ids=["root", "check directory", "by package name elsewhere"])
def test_an_editable_install_collects_the_checkouts_checks(editable, probe: Path, tmp_path: Path, cwd, args) -> None:
    python, checkout = editable
    assert not list((checkout / "vintal_core").rglob("*.so"))  # nothing built in place
    # Under -W error: a warning at start-up (pytest's assertion rewriting finding the install's
    # finder module imported) would end the run.
    command = [str(python), "-W", "error", "-m", "pytest", *nested(tmp_path), "-v", *args]
    done = run(command, checkout / cwd if cwd is not None else tmp_path, env_path=probe)
    ran, layer, plugin = outcome(done)
    assert ran == CHECKS
    assert "warning" not in done.stdout + done.stderr
    assert "test_psl_default_flags.cpp::test_nvc_merge_adds_default_psl PASSED" in done.stdout
    # The layer as the editable install built it from the checkout (its binaries go to the environment).
    assert within(plugin, checkout) and within(layer, python.parent.parent)


@slow
def test_an_editable_install_leaves_pytest_without_warnings(editable, tmp_path: Path) -> None:
    python, _ = editable
    done = run([str(python), "-W", "error", "-m", "pytest", "--version"], tmp_path)
    assert done.returncode == 0 and "Warning" not in done.stdout + done.stderr, done.stdout + done.stderr
    # Another project's run in the same environment, with warnings as errors in its own configuration.
    (tmp_path / "pytest.ini").write_text("[pytest]\nfilterwarnings = error\n")
    (tmp_path / "test_other.py").write_text("def test_other():\n    assert 1 + 1 == 2\n")
    done = run([str(python), "-m", "pytest", "-p", "no:cacheprovider", "test_other.py"], tmp_path)
    assert done.returncode == 0 and "1 passed" in done.stdout, done.stdout + done.stderr


@slow
@pytest.mark.parametrize("edited, old_binary", [
    ("vintal_core/sim/tests/test_psl_default_flags.cpp", "vintal_core/sim/tests/test_psl_default_flags.abi3.so"),
    ("vintal_core/sim/simulation.cpp", "vintal_core/sim/simulation.abi3.so"),
], ids=["a check", "the layer"])
def test_an_editable_install_refuses_a_build_older_than_its_source(editable, tmp_path: Path, edited: str,
                                                                    old_binary: str) -> None:
    python, checkout = editable
    source = checkout / edited
    before = source.stat()
    later = time.time() + 2
    os.utime(source, (later, later))
    try:
        done = run([str(python), "-m", "pytest", "-p", "no:cacheprovider", "--pyargs", "vintal_core.sim.tests"],
                   tmp_path)
    finally:
        os.utime(source, ns=(before.st_atime_ns, before.st_mtime_ns))
    text = done.stdout + done.stderr
    assert done.returncode == 2, text
    site = python.parent.parent
    assert any(f"{path} is older than its source {source}: rebuild it" in text
               for path in site.glob(f"lib/python*/site-packages/{old_binary}")), text
    assert " passed" not in text


@slow
def test_an_editable_install_that_rebuilds_on_import_runs_the_edited_check(tmp_path_factory, tmp_path: Path) -> None:
    # scikit-build-core's rebuild on import (its build directory kept, CMake and Ninja at hand):
    # the edited source is rebuilt before the plugin compares it with its module, so the run goes on.
    checkout = copy_checkout(tmp_path_factory.mktemp("rebuilding") / "checkout")
    python = make_venv(checkout.parent / "venv", share_ours=True)
    tools = Path(sys.executable).parent  # cmake and ninja
    done = run([*pip(python), "install", "--quiet", "--disable-pip-version-check", "--no-deps", "--no-build-isolation",
                "--config-settings=cmake.define.CMAKE_CXX_FLAGS_RELEASE=-O0 -DNDEBUG",
                "--config-settings=editable.rebuild=true", "--config-settings=build-dir=build/editable",
                "-e", str(checkout)], checkout, timeout=900, path_first=tools)
    assert done.returncode == 0, done.stderr
    later = time.time() + 2
    os.utime(checkout / "vintal_core" / "sim" / "tests" / "test_psl_default_flags.cpp", (later, later))
    done = run([str(python), "-m", "pytest", "-p", "no:cacheprovider", "--pyargs", "vintal_core.sim.tests"], tmp_path,
               path_first=tools)
    text = done.stdout + done.stderr
    assert done.returncode == 0 and "Linking CXX shared module test_psl_default_flags.abi3.so" in text, text
    assert re.search(r"\b10 passed\b|\b9 passed, 1 skipped\b", text), text
