"""The wheel that the packaging tests share, built once per session.

It is built by `tools/wheel` from a copy of the working tree in a temporary directory, or
taken from $VINTAL_WHEEL (`make test` builds it once for every interpreter).
"""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from packaging_env import build_wheel, copy_checkout


@pytest.fixture(scope="session")
def wheel(tmp_path_factory) -> Path:
    given = os.environ.get("VINTAL_WHEEL")
    if given:
        return Path(given)
    pytest.importorskip("scikit_build_core", reason="the build backend is not installed here")
    checkout = copy_checkout(tmp_path_factory.mktemp("checkout"))
    # tools/wheel runs the build of the copy it lies in.
    return build_wheel(checkout, tmp_path_factory.mktemp("dist"))
