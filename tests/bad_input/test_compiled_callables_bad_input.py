"""Every compiled callable and every public operation of the simulation layer, called with
wrong types, wrong arities and odd values, gives a clear Python exception or its documented
result: never a crash, never a hang, never a half-published library.

The cases of one table run one after another in a child interpreter, each inside its own
``pytest.MonkeyPatch.context()``, so a crash or a hang kills the child, not pytest, and is
reported as the failure of the case that was running.
"""

import ast
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

PRELUDE = textwrap.dedent(f"""\
    import contextlib, io, json, os, sys, tempfile
    from pathlib import Path
    import pytest
    sys.path[:0] = [{str(ROOT)!r}, {str(ROOT / "vintal_core" / "sim" / "tests")!r}, {str(ROOT / "tests" / "kit")!r}]
    import kit_probe
    import test_nvc_launch_detach as nvc_checks
    import test_psl_default_flags as psl_checks
    import test_unisim_fallback_effect as unisim_checks
    from vintal_core.sim import simulation as sim, vendor_libraries as vl
    from vintal_core.sim.backends import nvc_backend as nb

    class BadBool:
        def __bool__(self):
            raise ZeroDivisionError("no truth value")

    class BadEq:
        def __eq__(self, other):
            raise ZeroDivisionError("no comparison")
        __hash__ = object.__hash__

    def fresh():
        return Path(tempfile.mkdtemp(prefix="bad-input-"))

    def a_file():
        path = fresh() / "a_file"
        path.write_text("")
        return path

    def mirror(parent=None):
        src = unisim_checks._plant_mirror(parent or fresh())
        return src

    def leftovers(directory):
        return sorted(p.name for p in Path(directory).iterdir() if p.name.startswith((".+", ".=", ".unisim-staging-")))

    # The counts of an attached NVC run whose process object has STDOUT as its stdout.
    def run_on_output(mp, stdout, wait=lambda self: 0):
        proc = type("P", (), dict(pid=12345, returncode=0, stdout=stdout, wait=wait))
        mp.setattr(nb.subprocess, "check_output", lambda *a, **k: "lib.so")
        mp.setattr(nb.subprocess, "Popen", lambda argv, **k: proc())
        mp.setattr(nb, "_reap_process_group", lambda p: None)
        mp.setenv("LIBPYTHON_LOC", "x")
        result = nb.NVCBackend()._run_cocotb("tb", "test", fresh(), "work")
        return result["tests"], result["skipped"]

    # The total line of cocotb's summary table.
    def total(tests, passed, failed, skipped):
        name = "TESTS=%d PASS=%d FAIL=%d SKIP=%d" % (tests, passed, failed, skipped)
        return " " * 56 + "** %-40s  %6s  %12s   %12s   %11s  **" % (name, "", "3.00", "0.03", "116.16")

    # What an ensure call answers, and whether its report on sys.stderr holds TEXT.
    def ensure_reports(ensure, text):
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            ok = ensure()
        return ok, text in err.getvalue()

    # A directory of stand-in executables NAMES that exit 0 and do nothing else.
    def stand_in_tools(*names):
        directory = fresh()
        for name in names:
            (directory / name).write_text("#!/bin/sh\\nexit 0\\n")
            (directory / name).chmod(0o755)
        return directory

    # A non-UTF-8 file name, as Python holds it: the undecodable byte as a lone surrogate.
    ODD = os.fsdecode(b"odd-\\xff-name")
    HUGE = "x" * 1_000_000
""")

RUNNER = textwrap.dedent("""\
    results = open(sys.argv[1], "a")
    cases = json.loads(sys.stdin.read())
    for name, code in cases:
        results.write(json.dumps({"start": name}) + "\\n")
        results.flush()
        with pytest.MonkeyPatch.context() as mp:
            scope = dict(globals(), mp=mp)
            try:
                exec(code, scope)
                outcome = "= " + repr(scope.get("result"))
            except BaseException as error:
                outcome = " ".join(type.__name__ for type in type(error).__mro__)
        results.write(json.dumps({"name": name, "outcome": outcome}) + "\\n")
        results.flush()
""")

