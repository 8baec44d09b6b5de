"""The unisim manager where the library is looked for and what stands in its place: GHDL's own
vendor layout, a file in the library's place, a file system without RENAME_NOREPLACE, a staged
library that lacks its package, model options, missing console streams, and what repeated
calls hold on to."""

import os
import re
import shutil
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

from test_vendor_libraries_tier3 import (  # noqa: F401  (manager and stand_in_nvc are fixtures)
    BROKEN,
    BUFG_MODEL,
    ERROR_CHILD,
    REPO_ROOT,
    TOP_WITH_BUFG,
    USER_DESIGN,
    VCOMP,
    VPKG,
    CountingSubprocess,
    library_place,
    manager,
    needs_ghdl,
    needs_nvc,
    plant,
    serves_a_users_design,
    stand_in_nvc,
)
from vintal_core.sim import vendor_libraries as vl

READ_DIRS = vl._ghdl_unisim_read_dirs  # the layer's own, before any test replaces it


# ---------------------------------------------------------------------------------------------
# GHDL's own vendor layout

def vendor_script() -> Path | None:
    """GHDL's compile-xilinx-vivado.sh of the GHDL on PATH, when it ships one."""
    found = shutil.which("ghdl")
    script = Path(found).resolve().parents[1] / "lib" / "ghdl" / "vendors" / "compile-xilinx-vivado.sh"
    return script if script.is_file() else None


def compile_as_ghdls_vendor_script(output: Path, standard: str, tmp_path: Path) -> Path:
    """Compiles unisim into OUTPUT as GHDL's vendor script does (OUTPUT/unisim/vNN), with the
    script itself when the GHDL on PATH ships it. Gives the library directory."""
    version = {"2008": "v08", "93": "v93"}[standard]
    sources = plant(tmp_path / "vivado" / "data" / "vhdl" / "src" / "unisims", {
        "unisim_VPKG.vhd": VPKG, "unisim_retarget_VCOMP.vhd": VCOMP,
        "primitive/vhdl_analyze_order": "", "retarget/vhdl_analyze_order": "",
    })
    script = vendor_script()
    if script is not None:
        done = subprocess.run(["bash", str(script), "--unisim", f"--vhdl{standard}", "--source", str(sources.parent),
                               "--output", str(output), "--ghdl", shutil.which("ghdl")],
                              capture_output=True, text=True, timeout=120)
    else:
        # The script's own steps: a directory per library and standard, analysed into.
        (output / "unisim" / version).mkdir(parents=True)
        done = subprocess.run(["ghdl", "-a", "--std=08" if standard == "2008" else "--std=93c", "-frelaxed",
                               "--work=unisim", f"--workdir={output / 'unisim' / version}",
                               str(sources / "unisim_VPKG.vhd"), str(sources / "unisim_retarget_VCOMP.vhd")],
                              capture_output=True, text=True, timeout=120)
    library = output / "unisim" / version
    assert done.returncode == 0 and (library / f"unisim-obj{version[1:]}.cf").is_file(), done.stdout + done.stderr
    return library


def ghdl_installed_as(shape: str, tmp_path: Path) -> tuple[Path, Path]:
    """A GHDL installation in a prefix of its own, as SHAPE says; gives (prefix, PATH entry)."""
    prefix = tmp_path / "prefix"
    (prefix / "bin").mkdir(parents=True)
    real = shutil.which("ghdl")
    # Debian's /usr/bin/ghdl is a shell script that starts the backend beside it.
    (prefix / "bin" / "ghdl").write_text(f'#!/bin/sh\nexec {real} "$@"\n')
    (prefix / "bin" / "ghdl").chmod(0o755)
    if shape == "the prefix's bin on PATH":
        return prefix, prefix / "bin"
    # /usr/local/bin/ghdl -> /opt/ghdl/bin/ghdl: the installation is where the link leads.
    links = tmp_path / "links"
    links.mkdir()
    (links / "ghdl").symlink_to(prefix / "bin" / "ghdl")
    return prefix, links


