"""`pytest` and `python -m pytest` collect and run the ten checks in every way a user has the
project: in the checkout (from the root or a subdirectory), editable (`pip install -e .`),
and installed (`pytest --pyargs vintal_core.sim.tests`, pytest 7.0 and 9.2); each time against
the intended layer: the checkout's in a checkout, the installed one elsewhere."""

from __future__ import annotations

import re
import sys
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
def test_a_bare_pytest_at_the_root_collects_the_whole_suite_without_errors() -> None:
    done = run([str(Path(sys.executable).parent / "pytest"), "-p", "no:cacheprovider", "--collect-only", "-q"], REPO)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"vintal_core/sim/tests/test_psl_default_flags.cpp::test_nvc_merge_adds_default_psl" in done.stdout


PYTEST_VERSIONS = [
    pytest.param("7.0.1", marks=pytest.mark.skipif(sys.version_info >= (3, 11), reason="pytest 7.0 predates Python 3.11")),
    "9.2.0",
]


@pytest.fixture(scope="module", params=PYTEST_VERSIONS)
def installed(request, wheel: Path, tmp_path_factory) -> Path:
    """An environment with the wheel and its test extra installed, at one pytest version."""
    directory = tmp_path_factory.mktemp(f"installed-pytest-{request.param}")
    return make_venv(directory / "venv", f"pytest=={request.param}", f"{wheel}[test]")


@slow
def test_installed_checks_run_by_package_name(installed: Path, probe: Path, tmp_path: Path) -> None:
    done = run(probed(installed, tmp_path, "--pyargs", "vintal_core.sim.tests"), tmp_path, env_path=probe)
    ran, layer, plugin = outcome(done)
    assert ran == CHECKS
    site = installed.parent.parent
    assert within(layer, site) and within(plugin, site)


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


@pytest.fixture(scope="module")
def editable(tmp_path_factory) -> tuple[Path, Path]:
    """A copy of the checkout installed editable, built by this environment's build tools.
    The tests ask where an editable install puts what and what pytest collects from it, not
    what the optimiser makes of the code (the in-place build and the wheel, the ones the suite
    runs, are optimised): the build goes without optimisation, in two thirds of the time."""
    checkout = copy_checkout(tmp_path_factory.mktemp("editable") / "checkout")
    python = make_venv(checkout.parent / "venv", share_ours=True)
    done = run([*pip(python), "install", "--quiet", "--disable-pip-version-check", "--no-deps",
                "--no-build-isolation", "--config-settings=cmake.define.CMAKE_CXX_FLAGS_RELEASE=-O0 -DNDEBUG",
                "-e", str(checkout)], checkout, timeout=900)
    assert done.returncode == 0, done.stderr
    return python, checkout


@slow
@pytest.mark.parametrize("cwd, args", [(".", ["vintal_core/sim/tests"]), ("vintal_core/sim/tests", [])],
                         ids=["root", "check directory"])
def test_an_editable_install_collects_the_checkouts_checks(editable, probe: Path, tmp_path: Path, cwd: str,
                                                           args: list[str]) -> None:
    python, checkout = editable
    assert not list((checkout / "vintal_core").rglob("*.so"))  # nothing built in place
    done = run(probed(python, tmp_path, "-v", *args), checkout / cwd, env_path=probe)
    ran, layer, plugin = outcome(done)
    assert ran == CHECKS
    assert "test_psl_default_flags.cpp::test_nvc_merge_adds_default_psl PASSED" in done.stdout
    # The layer as the editable install built it from the checkout (its binaries go to the environment).
    assert within(plugin, checkout) and within(layer, python.parent.parent)