# (case id, code, expected). Expected: the name of the exception class (or of a base class)
# raised, or "= REPR" for the value left in `result`.
LAYER = [
    # vintal_core.sim.simulation
    ("default flags, no argument", "sim._default_psl_analyse_flags()", "TypeError"),
    ("default flags, two arguments", "sim._default_psl_analyse_flags('nvc', 'ghdl')", "TypeError"),
    ("default flags, None", "result = sim._default_psl_analyse_flags(None)", "= []"),
    ("default flags, int", "result = sim._default_psl_analyse_flags(5)", "= []"),
    ("default flags, bytes", "result = sim._default_psl_analyse_flags(b'nvc')", "= []"),
    ("default flags, surrogate text", "result = sim._default_psl_analyse_flags(ODD)", "= []"),
    ("default flags, huge text", "result = sim._default_psl_analyse_flags(HUGE)", "= []"),
    ("default flags, empty text", "result = sim._default_psl_analyse_flags('')", "= []"),
    ("default flags, raising __eq__", "sim._default_psl_analyse_flags(BadEq())", "ZeroDivisionError"),
    ("merge, one argument", "sim._merge_default_psl_analyse_flags('nvc')", "TypeError"),
    ("merge, unknown keyword", "sim._merge_default_psl_analyse_flags('nvc', [], extra=1)", "TypeError"),
    ("merge, int flags", "sim._merge_default_psl_analyse_flags('nvc', 5)", "TypeError"),
    ("merge, text flags are its characters", "result = sim._merge_default_psl_analyse_flags('ghdl', 'ab')",
     "= ['a', 'b', '-fpsl']"),
    ("merge, odd items kept", "result = sim._merge_default_psl_analyse_flags('nvc', [None, 1, b'--psl'])",
     "= [None, 1, b'--psl', '--psl']"),
    ("merge, generator", "result = sim._merge_default_psl_analyse_flags('nvc', (f for f in ['--psl']))",
     "= ['--psl']"),
    ("merge, raising iterator", "sim._merge_default_psl_analyse_flags('nvc', map(lambda x: 1 / 0, [1]))",
     "ZeroDivisionError"),
    ("merge, None simulator", "result = sim._merge_default_psl_analyse_flags(None, None)", "= []"),
    # analyse: every argument is checked before anything is made or started
    ("analyse, no argument", "sim.analyse()", "TypeError"),
    ("analyse, raising simulator ==",
     "class K(str):\n    __hash__ = str.__hash__\n    def __eq__(self, other):\n        raise ZeroDivisionError\n"
     "sim.analyse(K('nvc'), ['a.vhd'], fresh())", "ZeroDivisionError"),
    ("analyse, raising iterator", "sim.analyse('nvc', map(lambda x: 1 / 0, [1]), fresh())", "ZeroDivisionError"),
    ("analyse, raising __fspath__",
     "class P:\n    def __fspath__(self):\n        raise ZeroDivisionError\n"
     "sim.analyse('ghdl', [P()], fresh())", "ZeroDivisionError"),
    ("analyse, a list as build_dir", "sim.analyse('nvc', ['a.vhd'], [b'b'])", "TypeError"),
    ("analyse, surrogate library", "sim.analyse('nvc', ['a.vhd'], fresh(), work_library=ODD)", "ValueError"),
    ("analyse, huge standard", "sim.analyse('ghdl', ['a.vhd'], fresh(), standard=HUGE)", "ValueError"),
    ("analyse, flags of bytes", "sim.analyse('nvc', ['a.vhd'], fresh(), flags=[b'--relaxed'])", "TypeError"),
    # vintal_core.sim.vendor_libraries: arities and types
    ("nvc available, argument", "vl.nvc_unisim_available(1)", "TypeError"),
    ("ghdl available, argument", "vl.ghdl_unisim_available(None)", "TypeError"),
    ("ensure ghdl, two arguments", "vl.ensure_ghdl_unisim(True, True)", "TypeError"),
    ("ensure nvc, unknown keyword", "vl.ensure_nvc_unisim(quiet=True)", "TypeError"),
    ("ensure ghdl, raising verbose", "vl.ensure_ghdl_unisim(BadBool())", "ZeroDivisionError"),
    ("sources, raising verbose", "vl._ensure_unisim_sources(verbose=BadBool())", "ZeroDivisionError"),
    ("resolve, argument", "vl._resolve_unisim_path(1)", "TypeError"),
    ("read dirs, argument", "vl._ghdl_unisim_read_dirs(1)", "TypeError"),
    # the work directory: a broken attribute is the caller's error, a bad place is False
    ("ghdl available, workdir None", "mp.setattr(vl, 'GHDL_UNISIM_WORKDIR', None); vl.ghdl_unisim_available()",
     "TypeError"),
    ("ghdl available, workdir int", "mp.setattr(vl, 'GHDL_UNISIM_WORKDIR', 5); vl.ghdl_unisim_available()",
     "TypeError"),
    ("ghdl available, workdir a file",
     "mp.setattr(vl, 'GHDL_UNISIM_WORKDIR', a_file()); result = vl.ghdl_unisim_available()", "= False"),
    ("ghdl available, read dirs None",
     "mp.setattr(vl, 'GHDL_UNISIM_WORKDIR', fresh()); mp.setattr(vl, '_ghdl_unisim_read_dirs', lambda: None);"
     " vl.ghdl_unisim_available()", "TypeError"),
    ("nvc available, lib dir under a file",
     "mp.setattr(vl, '_nvc_lib_dir', lambda: a_file() / 'lib'); result = vl.nvc_unisim_available()", "= False"),
    # ensure into places it cannot write: False, nothing published, no staging left
    ("ensure ghdl, workdir under a file",
     "f = a_file(); mp.setattr(vl, 'GHDL_UNISIM_WORKDIR', f / 'unisim'); mp.setenv('QX_UNISIM_SRC', str(mirror()));"
     " mp.delenv('XILINX_VIVADO', raising=False); mp.setattr(vl, '_ghdl_unisim_read_dirs', lambda: []);"
     " result = (vl.ensure_ghdl_unisim(), leftovers(f.parent))", "= (False, [])"),
    ("ensure ghdl, workdir is a file: refused, the file kept",
     "f = a_file(); mp.setattr(vl, 'GHDL_UNISIM_WORKDIR', f); mp.setenv('QX_UNISIM_SRC', str(mirror()));"
     " mp.delenv('XILINX_VIVADO', raising=False); mp.setattr(vl, '_ghdl_unisim_read_dirs', lambda: []);"
     " result = (vl.ensure_ghdl_unisim(), f.is_file(), leftovers(f.parent))", "= (False, True, [])"),
    ("ensure nvc, lib dir under a file",
     "f = a_file(); mp.setattr(vl, '_nvc_lib_dir', lambda: f / 'lib'); mp.setenv('QX_UNISIM_SRC', str(mirror()));"
     " mp.delenv('XILINX_VIVADO', raising=False); result = vl.ensure_nvc_unisim()", "= False"),
    # the source mirror
    ("sources, mirror is a file", "mp.setenv('QX_UNISIM_SRC', str(a_file())); result = vl._ensure_unisim_sources()",
     "= False"),
    ("sources, mirror missing", "mp.setenv('QX_UNISIM_SRC', str(fresh() / 'none'));"
     " result = vl._ensure_unisim_sources()", "= False"),
    ("sources, empty QX_UNISIM_SRC falls back to the cache",
     "mp.setenv('QX_UNISIM_SRC', ''); mp.setenv('XDG_CACHE_HOME', str(fresh()));"
     " result = vl._resolve_unisim_path().name", "= 'unisim-src'"),
    ("sources, relative XDG_CACHE_HOME is ignored",
     "mp.delenv('QX_UNISIM_SRC', raising=False); mp.setenv('XDG_CACHE_HOME', 'relative');"
     " result = str(vl._resolve_unisim_path()).startswith(str(Path.home()))", "= True"),
    ("sources, resolve answers None",
     "mp.setattr(vl, '_resolve_unisim_path', lambda: None); vl._ensure_unisim_sources()", "TypeError"),
    ("ensure ghdl, sources under a non-UTF-8 name",
     "d = fresh() / ODD; d.mkdir(); mp.setenv('QX_UNISIM_SRC', str(mirror(d))); w = fresh();"
     " mp.setattr(vl, 'GHDL_UNISIM_WORKDIR', w / 'unisim'); mp.delenv('XILINX_VIVADO', raising=False);"
     " mp.setattr(vl, '_ghdl_unisim_read_dirs', lambda: []);"
     " result = (vl.ensure_ghdl_unisim(verbose=True), vl.ghdl_unisim_available(), leftovers(w))",
     "= (True, True, [])"),
    ("ensure ghdl, workdir under a non-UTF-8 name",
     "mp.setenv('QX_UNISIM_SRC', str(mirror())); w = fresh() / ODD; w.mkdir();"
     " mp.setattr(vl, 'GHDL_UNISIM_WORKDIR', w / 'unisim'); mp.delenv('XILINX_VIVADO', raising=False);"
     " mp.setattr(vl, '_ghdl_unisim_read_dirs', lambda: []);"
     " result = (vl.ensure_ghdl_unisim(), vl.ghdl_unisim_available(), leftovers(w))", "= (True, True, [])"),
    ("ensure ghdl, huge source path",
     "mp.setenv('QX_UNISIM_SRC', '/' + 'x' * 100_000); mp.delenv('XILINX_VIVADO', raising=False);"
     " mp.setattr(vl, 'GHDL_UNISIM_WORKDIR', fresh() / 'unisim'); mp.setattr(vl, '_ghdl_unisim_read_dirs', lambda: []);"
     " result = vl.ensure_ghdl_unisim()", "= False"),
    ("ensure ghdl, broken sources publish nothing",
     "src = mirror(); (src / 'unisim_VCOMP.vhd').write_text('package broken is'); w = fresh();"
     " mp.setenv('QX_UNISIM_SRC', str(src)); mp.setattr(vl, 'GHDL_UNISIM_WORKDIR', w / 'unisim');"
     " mp.delenv('XILINX_VIVADO', raising=False); mp.setattr(vl, '_ghdl_unisim_read_dirs', lambda: []);"
     " result = (vl.ensure_ghdl_unisim(), sorted(p.name for p in w.iterdir()))", "= (False, [])"),
    # names too long, sources in the library's place, an order file that is no UTF-8
    ("ghdl available, workdir name too long",
     "mp.setattr(vl, 'GHDL_UNISIM_WORKDIR', fresh() / ('x' * 300)); mp.setattr(vl, '_ghdl_unisim_read_dirs', lambda: []);"
     " result = vl.ghdl_unisim_available()", "= False"),
    ("ensure nvc, lib dir name too long",
     "mp.setattr(vl, '_nvc_lib_dir', lambda: fresh() / ('x' * 300)); mp.setenv('QX_UNISIM_SRC', str(mirror()));"
     " mp.delenv('XILINX_VIVADO', raising=False); result = vl.ensure_nvc_unisim()", "= False"),
    ("sources, name too long",
     "mp.setenv('QX_UNISIM_SRC', str(fresh() / ('x' * 300))); result = vl._ensure_unisim_sources()", "= False"),
    ("ensure ghdl, sources are the work directory: refused, kept",
     "src = mirror(); mp.setenv('QX_UNISIM_SRC', str(src)); mp.setattr(vl, 'GHDL_UNISIM_WORKDIR', src);"
     " mp.delenv('XILINX_VIVADO', raising=False); mp.setattr(vl, '_ghdl_unisim_read_dirs', lambda: []);"
     " result = (vl.ensure_ghdl_unisim(), sorted(p.name for p in src.iterdir()))",
     "= (False, ['unisim_VCOMP.vhd', 'unisim_VPKG.vhd'])"),
    ("ensure ghdl, workdir a loop of links: refused, the link kept",
     "d = fresh(); (d / 'loop').symlink_to(d / 'loop'); mp.setattr(vl, 'GHDL_UNISIM_WORKDIR', d / 'loop');"
     " mp.setenv('QX_UNISIM_SRC', str(mirror())); mp.delenv('XILINX_VIVADO', raising=False);"
     " mp.setattr(vl, '_ghdl_unisim_read_dirs', lambda: []);"
     " result = (vl.ghdl_unisim_available(), vl.ensure_ghdl_unisim(), sorted(p.name for p in d.iterdir()))",
     "= (False, False, ['loop'])"),
    ("ensure nvc, sources a loop of links",
     "d = fresh(); (d / 'loop').symlink_to(d / 'loop'); mp.setenv('QX_UNISIM_SRC', str(d / 'loop'));"
     " mp.setattr(vl, '_nvc_lib_dir', lambda: fresh()); mp.delenv('XILINX_VIVADO', raising=False);"
     " result = vl.ensure_nvc_unisim()", "= False"),
    ("ensure ghdl, analyse order not UTF-8",
     "src = mirror(); (src / 'primitive').mkdir(); (src / 'primitive' / 'vhdl_analyze_order').write_bytes(b'\\xff\\n');"
     " mp.setenv('QX_UNISIM_SRC', str(src)); mp.setattr(vl, 'GHDL_UNISIM_WORKDIR', fresh() / 'unisim');"
     " mp.delenv('XILINX_VIVADO', raising=False); mp.setattr(vl, '_ghdl_unisim_read_dirs', lambda: []);"
     " result = vl.ensure_ghdl_unisim()", "= True"),
    ("ensure ghdl, Vivado tree without the packages: reported, then Tier-3",
     "v = fresh(); (v / 'data' / 'vhdl' / 'src' / 'unisims').mkdir(parents=True); mp.setenv('XILINX_VIVADO', str(v));"
     " mp.setenv('QX_UNISIM_SRC', str(fresh())); mp.setattr(vl, 'GHDL_UNISIM_WORKDIR', fresh() / 'unisim');"
     " mp.setattr(vl, '_ghdl_unisim_read_dirs', lambda: []);"
     " result = ensure_reports(vl.ensure_ghdl_unisim, 'no unisim_VPKG.vhd and unisim_VCOMP.vhd in ' + str(v))",
     "= (False, True)"),
    ("ensure ghdl, a tool that succeeds without a library: nothing published",
     "mp.setenv('PATH', str(stand_in_tools('ghdl'))); mp.setenv('QX_UNISIM_SRC', str(mirror())); w = fresh();"
     " mp.setattr(vl, 'GHDL_UNISIM_WORKDIR', w / 'unisim'); mp.delenv('XILINX_VIVADO', raising=False);"
     " mp.setattr(vl, '_ghdl_unisim_read_dirs', lambda: []);"
     " result = ensure_reports(vl.ensure_ghdl_unisim, 'the compile succeeded but wrote no unisim-obj08.cf')"
     " + (sorted(p.name for p in w.iterdir()),)", "= (False, True, [])"),
    ("ensure nvc, a tool that succeeds without a library: nothing published",
     "mp.setenv('PATH', str(stand_in_tools('nvc'))); mp.setenv('QX_UNISIM_SRC', str(mirror())); w = fresh();"
     " mp.setattr(vl, '_nvc_lib_dir', lambda: w); mp.delenv('XILINX_VIVADO', raising=False);"
     " result = ensure_reports(vl.ensure_nvc_unisim, 'the compile succeeded but wrote no _NVC_LIB')"
     " + (sorted(p.name for p in w.iterdir()),)", "= (False, True, [])"),
    ("vivado source dir, a file", "mp.setenv('XILINX_VIVADO', str(a_file())); result = vl._vivado_source_dir()",
     "= None"),
    # vintal_core.sim.backends.nvc_backend
    ("run_cocotb, no arguments", "nb.NVCBackend()._run_cocotb()", "TypeError"),
    ("run_cocotb, unbound", "nb.NVCBackend._run_cocotb('tb', 'test', '.', 'work')", "TypeError"),
    ("run_cocotb, no cocotb-config", "mp.setenv('PATH', str(fresh()));"
     " nb.NVCBackend()._run_cocotb('tb', 'test', str(fresh()), 'work')", "RuntimeError"),
    ("run_cocotb, build dir None",
     "mp.setattr(nb.subprocess, 'check_output', lambda *a, **k: 'lib.so');"
     " nb.NVCBackend()._run_cocotb('tb', 'test', None, 'work')", "TypeError"),
    ("run_cocotb, build dir int",
     "mp.setattr(nb.subprocess, 'check_output', lambda *a, **k: 'lib.so');"
     " nb.NVCBackend()._run_cocotb('tb', 'test', 5, 'work')", "TypeError"),
    ("run_cocotb, sim_args int",
     "mp.setattr(nb.subprocess, 'check_output', lambda *a, **k: 'lib.so');"
     " nb.NVCBackend()._run_cocotb('tb', 'test', '.', 'work', 5)", "TypeError"),
    ("run_cocotb, extra_env int",
     "mp.setattr(nb.subprocess, 'check_output', lambda *a, **k: 'lib.so');"
     " nb.NVCBackend()._run_cocotb('tb', 'test', '.', 'work', None, 'vhdl', 5)", "TypeError"),
    ("run_cocotb, check_output answers None",
     "mp.setattr(nb.subprocess, 'check_output', lambda *a, **k: None);"
     " nb.NVCBackend()._run_cocotb('tb', 'test', '.', 'work')", "TypeError"),
    ("run_cocotb, build dir a file, real spawn",
     "mp.setattr(nb.subprocess, 'check_output', lambda *a, **k: 'lib.so'); mp.setenv('LIBPYTHON_LOC', 'x');"
     " nb.NVCBackend()._run_cocotb('tb', 'test', a_file(), 'work')", "OSError"),
    ("run_cocotb, toplevel None, real spawn",
     "mp.setattr(nb.subprocess, 'check_output', lambda *a, **k: 'lib.so'); mp.setenv('LIBPYTHON_LOC', 'x');"
     " nb.NVCBackend()._run_cocotb(None, 'test', fresh(), 'work')", "TypeError"),
    ("run_cocotb, huge toplevel, real spawn",
     "mp.setattr(nb.subprocess, 'check_output', lambda *a, **k: 'lib.so'); mp.setenv('LIBPYTHON_LOC', 'x');"
     " nb.NVCBackend()._run_cocotb(HUGE * 4, 'test', fresh(), 'work')", "OSError"),
    ("run_cocotb, no nvc, real spawn",
     "mp.setattr(nb.subprocess, 'check_output', lambda *a, **k: 'lib.so'); mp.setenv('LIBPYTHON_LOC', 'x');"
     " mp.setenv('PATH', str(fresh())); nb.NVCBackend()._run_cocotb('tb', 'test', fresh(), 'work')",
     "FileNotFoundError"),
    ("run_cocotb, output items not text", "result = run_on_output(mp, [total(1, 1, 0, 0) + '\\n', 5, None])",
     "= (1, 0)"),
    ("run_cocotb, output of surrogates, no stdout",
     "mp.setattr(sys, 'stdout', None); result = run_on_output(mp, [ODD + '\\n', total(1, 1, 0, 2) + '\\n' + ODD])",
     "= (1, 2)"),
    ("run_cocotb, output a huge count", "result = run_on_output(mp, ['TESTS=' + HUGE.replace('x', '9')])",
     "= (None, None)"),
    ("run_cocotb, output not iterable", "run_on_output(mp, 5)", "TypeError"),
    ("run_cocotb, output iteration raises", "run_on_output(mp, map(lambda x: 1 / 0, [1]))", "ZeroDivisionError"),
    ("run_cocotb, output fileno raises",
     "run_on_output(mp, type('S', (), {'fileno': lambda self: 1 / 0})())", "ZeroDivisionError"),
    ("run_cocotb, output's fileno attribute raises",
     "run_on_output(mp, type('S', (), {'fileno': property(lambda self: 1 / 0)})())", "ZeroDivisionError"),
    ("run_cocotb, the run's error outlives a failing clean-up",
     "run_on_output(mp, map(lambda x: 1 / 0, [1]), wait=lambda self: {}['wait'])", "ZeroDivisionError"),
    ("run_cocotb, a detached run that fails is not waited for",
     "mp.setenv('QX_SIM_DETACH', '1'); mp.setattr(nb, '_systemd_run_user_available', lambda: False); waits = []\n"
     "try: run_on_output(mp, map(lambda x: 1 / 0, [1]), wait=lambda self: waits.append(1))\n"
     "except ZeroDivisionError: result = waits", "= []"),
    ("run_cocotb, output on a closed descriptor",
     "run_on_output(mp, type('S', (), {'fileno': lambda self: 1000, 'encoding': 'utf-8', 'errors': 'replace'})())",
     "OSError"),
    ("run_cocotb, output of a text file",
     "f = a_file(); f.write_text(total(4, 4, 0, 0)); result = run_on_output(mp, f.open())",
     "= (4, 0)"),
    ("reap, no argument", "nb._reap_process_group()", "TypeError"),
    ("reap, None", "nb._reap_process_group(None)", "AttributeError"),
    ("reap, pid text", "nb._reap_process_group(nvc_checks._FakeProcess.__new__(type('P', (), {'pid': 'x'})))",
     "TypeError"),
    ("reap, huge pid", "P = type('P', (), {'pid': 2 ** 80}); nb._reap_process_group(P())", "OverflowError"),
    ("reap, pids that must never be signalled",
     "result = [nb._reap_process_group(type('P', (), {'pid': pid})()) for pid in (-1, 0, 1, os.getpgrp())]",
     "= [None, None, None, None]"),
    ("systemd probe, argument", "nb._systemd_run_user_available(1)", "TypeError"),
    ("systemd probe, Ctrl-C during the probe passes",
     # Python's own Ctrl-C handler, as at a terminal: make test's background jobs start with
     # SIGINT ignored, and an interpreter started so keeps it ignored.
     "import signal; signal.signal(signal.SIGINT, signal.default_int_handler);"
     " tools = stand_in_tools('systemd-run');"
     " (tools / 'systemctl').write_text('#!/bin/sh\\nkill -INT $PPID\\nexec sleep 5\\n');"
     " (tools / 'systemctl').chmod(0o755); mp.setenv('PATH', f'{tools}:/usr/bin:/bin');"
     " nb._systemd_run_user_available()", "KeyboardInterrupt"),
    ("pdeathsig hook, argument", "nb._set_pdeathsig(1)", "TypeError"),
]

