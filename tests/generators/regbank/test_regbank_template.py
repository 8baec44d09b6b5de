"""The register-bank schema template: its exact text, what it reads as, and how it loads.

The expected registers below are written out independently of the module, as data; the
expected text is rendered from that data by the template's layout rules, so a wrong
indent, quote, separator or rule length shows up as a difference in one line.
"""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

ROOT = Path(__file__).resolve().parents[3]
MODULE_NAME = "vintal_core.generators.regbank.regbank_template"
BINARY = ROOT / "vintal_core" / "generators" / "regbank" / "regbank_template.abi3.so"

EM_DASH = "\N{EM DASH}"
RULE = "\N{BOX DRAWINGS LIGHT HORIZONTAL}"

EXPECTED_DOC = (
    "\n"
    f"Regbank YAML template {EM_DASH} zero-dependency module.\n"
    "\n"
    "Kept separate from sdk.cli.commands.ip so that tests (and any other\n"
    "consumer that does not want to pull in rich_click) can import\n"
    "``_REGBANK_TEMPLATE`` directly without triggering CLI-layer imports.\n"
)

# What the import system gives every extension module; the module adds one name.
STANDARD_MODULE_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}

# Section comments: the entry they head, their title, the length of the closing rule.
SECTIONS = {
    "GIT_HASH_VALUE": ("Firmware Traceability (ROM, written at synthesis)", 7),
    "SYSTEM_CONTROL": ("Example: Read-Write with enum", 26),
    "SYSTEM_STATUS": ("Example: Read-Only status", 30),
    "HEARTBEAT_CNT": ("Example: Telemetry counter", 29),
}


def _counter(name):
    return {"name": name, "bits": (31, 0)}


# A tuple description is a folded block, one item per line; an absent key is an absent key.
REGISTERS = [
    {"name": "GIT_HASH_VALUE", "address": 0, "access": "rom",
     "description": "Git commit hash used to build the bitstream", "format": None},
    {"name": "SYSTEM_FW_VERSION", "address": 1, "access": "rom",
     "description": "Semantic version of firmware", "format": "v[7:0].[15:8].[23:16]",
     "fields": [{"name": "VERSION", "bits": (23, 16)},
                {"name": "MAJOR", "bits": (15, 8)},
                {"name": "MINOR", "bits": (7, 0)}]},
    {"name": "BUILD_DATE", "address": 2, "access": "rom",
     "description": "UNIX epoch timestamp of bitstream build", "format": "[31:0]{@}"},
    {"name": "REGISTER_BANK_VERSION", "address": 3, "access": "rom",
     "description": "Semantic version of register bank", "format": "v[31:24].[23:16].[15:8]",
     "fields": [{"name": "MAJOR", "bits": (31, 24)},
                {"name": "MINOR", "bits": (23, 16)},
                {"name": "BUILD", "bits": (15, 8)}]},
    {"name": "REGBANK_NUM_WORDS", "address": 4, "access": "rom",
     "description": ("Schema word count. Reading this register resets the schema",
                     "readout pointer to 0."),
     "fields": [_counter("LENGTH")]},
    {"name": "REGBANK_DATA", "address": 5, "access": "ro",
     "description": ("Sequential schema readout. Each read increments the pointer.",),
     "fields": [_counter("DATA")]},
    {"name": "CONFIGURATION_NUM_WORDS", "address": 6, "access": "rom",
     "description": ("Configuration word count. Reading this register resets the",
                     "configuration readout pointer to 0."),
     "fields": [_counter("LENGTH")]},
    {"name": "CONFIGURATION_DATA", "address": 7, "access": "ro",
     "description": ("Sequential configuration readout. Each read increments the pointer.",),
     "fields": [_counter("DATA")]},
    {"name": "LOCK_NUM_WORDS", "address": 8, "access": "rom",
     "description": ("Build lock word count. Reading this register resets the lock",
                     "readout pointer to 0. Contains the encoded vintal.lock for",
                     "full build provenance (git SHA, toolchain, source hashes)."),
     "fields": [_counter("LENGTH")]},
    {"name": "LOCK_DATA", "address": 9, "access": "ro",
     "description": ("Sequential lock readout. Each read increments the pointer.",
                     "Software reconstructs the full vintal.lock YAML from",
                     "the streamed 32-bit words."),
     "fields": [_counter("DATA")]},
    {"name": "SYSTEM_CONTROL", "address": 10, "access": "rw",
     "description": "System-wide control flags",
     "fields": [{"name": "ENABLE", "bits": (0,), "description": "Global enable"},
                {"name": "MODE", "bits": (3, 2), "description": "Operating mode",
                 "enum": {0: "Idle", 1: "Run", 2: "Debug", 3: "Test"}}]},
    {"name": "SYSTEM_STATUS", "address": 11, "access": "ro",
     "description": "Aggregated status flags",
     "fields": [{"name": "READY", "bits": (0,), "description": "System ready indicator"},
                {"name": "ERROR", "bits": (1,), "description": "Sticky error flag"}]},
    {"name": "HEARTBEAT_CNT", "address": 12, "access": "ro",
     "description": ("Free-running heartbeat counter. Stops if PL clock dies.",
                     "Used for liveness checking in observability dashboards.")},
]


