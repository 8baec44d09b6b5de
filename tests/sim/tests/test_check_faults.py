"""The compiled checks against simulation layers with one fault each.

Every variant is a copy of the three built check modules and of their pytest plugin, put
in a fresh tree above a Python simulation layer (``reference_layer/``, sound) with one
fault edited in. One pytest process per variant runs the checks there: the checks import
that tree's layer, because the NVC module puts the directory above its own ``vintal_core``
first on ``sys.path`` and the process starts in that directory. The fault must be caught by
exactly the checks named for it, at the assertion named (counted in the check's C++ body)
or with the exception named; all other checks must pass. The runs happen in parallel, once,
for the variants pytest selected.

Only GHDL is taken from the machine. The PATH of a run holds GHDL and, where a variant
asks for it, a stand-in for nvc (``reference_layer/stand_in_nvc.py``), so that the nvc
Tier-3 check runs here too; without it the check must be skipped.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import xml.etree.ElementTree as ElementTree
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import warm_pytest
from layer_tree import CHECKS, GHDL, LAYER_FILES, MODULES, REFERENCE, REPO, plant_tree

MODULE_OF = {check: module for module, checks in MODULES.items() for check in checks}
DEFAULT, SCOPE, FALLBACK = MODULES["test_nvc_launch_detach"]
PSL_DEFAULTS, NVC_MERGE, GHDL_MERGE, NO_PSL, NOT_DUPLICATED = MODULES["test_psl_default_flags"]
NVC_TIER3, GHDL_TIER3 = MODULES["test_unisim_fallback_effect"]

NVC_COMPILE_MESSAGE = "Tier-3 nvc manual compile must succeed on real nvc"
NVC_FLIP_MESSAGE = (
    "VNT-P4.107: after the Tier-3 compile, nvc_unisim_available() must flip True "
    "(the _NVC_LIB marker is published in nvc's lib dir)"
)
GHDL_COMPILE_MESSAGE = "Tier-3 ghdl manual compile must succeed on real ghdl"
GHDL_FLIP_MESSAGE = (
    "VNT-P4.107: after the Tier-3 compile, ghdl_unisim_available() must flip True "
    "(unisim-obj08.cf published in the cache --workdir)"
)


def assertion_line(module: str, function: str, ordinal: int) -> int:
    """Line of the `ordinal`-th assertion in the C++ body of `function` (1 = the first)."""
    lines = (CHECKS / f"{module}.cpp").read_text().splitlines()
    start = next(number for number, line in enumerate(lines) if f'"{function}",' in line)
    found = [number + 1 for number in range(start, len(lines)) if "KIT_ASSERT(" in lines[number]]
    return found[ordinal - 1]


@dataclass(frozen=True)
class Fails:
    """A check's expected failure: the report's exception line, and the assertion that
    raised it (its ordinal in the body of `within`, the check itself by default)."""

    exception: str
    assertion: int | None = None
    within: str | None = None

    def describe(self, check: str) -> str:
        if self.assertion is None:
            return f"failed: {self.exception}"
        function = self.within or check
        line = assertion_line(MODULE_OF[check], function, self.assertion)
        return f"failed: {self.exception} at {MODULE_OF[check]}.cpp:{line}"


def assertion(ordinal: int, message: str | None = None, within: str | None = None) -> Fails:
    return Fails(f"AssertionError: {message}" if message else "AssertionError", ordinal, within)


def raised(exception: str) -> Fails:
    return Fails(exception)


HARNESS = assertion(1, within="_run_nvc")
NOT_COLLECTED = "not collected"


@dataclass(frozen=True)
class Variant:
    id: str
    # (layer, text in the sound layer, replacement[, occurrences]), applied in order.
    edits: tuple = ()
    expected: dict = field(default_factory=dict)
    # Module -> the last line of its collection error; "{root}" stands for the tree.
    errors: dict = field(default_factory=dict)
    env: dict = field(default_factory=dict)
    nvc: bool = False
    optimize: bool = False


def edit(layer: str, old: str, new: str, count: int = 1) -> tuple:
    return (layer, old, new, count)


ENSURE_NVC_WITHOUT_COMPILING = edit("vendor_libraries", "def ensure_nvc_unisim(verbose=False):\n",
                                    "def ensure_nvc_unisim(verbose=False):\n    return True\n")
ENSURE_GHDL_WITHOUT_COMPILING = edit("vendor_libraries", "def ensure_ghdl_unisim(verbose=False):\n",
                                     "def ensure_ghdl_unisim(verbose=False):\n    return True\n")
PSL_DEFAULT_AS_TUPLE = edit("simulation", "return list(_PSL_FLAGS.get(simulator, []))",
                            "return tuple(_PSL_FLAGS.get(simulator, []))")

VARIANTS = [
    # The sound layer, with and without nvc, and whatever QX_* the caller's environment holds.
    Variant("sound layer without nvc"),
    Variant("sound layer with nvc", nvc=True),
    Variant("sound layer, caller environment asks for detach and no PSL",
            env={"QX_SIM_DETACH": "1", "QX_NO_PSL": "1"}, nvc=True),
    Variant("sound layer, caller environment has QX_NO_PSL=0", env={"QX_NO_PSL": "0"}),
    # The attached launch.
    Variant("systemd wrapper used without a detach request",
            (edit("nvc_backend", "if detach and _systemd_run_user_available():", "if _systemd_run_user_available():"),),
            {DEFAULT: assertion(1)}),
    Variant("start_new_session=1",
            (edit("nvc_backend", "start_new_session=True,", "start_new_session=1,"),),
            {DEFAULT: assertion(2)}),
    Variant("start_new_session left out",
            (edit("nvc_backend", "            start_new_session=True,\n", ""),),
            {DEFAULT: raised("KeyError: 'start_new_session'")}),
    Variant("hook wrapped in a lambda",
            (edit("nvc_backend", "else _set_pdeathsig,", "else (lambda: _set_pdeathsig()),"),),
            {DEFAULT: assertion(3)}),
    Variant("no reap",
            (edit("nvc_backend", "            _reap_process_group(proc)\n", "            pass\n"),),
            {DEFAULT: assertion(4)}),
    Variant("reaped twice, on completion and on clean-up",
            (edit("nvc_backend", "            _reap_process_group(proc)\n",
                  "            _reap_process_group(proc)\n        if not detach:\n            _reap_process_group(proc)\n"),),
            {DEFAULT: assertion(4)}),
    # The detached launch without a user systemd.
    Variant("fallback to the attached launch",
            (edit("nvc_backend", "; running detached\")\n", "; running attached\")\n            detach = False\n"),),
            {FALLBACK: assertion(2)}),
    Variant("fallback reaps",
            (edit("nvc_backend", "        if not detach:\n            _reap_process_group(proc)",
                  "        if not detach or not _systemd_run_user_available():\n            _reap_process_group(proc)"),),
            {FALLBACK: assertion(3)}),
    Variant("warning on standard error",
            (edit("nvc_backend", "; running detached\")", "; running detached\", file=sys.stderr)"),),
            {FALLBACK: assertion(4)}),
    Variant("warning with other quotes",
            (edit("nvc_backend", "`systemd-run --user`", "'systemd-run --user'"),),
            {FALLBACK: assertion(4)}),
    # The detached launch inside a systemd scope.
    Variant("wrapper words out of order",
            (edit("nvc_backend", '"--user", "--scope"', '"--scope", "--user"'),),
            {SCOPE: assertion(1)}),
    Variant("extra wrapper option after --quiet",
            (edit("nvc_backend", '"--quiet", *argv', '"--quiet", "--collect", *argv'),),
            {SCOPE: assertion(2)}),
    Variant("extra wrapper option before --quiet",
            (edit("nvc_backend", '"--quiet", *argv', '"--collect", "--quiet", *argv'),),
            {SCOPE: assertion(1)}),
    Variant("wrapper argv built as a tuple",
            (edit("nvc_backend", 'argv = ["systemd-run", "--user", "--scope", "--quiet", *argv]',
                  'argv = ("systemd-run", "--user", "--scope", "--quiet", *argv)'),),
            {SCOPE: assertion(1)}),
    # Both detached launches.
    Variant("preexec_fn left out of detached launches",
            (edit("nvc_backend", "            preexec_fn=None if detach else _set_pdeathsig,\n",
                  "            **({} if detach else {\"preexec_fn\": _set_pdeathsig}),\n"),),
            {SCOPE: raised("KeyError: 'preexec_fn'"), FALLBACK: raised("KeyError: 'preexec_fn'")}),
    Variant("detach request read only from os.environ",
            (edit("nvc_backend", 'detach = extra_env.get("QX_SIM_DETACH") == "1"',
                  'detach = os.environ.get("QX_SIM_DETACH") == "1"'),),
            {SCOPE: assertion(1), FALLBACK: assertion(2)}),
    # How the backend treats the spawner and the process.
    Variant("Popen bound at import",
            (edit("nvc_backend", "import subprocess\n", "import subprocess\nfrom subprocess import Popen\n"),
             edit("nvc_backend", "proc = subprocess.Popen(", "proc = Popen(")),
            {DEFAULT: raised("FileNotFoundError: [Errno 2] No such file or directory: 'nvc'"),
             SCOPE: raised("FileNotFoundError: [Errno 2] No such file or directory: 'systemd-run'"),
             FALLBACK: raised("FileNotFoundError: [Errno 2] No such file or directory: 'nvc'")}),
    Variant("backend polls the process",
            (edit("nvc_backend", "        returncode = proc.wait()\n",
                  "        while proc.poll() is None:\n            pass\n        returncode = proc.returncode\n"),),
            {check: raised("AttributeError: '_FakeProcess' object has no attribute 'poll'")
             for check in (DEFAULT, SCOPE, FALLBACK)}),
    Variant("backend waits with a time-out",
            (edit("nvc_backend", "proc.wait()", "proc.wait(timeout=600)"),),
            {check: raised("TypeError: _FakeProcess.wait() got an unexpected keyword argument 'timeout'")
             for check in (DEFAULT, SCOPE, FALLBACK)}),
    Variant("backend launches twice",
            (edit("nvc_backend", "        vhpi = ",
                  '        subprocess.Popen(["nvc", "--version"], preexec_fn=None)\n        vhpi = '),),
            {DEFAULT: HARNESS, SCOPE: HARNESS, FALLBACK: HARNESS}),
    # The unisim Tier-3 compile.
    Variant("nvc -a before --work, without nvc",
            (edit("vendor_libraries", 'f"--work=unisim:{library}", "-a"', '"-a", f"--work=unisim:{library}"'),)),
    Variant("nvc -a before --work",
            (edit("vendor_libraries", 'f"--work=unisim:{library}", "-a"', '"-a", f"--work=unisim:{library}"'),),
            {NVC_TIER3: assertion(2, NVC_COMPILE_MESSAGE)}, nvc=True),
    Variant("ensure answers True without compiling",
            (ENSURE_NVC_WITHOUT_COMPILING, ENSURE_GHDL_WITHOUT_COMPILING),
            {NVC_TIER3: assertion(3, NVC_FLIP_MESSAGE), GHDL_TIER3: assertion(3, GHDL_FLIP_MESSAGE)}, nvc=True),
    Variant("ensure answers 1",
            (edit("vendor_libraries", "done.returncode == 0 and nvc_unisim_available()",
                  "int(done.returncode == 0 and nvc_unisim_available())"),
             edit("vendor_libraries", "done.returncode == 0 and ghdl_unisim_available()",
                  "int(done.returncode == 0 and ghdl_unisim_available())")),
            {NVC_TIER3: assertion(2, NVC_COMPILE_MESSAGE), GHDL_TIER3: assertion(2, GHDL_COMPILE_MESSAGE)}, nvc=True),
    Variant("availability cached",
            (edit("vendor_libraries", "import os\n", "import functools\nimport os\n"),
             edit("vendor_libraries", "def nvc_unisim_available", "@functools.cache\ndef nvc_unisim_available"),
             edit("vendor_libraries", "def ghdl_unisim_available", "@functools.cache\ndef ghdl_unisim_available"),
             edit("vendor_libraries", "done.returncode == 0 and nvc_unisim_available()", "done.returncode == 0"),
             edit("vendor_libraries", "done.returncode == 0 and ghdl_unisim_available()", "done.returncode == 0")),
            {NVC_TIER3: assertion(3, NVC_FLIP_MESSAGE), GHDL_TIER3: assertion(3, GHDL_FLIP_MESSAGE)}, nvc=True),
    Variant("availability answers None",
            (edit("vendor_libraries", '"_NVC_LIB").exists()\n', '"_NVC_LIB").exists() or None\n'),
             edit("vendor_libraries", "_ghdl_unisim_read_dirs()])\n", "_ghdl_unisim_read_dirs()]) or None\n"),
             edit("vendor_libraries", "and nvc_unisim_available()", "and bool(nvc_unisim_available())"),
             edit("vendor_libraries", "and ghdl_unisim_available()", "and bool(ghdl_unisim_available())")),
            {NVC_TIER3: assertion(1), GHDL_TIER3: assertion(1)}, nvc=True),
    Variant("nvc availability looks in a fixed directory",
            (edit("vendor_libraries", 'return (_nvc_lib_dir() / "unisim"',
                  'return (Path.home() / ".nvc" / "lib" / "unisim"'),
             edit("vendor_libraries", "done.returncode == 0 and nvc_unisim_available()", "done.returncode == 0")),
            {NVC_TIER3: assertion(3, NVC_FLIP_MESSAGE)}, nvc=True),
    # nvc writes the _NVC_LIB marker into the library it analyses into: a library compiled
    # elsewhere while availability looks only for the directory leaves none in nvc's lib dir.
    Variant("nvc compiles beside the library, availability looks for its directory",
            (edit("vendor_libraries", '"unisim" / "_NVC_LIB").exists()', '"unisim").is_dir()'),
             edit("vendor_libraries", "    library.parent.mkdir(parents=True, exist_ok=True)\n",
                  "    library.mkdir(parents=True, exist_ok=True)\n"),
             edit("vendor_libraries", 'f"--work=unisim:{library}"', 'f"--work=unisim:{library}-work"')),
            {NVC_TIER3: assertion(4)}, nvc=True),
    Variant("ghdl availability looks only in the read directories",
            (edit("vendor_libraries", "[GHDL_UNISIM_WORKDIR, *_ghdl_unisim_read_dirs()]",
                  "_ghdl_unisim_read_dirs()"),
             edit("vendor_libraries", "done.returncode == 0 and ghdl_unisim_available()", "done.returncode == 0")),
            {GHDL_TIER3: assertion(3, GHDL_FLIP_MESSAGE)}, nvc=True),
    Variant("GHDL_UNISIM_WORKDIR captured at import",
            (edit("vendor_libraries", "def ghdl_unisim_available():",
                  "def ghdl_unisim_available(workdir=GHDL_UNISIM_WORKDIR):"),
             edit("vendor_libraries", "for directory in [GHDL_UNISIM_WORKDIR,", "for directory in [workdir,"),
             edit("vendor_libraries", "def ensure_ghdl_unisim(verbose=False):",
                  "def ensure_ghdl_unisim(verbose=False, workdir=GHDL_UNISIM_WORKDIR):"),
             edit("vendor_libraries", "    GHDL_UNISIM_WORKDIR.mkdir(", "    workdir.mkdir("),
             edit("vendor_libraries", 'f"--workdir={GHDL_UNISIM_WORKDIR}"', 'f"--workdir={workdir}"')),
            {GHDL_TIER3: assertion(4)}, nvc=True),
    Variant("GHDL analyses under VHDL-93",
            (edit("vendor_libraries", '"--std=08"', '"--std=93"'),
             edit("vendor_libraries", '"unisim-obj08.cf"', '"unisim-obj93.cf"')),
            {GHDL_TIER3: assertion(4)}, nvc=True),
    Variant("compile insists on existing library directories",
            (edit("vendor_libraries", "    library.parent.mkdir(parents=True, exist_ok=True)\n",
                  "    if not library.parent.is_dir():\n"
                  "        raise FileNotFoundError(f'no nvc library directory {library.parent.name}')\n"),
             edit("vendor_libraries", "    GHDL_UNISIM_WORKDIR.mkdir(parents=True, exist_ok=True)\n",
                  "    if not GHDL_UNISIM_WORKDIR.is_dir():\n"
                  "        raise FileNotFoundError(f'no GHDL work directory {GHDL_UNISIM_WORKDIR.name}')\n")),
            {NVC_TIER3: raised("FileNotFoundError: no nvc library directory nvclib"),
             GHDL_TIER3: raised("FileNotFoundError: no GHDL work directory ghdlwork")}, nvc=True),
    Variant("cascade bound its tiers at import",
            (edit("vendor_libraries", "def _tier3_sources():",
                  "def _tier3_sources(ensure=_ensure_unisim_sources, resolve=_resolve_unisim_path):"),
             edit("vendor_libraries", "if not _ensure_unisim_sources(verbose=False):", "if not ensure(verbose=False):"),
             edit("vendor_libraries", "src = _resolve_unisim_path()", "src = resolve()")),
            {NVC_TIER3: assertion(2, NVC_COMPILE_MESSAGE), GHDL_TIER3: assertion(2, GHDL_COMPILE_MESSAGE)}, nvc=True),
    Variant("manager without _ghdl_unisim_read_dirs",
            (edit("vendor_libraries", "_ghdl_unisim_read_dirs", "_ghdl_unisim_search_dirs", 2),),
            {GHDL_TIER3: raised("AttributeError: <module 'vintal_core.sim.vendor_libraries' from "
                                "'{root}/vintal_core/sim/vendor_libraries.py'> "
                                "has no attribute '_ghdl_unisim_read_dirs'")},
            nvc=True),
    # The default PSL flags and their merge.
    Variant("PSL default as a tuple",
            (PSL_DEFAULT_AS_TUPLE,), {PSL_DEFAULTS: assertion(1)}),
    Variant("PSL default None for other simulators",
            (edit("simulation", "return list(_PSL_FLAGS.get(simulator, []))",
                  "return list(_PSL_FLAGS[simulator]) if simulator in _PSL_FLAGS else None"),
             edit("simulation", "in _default_psl_analyse_flags(simulator):",
                  "in _default_psl_analyse_flags(simulator) or []:")),
            {PSL_DEFAULTS: assertion(3)}),
    Variant("PSL default duplicated",
            (edit("simulation", '"nvc": ["--psl"]', '"nvc": ["--psl", "--psl"]'),),
            {PSL_DEFAULTS: assertion(1)}),
    Variant("merge duplicates the caller's --psl",
            (edit("simulation", "        if flag not in merged:\n            merged.append(flag)",
                  "        merged.append(flag)"),),
            {NOT_DUPLICATED: assertion(1)}),
    Variant("merge moves the caller's --psl to the front",
            (edit("simulation",
                  "    for flag in _default_psl_analyse_flags(simulator):\n"
                  "        if flag not in merged:\n"
                  "            merged.append(flag)\n",
                  "    defaults = _default_psl_analyse_flags(simulator)\n"
                  "    merged = defaults + [flag for flag in merged if flag not in defaults]\n"),),
            {NOT_DUPLICATED: assertion(1)}),
    Variant("merge returns None when switched off",
            (edit("simulation", '== "1":\n        return merged', '== "1":\n        return None'),),
            {NO_PSL: assertion(1)}),
    Variant("QX_NO_PSL read once at import, unset then",
            (edit("simulation", "_PSL_FLAGS = ", '_NO_PSL = os.environ.get("QX_NO_PSL") == "1"\n_PSL_FLAGS = '),
             edit("simulation", 'if os.environ.get("QX_NO_PSL") == "1":', "if _NO_PSL:")),
            {NO_PSL: assertion(1)}),
    Variant("QX_NO_PSL read once at import, 1 then",
            (edit("simulation", "_PSL_FLAGS = ", '_NO_PSL = os.environ.get("QX_NO_PSL") == "1"\n_PSL_FLAGS = '),
             edit("simulation", 'if os.environ.get("QX_NO_PSL") == "1":', "if _NO_PSL:")),
            {NVC_MERGE: assertion(1), GHDL_MERGE: assertion(1)}, env={"QX_NO_PSL": "1"}),
    Variant("simulation layer without the merge",
            (edit("simulation", "def _merge_default_psl_analyse_flags", "def _merge_psl_flags"),),
            {check: NOT_COLLECTED for check in MODULES["test_psl_default_flags"]},
            errors={"test_psl_default_flags": (
                "ImportError: cannot import name '_merge_default_psl_analyse_flags' "
                "from 'vintal_core.sim.simulation' ({root}/vintal_core/sim/simulation.py)")}),
    # With assertions switched off the faults go unseen, and only plain statements run.
    Variant("PSL default as a tuple, under -O",
            (PSL_DEFAULT_AS_TUPLE,), optimize=True),
    Variant("ensure answers True without compiling, under -O",
            (ENSURE_GHDL_WITHOUT_COMPILING,), optimize=True),
]


def _layer_texts(variant: Variant) -> dict:
    texts = {layer: (REFERENCE / f"{layer}.py").read_text() for layer in LAYER_FILES}
    for layer, old, new, count in variant.edits:
        found = texts[layer].count(old)
        if found != count:
            raise AssertionError(f"{variant.id}: {old!r} occurs {found} times in the sound {layer}, not {count}")
        texts[layer] = texts[layer].replace(old, new)
    return texts


@dataclass
class Run:
    root: Path
    outcomes: dict  # check -> "passed" | "skipped: ..." | "failed: ..."
    errors: dict  # module -> last line of its collection error
    output: str
    returncode: int


def _describe(case: ElementTree.Element) -> str:
    failure = case.find("failure")
    if failure is None:
        failure = case.find("error")
    if failure is not None:
        # The message is pytest's exception text: for an assertion without a message of its
        # own it begins with the `assert ...` explanation, as for a Python test.
        message = failure.get("message").split("\n", 1)[0]
        if re.match(r"(AssertionError: )?assert ", message):
            message = "AssertionError"
        described = f"failed: {message}"
        place = re.search(r"^(?P<path>\S+\.cpp):(?P<line>\d+): AssertionError$", failure.text or "", re.MULTILINE)
        if place and message.startswith("AssertionError"):
            described += f" at {Path(place['path']).name}:{place['line']}"
        return described
    skipped = case.find("skipped")
    if skipped is not None:
        return f"skipped: {skipped.get('message')}"
    return "passed"


def run_checks(root: Path, env: dict, *pytest_args: str, optimize: bool = False, cwd: Path | None = None) -> Run:
    report = root / "report.xml"
    arguments = [*pytest_args, "-p", "no:cacheprovider", "--continue-on-collection-errors", "-q",
                 f"--junitxml={report}", f"--basetemp={root / 'tmp'}"]
    done = warm_pytest.run(arguments, cwd or root, env, optimize=optimize)
    if not report.exists():
        raise AssertionError(f"pytest wrote no report:\n{done.stdout}\n{done.stderr}")
    outcomes, errors = {}, {}
    for case in ElementTree.parse(report).iter("testcase"):
        if case.get("classname"):
            outcomes[case.get("name")] = _describe(case)
        else:
            module = next(part for part in case.get("name").split(".") if part.startswith("test_"))
            errors[module] = (case.find("error").text or "").strip().splitlines()[-1]
    return Run(root, outcomes, errors, done.stdout + done.stderr, done.returncode)


def run_variant(root: Path, variant: Variant) -> Run:
    root.mkdir(parents=True)
    env = plant_tree(root, _layer_texts(variant), variant.nvc)
    return run_checks(root, {**env, **variant.env}, "vintal_core/sim/tests", optimize=variant.optimize)


@pytest.fixture(scope="module")
def runs(request, tmp_path_factory) -> dict:
    """Runs every selected variant once, in parallel; maps the variant's id to its run."""
    if GHDL is None:
        pytest.fail("GHDL is needed to run the unisim checks (sudo apt-get install ghdl)")
    selected = [item.callspec.params["variant"] for item in request.session.items
                if hasattr(item, "callspec") and "variant" in item.callspec.params]
    base = tmp_path_factory.mktemp("variants")
    # As many runs at once as this process may use processors (each run keeps one busy).
    with ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
        futures = {variant.id: pool.submit(run_variant, base / f"v{number}", variant)
                   for number, variant in enumerate(selected)}
        return {name: future.result() for name, future in futures.items()}