CHECKS = [
    # the NVC harness and its fakes
    ("_run_nvc, nothing", "nvc_checks._run_nvc()", "TypeError"),
    ("_run_nvc, keywords missing", "nvc_checks._run_nvc(mp, fresh())", "TypeError"),
    ("_run_nvc, unknown keyword",
     "nvc_checks._run_nvc(mp, fresh(), detach=True, systemd_available=True, quiet=1)", "TypeError"),
    ("_run_nvc, positional keywords", "nvc_checks._run_nvc(mp, fresh(), True, True)", "TypeError"),
    ("_run_nvc, tmp_path by keyword",
     "nvc_checks._run_nvc(mp, tmp_path=fresh(), detach=True, systemd_available=True)", "TypeError"),
    ("_run_nvc, monkeypatch None",
     "nvc_checks._run_nvc(None, fresh(), detach=True, systemd_available=True)", "AttributeError"),
    ("_run_nvc, tmp_path text",
     "nvc_checks._run_nvc(mp, str(fresh()), detach=True, systemd_available=True)", "TypeError"),
    ("_run_nvc, tmp_path int", "nvc_checks._run_nvc(mp, 5, detach=True, systemd_available=True)", "TypeError"),
    ("_run_nvc, tmp_path a file",
     "nvc_checks._run_nvc(mp, a_file(), detach=True, systemd_available=True)", "OSError"),
    ("_run_nvc, raising detach",
     "nvc_checks._run_nvc(mp, fresh(), detach=BadBool(), systemd_available=True)", "ZeroDivisionError"),
    ("_run_nvc, odd truth values",
     "(argv, kwargs), reaps = nvc_checks._run_nvc(mp, fresh(), detach=[1], systemd_available='');"
     " result = (argv[0], kwargs['preexec_fn'], reaps)", "= ('nvc', None, [])"),
    ("_run_nvc, under a non-UTF-8 directory",
     "d = fresh() / ODD; d.mkdir(); (argv, kwargs), reaps = nvc_checks._run_nvc(mp, d, detach=False,"
     " systemd_available=False); result = (argv[0], reaps)", "= ('nvc', [12345])"),
    ("fake_popen and the lambdas, wrong calls",
     "nvc_checks._run_nvc(mp, fresh(), detach=False, systemd_available=False); errors = []\n"
     "for call in (lambda: nb.subprocess.Popen(), lambda: nb.subprocess.Popen([], []),"
     " lambda: nb._reap_process_group(), lambda: nb._reap_process_group(None),"
     " lambda: nb._systemd_run_user_available(1)):\n"
     "    try: call()\n"
     "    except (TypeError, AttributeError) as e: errors.append(type(e).__name__)\n"
     "result = (errors, nb.subprocess.check_output(None, x=1), type(nb.subprocess.Popen(argv=[])).__name__)",
     "= (['TypeError', 'TypeError', 'TypeError', 'AttributeError', 'TypeError'], '/tmp/libcocotbvhpi_nvc.so',"
     " '_FakeProcess')"),
    ("_FakeProcess, argument", "nvc_checks._FakeProcess(1)", "TypeError"),
    ("_FakeProcess.wait, time-out", "nvc_checks._FakeProcess().wait(5)", "TypeError"),
    ("_FakeProcess.wait, unbound", "nvc_checks._FakeProcess.wait()", "TypeError"),
    ("_FakeProcess.wait, another self", "result = nvc_checks._FakeProcess.wait(type('P', (), {'returncode': 7})())",
     "= 7"),
    # the NVC checks
    ("nvc check, nothing", "nvc_checks.test_nvc_default_installs_pdeathsig_and_reaps()", "TypeError"),
    ("nvc check, None fixtures", "nvc_checks.test_nvc_default_installs_pdeathsig_and_reaps(None, None)",
     "TypeError"),
    ("detach check, capsys None",
     "nvc_checks.test_nvc_detach_falls_back_without_pdeathsig_or_reap(mp, fresh(), None)", "AttributeError"),
    ("systemd check, extra argument",
     "nvc_checks.test_nvc_detach_uses_systemd_scope_without_pdeathsig_or_reap(mp, fresh(), 1)", "TypeError"),
    ("nvc check, harness answers garbage",
     "mp.setattr(nvc_checks, '_run_nvc', lambda *a, **k: 5);"
     " nvc_checks.test_nvc_default_installs_pdeathsig_and_reaps(mp, fresh())", "TypeError"),
    ("nvc check, harness answers a short pair",
     "mp.setattr(nvc_checks, '_run_nvc', lambda *a, **k: ((1,), []));"
     " nvc_checks.test_nvc_default_installs_pdeathsig_and_reaps(mp, fresh())", "ValueError"),
    # the Tier-3 helpers and checks
    ("_plant_mirror, None", "unisim_checks._plant_mirror(None)", "TypeError"),
    ("_plant_mirror, int", "unisim_checks._plant_mirror(5)", "TypeError"),
    ("_plant_mirror, text", "unisim_checks._plant_mirror(str(fresh()))", "TypeError"),
    ("_plant_mirror, a file", "unisim_checks._plant_mirror(a_file())", "OSError"),
    ("_plant_mirror, missing parent", "unisim_checks._plant_mirror(fresh() / 'a' / 'b')", "FileNotFoundError"),
    ("_plant_mirror, twice", "d = fresh(); unisim_checks._plant_mirror(d); unisim_checks._plant_mirror(d)",
     "FileExistsError"),
    ("_plant_mirror, non-UTF-8 directory",
     "d = fresh() / ODD; d.mkdir(); result = sorted(p.name for p in unisim_checks._plant_mirror(d).iterdir())",
     "= ['unisim_VCOMP.vhd', 'unisim_VPKG.vhd']"),
    ("_force_tier3, one argument", "unisim_checks._force_tier3(mp)", "TypeError"),
    ("_force_tier3, monkeypatch None", "unisim_checks._force_tier3(None, fresh())", "AttributeError"),
    ("_force_tier3 lambdas, wrong calls",
     "unisim_checks._force_tier3(mp, None); errors = []\n"
     "for call in (lambda: vl._vivado_source_dir(1), lambda: vl._ensure_unisim_sources(1, 2),"
     " lambda: vl._ensure_unisim_sources(quiet=1), lambda: vl._resolve_unisim_path(1)):\n"
     "    try: call()\n"
     "    except TypeError: errors.append('TypeError')\n"
     "result = (errors, vl._ensure_unisim_sources(BadBool()), vl._resolve_unisim_path())",
     "= (['TypeError', 'TypeError', 'TypeError', 'TypeError'], True, None)"),
    ("ghdl check, nothing", "unisim_checks.test_ghdl_tier3_compiles_and_flips_available()", "TypeError"),
    ("ghdl check, fixtures swapped",
     "unisim_checks.test_ghdl_tier3_compiles_and_flips_available(mp, fresh())", "TypeError"),
    ("ghdl check, tmp_path a file",
     "unisim_checks.test_ghdl_tier3_compiles_and_flips_available(a_file(), mp)", "OSError"),
    ("nvc Tier-3 check without nvc",
     "mp.setenv('PATH', str(fresh())); unisim_checks.test_nvc_tier3_compiles_and_flips_available(fresh(), mp)",
     "AssertionError"),
    ("the Tier-3 checks' lambdas, wrong calls",
     "unisim_checks.test_ghdl_tier3_compiles_and_flips_available(fresh(), mp)\n"
     "mp.setenv('PATH', str(fresh())); errors = []\n"
     "try: unisim_checks.test_nvc_tier3_compiles_and_flips_available(fresh(), mp)\n"
     "except AssertionError: pass\n"
     "for call in (lambda: vl._nvc_lib_dir(1), lambda: vl._vivado_source_dir(None),"
     " lambda: vl._ghdl_unisim_read_dirs(1)):\n"
     "    try: call()\n"
     "    except TypeError: errors.append('TypeError')\n"
     "result = errors", "= ['TypeError', 'TypeError', 'TypeError']"),
    # the PSL checks
    ("psl check, argument", "psl_checks.test_default_psl_analyse_flags_by_simulator(1)", "TypeError"),
    ("psl merge check, monkeypatch None", "psl_checks.test_nvc_merge_adds_default_psl(None)", "AttributeError"),
    ("psl check, layer raises",
     "mp.setattr(psl_checks, '_merge_default_psl_analyse_flags', lambda *a: 1 / 0);"
     " psl_checks.test_existing_psl_flag_is_not_duplicated(mp)", "ZeroDivisionError"),
    ("psl check, layer answers None",
     "mp.setattr(psl_checks, '_merge_default_psl_analyse_flags', lambda *a: None);"
     " psl_checks.test_ghdl_merge_adds_default_psl(mp)", "AssertionError"),
    # the kit probe (its deliberate faults for the sanitizers and the soak are left out)
    ("kit text_length, surrogate", "kit_probe.text_length(ODD)", "UnicodeEncodeError"),
    ("kit text_length, bytes", "kit_probe.text_length(b'abc')", "TypeError"),
    ("kit text_length, huge", "result = kit_probe.text_length(HUGE)", "= 1000000"),
    ("kit make_counter, text", "kit_probe.make_counter('x')", "TypeError"),
    ("kit make_counter, huge", "kit_probe.make_counter(2 ** 80)", "OverflowError"),
    ("kit raise_through", "kit_probe.raise_through(lambda: 1 / 0)", "ZeroDivisionError"),
    ("kit raise_through, not callable", "kit_probe.raise_through(5)", "TypeError"),
    ("kit call_with, not callable", "kit_probe.call_with(None)", "TypeError"),
    ("kit check, raising probe", "kit_probe.check(1, lambda v: 1 / 0)", "ZeroDivisionError"),
    ("kit check, surrogate message", "kit_probe.check(0, bool, ODD)", "UnicodeEncodeError"),
    ("kit signature_zoo, missing keyword", "kit_probe.signature_zoo(1, 2)", "TypeError"),
    ("kit signature_zoo, huge *args and **kwargs",
     "result = len(kit_probe.signature_zoo(*range(100000), flag=1, **{f'k{i}': i for i in range(100000)})[6])",
     "= 100000"),
    ("kit plain, non-str keyword", "kit_probe.plain(1, 2, d=3, **{5: 6})", "TypeError"),
    ("kit plain, keyword with raising __eq__",
     "class K(str):\n    __hash__ = str.__hash__\n    def __eq__(self, other):\n        raise ZeroDivisionError\n"
     "kit_probe.plain(1, 2, **{K('d'): 3})", "ZeroDivisionError"),
    ("kit plain, surrogate keyword", "kit_probe.plain(1, 2, d=3, **{ODD: 1})", "TypeError"),
    ("kit plain, huge keyword", "kit_probe.plain(1, 2, d=3, **{HUGE: 1})", "TypeError"),
    ("kit interned, surrogate name", "kit_probe.interned(ODD)", "AttributeError"),
    ("kit interned, not a name", "kit_probe.interned(None)", "TypeError"),
    ("kit interned, huge name", "kit_probe.interned(HUGE)", "AttributeError"),
    ("kit ignore, nothing", "kit_probe.ignore()", "TypeError"),
    ("kit Thing.size, no self", "kit_probe.Thing.size()", "TypeError"),
    ("kit Thing.size, wrong self", "kit_probe.Thing.size(5)", "AttributeError"),
    ("kit Thing.size, raising __len__",
     "kit_probe.Thing.size(type('T', (), {'items': type('L', (), {'__len__': lambda self: 1 / 0})()})())",
     "ZeroDivisionError"),
    ("kit unpack_three, raising __iter__", "kit_probe.unpack_three(type('I', (), {'__iter__': lambda self: 1 / 0})())",
     "ZeroDivisionError"),
    ("kit to_strings, raising __iter__", "kit_probe.to_strings(type('I', (), {'__iter__': lambda self: 1 / 0})())",
     "ZeroDivisionError"),
    ("kit throw_cxx, not text", "kit_probe.throw_cxx(None)", "TypeError"),
    ("kit function, attribute name not text", "type(kit_probe.ignore).__getattribute__(kit_probe.ignore, 5)",
     "TypeError"),
    ("kit function, set an attribute named by no text", "type(kit_probe.ignore).__setattr__(kit_probe.hold(1), 5, 1)",
     "TypeError"),
    ("kit function, del __name__", "del kit_probe.hold(1).__name__", "TypeError"),
    ("kit leak_a_reference, no argument", "kit_probe.leak_a_reference()", "TypeError"),
    ("kit handle_error, not callable", "result = kit_probe.handle_error(5)", "= False"),
    ("kit import_from, not text", "kit_probe.import_from(1, 'x')", "TypeError"),
    ("kit import_from, empty module name", "kit_probe.import_from('', 'x')", "ValueError"),
    ("kit import_from, no such module", "kit_probe.import_from('no_such_module_anywhere', 'x')",
     "ModuleNotFoundError"),
    ("kit import_from, surrogate name", "kit_probe.import_from('os', ODD)", "UnicodeEncodeError"),
    ("kit resolved_ancestor, surrogate file",
     "import pathlib; result = kit_probe.resolved_ancestor(pathlib.Path, '/' + ODD, 0)", "= '/'"),
    ("kit resolved_ancestor, not a path", "import pathlib; kit_probe.resolved_ancestor(pathlib.Path, None, 0)",
     "TypeError"),
    ("kit resolved_ancestor, huge path",
     "import pathlib; result = kit_probe.resolved_ancestor(pathlib.Path, '/' + HUGE, 0)", "= '/'"),
    ("kit resolved_ancestor, huge level",
     "import pathlib; kit_probe.resolved_ancestor(pathlib.Path, '/usr/bin/env', 2 ** 40)", "IndexError"),
]


