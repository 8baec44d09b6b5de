"""The project's build backend: scikit-build-core's, with one change to its editable wheels.

An editable install of scikit-build-core carries a top-level module, ``_editable_skbc_NAME``,
that a ``.pth`` file imports at every interpreter start. pytest marks the top-level modules of
each distribution that provides a pytest plugin for assertion rewriting, finds that one already
imported, and warns (``PytestAssertRewriteWarning: Module already imported so cannot be
rewritten``) in every pytest run of the environment, which ``-W error`` or ``filterwarnings =
error`` turns into a failed start, also for other projects. The module holds no assertion for
pytest to rewrite, so its docstring says so with pytest's own marker, and pytest leaves it be.
"""

from __future__ import annotations

import base64
import hashlib
import os
import zipfile
from pathlib import Path

from scikit_build_core import build as _backend
from scikit_build_core.build import *  # noqa: F403 - every other hook as scikit-build-core has it

__all__ = list(_backend.__all__)

_SHIM_PREFIX = "_editable_skbc_"
_DOCSTRING = (
    '"""The finder of an editable install of vintal_core. PYTEST_DONT_REWRITE: imported at every\n'
    'interpreter start, before pytest could rewrite it, and holding no assertion."""\n'
)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    name = _backend.build_editable(wheel_directory, config_settings, metadata_directory)
    _mark_shims(Path(wheel_directory) / name)
    return name


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _mark_shims(wheel: Path) -> None:
    """Give the wheel's top-level finder modules the docstring, and their new hashes in RECORD."""
    with zipfile.ZipFile(wheel) as archive:
        entries = [(info, archive.read(info)) for info in archive.infolist()]
    shims = {info.filename for info, _ in entries
             if info.filename.startswith(_SHIM_PREFIX) and info.filename.endswith(".py") and "/" not in info.filename}
    if not shims:
        return
    contents = {}
    for info, data in entries:
        contents[info.filename] = _DOCSTRING.encode() + data if info.filename in shims else data
    for info, data in entries:
        if info.filename.endswith(".dist-info/RECORD"):
            lines = data.decode().splitlines()
            lines = [_record_line(line.split(",", 1)[0], contents[line.split(",", 1)[0]])
                     if line.split(",", 1)[0] in shims else line for line in lines]
            contents[info.filename] = ("\n".join(lines) + "\n").encode()
    staged = wheel.with_name(wheel.name + ".part")
    with zipfile.ZipFile(staged, "w") as archive:
        for info, _ in entries:
            archive.writestr(info, contents[info.filename])
    os.replace(staged, wheel)
