"""A tree for running the built check modules against a simulation layer of a test's choice.

The tree holds a ``vintal_core`` package with the layer's three modules as Python files and,
in ``vintal_core/sim/tests``, copies of the three built check modules and of their pytest
plugin. Copies import the tree's layer: the NVC module puts the directory above its own
``vintal_core`` first on ``sys.path``, and a run started in the tree has it first anyway.
"""

from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
CHECKS = REPO / "vintal_core" / "sim" / "tests"
REFERENCE = Path(__file__).resolve().parent / "reference_layer"
GHDL = shutil.which("ghdl")

LAYER_FILES = {
    "nvc_backend": "vintal_core/sim/backends/nvc_backend.py",
    "vendor_libraries": "vintal_core/sim/vendor_libraries.py",
    "simulation": "vintal_core/sim/simulation.py",
}
MODULES = {
    "test_nvc_launch_detach": (
        "test_nvc_default_installs_pdeathsig_and_reaps",
        "test_nvc_detach_uses_systemd_scope_without_pdeathsig_or_reap",
        "test_nvc_detach_falls_back_without_pdeathsig_or_reap",
    ),
    "test_psl_default_flags": (
        "test_default_psl_analyse_flags_by_simulator",
        "test_nvc_merge_adds_default_psl",
        "test_ghdl_merge_adds_default_psl",
        "test_qx_no_psl_disables_default_flag",
        "test_existing_psl_flag_is_not_duplicated",
    ),
    "test_unisim_fallback_effect": (
        "test_nvc_tier3_compiles_and_flips_available",
        "test_ghdl_tier3_compiles_and_flips_available",
    ),
}


SANITIZER_ENVIRONMENT = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def plant_tree(root: Path, layer_texts: dict, nvc: bool) -> dict:
    """Builds the layer and the checks under `root`; returns the environment of a run there."""
    for package in ("vintal_core", "vintal_core/sim", "vintal_core/sim/backends"):
        (root / package).mkdir(parents=True, exist_ok=True)
        (root / package / "__init__.py").write_text("")
    for layer, text in layer_texts.items():
        (root / LAYER_FILES[layer]).write_text(text)
    tests = root / "vintal_core" / "sim" / "tests"
    tests.mkdir()
    # The plugin as the check directory's conftest.py: a tree is no installation.
    shutil.copy(REPO / "vintal_core" / "sim" / "pytest_plugin.py", tests / "conftest.py")
    for module in MODULES:
        (built,) = CHECKS.glob(f"{module}.*.so")
        shutil.copy(built, tests)
    tools = root / "bin"
    tools.mkdir()
    if GHDL is not None:
        # GHDL's own driver finds its back end through the full PATH; the checks see only GHDL.
        (tools / "ghdl").write_text(f'#!/bin/sh\nPATH="{os.environ["PATH"]}" exec "{GHDL}" "$@"\n')
        (tools / "ghdl").chmod(0o755)
    if nvc:
        (tools / "nvc").write_text(f"#!{sys.executable}\n" + (REFERENCE / "stand_in_nvc.py").read_text())
        (tools / "nvc").chmod(0o755)
    home = root / "home"
    home.mkdir()
    # The runs need no installed pytest plugin (the tree's conftest.py is the only one), and
    # loading Hypothesis, xdist and pytest-repeat at each of their starts costs a third of it.
    env = {"PATH": str(tools), "HOME": str(home), "LANG": "C.UTF-8", "PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"}
    # Under `make sanitize` the copied modules load only with the sanitizer runtime and options.
    env.update({name: os.environ[name] for name in SANITIZER_ENVIRONMENT if name in os.environ})
    return env
