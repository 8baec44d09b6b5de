"""What the NVC backend's native core does in place of Python's own library, held against that
library: the counts of cocotb's results file against ElementTree, the echoed text of nvc's
output against Python's incremental decoder, the build directory against os.path.abspath, and
bytes that are no UTF-8 in the environment and the build directory's name, which reach nvc
unchanged."""

import codecs
import io
import os
import random
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT))

from vintal_core.sim.backends import nvc_backend  # noqa: E402

from test_nvc_backend_launch import (bounded, junit, nothing_known_of_cocotb, stand_ins,  # noqa: E402,F401
                                     write_executable)


def run(build, extra_env=None):
    return nvc_backend.NVCBackend()._run_cocotb("tb_top", "test_tb_top", build, "work", None, "vhdl",
                                                extra_env or {})


def counts(result):
    return result["tests"], result["passed"], result["failed"], result["skipped"]


# ---------------------------------------------------------------------------------------------
# cocotb's results file, read as ElementTree reads it


def element_tree_counts(text):
    """What the results file TEXT counts when ElementTree reads it: (tests, passed, failed,
    skipped), or None for a file it cannot read or that holds no test."""
    try:
        root = ElementTree.fromstring(text.encode())
    except ElementTree.ParseError:
        return None
    tests = failed = skipped = 0
    for case in root.iter("testcase"):
        tests += 1
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
        elif case.find("skipped") is not None:
            skipped += 1
    return (tests, tests - failed - skipped, failed, skipped) if tests else None


class _WritesResults:
    """A process that wrote TEXT as cocotb's results file in its working directory, and printed a
    summary of its own (3 tests, 2 passed, 1 failed)."""

    def __init__(self, text, cwd):
        Path(cwd, "results.xml").write_bytes(text.encode())
        self.pid = 12345
        self.returncode = 0
        self.stdout = [f"{'':56}** TESTS=3 PASS=2 FAIL=1 SKIP=0{'':12}3.00   0.03   116.16  **\n"]

    def wait(self):
        return 0


def results_counts(monkeypatch, build, text):
    """The counts of a run whose process wrote TEXT as its results file."""
    with monkeypatch.context() as patch:
        patch.setattr(nvc_backend.subprocess, "check_output", lambda *args, **kwargs: "/opt/libvhpi.so")
        patch.setattr(nvc_backend.subprocess, "Popen", lambda argv, **kwargs: _WritesResults(text, kwargs["cwd"]))
        patch.setattr(nvc_backend, "_reap_process_group", lambda proc: None)
        patch.setattr(sys, "stdout", None)
        patch.setenv("LIBPYTHON_LOC", "x")
        return counts(run(build))


TEXT_FROM_OUTPUT = (3, 2, 1, 0)

_names = st.sampled_from(["testsuites", "testsuite", "testcase", "failure", "error", "skipped", "system-out",
                          "properties", "Testcase", "testcase2", "_x", "a.b-c"])
_values = st.lists(st.sampled_from(list("ab >/='\"") + ["&amp;", "&lt;", "&#65;", "&#x42;", "\u00e9", "\u20ac"]),
                   max_size=6).map("".join)
_texts = st.lists(st.sampled_from(list("ab \n\t>") + ["&amp;", "&gt;", "&#10;", "\u00e9", "]]"]),
                  max_size=6).map("".join)


def _attributes(draw):
    names = draw(st.lists(st.sampled_from(["name", "classname", "time", "message", "type"]), unique=True,
                          max_size=3))
    parts = []
    for name in names:
        value = draw(_values)
        quote = "'" if '"' in value else '"'
        parts.append(f"{draw(st.sampled_from([' ', '  ', chr(10)]))}{name}{draw(st.sampled_from(['=', ' = ']))}"
                     f"{quote}{value.replace(quote, '&quot;' if quote == chr(34) else '&apos;')}{quote}")
    return "".join(parts)


