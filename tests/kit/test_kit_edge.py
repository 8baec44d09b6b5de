"""What the modules' native parts use at their edge, through the kit probe: errors from errno,
bytes and paths, defaults, formatting, named parameters, output, and the GIL guard."""

import errno
import io
import os
import sys
import threading
import time
from collections.abc import Mapping
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))
kit_probe = pytest.importorskip("kit_probe", reason="kit probe not built (run `make build`)")


@pytest.mark.parametrize(
    "errnum, path, raised",
    [
        (errno.ENOENT, b"/no/such/file", FileNotFoundError),
        (errno.EACCES, None, PermissionError),
        (errno.EEXIST, b"undecodable-\xff", FileExistsError),
        (errno.EIO, b"", OSError),
    ],
)
def test_an_errno_raises_the_oserror_the_interpreter_raises(errnum, path, raised) -> None:
    with pytest.raises(OSError) as kit_error:
        kit_probe.raise_os_error(errnum, path)
    assert type(kit_error.value) is raised
    assert (kit_error.value.errno, kit_error.value.strerror) == (errnum, os.strerror(errnum))
    assert kit_error.value.filename == (None if path is None else os.fsdecode(path))


class _PathLike:
    def __fspath__(self):
        return "from/fspath"


@pytest.mark.parametrize("path", ["plain/path", "caf\u00e9", "escaped-\udcff", b"raw-\xff", Path("a/b"), _PathLike()])
def test_paths_encode_and_decode_as_os_does(path) -> None:
    encoded = kit_probe.fsencode(path)
    assert encoded == os.fsencode(path)
    assert kit_probe.fsdecode(encoded) == os.fsdecode(encoded)


@pytest.mark.parametrize("path, raised, message", [
    (3, TypeError, "expected str, bytes or os.PathLike object, not int"),
    ("cut\0short", ValueError, "embedded null byte"),
    (b"cut\0short", ValueError, "embedded null byte"),
])
def test_a_path_a_system_call_cannot_take_is_refused(path, raised, message) -> None:
    with pytest.raises(raised, match=f"^{message}$"):
        kit_probe.fsencode(path)


def test_a_bytes_view_sees_every_byte_and_only_bytes() -> None:
    data = b"\0with\0nuls\xff"
    assert kit_probe.bytes_copy(data) == data
    for not_bytes in ("text", bytearray(b"x"), memoryview(b"x")):
        with pytest.raises(TypeError):
            kit_probe.bytes_copy(not_bytes)
    with pytest.raises(TypeError):
        kit_probe.fsdecode("text")