def expected_outcomes(variant: Variant, root: Path) -> dict:
    expected = {}
    for check in MODULE_OF:
        wanted = variant.expected.get(check)
        if wanted is NOT_COLLECTED:
            continue
        if wanted is not None:
            expected[check] = wanted.describe(check).format(root=root)
        elif check == NVC_TIER3 and not variant.nvc:
            expected[check] = "skipped: nvc not installed"
        else:
            expected[check] = "passed"
    return expected


@pytest.mark.parametrize("variant", VARIANTS, ids=[variant.id for variant in VARIANTS])
def test_fault_is_caught_by_exactly_its_checks(variant, runs):
    run = runs[variant.id]
    assert run.outcomes == expected_outcomes(variant, run.root), run.output
    assert run.errors == {module: text.format(root=run.root) for module, text in variant.errors.items()}, run.output


# A layer that logs every call the checks make into it (calls inside the layer are not
# logged), to show which calls the assertions carry with them.
RECORDER = '''

import functools as _functools

_depth = [0]


def _shown(value):
    if isinstance(value, type(_Path())):
        return "PATH"
    if type(value).__module__ == __name__:
        return "self"
    return repr(value)


def _recorded(function):
    @_functools.wraps(function)
    def recorder(*args, **kwargs):
        if _depth[0] == 0:
            shown = [_shown(arg) for arg in args] + [f"{key}={value!r}" for key, value in kwargs.items()]
            line = f"{function.__qualname__}({', '.join(shown)})"
            if function.__name__.startswith("_merge"):
                line += f" QX_NO_PSL={_os.environ.get('QX_NO_PSL')!r}"
            with open(_os.environ["LAYER_LOG"], "a") as log:
                log.write(line + "\\n")
        _depth[0] += 1
        try:
            return function(*args, **kwargs)
        finally:
            _depth[0] -= 1

    return recorder
'''
RECORDED = {
    "nvc_backend": "NVCBackend._run_cocotb = _recorded(NVCBackend._run_cocotb)\n",
    "vendor_libraries": "".join(f"{name} = _recorded({name})\n" for name in (
        "nvc_unisim_available", "ensure_nvc_unisim", "ghdl_unisim_available", "ensure_ghdl_unisim")),
    "simulation": "".join(f"{name} = _recorded({name})\n" for name in (
        "_default_psl_analyse_flags", "_merge_default_psl_analyse_flags")),
}
LAUNCHES = [
    "NVCBackend._run_cocotb(self, 'tb_top', 'test_tb_top', PATH, 'work', None, 'vhdl', {})",
    "NVCBackend._run_cocotb(self, 'tb_top', 'test_tb_top', PATH, 'work', None, 'vhdl', {'QX_SIM_DETACH': '1'})",
    "NVCBackend._run_cocotb(self, 'tb_top', 'test_tb_top', PATH, 'work', None, 'vhdl', {'QX_SIM_DETACH': '1'})",
]