@st.composite
def _element(draw, depth=0):
    name = draw(_names)
    attributes = _attributes(draw)
    children = []
    if depth < 4:
        for _ in range(draw(st.integers(0, 3))):
            children.append(draw(st.one_of(
                _element(depth + 1), _texts,
                st.sampled_from(["<!-- a comment -->", "<![CDATA[<not a tag> & ]]>", "<?note a b?>"]))))
    if not children and draw(st.booleans()):
        return f"<{name}{attributes}{draw(st.sampled_from(['/>', ' />']))}"
    return f"<{name}{attributes}>{''.join(children)}</{name}{draw(st.sampled_from(['', ' ']))}>"


@st.composite
def _documents(draw):
    """A results file of some shape, then perhaps damaged: cut short, a character put in, a
    second root."""
    head = draw(st.sampled_from(["", '<?xml version="1.0" encoding="utf-8"?>', "<?xml version='1.0'?>\n",
                                 "\ufeff", "<!-- cocotb -->\n"]))
    body = draw(_element())
    tail = draw(st.sampled_from(["", "\n", " <!-- end -->", "<?pi?>"]))
    document = head + body + tail
    damage = draw(st.sampled_from(["none"] * 5 + ["cut", "insert", "second root"]))
    if damage == "cut":
        document = document[:draw(st.integers(len(head), len(document)))]
    elif damage == "insert":
        at = draw(st.integers(len(head), len(document)))
        document = document[:at] + draw(st.sampled_from(list("<>&/\"'=]") + ["\x01", "--", "]]>"])) + document[at:]
    elif damage == "second root":
        document += "<testcase/>"
    return document