class _Environ(Mapping):
    def __init__(self, items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class _CountingDict(dict):
    def get(self, key, default=None):
        return ("own get", key, default)


def test_get_or_is_the_mappings_get() -> None:
    fallback = object()
    for mapping in ({"k": "v"}, _Environ({"k": "v"})):
        assert kit_probe.get_or(mapping, "k", fallback) == "v"
        assert kit_probe.get_or(mapping, "missing", fallback) is fallback
    assert kit_probe.get_or(_CountingDict(k="v"), "k", fallback) == ("own get", "k", fallback)

    class Failing(_Environ):
        def __getitem__(self, key):
            raise RuntimeError("broken mapping")

    class Clashing:
        # Found under the key's hash, then compared: the comparison's error is the lookup's.
        def __hash__(self):
            return hash("k")

        def __eq__(self, other):
            raise RuntimeError("broken key")

    for broken, message in ((Failing({}), "broken mapping"), ({Clashing(): 1}, "broken key")):
        with pytest.raises(RuntimeError, match=message):
            kit_probe.get_or(broken, "k", fallback)


class _Attributes:
    present = "here"

    @property
    def lookup_error(self):
        raise AttributeError("inner")

    @property
    def other_error(self):
        raise ValueError("not an attribute error")


def test_getattr_or_is_getattr_with_a_default() -> None:
    fallback, obj = object(), _Attributes()
    for name in ("present", "absent", "lookup_error"):
        assert kit_probe.getattr_or(obj, name, fallback) is getattr(obj, name, fallback)
    with pytest.raises(ValueError, match="not an attribute error"):
        kit_probe.getattr_or(obj, "other_error", fallback)


class _Shown:
    def __str__(self):
        return "shown"


class _Unshowable:
    def __str__(self):
        raise LookupError("no text")


def test_format_reads_as_an_f_string() -> None:
    assert kit_probe.format_cpp_values() == "text view -42 True {None}"
    escaped = os.fsdecode(b"dir-\xff")
    for pattern, values, expected in [
        ("{} in {}", (_Shown(), Path("/a/b")), "shown in /a/b"),
        ("path {}", (escaped,), f"path {escaped}"),
        ("{{literal}} {}", (3,), "{literal} 3"),
        ("no fields", (), "no fields"),
        ("{}", ("caf\u00e9",), "caf\u00e9"),
    ]:
        assert kit_probe.format(pattern, *values) == expected
    with pytest.raises(LookupError, match="no text"):
        kit_probe.format("{}", _Unshowable())


@pytest.mark.parametrize("pattern, values", [("{}", ()), ("x", (1,)), ("{} {}", (1,)), ("{", (1,)), ("}", ())])
def test_format_with_fields_and_arguments_that_disagree_is_a_programming_error(pattern, values) -> None:
    with pytest.raises(SystemError, match="kit::format"):
        kit_probe.format(pattern, *values)


@pytest.mark.parametrize("args, expected", [
    (("first",), 1),
    (("first", 7), 7),
    (("name",), "name"),
    (("rest", 1, 2, 3), (2, 3)),
])
def test_a_parameter_is_read_by_its_name(args, expected) -> None:
    assert kit_probe.arg_named(*args) == expected


def test_a_parameter_name_the_function_lacks_is_a_programming_error() -> None:
    with pytest.raises(SystemError, match="no parameter named nope"):
        kit_probe.arg_named("nope")


class _Stream:
    def __init__(self, refuse=None):
        self.written, self.flushes, self.refuse = [], 0, refuse

    def write(self, text):
        if self.refuse is not None:
            raise self.refuse
        self.written.append(text)

    def flush(self):
        self.flushes += 1


@pytest.mark.parametrize("name", ["stdout", "stderr"])
def test_output_goes_to_the_stream_of_the_moment_and_is_flushed(monkeypatch, name) -> None:
    first, second = _Stream(), _Stream()
    monkeypatch.setattr(sys, name, first)
    kit_probe.write(name, "one\n")
    monkeypatch.setattr(sys, name, second)
    kit_probe.write(name, "two\n")
    assert (first.written, first.flushes, second.written, second.flushes) == (["one\n"], 1, ["two\n"], 1)
    monkeypatch.setattr(sys, name, None)
    kit_probe.write(name, "nowhere")
    monkeypatch.delattr(sys, name)
    kit_probe.write(name, "nowhere")


def test_cpp_text_is_written_as_str(monkeypatch) -> None:
    stream = _Stream()
    monkeypatch.setattr(sys, "stdout", stream)
    kit_probe.write_cpp_text()
    assert stream.written == ["from C++\n"]


@pytest.mark.parametrize("quiet", [False, True])
def test_what_a_stream_cannot_encode_is_shown_as_its_stand_in(monkeypatch, quiet) -> None:
    raw = io.BytesIO()
    stream = io.TextIOWrapper(raw, encoding="ascii")
    monkeypatch.setattr(sys, "stdout", stream)
    kit_probe.write("stdout", "caf\u00e9\n", quiet=quiet)
    assert raw.getvalue() == b"caf?\n"


@pytest.mark.parametrize("refuse, quiet, passes", [
    (ValueError("I/O operation on closed file."), False, True),
    (ValueError("I/O operation on closed file."), True, False),
    (BrokenPipeError(errno.EPIPE, "Broken pipe"), True, False),
    (KeyboardInterrupt(), True, True),
    (SystemExit(3), True, True),
])
def test_a_refused_write_passes_unless_the_caller_asks_for_quiet(monkeypatch, refuse, quiet, passes) -> None:
    monkeypatch.setattr(sys, "stderr", _Stream(refuse))
    if passes:
        with pytest.raises(type(refuse)) as raised:
            kit_probe.write("stderr", "text", quiet=quiet)
        assert raised.value is refuse
    else:
        kit_probe.write("stderr", "text", quiet=quiet)


def test_code_inside_the_gil_guard_lets_other_threads_run() -> None:
    stamps, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            stamps.append(time.monotonic())
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        time.sleep(0.05)
        start = time.monotonic()
        kit_probe.sleep_without_gil(600)
        end = time.monotonic()
    finally:
        stop.set()
        ticker.join()
    during = [stamp for stamp in stamps if start < stamp < end]
    # With the GIL held all along, the ticker could not stamp once in the 600 ms.
    assert len(during) >= 5, (len(during), end - start)