@pytest.mark.parametrize(
    ("optimize", "calls"),
    [
        (False, [
            *LAUNCHES,
            "_default_psl_analyse_flags('nvc')",
            "_default_psl_analyse_flags('ghdl')",
            "_default_psl_analyse_flags('verilator')",
            "_default_psl_analyse_flags('icarus')",
            "_merge_default_psl_analyse_flags('nvc', None) QX_NO_PSL=None",
            "_merge_default_psl_analyse_flags('ghdl', []) QX_NO_PSL=None",
            "_merge_default_psl_analyse_flags('nvc', []) QX_NO_PSL='1'",
            "_merge_default_psl_analyse_flags('nvc', ['--std=08', '--psl']) QX_NO_PSL=None",
            "nvc_unisim_available()",
            "ensure_nvc_unisim(verbose=True)",
            "nvc_unisim_available()",
            "ghdl_unisim_available()",
            "ensure_ghdl_unisim(verbose=True)",
            "ghdl_unisim_available()",
        ]),
        # The assertions go with the calls inside them; the launches, the merge kept in
        # `merged`, the compiles kept in `ok` and the fixture's removal of QX_NO_PSL stay.
        (True, [
            *LAUNCHES,
            "_merge_default_psl_analyse_flags('nvc', ['--std=08', '--psl']) QX_NO_PSL=None",
            "ensure_nvc_unisim(verbose=True)",
            "ensure_ghdl_unisim(verbose=True)",
        ]),
    ],
    ids=["assertions on", "python -O"],
)
def test_layer_calls_with_and_without_assertions(tmp_path, optimize, calls):
    texts = _layer_texts(Variant("recording"))
    for layer, text in texts.items():
        texts[layer] = text + "\nimport os as _os\nfrom pathlib import Path as _Path\n" + RECORDER + RECORDED[layer]
    env = plant_tree(tmp_path, texts, nvc=True)
    log = tmp_path / "calls.log"
    run = run_checks(tmp_path, {**env, "LAYER_LOG": str(log), "QX_NO_PSL": "1"}, "vintal_core/sim/tests",
                     optimize=optimize)
    assert set(run.outcomes.values()) == {"passed"}, run.output
    assert log.read_text().splitlines() == calls