def run_table(cases, tmp_path_factory, timeout=240, env=None):
    """Outcome of every case by name, and the child's standard error."""
    directory = tmp_path_factory.mktemp("bad-input")
    results = directory / "results.jsonl"
    # The cases' own directories (tempfile's) go under this run's directory, not the system's.
    scratch = directory / "tmp"
    scratch.mkdir()
    env = dict(os.environ if env is None else env, TMPDIR=str(scratch))
    child = subprocess.Popen([sys.executable, "-c", PRELUDE + RUNNER, str(results)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        _, stderr = child.communicate(json.dumps([(name, code) for name, code, _ in cases]), timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        _, stderr = child.communicate()
        stderr = "hung, and was killed\n" + stderr
    outcomes, started = {}, None
    for line in results.read_text().splitlines() if results.exists() else []:
        record = json.loads(line)
        if "start" in record:
            started = record["start"]
        else:
            outcomes[record["name"]] = record["outcome"]
    if child.returncode != 0 and started is not None and started not in outcomes:
        outcomes[started] = f"the child died (exit status {child.returncode}): {stderr[-2000:]}"
    return outcomes, stderr


@pytest.fixture(scope="module")
def layer_outcomes(tmp_path_factory):
    return run_table(LAYER, tmp_path_factory)


@pytest.fixture(scope="module")
def check_outcomes(tmp_path_factory):
    return run_table(CHECKS, tmp_path_factory)


def verify(outcomes, name, expected):
    results, stderr = outcomes
    assert name in results, f"never ran (the child stopped earlier): {stderr[-2000:]}"
    outcome = results[name]
    if expected.startswith("= "):
        assert outcome == expected
    else:
        assert expected in outcome.split(), outcome


# The cases whose documented result is a real GHDL compile; the others hold without GHDL
# (a compile that cannot start answers False as well).
NEED_GHDL = {
    "ensure ghdl, sources under a non-UTF-8 name",
    "ensure ghdl, workdir under a non-UTF-8 name",
    "ensure ghdl, analyse order not UTF-8",
    "the Tier-3 checks' lambdas, wrong calls",
}


def cases(table):
    needs_ghdl = pytest.mark.skipif(shutil.which("ghdl") is None, reason="ghdl not installed")
    return [pytest.param(*case, id=case[0], marks=[needs_ghdl] if case[0] in NEED_GHDL else []) for case in table]


@pytest.mark.parametrize("name, code, expected", cases(LAYER))
def test_layer_operation(layer_outcomes, name, code, expected):
    verify(layer_outcomes, name, expected)


@pytest.mark.parametrize("name, code, expected", cases(CHECKS))
def test_compiled_callable(check_outcomes, name, code, expected):
    verify(check_outcomes, name, expected)


@pytest.mark.parametrize("fault, code", [
    ("crash", "import ctypes; ctypes.string_at(0)"),
    ("hang", "import time; time.sleep(60)"),
])
def test_a_crash_or_a_hang_fails_the_case_that_ran(tmp_path_factory, fault, code):
    table = [("before", "result = 1", "= 1"), (fault, code, "= None"), ("after", "result = 2", "= 2")]
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # The crash is wanted here: under `make sanitize` it must not count as a sanitizer report.
        env["ASAN_OPTIONS"] += ":handle_segv=0"
    outcomes, _ = run_table(table, tmp_path_factory, timeout=3, env=env)
    assert outcomes["before"] == "= 1"
    assert outcomes[fault].startswith("the child died")
    assert "after" not in outcomes


def test_the_cases_directories_stay_in_the_tables_own(tmp_path_factory):
    outcomes, stderr = run_table([("fresh", "result = str(fresh())", "")], tmp_path_factory)
    made = Path(ast.literal_eval(outcomes["fresh"].removeprefix("= ")))
    assert made.is_dir(), stderr
    assert made.is_relative_to(tmp_path_factory.getbasetemp())