@needs_ghdl
@pytest.mark.parametrize("shape", ["the prefix's bin on PATH", "a link on PATH into the prefix's bin"])
@pytest.mark.parametrize("standard, found", [("2008", True), ("93", False)])
def test_a_library_compiled_by_ghdls_vendor_script_in_ghdls_tree_is_found(manager, monkeypatch, tmp_path, shape,
                                                                         standard, found):
    prefix, on_path = ghdl_installed_as(shape, tmp_path)
    vendors = prefix / "lib" / "ghdl" / "vendors" / "xilinx-vivado"
    library = compile_as_ghdls_vendor_script(vendors, standard, tmp_path)
    monkeypatch.setenv("PATH", f"{on_path}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setattr(vl, "_ghdl_unisim_read_dirs", READ_DIRS)
    assert vl._ghdl_unisim_read_dirs() == ([library] if found else [])
    assert vl.ghdl_unisim_available() is found
    if found:
        # Found, it is used as it stands: nothing is compiled, and a design analyses against it.
        counting = CountingSubprocess()
        monkeypatch.setattr(vl, "subprocess", counting)
        assert vl.ensure_ghdl_unisim() is True
        assert counting.runs == []
        user = tmp_path / "user"
        user.mkdir()
        (user / "top.vhd").write_text(USER_DESIGN)
        done = subprocess.run(["ghdl", "-a", "--std=08", f"-P{library}", "top.vhd"], cwd=user, capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr


# ---------------------------------------------------------------------------------------------
# What stands in the library's place before the compile

@pytest.mark.parametrize("tool", ["ghdl", "nvc"])
@pytest.mark.parametrize("kind", ["a file", "a link to a file", "a dangling link"])
def test_what_is_no_directory_in_the_librarys_place_is_refused_before_any_compile(manager, monkeypatch, capsys,
                                                                                tmp_path, tool, kind):
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    place = library_place(manager, tool)
    place.parent.mkdir(parents=True)
    (tmp_path / "notes.txt").write_text("the user's notes")
    if kind == "a file":
        place.write_text("the user's notes")
    else:
        place.symlink_to(tmp_path / ("notes.txt" if kind == "a link to a file" else "nowhere"))
    counting = CountingSubprocess()
    monkeypatch.setattr(vl, "subprocess", counting)
    assert getattr(vl, f"ensure_{tool}_unisim")() is False
    err = capsys.readouterr().err
    assert f"unisim: {place} is in the way: it exists and is not a directory; move it away" in err
    assert counting.runs == []
    assert sorted(p.name for p in place.parent.iterdir()) == ["unisim"]
    if kind == "a file":
        assert place.read_text() == "the user's notes"
    else:
        assert os.readlink(place) == str(tmp_path / ("notes.txt" if kind == "a link to a file" else "nowhere"))


# ---------------------------------------------------------------------------------------------
# A file system whose renameat2 knows no RENAME_NOREPLACE (it answers EINVAL)

RENAMEAT2_SHIM = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags) {
    (void)olddirfd; (void)oldpath; (void)newdirfd; (void)newpath; (void)flags;
    const char *log = getenv("RENAMEAT2_LOG");
    if (log != NULL) {
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            (void)!write(fd, "EINVAL\n", 7);
            close(fd);
        }
    }
    errno = EINVAL;
    return -1;
}
"""


@pytest.fixture(scope="session")
def renameat2_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the renameat2 shim")
    where = tmp_path_factory.mktemp("renameat2")
    (where / "shim.c").write_text(RENAMEAT2_SHIM)
    built = subprocess.run([compiler, "-shared", "-fPIC", "-o", str(where / "shim.so"), str(where / "shim.c")],
                           capture_output=True, text=True, timeout=120)
    assert built.returncode == 0, built.stderr
    return where / "shim.so"


# What happens in the library's place while the tool compiles, in the child.
DURING_THE_COMPILE = {
    "nothing": "",
    "a directory without a library was there": "",
    "a rival publishes": "import shutil; shutil.copytree(root / 'rival', vl.GHDL_UNISIM_WORKDIR)",
    "a file appears": "vl.GHDL_UNISIM_WORKDIR.write_text('the user\\'s notes')",
}


@needs_ghdl
@pytest.mark.parametrize("meanwhile, published", [("nothing", "ours"), ("a directory without a library was there",
                                                                        "ours"),
                                                  ("a rival publishes", "the rival's"), ("a file appears", None)])
def test_without_rename_noreplace_the_lock_alone_keeps_publishing_sound(manager, tmp_path, renameat2_shim, meanwhile,
                                                                       published):
    plant(tmp_path / "mirror", {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    place = tmp_path / "cache" / "ghdl" / "unisim"
    if meanwhile == "a directory without a library was there":
        plant(place, {"stale.txt": "left by an older run\n"})
    if meanwhile == "a rival publishes":
        plant(tmp_path / "rival", {"unisim-obj08.cf": "v 4\n", "rival.txt": "theirs\n"})
    act = DURING_THE_COMPILE[meanwhile]
    code = textwrap.dedent(f"""\
        import subprocess as sp, types
        def run(argv, **kw):
            done = sp.run(argv, **kw)
            {act or 'pass'}
            return done
        vl.subprocess = types.SimpleNamespace(run=run, DEVNULL=sp.DEVNULL)
        result = vl.ensure_ghdl_unisim(verbose=True)
    """)
    log = tmp_path / "renameat2.log"
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(renameat2_shim)]))
    child = subprocess.run([sys.executable, "-c", ERROR_CHILD, str(REPO_ROOT), str(tmp_path), code],
                           env=dict(os.environ, LD_PRELOAD=preload, RENAMEAT2_LOG=str(log)), capture_output=True,
                           text=True, timeout=120)
    assert log.read_text().splitlines()[:1] == ["EINVAL"], child.stderr  # the shim stood in
    assert child.stdout.splitlines()[-1:] == [str(published is not None)], child.stdout + child.stderr
    assert sorted(p.name for p in place.parent.iterdir()) == ["unisim"]
    if published is None:
        assert "is in the way: it appeared during the compile" in child.stderr
        assert place.read_text() == "the user's notes"
    elif published == "the rival's":
        assert (place / "rival.txt").read_text() == "theirs\n"
    else:
        # The library file, and none of what stood there (a backend may keep object files
        # beside it: gcc and llvm do).
        names = {p.name for p in place.iterdir()}
        assert "unisim-obj08.cf" in names and "stale.txt" not in names, names
        monkeypatched = types.SimpleNamespace(workdir=place, nvc_lib=manager.nvc_lib)
        ok, output = serves_a_users_design(monkeypatched, "ghdl", tmp_path / "user")
        assert ok, output


# ---------------------------------------------------------------------------------------------
# The check of a staged GHDL library

@needs_ghdl
@pytest.mark.parametrize("vcomp", [
    "package vcomponents_old is\n  constant x : integer := 1;\nend package vcomponents_old;\n",
    "package other is\n  constant x : integer := 1;\nend package other;\n",
    "entity vcomponents is\nend entity vcomponents;\n",
], ids=["a package whose name begins so", "another package", "an entity of that name"])
def test_a_staged_ghdl_library_without_package_vcomponents_is_not_published(manager, capsys, vcomp):
    # GHDL analyses such a file happily; a design that uses unisim.vcomponents would not.
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": vcomp})
    assert vl.ensure_ghdl_unisim() is False
    err = capsys.readouterr().err
    assert f"it lists no package vcomponents for {manager.mirror / 'unisim_VCOMP.vhd'}; nothing was published" in err
    assert vl.ghdl_unisim_available() is False
    assert not manager.workdir.exists()
    assert [p.name for p in manager.workdir.parent.iterdir()] == []


@needs_ghdl
def test_a_source_changed_during_the_compile_leaves_the_library_unpublished(manager, monkeypatch, capsys):
    # GHDL recorded the file as it read it; what stands there now is another text, which a
    # design's analysis against the library would find out of date.
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})

    def run(argv, **kwargs):
        done = subprocess.run(argv, **kwargs)
        with open(manager.mirror / "unisim_VPKG.vhd", "a") as source:
            source.write("-- edited meanwhile\n")
        return done

    monkeypatch.setattr(vl, "subprocess", types.SimpleNamespace(run=run, DEVNULL=subprocess.DEVNULL))
    assert vl.ensure_ghdl_unisim() is False
    err = capsys.readouterr().err
    assert f"it lists no {manager.mirror / 'unisim_VPKG.vhd'} with that file's current SHA-1" in err
    assert vl.ghdl_unisim_available() is False


# ---------------------------------------------------------------------------------------------
# Options of the primitive models

# A model as Vivado writes some: a shared variable of no protected type, which nvc refuses
# without --relaxed (VHDL-2008 asks for a protected type) and GHDL without -frelaxed.
RELAXED_MODEL = BUFG_MODEL.replace("begin\n  O <= I;", "  shared variable edges : integer := 0;\nbegin\n  O <= I;")


@needs_nvc
def test_nvc_compiles_the_primitive_models_with_relaxed_rules(manager, monkeypatch, capsys, tmp_path):
    vivado = tmp_path / "vivado" / "data" / "vhdl" / "src"
    plant(vivado / "unisims", {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP,
                               "primitive/BUFG.vhd": RELAXED_MODEL})
    monkeypatch.setattr(vl, "_vivado_source_dir", lambda: vivado)
    assert vl.ensure_nvc_unisim() is True
    assert "rejected" not in capsys.readouterr().err
    # The model is in the library: a design that instantiates the entity itself analyses.
    user = tmp_path / "user"
    user.mkdir()
    (user / "top.vhd").write_text(TOP_WITH_BUFG)
    done = subprocess.run(["nvc", "-L", str(manager.nvc_lib), "--std=2008", "--work=work:work", "-a", "top.vhd"],
                          cwd=user, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


# ---------------------------------------------------------------------------------------------
# Reports without a console: sys.stdout or sys.stderr None (pythonw, a daemon) or deleted

# A missing stream may crash a careless writer: each case runs in a child of its own.
STREAMLESS_CHILD = """import sys
from pathlib import Path
sys.path.insert(0, sys.argv[1])
from vintal_core.sim import vendor_libraries as vl
vl._nvc_lib_dir = lambda: Path(sys.argv[2])
vl._vivado_source_dir = lambda: None
stream, gone, answer = sys.argv[3], sys.argv[4], Path(sys.argv[5])
if gone == "None":
    setattr(sys, stream, None)
