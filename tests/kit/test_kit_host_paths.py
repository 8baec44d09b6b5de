"""`kit::which` against `shutil.which`, `kit::resolved_ancestor` against
`str(Path(file).resolve().parents[n])`, and `kit::environ_get` against `os.environ.get`: the
same answer for every layout, including the odd ones (empty and relative PATH entries, files
that are not executable, directories with the program's name, bytes that are not UTF-8, a PATH
that is missing or not text, a which that was replaced, an os.environ that was replaced or
whose get was)."""

import functools
import os
import shutil
import sys
import types
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))
kit_probe = pytest.importorskip("kit_probe", reason="kit probe not built (run `make build`)")

TOOL = "vintal-probe-tool"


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


# (id, layout below root, PATH with {root}, expected answer with {root}, or None)
LAYOUTS = [
    ("in the first entry", {f"a/{TOOL}": "exe"}, "{root}/a:{root}/b", f"{{root}}/a/{TOOL}"),
    ("in a later entry", {f"b/{TOOL}": "exe"}, "{root}/a:{root}/b", f"{{root}}/b/{TOOL}"),
    ("not executable before an executable", {f"a/{TOOL}": "plain", f"b/{TOOL}": "exe"}, "{root}/a:{root}/b",
     f"{{root}}/b/{TOOL}"),
    ("only not executable", {f"a/{TOOL}": "plain"}, "{root}/a", None),
    ("a directory of that name first", {f"a/{TOOL}": "dir", f"b/{TOOL}": "exe"}, "{root}/a:{root}/b",
     f"{{root}}/b/{TOOL}"),
    ("an empty entry is the current directory", {f"cwd/{TOOL}": "exe"}, "{root}/a::{root}/b", TOOL),
    ("a leading empty entry", {f"cwd/{TOOL}": "exe", f"b/{TOOL}": "exe"}, ":{root}/b", TOOL),
    ("a trailing empty entry", {f"cwd/{TOOL}": "exe"}, "{root}/a:", TOOL),
    ("only a colon, nothing there", {}, ":", None),
    ("an entry ending in a slash", {f"a/{TOOL}": "exe"}, "{root}/a/", f"{{root}}/a/{TOOL}"),
    ("a doubled slash is kept", {f"a/{TOOL}": "exe"}, "{root}//a", f"{{root}}//a/{TOOL}"),
    ("a relative entry", {f"cwd/rel/{TOOL}": "exe"}, "{root}/a:rel", f"rel/{TOOL}"),
    ("the entry '.'", {f"cwd/{TOOL}": "exe"}, ".", f"./{TOOL}"),
    ("an entry with '..'", {"a": "dir", f"b/{TOOL}": "exe"}, "{root}/a/../b", f"{{root}}/a/../b/{TOOL}"),
    ("a symbolic link to an executable", {"tools/real": "exe", f"a/{TOOL}": ("link", "../tools/real")},
     "{root}/a", f"{{root}}/a/{TOOL}"),
    ("a dangling link first", {f"a/{TOOL}": ("link", "../missing"), f"b/{TOOL}": "exe"}, "{root}/a:{root}/b",
     f"{{root}}/b/{TOOL}"),
    ("the same entry twice", {f"b/{TOOL}": "exe"}, "{root}/a:{root}/a:{root}/b", f"{{root}}/b/{TOOL}"),
    ("an entry that is a file", {"a": "exe", f"b/{TOOL}": "exe"}, "{root}/a:{root}/b", f"{{root}}/b/{TOOL}"),
    ("bytes that are not UTF-8", {f"bin\udcff/{TOOL}": "exe"}, "{root}/bin\udcff", f"{{root}}/bin\udcff/{TOOL}"),
    ("nowhere", {f"elsewhere/{TOOL}": "exe"}, "{root}/a:{root}/b", None),
    ("an empty PATH", {f"cwd/{TOOL}": "exe"}, "", None),
]


@pytest.fixture
def root(tmp_path, monkeypatch):
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")
    return tmp_path


@pytest.mark.parametrize(("layout", "path", "expected"), [case[1:] for case in LAYOUTS],
                         ids=[case[0] for case in LAYOUTS])
def test_which_finds_what_shutil_finds(root, monkeypatch, layout, path, expected):
    plant(root, layout)
    monkeypatch.setenv("PATH", path.format(root=root))
    answer = expected if expected is None else expected.format(root=root)
    assert (kit_probe.which(shutil, TOOL), shutil.which(TOOL)) == (answer, answer)