def test_nvc_checks_import_the_layer_above_their_own_resolved_file(tmp_path):
    """Reached through a symlink, from another directory, with another vintal_core first on
    the path, the NVC checks still drive the layer three levels above their real file."""
    env = plant_tree(tmp_path / "tree", _layer_texts(Variant("sound")), nvc=False)
    decoy = tmp_path / "decoy"
    shutil.copytree(tmp_path / "tree" / "vintal_core", decoy / "vintal_core", ignore=shutil.ignore_patterns("tests"))
    decoy_backend = decoy / LAYER_FILES["nvc_backend"]
    decoy_backend.write_text(decoy_backend.read_text().replace("if detach and _systemd", "if _systemd"))
    linked = tmp_path / "linked" / "a" / "b"
    linked.mkdir(parents=True)
    (linked / "tests").symlink_to(tmp_path / "tree" / "vintal_core" / "sim" / "tests")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    run = run_checks(tmp_path / "tree", {**env, "PYTHONPATH": str(decoy)},
                     str(linked / "tests" / "test_nvc_launch_detach.abi3.so"), cwd=elsewhere)
    assert run.outcomes == {check: "passed" for check in MODULES["test_nvc_launch_detach"]}, run.output


def _launcher() -> Path:
    launcher = Path(os.environ.get("RUN_AS_MAIN", REPO / "build" / "run_as_main"))
    if not launcher.exists():
        pytest.fail(f"{launcher} is missing: build it (make build) or name it in RUN_AS_MAIN")
    return launcher


