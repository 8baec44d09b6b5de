"""The kit's behaviour that differs by CPython version, on every installed CPython 3.10-3.13
from whichever interpreter runs the suite: one abi3 build serves them all, so each run of the
suite proves every version's path, not only its own. The code of a kit function names its
qualified name from 3.11 on (`co_qualname`); an assertion's note is shown by the traceback
from 3.11 on.
"""

import json
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "kit_probe.cpp"
VERSIONS = [(3, 10), (3, 11), (3, 12), (3, 13)]


def interpreter(version: tuple[int, int]) -> str | None:
    """The CPython of that version: this one, a pyenv installation, or python3.N on PATH."""
    if sys.version_info[:2] == version:
        return sys.executable
    root = shutil.which("pyenv") and subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    if root:
        found = sorted(Path(root, "versions").glob("%d.%d.*/bin/python3" % version))
        if found:
            return str(found[-1])
    return shutil.which("python%d.%d" % version)


SCRIPT = textwrap.dedent("""\
    import json, sys, traceback
    sys.path.insert(0, sys.argv[1])
    import kit_probe

    counter = kit_probe.make_counter(1)
    try:
        kit_probe.check(0, lambda value: value, "the message")
    except AssertionError as error:
        failure = error
    print(json.dumps({
        "version": list(sys.version_info[:2]),
        "qualname": counter.__qualname__,
        "co_name": counter.__code__.co_name,
        "co_qualname": getattr(counter.__code__, "co_qualname", None),
        "args": list(failure.args),
        "notes": failure.__notes__,
        "shown": traceback.format_exception(type(failure), failure, None),
    }))
""")


def source_line(text: str) -> int:
    return next(i for i, line in enumerate(SOURCE.read_text().splitlines(), 1) if text in line)


@pytest.mark.parametrize("version", VERSIONS, ids=["%d.%d" % version for version in VERSIONS])
def test_version_dependent_paths(version: tuple[int, int]) -> None:
    python = interpreter(version)
    if python is None:
        pytest.skip("CPython %d.%d not installed" % version)
    result = subprocess.run([python, "-c", SCRIPT, str(HERE)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    assert seen["version"] == list(version)
    assert seen["qualname"] == "make_counter.<locals>.<lambda>" and seen["co_name"] == "<lambda>"
    # From 3.11 on, the code names the qualified name as a def statement's code does.
    assert seen["co_qualname"] == (seen["qualname"] if version >= (3, 11) else None)
    note = f"at {SOURCE}:{source_line('KIT_ASSERT(c, probe(value), text.c_str());')}"
    assert seen["args"] == ["the message"] and seen["notes"] == [note]
    # 3.11's traceback shows the notes after the exception line, as for add_note.
    shown = "".join(seen["shown"])
    assert shown == ("AssertionError: the message\n" + (f"{note}\n" if version >= (3, 11) else ""))