@pytest.mark.parametrize("name", [TOOL, "sh"])
def test_which_without_path_searches_where_shutil_does(root, monkeypatch, name):
    monkeypatch.delenv("PATH")
    assert kit_probe.which(shutil, name) == shutil.which(name)
    if name == "sh":
        assert kit_probe.which(shutil, name) is not None  # the system's default search path


@pytest.mark.parametrize(
    ("environ", "expected"),
    [
        ({"PATH": b"{root}/a:{root}/b"}, f"{{root}}/b/{TOOL}"),  # bytes: shutil decodes them
        ({"PATH": "\ud800:{root}/b"}, f"{{root}}/b/{TOOL}"),  # text the file system cannot take
        ({"PATH": "{root}/a\0x:{root}/b"}, f"{{root}}/b/{TOOL}"),  # a NUL, which os.stat refuses
        ({}, None),
    ],
    ids=["bytes", "unencodable text", "NUL", "no PATH"],
)
def test_which_reads_os_environ_as_shutil_does(root, monkeypatch, environ, expected):
    plant(root, {f"a/{TOOL}": "plain", f"b/{TOOL}": "exe"})
    formatted = {}
    for key, value in environ.items():
        formatted[key] = os.fsencode(str(root)).join(value.split(b"{root}")) if isinstance(value, bytes) \
            else value.format(root=root)
    monkeypatch.setattr(os, "environ", formatted)
    answer = expected if expected is None else expected.format(root=root)
    assert (kit_probe.which(shutil, TOOL), shutil.which(TOOL)) == (answer, answer)


def test_which_calls_a_replaced_which(root, monkeypatch):
    plant(root, {f"a/{TOOL}": "exe"})
    monkeypatch.setenv("PATH", f"{root}/a")
    seen = []
    real = shutil.which

    @functools.wraps(real)
    def wrapper(name, *args, **kwargs):
        seen.append(name)
        return real(name, *args, **kwargs)

    monkeypatch.setattr(shutil, "which", wrapper)
    assert kit_probe.which(shutil, TOOL) == f"{root}/a/{TOOL}" and seen == [TOOL]
    monkeypatch.setattr(shutil, "which", lambda name: None)
    assert kit_probe.which(shutil, TOOL) is None
    namespace = types.SimpleNamespace(which=lambda name: f"asked for {name}")
    assert kit_probe.which(namespace, TOOL) == f"asked for {TOOL}"
    # A name with a directory part is shutil's to look up, never searched on PATH.
    monkeypatch.setattr(shutil, "which", real)
    assert kit_probe.which(shutil, f"{root}/a/{TOOL}") == f"{root}/a/{TOOL}"


def test_which_through_a_flood_of_entries(root, monkeypatch):
    plant(root, {f"last/{TOOL}": "exe", f"dir0/{TOOL}": "plain"})
    entries = [f"{root}/dir{i % 50}" for i in range(20000)] + ["", "rel", f"{root}/last"]
    monkeypatch.setenv("PATH", os.pathsep.join(entries))
    assert (kit_probe.which(shutil, TOOL), shutil.which(TOOL)) == (f"{root}/last/{TOOL}",) * 2


# --- resolved_ancestor -------------------------------------------------------------------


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


class _KeyErrorSubclass(KeyError):
    pass


class _MissingAsSubclass(dict):
    def __getitem__(self, key):
        raise _KeyErrorSubclass(key)


class _OwnGet(dict):
    def get(self, key, default=None):
        return f"own get of {key}"


# (id, what os.environ becomes (None: the real one, with the variable set or not), value set)
ENVIRONS = [
    ("set", None, "value"),
    ("set, empty", None, ""),
    ("missing", None, None),
    ("a dict", {"VINTAL_PROBE_VARIABLE": "from a dict"}, None),
    ("a dict without it", {}, None),
    ("KeyError subclass", _MissingAsSubclass(), None),
    ("a mapping with its own get", _OwnGet(), None),
    ("get patched on os.environ", "patched get", None),
]


@pytest.mark.parametrize(("environ", "value"), [case[1:] for case in ENVIRONS], ids=[case[0] for case in ENVIRONS])
def test_environ_get_answers_as_os_environ_get(monkeypatch, environ, value) -> None:
    name = "VINTAL_PROBE_VARIABLE"
    if value is None:
        monkeypatch.delenv(name, raising=False)
    else:
        monkeypatch.setenv(name, value)
    if environ == "patched get":
        monkeypatch.setattr(os.environ, "get", lambda key, default=None: f"patched {key}", raising=False)
    elif environ is not None:
        monkeypatch.setattr(os, "environ", environ)
    assert kit_probe.environ_get(name) == os.environ.get(name)
