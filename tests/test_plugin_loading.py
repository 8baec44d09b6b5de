"""A plain pytest run (and so `make check`) leaves Hypothesis' pytest plugin out, so the
hypothesis package is never imported by a run that has no property test; the property
tests still run, and `-p hypothesispytest` brings the plugin back."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

# Loaded into the child run with -p: at the very end of the interpreter (after pytest's
# terminal summary, where Hypothesis' plugin imports the package), it notes what was loaded.
PROBE = """
import atexit, os, sys

def _note():
    with open(os.environ["PLUGIN_PROBE_OUT"], "w") as out:
        out.write(" ".join(sorted(name for name in ("hypothesis", "_hypothesis_pytestplugin") if name in sys.modules)))

atexit.register(_note)
"""


@pytest.mark.parametrize(
    ("selection", "options", "loaded"),
    [
        (["vintal_core/sim/tests"], [], ""),
        (["vintal_core/sim/tests"], ["-p", "hypothesispytest"], "_hypothesis_pytestplugin hypothesis"),
        # One property test is enough to show that they run without the plugin (the suite
        # itself runs them all).
        (["tests/bad_input/test_psl_flags_properties.py::test_defaults_are_a_fresh_list_for_any_simulator"], [],
         "hypothesis"),
    ],
    ids=["make-check", "plugin-asked-for", "property-tests"],
)
def test_a_run_loads_the_hypothesis_plugin_only_when_asked(tmp_path, selection, options, loaded) -> None:
    (tmp_path / "plugin_probe.py").write_text(PROBE)
    out = tmp_path / "loaded.txt"
    env = {**os.environ, "PYTHONPATH": str(tmp_path), "PLUGIN_PROBE_OUT": str(out)}
    completed = subprocess.run(
        [sys.executable, "-m", "pytest", *selection, "-q", "-p", "no:cacheprovider", "-p", "plugin_probe", *options],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=300,
    )
    assert completed.returncode == 0, completed.stdout + completed.stderr
    assert " passed" in completed.stdout.splitlines()[-1]
    assert out.read_text() == loaded