@settings(derandomize=True, database=None, max_examples=400, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(text=_documents())
def test_the_results_file_counts_as_element_tree_reads_it(text, monkeypatch, tmp_path):
    assert results_counts(monkeypatch, tmp_path, text) == (element_tree_counts(text) or TEXT_FROM_OUTPUT)


@pytest.mark.parametrize(
    "text, expected",
    [
        (junit("pass", "failure", "skipped"), (3, 1, 1, 1)),
        # A testcase inside a testcase counts, each with its own direct children.
        ("<r><testcase><testcase><failure/></testcase><skipped/></testcase></r>", (2, 0, 1, 1)),
        # A failure deeper down is not the testcase's.
        ("<r><testcase><system-out><failure/></system-out></testcase></r>", (1, 1, 0, 0)),
        ("<r><testcase><error/><skipped/></testcase></r>", (1, 0, 1, 0)),
        # Not well formed: the text decides.
        ("<r><testcase></r></testcase>", None),
        ("<r><testcase/></r><r/>", None),
        ("text<r><testcase/></r>", None),
        ("<r><testcase name='&nbsp;'/></r>", None),
        ("<r><testcase name='a' name='b'/></r>", None),
        ("<r><testcase/><!-- a -- b --></r>", None),
        ("<r><testcase/>&#0;</r>", None),
        ("<r><testcase/>\x01</r>", None),
        ("<r><testcase/>]]></r>", None),
        ("<?xml?><r><testcase/></r>", None),
        # What cocotb never writes is not read: the text decides, where ElementTree might count.
        ('<!DOCTYPE r [<!ENTITY e "x">]><r><testcase/></r>', None),
        ('<r xmlns="urn:x"><testcase/></r>', None),
    ],
    ids=["cocotb's", "nested", "deeper", "error and skipped", "crossed", "two roots", "text before", "entity",
         "attribute twice", "double dash", "character 0", "control byte", "cdata end", "bare declaration",
         "doctype", "namespace"],
)
def test_results_files_of_every_shape(monkeypatch, tmp_path, text, expected):
    found = results_counts(monkeypatch, tmp_path, text)
    assert found == (expected or TEXT_FROM_OUTPUT)
    if expected is not None or "DOCTYPE" not in text and "xmlns" not in text:
        assert found == (element_tree_counts(text) or TEXT_FROM_OUTPUT)


def test_a_results_file_that_is_not_utf8_is_unreadable(stand_ins, tmp_path):
    """Bytes that are no UTF-8 make the file no XML (as ElementTree says), whatever it counts."""
    (tmp_path / "results").write_bytes(junit("pass").encode().replace(b'name="t0"', b'name="\xff"'))
    with pytest.raises(ElementTree.ParseError):
        ElementTree.parse(tmp_path / "results")
    result = run(stand_ins, {"FAKE_NVC_MODE": "results", "FAKE_RESULTS": str(tmp_path / "results")})
    assert counts(result) == TEXT_FROM_OUTPUT


def test_a_fifo_in_the_results_files_place_does_not_hold_the_run(stand_ins):
    """The simulator left a FIFO where cocotb's results file belongs, which nobody writes: it is
    no results file, and the counts come from the text at once."""
    started = time.monotonic()
    result = run(stand_ins, {"FAKE_NVC_MODE": "results-fifo"})
    assert (stand_ins / "results.xml").is_fifo()
    assert counts(result) == TEXT_FROM_OUTPUT
    assert time.monotonic() - started < 5


# ---------------------------------------------------------------------------------------------
# nvc's output as text, decoded as Python decodes it

# Writes the bytes of the file FAKE_OUTPUT in the pieces that FAKE_CUTS gives (offsets), pausing
# between them so that each arrives in a read of its own.
PIECEMEAL_NVC = """#!{python}
import os, sys, time
data = open(os.environ["FAKE_OUTPUT"], "rb").read()
cuts = [int(cut) for cut in os.environ["FAKE_CUTS"].split()]
for start, end in zip([0] + cuts, cuts + [len(data)]):
    os.write(1, data[start:end])
    time.sleep(0.02)
"""


def python_text(data):
    """DATA as the pipe's text stream of Python decodes it (UTF-8, "replace", newlines translated)."""
    decoder = io.IncrementalNewlineDecoder(codecs.getincrementaldecoder("utf-8")("replace"), True)
    return decoder.decode(data, final=True)


def echoed(stand_ins, tmp_path, capsys, data, cuts):
    write_executable(stand_ins.parent / "bin" / "nvc", PIECEMEAL_NVC.format(python=sys.executable))
    (tmp_path / "output").write_bytes(data)
    capsys.readouterr()
    run(stand_ins, {"FAKE_OUTPUT": str(tmp_path / "output"), "FAKE_CUTS": " ".join(map(str, cuts))})
    out = capsys.readouterr().out
    return out.split("cocotb ran no test:")[0]


@pytest.mark.parametrize(
    "data, cuts",
    [
        # A character cut in two, three and four.
        ("\u00e9\u20ac\U0001F600 end\n".encode(), [1, 3, 4, 6, 8]),
        # \r\n cut between its halves is one line end; a lone \r at the end is one too.
        (b"a\r\nb\rc\r", [2, 5]),
        (b"a\r", []),
        # Malformed sequences, each in its maximal part, one of them cut.
        (b"\xff x \xe2\x82 y \xed\xa0\x80 z \xf0\x9f \xc0\xaf \xf4\x90\x80\x80 w\xe2", [5, 7, 20]),
        # A sequence that is cut at the end of the output stands for one character.
        (b"tail \xf0\x9f\x98", [6]),
    ],
    ids=["characters", "line ends", "last carriage return", "malformed", "cut at the end"],
)
def test_output_is_decoded_as_python_decodes_it(stand_ins, tmp_path, capsys, data, cuts):
    assert echoed(stand_ins, tmp_path, capsys, data, cuts) == python_text(data)


def test_random_output_in_random_pieces_is_decoded_as_python_decodes_it(stand_ins, tmp_path, capsys):
    pieces = [b"a", b"\r", b"\n", b"\r\n", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xff", b"\xe2\x82",
              b"\xed\xa0\x80", b"\xf4\x90", b"\xc0", b" "]
    chooser = random.Random(24)
    data = b"".join(chooser.choice(pieces) for _ in range(400))
    cuts = sorted(chooser.sample(range(1, len(data)), 60))
    assert echoed(stand_ins, tmp_path, capsys, data, cuts) == python_text(data)


# ---------------------------------------------------------------------------------------------
# Paths and the environment as bytes


@pytest.mark.parametrize("spelling", ["build", "./build", "x/../build", "build/", "build//.", "x/./../build/work/.."])
def test_the_build_directory_is_made_absolute_as_os_path_abspath_makes_it(stand_ins, tmp_path, monkeypatch,
                                                                          spelling):
    (tmp_path / "x").mkdir()
    monkeypatch.chdir(tmp_path)
    run(spelling)
    assert os.path.abspath(spelling) == str(stand_ins)
    argv = (stand_ins / "argv.txt").read_text().splitlines()
    assert argv[:3] == [f"--work=work:{stand_ins}/work", "-L", str(stand_ins)]


def test_bytes_that_are_no_utf8_reach_nvc_unchanged(stand_ins, tmp_path, monkeypatch):
    """A build directory's name and an environment value that are no UTF-8 (held by Python as
    lone surrogates) reach nvc byte for byte."""
    odd = tmp_path / os.fsdecode(b"build-\xff")
    (odd / "work").mkdir(parents=True)
    monkeypatch.setenv("FAKE_ODD", os.fsdecode(b"value-\xfe"))
    run(odd, {"FAKE_EXTRA": os.fsdecode(b"extra-\xfd")})
    argv = (odd / "argv.txt").read_bytes().splitlines()
    assert argv[:3] == [b"--work=work:" + os.fsencode(odd) + b"/work", b"-L", os.fsencode(odd)]
    env = dict(line.split(b"=", 1) for line in (odd / "env.txt").read_bytes().splitlines() if b"=" in line)
    assert env[b"FAKE_ODD"] == b"value-\xfe"
    assert env[b"FAKE_EXTRA"] == b"extra-\xfd"


def test_a_run_from_a_removed_directory_says_so_before_anything_starts(stand_ins, tmp_path, monkeypatch):
    """The caller's directory is where the test module is found; a directory that is gone is the
    interpreter's own FileNotFoundError, before nvc or cocotb is asked anything."""
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    with pytest.raises(FileNotFoundError):
        run(stand_ins)
    assert not (stand_ins / "argv.txt").exists()
    assert not (stand_ins.parent / "bin" / "asked.txt").exists()


@pytest.mark.parametrize("first", ["a directory of that name", "a file that may not be run", "an empty entry"])
def test_the_systemd_tools_are_found_as_shutil_which_finds_them(tmp_path, monkeypatch, first):
    """What comes first on PATH and is no program is passed over; an empty entry is the current
    directory."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_executable(bin_dir / "systemd-run", "#!/bin/sh\nexit 0\n")
    write_executable(bin_dir / "systemctl", "#!/bin/sh\necho running\n")
    before = tmp_path / "before"
    before.mkdir()
    if first == "a directory of that name":
        (before / "systemctl").mkdir()
        search = f"{before}{os.pathsep}{bin_dir}"
    elif first == "a file that may not be run":
        (before / "systemctl").write_text("#!/bin/sh\necho offline\n")
        search = f"{before}{os.pathsep}{bin_dir}"
    else:
        monkeypatch.chdir(bin_dir)
        search = f"{os.pathsep}{before}"
    monkeypatch.setenv("PATH", search)
    assert shutil.which("systemctl") is not None and shutil.which("systemd-run") is not None
    assert nvc_backend._systemd_run_user_available() is True


@pytest.mark.skipif(shutil.which("systemctl") is None or shutil.which("systemd-run") is None,
                    reason="systemd's systemctl and systemd-run not installed")
def test_the_systemd_probe_agrees_with_the_real_systemctl():
    """Whatever state this machine's user manager is in (none, on a build machine: "offline")."""
    state = subprocess.run(["systemctl", "--user", "is-system-running"], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=10).stdout.strip()
    assert nvc_backend._systemd_run_user_available() is (state in ("running", "degraded", "starting"))