@pytest.mark.parametrize(
    # Not "variant": the runs fixture takes every test parameter of that name for its own.
    ("layer", "status", "ghdl_outcome", "summary"),
    [
        (Variant("sound layer without nvc"), 0, "PASSED", "1 passed, 1 skipped"),
        # A failed check is no success: the launcher ends with pytest's own status.
        (Variant("GHDL analyses under VHDL-93",
                 (edit("vendor_libraries", '"--std=08"', '"--std=93"'),
                  edit("vendor_libraries", '"unisim-obj08.cf"', '"unisim-obj93.cf"'))), 1, "FAILED",
         "1 failed, 1 skipped"),
    ],
    ids=["checks pass", "a check fails"],
)
def test_launcher_runs_the_unisim_module_as_the_main_program(tmp_path, layer, status, ghdl_outcome, summary):
    env = plant_tree(tmp_path, _layer_texts(layer), nvc=False)
    module = tmp_path / "vintal_core" / "sim" / "tests" / "test_unisim_fallback_effect.abi3.so"
    done = subprocess.run([str(_launcher()), str(module.relative_to(tmp_path))], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == status, done.stdout + done.stderr
    # -v names each check with its outcome; the module's own file is the one collected.
    relative = "vintal_core/sim/tests/test_unisim_fallback_effect.abi3.so"
    assert f"{relative}::{NVC_TIER3} SKIPPED" in done.stdout
    assert f"{relative}::{GHDL_TIER3} {ghdl_outcome}" in done.stdout
    assert "collected 2 items" in done.stdout
    assert summary in done.stdout


@pytest.mark.parametrize(
    ("arguments", "status", "message"),
    [
        ([], 2, "usage: "),
        (["vintal_core/sim/pytest_plugin.py"], 1, "ImportError: run_as_main runs extension modules only"),
        (["vintal_core/sim/tests/missing.abi3.so"], 1, "missing.abi3.so: cannot open shared object file"),
    ],
    ids=["no module", "not an extension module", "missing file"],
)
def test_launcher_refuses_what_it_cannot_run(tmp_path, arguments, status, message):
    env = plant_tree(tmp_path, _layer_texts(Variant("sound")), nvc=False)
    done = subprocess.run([str(_launcher()), *arguments], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, message in done.stderr) == (status, True), done.stderr


# The variants about the nvc Tier-3 check, once more with the real nvc in place of the
# stand-in: the stand-in's grammar and its marker file are nvc's own.
REAL_NVC = shutil.which("nvc")
REAL_NVC_VARIANTS = [variant for variant in VARIANTS if variant.id in (
    "sound layer with nvc",
    "nvc -a before --work",
    "nvc compiles beside the library, availability looks for its directory",
)]


@pytest.mark.skipif(REAL_NVC is None, reason="nvc not installed")
@pytest.mark.parametrize("variant", REAL_NVC_VARIANTS, ids=[variant.id for variant in REAL_NVC_VARIANTS])
def test_nvc_check_faults_with_the_real_nvc(tmp_path, variant):
    root = tmp_path / "tree"
    root.mkdir()
    env = plant_tree(root, _layer_texts(variant), nvc=False)
    nvc = root / "bin" / "nvc"
    # nvc finds its own libraries and tools through the full PATH; the checks see only nvc.
    nvc.write_text(f'#!/bin/sh\nPATH="{os.environ["PATH"]}" exec "{REAL_NVC}" "$@"\n')
    nvc.chmod(0o755)
    run = run_checks(root, {**env, **variant.env}, "vintal_core/sim/tests")
    assert run.outcomes == expected_outcomes(variant, root), run.output
