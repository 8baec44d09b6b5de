"""A build older than its C++ source never runs silently: in a tree laid out as a checkout (each
module built in place beside its source, the kit beside the package), a check module whose
source, whose layer's source or whose kit changed since it was built is refused at collection
with a message naming the old binary and saying to rebuild; the others still run."""

from __future__ import annotations

import os
import shutil
import time
from pathlib import Path

import pytest

from test_collection import PLUGIN, REPO, run_pytest

MODULES = [
    "vintal_core/generators/regbank/regbank_template",
    "vintal_core/sim/backends/nvc_backend",
    "vintal_core/sim/vendor_libraries",
    "vintal_core/sim/simulation",
    "vintal_core/sim/tests/test_nvc_launch_detach",
    "vintal_core/sim/tests/test_psl_default_flags",
    "vintal_core/sim/tests/test_unisim_fallback_effect",
]
BUILT = {module: next(REPO.glob(f"{module}.*.so"), None) for module in MODULES}
CHECK_MODULES = [module.rsplit("/", 1)[1] for module in MODULES if "/tests/" in module]

pytestmark = pytest.mark.skipif(None in BUILT.values(), reason="modules not built in place (run `make build`)")


@pytest.fixture
def checkout(tmp_path: Path) -> Path:
    """The modules built afresh (copied now) beside their sources (with the checkout's older
    times), the packages, the kit and the plugin's configuration: a checkout after `make build`."""
    root = tmp_path / "checkout"
    for init in REPO.joinpath("vintal_core").rglob("__init__.py"):
        (root / init.relative_to(REPO)).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(init, root / init.relative_to(REPO))
    (root / "kit").mkdir()
    for name in ("kit.hpp", "kit.cpp"):
        shutil.copy2(REPO / "kit" / name, root / "kit" / name)
    for module, built in BUILT.items():
        shutil.copy2(REPO / f"{module}.cpp", root / f"{module}.cpp")
        # The parts of a module kept beside it (its native core, say).
        for part in (REPO / module).parent.glob(f"{(REPO / module).name}_*.[ch]pp"):
            shutil.copy2(part, root / part.relative_to(REPO))
        shutil.copy(built, root / built.relative_to(REPO))
    shutil.copy(PLUGIN, root / "conftest.py")
    (root / "pytest.ini").write_text("[pytest]\ncompiled_check_sources = test_*.cpp\n")
    return root


def edit(path: Path) -> None:
    """A save of `path` after the build (a second later, whatever the file system's clock grain)."""
    later = time.time() + 2
    os.utime(path, (later, later))


@pytest.mark.parametrize("edited, refused, old_binary", [
    (None, [], None),
    ("vintal_core/sim/tests/test_psl_default_flags.cpp", ["test_psl_default_flags"], "test_psl_default_flags"),
    ("vintal_core/sim/simulation.cpp", CHECK_MODULES, "simulation"),
    ("vintal_core/sim/backends/nvc_backend.cpp", CHECK_MODULES, "nvc_backend"),
    ("vintal_core/sim/backends/nvc_backend_core.cpp", CHECK_MODULES, "nvc_backend"),
    ("vintal_core/sim/backends/nvc_backend_core.hpp", CHECK_MODULES, "nvc_backend"),
    ("kit/kit.hpp", CHECK_MODULES, None),
], ids=["nothing edited", "a check", "the layer", "another layer module", "a layer module's core",
        "a layer module's core header", "the kit"])
def test_an_old_build_is_refused_with_a_message(checkout: Path, edited, refused, old_binary) -> None:
    if edited is not None:
        edit(checkout / edited)
    result = run_pytest(checkout, "--collect-only", "-q", "vintal_core/sim/tests")
    text = result.stdout + result.stderr
    for module in CHECK_MODULES:
        errored = f"ERROR vintal_core/sim/tests/{module}.cpp" in text
        assert errored == (module in refused), text
        assert (f"vintal_core/sim/tests/{module}.cpp::test_" in text) == (module not in refused), text
    if refused:
        assert result.returncode != 0
        message = f" is older than its source {checkout / edited}: rebuild it (`make build` in a checkout"
        assert message in text, text
        if old_binary is not None:
            assert f"{old_binary}.abi3.so{message}" in text, text
    else:
        assert result.returncode == 0, text
