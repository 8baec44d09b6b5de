"""`kit::resolved_ancestor` against `str(Path(file).resolve().parents[n])`: the same answer for
every layout, including the odd ones (linked directories and files, '..' above a link, relative
and doubled paths, bytes that are not UTF-8, a missing file, a link loop, too few ancestors)."""

import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))
kit_probe = pytest.importorskip("kit_probe", reason="kit probe not built (run `make build`)")


def plant(root: Path, layout: dict) -> None:
    """`layout` maps a path below root to "exe" (mode 755), "plain" (644), "dir" (a directory
    of mode 755) or ("link", target)."""
    for name, kind in layout.items():
        path = os.path.join(os.fsencode(root), os.fsencode(name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if kind == "dir":
            os.mkdir(path, 0o755)
        elif isinstance(kind, tuple):
            os.symlink(os.fsencode(kind[1]), path)
        else:
            with open(path, "w") as file:
                file.write("#!/bin/sh\n")
            os.chmod(path, 0o755 if kind == "exe" else 0o644)


@pytest.fixture
def root(tmp_path, monkeypatch):
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")
    return tmp_path


def pathlib_answer(file, levels):
    try:
        return str(Path(file).resolve().parents[levels])
    except Exception as error:  # noqa: BLE001 - the kit must raise the same
        return type(error), str(error)


def kit_answer(file, levels):
    try:
        return kit_probe.resolved_ancestor(Path, file, levels)
    except Exception as error:  # noqa: BLE001
        return type(error), str(error)


# (id, layout, file below root (or relative to root/cwd when it does not start with '/'), levels)
ANCESTORS = [
    ("a plain file", {"a/b/c/d/f": "plain"}, "{root}/a/b/c/d/f", 3),
    ("the file's own directory", {"a/b/c/d/f": "plain"}, "{root}/a/b/c/d/f", 0),
    ("through a linked directory", {"a/b/c/d/f": "plain", "link": ("link", "a/b")}, "{root}/link/c/d/f", 2),
    ("a linked file", {"a/b/c/d/f": "plain", "x/y/z/w/f": ("link", "../../../../a/b/c/d/f")}, "{root}/x/y/z/w/f", 3),
    ("a link above a '..'", {"a/b/c/d/f": "plain", "l/m": ("link", "../a/b/c")}, "{root}/l/m/../c/d/f", 1),
    ("a relative path", {"cwd/p/q/r/s/f": "plain"}, "p/q/../q/r/s/f", 3),
    ("doubled and dotted slashes", {"a/b/c/d/f": "plain"}, "{root}//a/./b/c//d/f", 3),
    ("bytes that are not UTF-8", {"a\udcff/b/c/d/f": "plain"}, "{root}/a\udcff/b/c/d/f", 3),
    ("a missing file", {}, "{root}/a/b/c/d/missing", 3),
    ("text that does not encode", {}, "{root}/a\ud800/f", 0),
    ("a NUL", {"a/f": "plain"}, "{root}/a/f\0", 0),
    ("fewer ancestors than asked for", {"a/f": "plain"}, "{root}/a/f", 400),
    ("a negative level (pathlib's own answer on each version)", {"a/b/c/d/f": "plain"}, "{root}/a/b/c/d/f", -1),
]


@pytest.mark.parametrize(("layout", "file", "levels"), [case[1:] for case in ANCESTORS],
                         ids=[case[0] for case in ANCESTORS])
def test_resolved_ancestor_is_pathlibs(root, layout, file, levels):
    plant(root, layout)
    file = file.format(root=root)
    expected = pathlib_answer(file, levels)
    assert kit_answer(file, levels) == expected
    if isinstance(expected, str) and "missing" not in file:
        assert Path(expected).is_dir() and Path(expected) == Path(os.path.realpath(file)).parents[levels]
    # A path object, not text, goes through the class it is given.
    assert kit_answer(Path(file), levels) == expected


def test_resolved_ancestor_of_a_link_loop_is_pathlibs(root):
    os.symlink("loop", root / "loop")
    assert kit_answer(f"{root}/loop/f", 1) == pathlib_answer(f"{root}/loop/f", 1)