else:
    delattr(sys, stream)
answer.write_text(repr(vl.ensure_nvc_unisim(verbose=True)))
"""


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
@pytest.mark.parametrize("gone", ["None", "deleted"])
@pytest.mark.parametrize("sources, answer", [({"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP}, True),
                                             ({"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": BROKEN}, False),
                                             ({}, False)], ids=["compiled", "the tool fails", "no sources"])
def test_reports_without_a_stream_are_dropped_and_the_other_stream_still_gets_its_own(
        manager, stand_in_nvc, capsys, tmp_path, stream, gone, sources, answer):
    plant(manager.mirror, sources)
    # What a run with both streams prints, as the reference for the one left.
    assert vl.ensure_nvc_unisim(verbose=True) is answer
    shutil.rmtree(manager.nvc_lib, ignore_errors=True)
    expected = capsys.readouterr()
    child = subprocess.run([sys.executable, "-c", STREAMLESS_CHILD, str(REPO_ROOT), str(manager.nvc_lib), stream,
                            gone, str(tmp_path / "answer")], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stdout + child.stderr
    assert (tmp_path / "answer").read_text() == repr(answer)
    assert getattr(child, stream) == ""
    kept = "stderr" if stream == "stdout" else "stdout"
    # The staging directory's name differs from run to run.
    mask = lambda text: re.sub(r"\.unisim-staging-\w+", "STAGING", text)  # noqa: E731
    assert mask(getattr(child, kept)) == mask(getattr(expected, kept[3:]))


# ---------------------------------------------------------------------------------------------
# What repeated calls hold on to

def test_reading_home_again_and_again_holds_no_reference_to_it(monkeypatch):
    home = "/home/" + "someone"  # made here, so that only this test holds it
    monkeypatch.setattr(os, "environ", {"HOME": home})
    before = sys.getrefcount(home)
    for _ in range(100):
        assert vl._nvc_lib_dir() == Path("/home/someone/.nvc/lib")
    assert sys.getrefcount(home) == before


def test_a_handled_oserror_is_released_once(manager, monkeypatch, capsys):
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    failure = OSError(5, "the tool cannot start")
    holders = [failure] * 50  # released too often, it stays alive long enough to be counted

    def run(argv, **kwargs):
        raise failure

    monkeypatch.setattr(vl, "subprocess", types.SimpleNamespace(run=run, DEVNULL=subprocess.DEVNULL))
    before = sys.getrefcount(failure)
    for _ in range(10):
        assert vl.ensure_ghdl_unisim() is False
    failure.__traceback__ = None
    assert sys.getrefcount(failure) == before
    assert capsys.readouterr().err.count("[Errno 5] the tool cannot start") == 10
    assert len(holders) == 50


# ---------------------------------------------------------------------------------------------
# What lies beside the library's place

@needs_ghdl
def test_only_staging_directories_nobody_holds_are_removed_from_beside_the_library(manager, capsys, tmp_path):
    import fcntl

    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    beside = manager.workdir.parent
    plant(beside / ".unisim-staging-killed", {"unisim-obj08.cf": "v 4\n"})  # left by a killed compile
    plant(beside / ".unisim-staging-live", {"unisim-obj08.cf": "v 4\n"})  # a compile that runs now
    plant(beside / "mine", {"notes.txt": "the user's\n"})
    (beside / ".unisim-staging-file").write_text("a file of that name\n")
    plant(tmp_path / "elsewhere", {"notes.txt": "the user's\n"})
    (beside / ".unisim-staging-link").symlink_to(tmp_path / "elsewhere")
    live = os.open(beside / ".unisim-staging-live", os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(live, fcntl.LOCK_EX)
        assert vl.ensure_ghdl_unisim(verbose=True) is True
    finally:
        os.close(live)
    assert sorted(p.name for p in beside.iterdir()) == [".unisim-staging-file", ".unisim-staging-link",
                                                        ".unisim-staging-live", "mine", "unisim"]
    assert (tmp_path / "elsewhere" / "notes.txt").read_text() == "the user's\n"
    assert (beside / "mine" / "notes.txt").read_text() == "the user's\n"
    out = capsys.readouterr().out
    assert f"unisim: removing {beside / '.unisim-staging-killed'}, left by an interrupted compile" in out
    assert out.count("left by an interrupted compile") == 1


@needs_ghdl
def test_a_directory_without_a_library_in_the_place_is_replaced_and_said_so(manager, capsys):
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    plant(manager.workdir, {"stale.txt": "left by an older run\n"})
    assert vl.ensure_ghdl_unisim(verbose=True) is True
    assert f"unisim: replacing {manager.workdir}, which holds no library" in capsys.readouterr().out
    assert sorted(p.name for p in manager.workdir.parent.iterdir()) == ["unisim"]


# ---------------------------------------------------------------------------------------------
# Vivado's tiers with few models, and an empty XILINX_VIVADO

@needs_ghdl
@pytest.mark.parametrize("packages, models, runs, answer", [
    # No model: Tier-1 alone; failing, Tier-2 would only repeat it.
    ("sound", {}, [("unisim_VPKG.vhd", "unisim_VCOMP.vhd")], True),
    ("broken", {}, [("unisim_VPKG.vhd", "unisim_VCOMP.vhd")], False),
    # One model, rejected: Tier-2 keeps the packages without it.
    ("sound", {"BROKEN.vhd": BROKEN},
     [("unisim_VPKG.vhd", "unisim_VCOMP.vhd"), ("BROKEN.vhd",), ("unisim_VPKG.vhd", "unisim_VCOMP.vhd"), ("BROKEN.vhd",)],
     True),
], ids=["no model", "no model, broken packages", "one rejected model"])
def test_vivado_tiers_with_one_or_no_model(manager, monkeypatch, capsys, tmp_path, packages, models, runs, answer):
    vivado = tmp_path / "vivado" / "data" / "vhdl" / "src"
    plant(vivado / "unisims", {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP if packages == "sound" else BROKEN,
                               **{f"primitive/{name}": text for name, text in models.items()}})
    manager.mirror.mkdir()  # an empty mirror: Tier-3 has nothing to compile
    monkeypatch.setattr(vl, "_vivado_source_dir", lambda: vivado)
    counting = CountingSubprocess()
    monkeypatch.setattr(vl, "subprocess", counting)
    assert vl.ensure_ghdl_unisim() is answer
    assert [tuple(Path(arg).name for arg in run if arg.endswith(".vhd")) for run in counting.runs] == runs
    if models:
        assert "1 of 1 primitive models were rejected and are left out" in capsys.readouterr().err


def test_an_empty_xilinx_vivado_names_no_vivado(tmp_path, monkeypatch):
    # Not the working directory: an empty path is no path.
    (tmp_path / "data" / "vhdl" / "src").mkdir(parents=True)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("XILINX_VIVADO", "")
    assert vl._vivado_source_dir() is None


# ---------------------------------------------------------------------------------------------
# Paths as users have them: bytes that are no UTF-8, relative paths, loops of links

@needs_ghdl
def test_a_path_that_is_no_utf8_reaches_ghdl_byte_for_byte_and_is_shown_escaped(manager, monkeypatch, capsys,
                                                                                 tmp_path):
    odd = tmp_path / os.fsdecode(b"caf\xe9")  # Latin-1, as an older system named it
    mirror = plant(odd / "mirror", {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    monkeypatch.setattr(vl, "GHDL_UNISIM_WORKDIR", odd / "ghdl" / "unisim")
    monkeypatch.setenv("QX_UNISIM_SRC", str(mirror))
    assert vl.ensure_ghdl_unisim(verbose=True) is True
    assert vl.ghdl_unisim_available() is True
    # GHDL's library names each source by the bytes it was given.
    library = (odd / "ghdl" / "unisim" / "unisim-obj08.cf").read_bytes()
    assert b'"' + os.fsencode(mirror / "unisim_VCOMP.vhd") + b'"' in library
    assert "caf\\udce9/mirror/unisim_VCOMP.vhd" in capsys.readouterr().out
    monkeypatch.setenv("QX_UNISIM_SRC", str(odd / "empty"))
    assert vl._ensure_unisim_sources() is False
    assert f"no unisim sources: {tmp_path}/caf\\udce9/empty holds no" in capsys.readouterr().err


@needs_ghdl
def test_relative_places_are_taken_from_the_current_directory_and_given_to_ghdl_absolute(manager, monkeypatch,
                                                                                        tmp_path):
    plant(tmp_path / "project" / "mirror", {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    monkeypatch.chdir(tmp_path / "project")
    monkeypatch.setenv("QX_UNISIM_SRC", "mirror")
    monkeypatch.setattr(vl, "GHDL_UNISIM_WORKDIR", Path("cache/unisim"))
    counting = CountingSubprocess()
    monkeypatch.setattr(vl, "subprocess", counting)
    assert vl.ensure_ghdl_unisim() is True
    [run] = counting.runs
    assert [arg for arg in run if arg.endswith(".vhd")] == [f"{tmp_path}/project/mirror/unisim_VPKG.vhd",
                                                           f"{tmp_path}/project/mirror/unisim_VCOMP.vhd"]
    assert all(arg.startswith(f"--workdir={tmp_path}/project/cache/.+") for arg in run if arg.startswith("--workdir="))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(vl, "GHDL_UNISIM_WORKDIR", tmp_path / "project" / "cache" / "unisim")
    assert vl.ghdl_unisim_available() is True


@needs_ghdl
def test_models_without_an_analyse_order_are_compiled_in_name_order(manager, tmp_path):
    # The package comes first by name; the model that uses it, after.
    plant(manager.mirror, {
        "unisim_VPKG.vhd": VPKG,
        "unisim_VCOMP.vhd": VCOMP,
        "primitive/A_DELAYS.vhd": "package a_delays is\n  constant buffer_delay : time := 0 ns;\nend package;\n",
        "primitive/BUFG.vhd": "use work.a_delays.all;\n" + BUFG_MODEL,
    })
    assert vl.ensure_ghdl_unisim() is True
    assert b"package a_delays" in (manager.workdir / "unisim-obj08.cf").read_bytes()


# A loop of symbolic links where a place should be: every query of it answers that it holds
# nothing, and what cannot be made there is said.
@pytest.mark.parametrize("tool", ["ghdl", "nvc"])
@pytest.mark.parametrize("where", ["the library's place", "the sources"])
def test_a_loop_of_links_in_a_place_is_answered_not_followed(manager, monkeypatch, capsys, tmp_path, tool, where):
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    (tmp_path / "loop-a").symlink_to(tmp_path / "loop-b")
    (tmp_path / "loop-b").symlink_to(tmp_path / "loop-a")
    if where == "the sources":
        monkeypatch.setenv("QX_UNISIM_SRC", str(tmp_path / "loop-a" / "mirror"))
    elif tool == "ghdl":
        monkeypatch.setattr(vl, "GHDL_UNISIM_WORKDIR", tmp_path / "loop-a" / "unisim")
    else:
        monkeypatch.setattr(vl, "_nvc_lib_dir", lambda: tmp_path / "loop-a")
    counting = CountingSubprocess()
    monkeypatch.setattr(vl, "subprocess", counting)
    assert getattr(vl, f"{tool}_unisim_available")() is False
    assert getattr(vl, f"ensure_{tool}_unisim")() is False
    assert counting.runs == []
    err = capsys.readouterr().err
    if where == "the sources":
        assert f"no unisim sources: {tmp_path / 'loop-a' / 'mirror'} holds no" in err
    else:
        assert f"cannot build unisim for {tool}: [Errno 17] File exists: '{tmp_path / 'loop-a'}'" in err
    assert getattr(vl, f"{tool}_unisim_available")() is False


# A hook of the cascade that fails as a system call fails: the answer is False with the reason.
@pytest.mark.parametrize("tool", ["ghdl", "nvc"])
@pytest.mark.parametrize("hook", ["_vivado_source_dir", "_ensure_unisim_sources", "_resolve_unisim_path"])
def test_a_hook_that_raises_oserror_is_reported_not_raised(manager, monkeypatch, capsys, tool, hook):
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})

    def refusing(*args, **kwargs):
        raise PermissionError(13, "Permission denied", "/the/hook's/place")

    monkeypatch.setattr(vl, hook, refusing)
    counting = CountingSubprocess()
    monkeypatch.setattr(vl, "subprocess", counting)
    assert getattr(vl, f"ensure_{tool}_unisim")() is False
    assert (f"unisim: cannot build unisim for {tool}: [Errno 13] Permission denied: \"/the/hook's/place\"\n"
            in capsys.readouterr().err)
    assert counting.runs == []


# A caller whose working directory was removed (a build directory cleaned under a shell).
@needs_ghdl
@pytest.mark.parametrize("relative, answer", [(False, True), (True, False)], ids=["absolute places", "relative"])
def test_a_removed_working_directory_changes_nothing_but_a_relative_place(manager, monkeypatch, capsys, tmp_path,
                                                                         relative, answer):
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    if relative:
        monkeypatch.setattr(vl, "GHDL_UNISIM_WORKDIR", Path("cache/unisim"))
    assert vl.ensure_ghdl_unisim() is answer
    assert vl.ghdl_unisim_available() is answer
    if relative:
        assert "unisim: cannot build unisim for ghdl: [Errno 2] No such file or directory" in capsys.readouterr().err
