"""Runs a check module as the main program: ``python -m vintal_core.sim.tests MODULE``.

A compiled module has no code object, so ``python -m vintal_core.sim.tests.MODULE`` cannot run
it. This creates MODULE afresh from its extension file under the name ``__main__`` and runs its
body, as ``python FILE`` runs a script: ``test_unisim_fallback_effect`` then runs pytest on its
own file with ``-v`` and ends with pytest's exit status. A check module without a main-program
branch gets the same from here: pytest on its file with ``-v``, ending with pytest's status.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import sys

CHECK_MODULES = ("test_nvc_launch_detach", "test_psl_default_flags", "test_unisim_fallback_effect")


def main(argv: list[str]) -> int:
    if len(argv) != 1 or argv[0] not in CHECK_MODULES:
        print(f"usage: python -m {__spec__.parent} MODULE\n  MODULE: {', '.join(CHECK_MODULES)}", file=sys.stderr)
        return 2
    name = f"{__spec__.parent}.{argv[0]}"
    found = importlib.util.find_spec(name)
    origin = found.origin if found is not None else None
    # An editable install's finder wraps the extension loader: the file tells what it is.
    if origin is None or not origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        print(f"no compiled module {name} here: build it (`make build` in a checkout) or install the package",
              file=sys.stderr)
        return 1
    spec = importlib.util.spec_from_file_location(name, origin)
    module = importlib.util.module_from_spec(spec)
    module.__name__ = "__main__"
    sys.modules["__main__"] = module
    spec.loader.exec_module(module)

    import pytest

    return int(pytest.main([origin, "-v"]))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
