"""The unisim manager with real compiles: GHDL itself, and a stand-in nvc that keeps nvc's grammar."""

import os
import shutil
import subprocess
import sys
import types
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT))

from vintal_core.sim import vendor_libraries as vl  # noqa: E402

needs_ghdl = pytest.mark.skipif(shutil.which("ghdl") is None, reason="ghdl not installed")

VCOMP = """library ieee;
use ieee.std_logic_1164.all;
package vcomponents is
  component BUFG
    port (O : out std_logic; I : in std_logic);
  end component;
end package vcomponents;
"""

VPKG = """package vpkg is
  constant unisim_marker : integer := 1;
end package vpkg;
"""

BUFG_MODEL = """library ieee;
use ieee.std_logic_1164.all;
entity BUFG is
  port (O : out std_logic; I : in std_logic);
end entity BUFG;
architecture model of BUFG is
begin
  O <= I;
end architecture model;
"""

# Instantiates the BUFG model itself, so it elaborates only with the primitive models in.
TOP_WITH_BUFG = """library ieee;
use ieee.std_logic_1164.all;
library unisim;
use unisim.vcomponents.all;
entity top is
end entity top;
architecture rtl of top is
  signal clk_in, clk : std_logic := '0';
begin
  buffer_0 : entity unisim.BUFG port map (O => clk, I => clk_in);
end architecture rtl;
"""

BROKEN = "package vcomponents is\n  this is not vhdl;\nend package vcomponents;\n"


def plant(directory, files):
    directory.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        (directory / name).parent.mkdir(parents=True, exist_ok=True)
        (directory / name).write_text(text)
    return directory