def _render_format(value):
    if value is None:
        return "null"
    # A plain scalar may not begin with "[".
    return f"'{value}'" if value.startswith("[") else value


def _render_template():
    lines = [
        f"# Register Bank Schema {EM_DASH} generated by `qx regbank template`",
        "# Single source of truth for all register bank outputs.",
        "# See: qx regbank --help",
        "",
        "version: 0.1.0",
        "registers:",
    ]
    for index, register in enumerate(REGISTERS):
        if index:
            lines.append("")
        if register["name"] in SECTIONS:
            title, closing = SECTIONS[register["name"]]
            lines.append(f"  # {RULE * 2} {title} {RULE * closing}")
        lines += [f"  - name: {register['name']}",
                  f"    address: {register['address']}",
                  f"    access: {register['access']}"]
        description = register["description"]
        if isinstance(description, tuple):
            lines.append("    description: >")
            lines += [f"      {line}" for line in description]
        else:
            lines.append(f"    description: {description}")
        if "format" in register:
            lines.append(f"    format: {_render_format(register['format'])}")
        if "fields" in register:
            lines.append("    fields:")
            for field in register["fields"]:
                lines += [f"      - name: {field['name']}",
                          f"        bits: [{', '.join(str(bit) for bit in field['bits'])}]"]
                if "description" in field:
                    lines.append(f"        description: {field['description']}")
                if "enum" in field:
                    lines.append("        enum:")
                    lines += [f"          {value}: {label}" for value, label in sorted(field["enum"].items())]
    return "".join(line + "\n" for line in lines)


def _as_read(register):
    """The register as a YAML reader gives it back."""
    read = dict(register)
    if isinstance(read["description"], tuple):
        read["description"] = " ".join(read["description"]) + "\n"
    if "fields" in read:
        read["fields"] = [dict(field, bits=list(field["bits"])) for field in read["fields"]]
    return read


def _key_orders(registers):
    return [(list(r), [list(f) for f in r.get("fields", [])]) for r in registers]


# Loads the module by its dotted name in a fresh interpreter and reports what it found.
# The parent packages are imported first: they are not the module's own imports; json
# only after the count, since the module could otherwise import it unseen.
PROBE = """
import sys
sys.path.insert(0, sys.argv[1])
import vintal_core.generators.regbank
before = set(sys.modules)
__import__(sys.argv[2])
new_modules = sorted(set(sys.modules) - before)
module = sys.modules[sys.argv[2]]
import json
print(json.dumps({
    "version": list(sys.version_info[:2]),
    "file": module.__file__,
    "doc": module.__doc__,
    "template": module._REGBANK_TEMPLATE,
    "names": sorted(vars(module)),
    "new_modules": new_modules,
}))
"""

