"""Where a compiled check's report places things: the layer's Python frames of an error as
pytest shows them for a Python test calling the same layer (``--tb=auto`` shows the last
frame long and the ones before it short), and the C++ file as pytest shows a file's path
(relative to the working directory when that is shorter)."""

from __future__ import annotations

import os
import re

import pytest

from layer_tree import CHECKS, GHDL, plant_tree
from test_check_faults import Variant, _layer_texts, edit, run_checks

CHECK = "test_ghdl_tier3_compiles_and_flips_available"
LAYER = "vintal_core/sim/vendor_libraries.py"

# A Python test that makes the call the check makes first.
TWIN = """from vintal_core.sim import vendor_libraries as vl


def test_twin():
    vl.ensure_ghdl_unisim(verbose=True)
"""


def raising_in(function: str) -> Variant:
    """The sound layer, with FUNCTION raising: ensure_ghdl_unisim calls _tier3_sources, which
    calls _locked_sources, so the error passes through one, two or three frames."""
    raising = "    raise PermissionError('the sources are locked')\n"
    if function == "ensure_ghdl_unisim":
        edits = (edit("vendor_libraries", "def ensure_ghdl_unisim(verbose=False):\n",
                      "def ensure_ghdl_unisim(verbose=False):\n" + raising),)
    elif function == "_tier3_sources":
        edits = (edit("vendor_libraries", "def _tier3_sources():\n", "def _tier3_sources():\n" + raising),)
    else:
        edits = (edit("vendor_libraries", "def _tier3_sources():\n",
                      "def _locked_sources():\n" + raising + "\n\ndef _tier3_sources():\n    _locked_sources()\n"),)
    return Variant(f"{function} raises", edits)


def entries(output: str, name: str) -> list[str]:
    """The traceback entries of test NAME's failure section, as texts."""
    lines = output.splitlines()
    start = next(number for number, line in enumerate(lines) if re.fullmatch(rf"_+ {re.escape(name)} _+", line)) + 1
    end = next((number for number in range(start, len(lines))
                if re.fullmatch(r"(_+ \S+ _+|=+ .* =+|-+ .* -+)", lines[number])), len(lines))
    text = "\n".join(lines[start:end]).strip("\n")
    return [entry.strip("\n") for entry in re.split(r"^(?:_ )+_?$", text, flags=re.MULTILINE)]


@pytest.fixture
def tree(tmp_path):
    if GHDL is None:
        pytest.fail("GHDL is needed to run the unisim checks (sudo apt-get install ghdl)")

    def plant(variant: Variant) -> dict:
        env = plant_tree(tmp_path, _layer_texts(variant), variant.nvc)
        (tmp_path / "vintal_core" / "sim" / "tests" / "test_twin.py").write_text(TWIN)
        return {**env, "PYTHONDONTWRITEBYTECODE": "1", "COLUMNS": "200"}
    return plant


@pytest.mark.parametrize("style", ["auto", "long"])
@pytest.mark.parametrize("raiser", ["ensure_ghdl_unisim", "_tier3_sources", "_locked_sources"])
def test_the_layer_frames_of_an_error_are_shown_as_for_a_python_test(tmp_path, tree, raiser, style):
    env = tree(raising_in(raiser))
    run = run_checks(tmp_path, env, "vintal_core/sim/tests", "-k", f"{CHECK} or test_twin", f"--tb={style}")
    assert run.outcomes[CHECK] == "failed: PermissionError: the sources are locked", run.output
    ours, twins = entries(run.output, CHECK), entries(run.output, "test_twin")
    # The first entry is the test's own (the C++ check, the Python twin); the layer's follow.
    assert ours[1:] == twins[1:], run.output
    frames = ["ensure_ghdl_unisim", "_tier3_sources", "_locked_sources"]
    frames = frames[:frames.index(raiser) + 1]
    layer = "\n".join(ours[1:])
    for function in frames:
        # A long entry shows the function's source; a short one its place and line only.
        long = style == "long" or function == raiser
        assert (f"def {function}(" in layer) is long, layer
        assert (re.search(rf"^{re.escape(LAYER)}:\d+: in {function}$", layer, re.MULTILINE) is None) is long, layer


@pytest.mark.parametrize("style", ["long", "short"])
@pytest.mark.parametrize("where", ["the tree", "the C++ sources' directory"])
def test_the_cpp_location_is_shown_as_pytest_shows_a_path(tmp_path, tree, style, where):
    # A check that fails at an assertion of its own C++ (the layer answers 1 for True).
    env = tree(Variant("ensure answers 1", (edit("vendor_libraries", "done.returncode == 0 and ghdl_unisim_available()",
                                                 "int(done.returncode == 0 and ghdl_unisim_available())"),)))
    cwd = tmp_path if where == "the tree" else CHECKS
    run = run_checks(tmp_path, env, str(tmp_path / "vintal_core" / "sim" / "tests"), "-k", CHECK, f"--tb={style}",
                     cwd=cwd)
    source = str(CHECKS / "test_unisim_fallback_effect.cpp")
    relative = os.path.relpath(source, cwd)
    shown = relative if len(relative) < len(source) else source
    assert (shown == "test_unisim_fallback_effect.cpp") is (where != "the tree")
    located = [line for line in run.output.splitlines() if re.fullmatch(r"\S+\.cpp:\d+: .*", line)]
    assert located and all(line.startswith(f"{shown}:") for line in located), run.output