def leftovers(root):
    """Staging directories and library files anywhere below ROOT."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if p.name.startswith(".") or p.name in ("unisim-obj08.cf", "_NVC_LIB"))


@pytest.fixture
def manager(tmp_path, monkeypatch):
    """The manager confined to tmp_path: no Vivado, the mirror in QX_UNISIM_SRC."""
    paths = types.SimpleNamespace(
        workdir=tmp_path / "cache" / "vintal" / "ghdl" / "unisim",
        nvc_lib=tmp_path / "nvc" / "lib",
        mirror=tmp_path / "mirror",
        root=tmp_path,
    )
    monkeypatch.setattr(vl, "GHDL_UNISIM_WORKDIR", paths.workdir)
    monkeypatch.setattr(vl, "_ghdl_unisim_read_dirs", lambda: [])
    monkeypatch.setattr(vl, "_nvc_lib_dir", lambda: paths.nvc_lib)
    monkeypatch.setattr(vl, "_vivado_source_dir", lambda: None)
    monkeypatch.setenv("QX_UNISIM_SRC", str(paths.mirror))
    return paths


def ghdl(*args, cwd):
    return subprocess.run(["ghdl", *args], cwd=cwd, capture_output=True, text=True, timeout=120)


def elaborates_top(library, tmp_path):
    work = tmp_path / "user"
    work.mkdir()
    (work / "top.vhd").write_text(TOP_WITH_BUFG)
    analysed = ghdl("-a", "--std=08", f"-P{library}", "top.vhd", cwd=work)
    if analysed.returncode != 0:
        return False
    return ghdl("-e", "--std=08", f"-P{library}", "top", cwd=work).returncode == 0


@needs_ghdl
def test_ghdl_tier3_publishes_a_library_that_serves_a_design(manager, capsys):
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    assert vl.ghdl_unisim_available() is False
    assert vl.ensure_ghdl_unisim(verbose=True) is True
    assert vl.ghdl_unisim_available() is True
    assert leftovers(manager.root) == ["cache/vintal/ghdl/unisim/unisim-obj08.cf"]
    out = capsys.readouterr().out
    assert f"$ ghdl -a --std=08 --work=unisim --workdir=" in out
    # The library is usable from another work directory, as a user's compile sees it.
    user = manager.root / "user"
    user.mkdir()
    (user / "uses_unisim.vhd").write_text("library unisim;\nuse unisim.vcomponents.all;\n"
                                          "entity uses_unisim is\nend entity;\n")
    assert ghdl("-a", "--std=08", f"-P{manager.workdir}", "uses_unisim.vhd", cwd=user).returncode == 0
    # A second ensure finds it and compiles nothing.
    assert vl.ensure_ghdl_unisim(verbose=True) is True
    assert "$ ghdl" not in capsys.readouterr().out


@needs_ghdl
@pytest.mark.parametrize("broken_file", ["unisim_VPKG.vhd", "unisim_VCOMP.vhd"])
@pytest.mark.parametrize("verbose", [False, True])
def test_ghdl_compile_failure_publishes_nothing(manager, capsys, broken_file, verbose):
    files = {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP}
    files[broken_file] = BROKEN
    plant(manager.mirror, files)
    assert vl.ensure_ghdl_unisim(verbose=verbose) is False
    assert vl.ghdl_unisim_available() is False
    assert leftovers(manager.root) == []
    err = capsys.readouterr().err
    assert "failed with exit status" in err
    assert broken_file in err  # GHDL's own diagnostic reaches the user


@needs_ghdl
def test_ghdl_replaces_a_workdir_that_holds_no_library(manager):
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    plant(manager.workdir, {"stale.txt": "left by an older run\n"})
    assert vl.ghdl_unisim_available() is False
    assert vl.ensure_ghdl_unisim() is True
    assert sorted(p.name for p in manager.workdir.iterdir()) == ["unisim-obj08.cf"]


@needs_ghdl
def test_ghdl_full_tree_compiles_models_in_vivados_order(manager, tmp_path):
    # Name order would analyse the user before the package it needs.
    plant(manager.mirror, {
        "unisim_VPKG.vhd": VPKG,
        "unisim_VCOMP.vhd": VCOMP,
        "primitive/A_BUFG.vhd": "use work.z_delays.all;\n" + BUFG_MODEL,
        "primitive/Z_DELAYS.vhd": "package z_delays is\n  constant buffer_delay : time := 0 ns;\nend package;\n",
        "primitive/vhdl_analyze_order": "Z_DELAYS.vhd\nA_BUFG.vhd\n../unisim_VCOMP.vhd\n",
    })
    assert vl.ensure_ghdl_unisim() is True
    assert elaborates_top(manager.workdir, tmp_path)


@needs_ghdl
def test_vivado_tiers_keep_the_models_ghdl_accepts(manager, monkeypatch, tmp_path):
    vivado = tmp_path / "vivado" / "data" / "vhdl" / "src"
    plant(vivado / "unisims", {
        "unisim_VPKG.vhd": VPKG,
        "unisim_VCOMP.vhd": VCOMP,
        "primitive/BUFG.vhd": BUFG_MODEL,
        "primitive/BROKEN.vhd": BROKEN,
    })
    mirror_asked = []
    monkeypatch.setattr(vl, "_vivado_source_dir", lambda: vivado)
    monkeypatch.setattr(vl, "_ensure_unisim_sources", lambda verbose=False: mirror_asked.append(verbose) or False)
    assert vl.ensure_ghdl_unisim() is True
    assert mirror_asked == []
    assert elaborates_top(manager.workdir, tmp_path)


def test_interrupted_compile_publishes_nothing(manager, monkeypatch):
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(vl, "subprocess", types.SimpleNamespace(run=interrupted, DEVNULL=subprocess.DEVNULL))
    for ensure in (vl.ensure_ghdl_unisim, vl.ensure_nvc_unisim):
        with pytest.raises(KeyboardInterrupt):
            ensure(verbose=True)
    assert leftovers(manager.root) == []
    assert vl.ghdl_unisim_available() is False and vl.nvc_unisim_available() is False


def test_missing_tool_is_reported_not_raised(manager, monkeypatch, capsys, tmp_path):
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    assert vl.ensure_nvc_unisim() is False
    assert "cannot run `nvc" in capsys.readouterr().err
    assert leftovers(manager.root) == []


@pytest.mark.parametrize(
    "library_file, query, expected",
    [
        ("cache/vintal/ghdl/unisim/unisim-obj08.cf", "ghdl", True),
        ("vendors/unisim/v08/unisim-obj08.cf", "ghdl", True),
        ("elsewhere/unisim-obj08.cf", "ghdl", False),
        ("cache/vintal/ghdl/unisim/unisim-obj93.cf", "ghdl", False),
        ("nvc/lib/unisim/_NVC_LIB", "nvc", True),
        ("nvc/lib/_NVC_LIB", "nvc", False),
        ("nvc/lib/unisim/NOT_NVC_LIB", "nvc", False),
    ],
)
def test_availability_reads_only_the_named_directories(manager, monkeypatch, library_file, query, expected):
    monkeypatch.setattr(vl, "_ghdl_unisim_read_dirs", lambda: [manager.root / "vendors" / "unisim" / "v08"])
    assert getattr(vl, f"{query}_unisim_available")() is False
    plant(manager.root, {library_file: ""})
    assert getattr(vl, f"{query}_unisim_available")() is expected


# A stand-in nvc that keeps nvc 1.x's grammar: global options, then one or more commands
# "-a", each with its analysis options and files. Like nvc it makes the library directory but
# not its parent, resolves `library unisim` as the work library of that name or through the
# -L directories, and saves nothing for "--no-save".
FAKE_NVC = r'''
import os, sys
args = sys.argv[1:]
with open(os.environ["FAKE_NVC_LOG"], "a") as log:
    log.write(" ".join(args) + "\n")
work, search = None, []
while args and args[0] != "-a":
    option = args.pop(0)
    if option.startswith("--work="):
        work = option[len("--work="):]
    elif option == "-L":
        search.append(args.pop(0))
    elif not option.startswith("--std="):
        sys.exit("nvc: unrecognised global option " + option)
if not args:
    sys.exit("nvc: no command")
commands = []
while args:
    args.pop(0)
    options, files = [], []
    while args and args[0] != "-a":
        arg = args.pop(0)
        if arg.startswith("-") and arg not in ("--relaxed", "--no-save"):
            sys.exit("nvc: unrecognised analysis option " + arg)
        (options if arg.startswith("-") else files).append(arg)
    commands.append((options, files))
name, _, path = work.partition(":")
try:
    os.mkdir(path)
except FileExistsError:
    pass
except FileNotFoundError as e:
    sys.exit("** Fatal: mkdir: " + path + ": No such file or directory")
analysed = set(os.listdir(path))
for options, files in commands:
    for file in files:
        text = open(file).read()
        if "not vhdl" in text:
            sys.exit("** Error: " + file + ": syntax error")
        if "library unisim;" in text and not (name == "unisim" and "UNISIM.unisim_VCOMP.vhd" in analysed) and not any(
                os.path.isfile(os.path.join(d, "unisim", "_NVC_LIB")) for d in search):
            sys.exit("** Error: " + file + ": library UNISIM not found")
        unit = name.upper() + "." + os.path.basename(file)
        analysed.add(unit)
        if "--no-save" not in options:
            open(os.path.join(path, unit), "w").close()
open(os.path.join(path, "_NVC_LIB"), "w").close()
'''


@pytest.fixture
def stand_in_nvc(tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "nvc").write_text(f"#!{sys.executable}\n{FAKE_NVC}")
    (bin_dir / "nvc").chmod(0o755)
    log = tmp_path / "nvc.log"
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("FAKE_NVC_LOG", str(log))
    return log


@pytest.mark.parametrize("with_models", [False, True])
def test_nvc_tier3_with_stand_in_nvc(manager, stand_in_nvc, with_models):
    files = {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP}
    if with_models:
        files["primitive/BUFG.vhd"] = BUFG_MODEL
    plant(manager.mirror, files)
    assert vl.nvc_unisim_available() is False
    assert vl.ensure_nvc_unisim(verbose=True) is True
    assert vl.nvc_unisim_available() is True
    assert leftovers(manager.root) == ["nvc/lib/unisim/_NVC_LIB"]
    commands = stand_in_nvc.read_text().splitlines()
    assert len(commands) == 1 + with_models
    assert commands[0].startswith("--std=2008 --work=unisim:")
    # The packages, then a design that uses them, analysed in the same invocation and not saved.
    packages = f"-a {manager.mirror}/unisim_VPKG.vhd {manager.mirror}/unisim_VCOMP.vhd -a --no-save "
    assert packages in commands[0] and commands[0].endswith("/unisim_probe.vhd")
    assert (manager.nvc_lib / "unisim" / "UNISIM.BUFG.vhd").exists() is with_models
    assert sorted(p.name for p in (manager.nvc_lib / "unisim").iterdir() if "probe" in p.name) == []


def test_nvc_compile_failure_publishes_nothing(manager, stand_in_nvc):
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": BROKEN})
    assert vl.ensure_nvc_unisim(verbose=False) is False
    assert vl.nvc_unisim_available() is False
    assert leftovers(manager.root) == []


# ---------------------------------------------------------------------------------------------
# Where sources and libraries are looked for


@pytest.fixture
def no_named_sources(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    monkeypatch.delenv("QX_UNISIM_SRC", raising=False)
    return tmp_path / "xdg" / "vintal" / "unisim-src"


def test_the_cache_mirror_is_used_when_the_user_placed_sources_there(no_named_sources):
    assert vl._resolve_unisim_path() == no_named_sources
    no_named_sources.mkdir(parents=True)
    for name in ("unisim_VPKG.vhd", "unisim_VCOMP.vhd"):
        (no_named_sources / name).write_text("-- placed by the user\n")
    assert vl._ensure_unisim_sources(verbose=False) is True


def test_missing_sources_are_reported_and_nothing_is_fetched(no_named_sources, tmp_path, monkeypatch, capsys):
    # Any tool the manager might start to fetch sources would be found here first.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("git", "curl", "wget"):
        (bin_dir / tool).write_text(f"#!/bin/sh\ntouch {tmp_path}/{tool}-ran\nexit 1\n")
        (bin_dir / tool).chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    assert vl._ensure_unisim_sources(verbose=True) is False
    assert "QX_UNISIM_SRC" in capsys.readouterr().err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bin"]


def test_a_named_source_directory_is_never_written(no_named_sources, tmp_path, monkeypatch):
    named = tmp_path / "my-unisim"
    named.mkdir()
    monkeypatch.setenv("QX_UNISIM_SRC", str(named))
    assert vl._resolve_unisim_path() == named
    assert vl._ensure_unisim_sources() is False
    assert list(named.iterdir()) == []


@pytest.mark.parametrize(
    "xdg, expected",
    [("/srv/cache", "/srv/cache/vintal/ghdl/unisim"), ("relative/cache", "~/.cache/vintal/ghdl/unisim"),
     (None, "~/.cache/vintal/ghdl/unisim")],
)
def test_ghdl_workdir_lives_in_the_users_cache(xdg, expected):
    env = {k: v for k, v in os.environ.items() if k != "XDG_CACHE_HOME"}
    if xdg is not None:
        env["XDG_CACHE_HOME"] = xdg
    probe = (f"import sys; sys.path.insert(0, {str(REPO_ROOT)!r})\n"
             "from vintal_core.sim import vendor_libraries as vl\nprint(vl.GHDL_UNISIM_WORKDIR)\n")
    done = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == os.path.expanduser(expected)


@pytest.mark.parametrize("layout, found", [("data/vhdl/src", True), ("data", False), (None, False)])
def test_vivado_source_dir_follows_xilinx_vivado(tmp_path, monkeypatch, layout, found):
    if layout is None:
        monkeypatch.delenv("XILINX_VIVADO", raising=False)
    else:
        (tmp_path / layout).mkdir(parents=True)
        monkeypatch.setenv("XILINX_VIVADO", str(tmp_path))
    expected = tmp_path / "data" / "vhdl" / "src" if found else None
    assert vl._vivado_source_dir() == expected


def test_read_dirs_are_a_new_list_each_call():
    first = vl._ghdl_unisim_read_dirs()
    first.append("/not/a/real/dir")
    assert "/not/a/real/dir" not in vl._ghdl_unisim_read_dirs()