# Loads the binary straight from its file while every import is refused, the toolkit's
# packages included; then shows the refusal was real by trying to import the toolkit.
# Imports of modules already loaded never reach a finder, so __import__ is watched too.
ISOLATED = """
import builtins, importlib.util, sys
root, name, path = sys.argv[1:4]
sys.path.insert(0, root)
spec = importlib.util.spec_from_file_location(name, path)

class RefuseEverything:
    @staticmethod
    def find_spec(fullname, path=None, target=None):
        raise ModuleNotFoundError(f"refused: {fullname}", name=fullname)

imported = []
plain_import = builtins.__import__

def watched_import(name, *args, **kwargs):
    imported.append(name)
    return plain_import(name, *args, **kwargs)

sys.meta_path.insert(0, RefuseEverything)
before = set(sys.modules)
builtins.__import__ = watched_import
module = importlib.util.module_from_spec(spec)
sys.modules[name] = module
spec.loader.exec_module(module)
builtins.__import__ = plain_import
new_modules = sorted(set(sys.modules) - before)
try:
    import vintal_core
    toolkit_refused = False
except ModuleNotFoundError:
    toolkit_refused = True
sys.meta_path.remove(RefuseEverything)
import json
print(json.dumps({
    "template": module._REGBANK_TEMPLATE,
    "new_modules": new_modules,
    "imported": imported,
    "toolkit_refused": toolkit_refused,
}))
"""


