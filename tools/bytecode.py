"""The bytecode of ``python -O`` for what a pytest run imports, in this interpreter's environment.

The suite starts interpreters with -O, which find no bytecode of their level in an environment
that an installer compiled (level 0 only) and, under PYTHONDONTWRITEBYTECODE, compile pytest
from its sources at every start: 0.6 s of processor time each. Nothing else is imported under
-O, and compiling every package of the environment takes seconds. Run in an environment after
it was installed (``python tools/bytecode.py``): it does its work once per set of installed
distributions, which it notes in the environment (``.optimized-bytecode``), so that a second
run costs an interpreter start. A file that does not compile only goes without a cache, as at
level 0.
"""

import compileall
import contextlib
import importlib.metadata
import io
import os
import sys
import sysconfig
import tempfile
from pathlib import Path


def installed() -> str:
    return "".join(sorted(f"{dist.metadata['Name']}=={dist.version}\n" for dist in importlib.metadata.distributions()))


def imported_by_pytest() -> list[str]:
    """The environment's Python files that `python -m pytest` imports collecting an empty directory."""
    import pytest  # noqa: PLC0415 (the point is what this import brings in)

    with tempfile.TemporaryDirectory() as empty, contextlib.redirect_stdout(io.StringIO()), \
            contextlib.redirect_stderr(io.StringIO()):
        Path(empty, "pyproject.toml").write_text("[tool.pytest.ini_options]\n")
        pytest.main(["-q", "-p", "no:cacheprovider", "--rootdir", empty, empty])
    purelib = os.path.realpath(sysconfig.get_path("purelib"))
    files = {os.path.realpath(getattr(module, "__file__", None) or "") for module in list(sys.modules.values())}
    return sorted(path for path in files if path.startswith(purelib + os.sep) and path.endswith(".py"))


def main() -> None:
    stamp = Path(sys.prefix, ".optimized-bytecode")
    state = installed()
    if stamp.exists() and stamp.read_text() == state:
        return
    for path in imported_by_pytest():
        compileall.compile_file(path, quiet=2, optimize=1)
    stamp.write_text(state)


if __name__ == "__main__":
    main()
