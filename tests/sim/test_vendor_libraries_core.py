"""The unisim manager's native core, held against the interpreter's own functions that it
stands in for (pathlib's spelling of a path, os.path.realpath, shlex.join, how messages show
bytes that are no UTF-8), on the inputs where they are easiest to get wrong."""

import os
import shlex
from pathlib import PurePosixPath

import pytest

core = pytest.importorskip("vendor_core_probe", reason="vendor core probe not built (run `make build`)")


@pytest.mark.parametrize("path", [b"", b".", b"/", b"//", b"///", b"////a", b"a//b", b"./a/./b/", b"//a/b/",
                                  b"/a/../b", b"a/", b"\xff/./x//", b"a/.hidden/."])
def test_a_path_is_spelled_as_pathlib_spells_it(path):
    assert core.normal(path) == os.fsencode(str(PurePosixPath(os.fsdecode(path))))


@pytest.mark.parametrize("text", [
    b"plain", b"caf\xc3\xa9", b"caf\xe9", b"\xe2\x82", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xf0\x9f\x98",
    b"\xed\xa0\x80",  # a surrogate, encoded
    b"\xc0\xaf", b"\xe0\x80\xaf", b"\xf4\x90\x80\x80", b"\xf5\x80", b"\x80", b"a\xffb\xfe", b"\xdf\xbf\xe0\xa0\x80",
], ids=repr)
def test_bytes_that_are_no_utf8_are_shown_as_python_escapes_them(text):
    assert core.shown(text) == os.fsdecode(text).encode("utf-8", "backslashreplace").decode("utf-8")


def test_a_command_is_shown_as_shlex_joins_it():
    argv = [b"nvc", b"--work=unisim:/a b", b"", b"it's", b"caf\xe9", b"a@%+=:,./-_Z9", b"$x", b"\xc3\xa9"]
    expected = shlex.join(os.fsdecode(arg) for arg in argv).encode("utf-8", "backslashreplace").decode("utf-8")
    assert core.command_text(argv) == expected


@pytest.fixture
def links(tmp_path, monkeypatch):
    """A directory with links of every kind: to a directory, dangling, relative through
    '..', in a loop, and a chain."""
    (tmp_path / "real" / "inner").mkdir(parents=True)
    (tmp_path / "to-real").symlink_to(tmp_path / "real")
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    (tmp_path / "up").symlink_to(f"../{tmp_path.name}/real")
    (tmp_path / "loop-a").symlink_to("loop-b")
    (tmp_path / "loop-b").symlink_to("loop-a")
    (tmp_path / "chain").symlink_to("to-real/inner")
    monkeypatch.chdir(tmp_path / "real")
    return tmp_path


@pytest.mark.parametrize("path", ["to-real/x", "to-real/inner/../y", "dangling/z", "up/q", "loop-a", "loop-a/x/y",
                                  "./to-real//s/", "chain/..", "chain/deeper/..", "real/../../..", "relative", "."])
def test_a_real_path_is_what_os_path_realpath_gives(links, path):
    given = path if path in ("relative", ".") else f"{links}/{path}"
    assert core.real_path(os.fsencode(given)) == os.fsencode(os.path.realpath(given))


@pytest.mark.parametrize("text, release", [
    ("nvc 1.22.1 (Using LLVM 14.0.6)\n", (1, 22)), ("nvc 1.10-devel", (1, 10)), ("nvc 2.0", (2, 0)),
    ("nvc x.y", None), ("nvc 1", None), ("nvc 1.", None), ("nvc  1.2", None), ("a simulator 1.2", None),
    ("nvc 99999999999.1", None), ("", None),
])
def test_the_release_nvc_names_is_read_from_its_first_words(text, release):
    assert core.release_in(text) == release