def _run_json(python, script, *args):
    result = subprocess.run([str(python), "-I", "-c", script, *args],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def _probe(python):
    return _run_json(python, PROBE, str(ROOT), MODULE_NAME)


@pytest.fixture(scope="module")
def loaded():
    return _probe(sys.executable)


@pytest.fixture(scope="module")
def template(loaded):
    return loaded["template"]


@pytest.fixture(scope="module")
def schema(template):
    return yaml.safe_load(template)


def _register(schema, name):
    (register,) = [r for r in schema["registers"] if r["name"] == name]
    return register


def _field(schema, register, name):
    (field,) = [f for f in _register(schema, register)["fields"] if f["name"] == name]
    return field


def test_template_text_follows_layout_rules_line_by_line(template):
    assert template.splitlines() == _render_template().splitlines()
    assert template == _render_template()


def test_template_reads_as_the_register_tables(schema):
    assert list(schema) == ["version", "registers"]
    expected = [_as_read(register) for register in REGISTERS]
    assert schema["registers"] == expected
    assert _key_orders(schema["registers"]) == _key_orders(expected)


@pytest.mark.parametrize(
    "read, expected",
    [
        pytest.param(lambda s: (type(s["version"]), s["version"]), (str, "0.1.0"), id="version-is-text"),
        pytest.param(lambda s: sorted(r["address"] for r in s["registers"]), list(range(13)),
                     id="addresses-0-to-12-once-each"),
        pytest.param(lambda s: ("format" in _register(s, "GIT_HASH_VALUE"),
                                _register(s, "GIT_HASH_VALUE")["format"]), (True, None),
                     id="git-hash-format-is-null"),
        pytest.param(lambda s: _register(s, "BUILD_DATE")["format"], "[31:0]{@}", id="build-date-format-unquoted"),
        pytest.param(lambda s: [n for n in ("HEARTBEAT_CNT", "GIT_HASH_VALUE", "BUILD_DATE")
                                if "fields" in _register(s, n)], [], id="registers-without-fields"),
        pytest.param(lambda s: _register(s, "REGBANK_NUM_WORDS")["description"],
                     "Schema word count. Reading this register resets the schema readout pointer to 0.\n",
                     id="folded-description-joined"),
        pytest.param(lambda s: [(type(k), k) for k in _field(s, "SYSTEM_CONTROL", "MODE")["enum"]],
                     [(int, 0), (int, 1), (int, 2), (int, 3)], id="mode-enum-integer-keys"),
        pytest.param(lambda s: [_field(s, r, f)["bits"] for r, f in
                                (("SYSTEM_CONTROL", "ENABLE"), ("SYSTEM_STATUS", "READY"), ("SYSTEM_STATUS", "ERROR"))],
                     [[0], [0], [1]], id="single-bits-are-one-element-lists"),
        pytest.param(lambda s: (_register(s, "SYSTEM_FW_VERSION")["format"],
                                [f["bits"] for f in _register(s, "SYSTEM_FW_VERSION")["fields"]]),
                     ("v[7:0].[15:8].[23:16]", [[23, 16], [15, 8], [7, 0]]), id="fw-version-lowest-byte-first"),
        pytest.param(lambda s: (_register(s, "REGISTER_BANK_VERSION")["format"],
                                [f["bits"] for f in _register(s, "REGISTER_BANK_VERSION")["fields"]]),
                     ("v[31:24].[23:16].[15:8]", [[31, 24], [23, 16], [15, 8]]), id="bank-version-highest-byte-first"),
    ],
)
def test_schema_edge_cases(schema, read, expected):
    assert read(schema) == expected


def test_template_byte_level_properties(template):
    lines = template.split("\n")
    assert lines.pop() == "", "the text must end in a line feed"
    assert len(lines) == 143
    assert lines[-1] != "", "no empty line after the last entry"
    assert "\t" not in template
    assert [n for n, line in enumerate(lines, 1) if line != line.rstrip()] == []
    non_ascii = {n: set(c for c in line if ord(c) > 127) for n, line in enumerate(lines, 1)}
    non_ascii = {n: chars for n, chars in non_ascii.items() if chars}
    section_lines = [n for n, line in enumerate(lines, 1) if line.startswith("  # ")]
    assert len(section_lines) == 4
    assert non_ascii == {1: {EM_DASH}, **{n: {RULE} for n in section_lines}}
    assert lines[0].count(EM_DASH) == 1
    # The raw bytes a consumer writes out: UTF-8, no carriage returns.
    assert b"\r" not in template.encode("utf-8")


def test_module_docstring_is_exact(loaded):
    assert loaded["doc"] == EXPECTED_DOC


def test_module_defines_only_the_template(loaded):
    assert set(loaded["names"]) == STANDARD_MODULE_NAMES | {"_REGBANK_TEMPLATE"}


def test_import_pulls_in_no_other_module(loaded):
    assert loaded["new_modules"] == [MODULE_NAME]


def test_loads_with_every_other_import_refused():
    result = _run_json(sys.executable, ISOLATED, str(ROOT), MODULE_NAME, str(BINARY))
    assert result["toolkit_refused"] is True
    assert result["new_modules"] == [MODULE_NAME]
    assert result["imported"] == []
    assert result["template"] == _render_template()


def _interpreter(minor):
    """An installed CPython 3.<minor>: pyenv's first, then one on the executable path."""
    pyenv_root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv"))
    candidates = sorted(pyenv_root.glob(f"versions/3.{minor}.*/bin/python3"))
    on_path = shutil.which(f"python3.{minor}")
    if on_path:
        candidates.append(Path(on_path))
    for candidate in candidates:
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    return None


@pytest.mark.parametrize("minor", [10, 11, 12, 13])
def test_same_binary_loads_on_each_cpython(minor):
    python = _interpreter(minor)
    if python is None:
        pytest.skip(f"CPython 3.{minor} is not installed")
    result = _probe(python)
    assert result["version"] == [3, minor]
    assert Path(result["file"]) == BINARY
    assert result["template"] == _render_template()
    assert result["doc"] == EXPECTED_DOC
    assert set(result["names"]) == STANDARD_MODULE_NAMES | {"_REGBANK_TEMPLATE"}
    assert result["new_modules"] == [MODULE_NAME]
