"""The unisim manager with real compiles: GHDL itself, and a stand-in nvc that keeps nvc's grammar."""

import os
import shutil
import subprocess
import sys
import tempfile
import types
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT))

from vintal_core.sim import vendor_libraries as vl  # noqa: E402

needs_ghdl = pytest.mark.skipif(shutil.which("ghdl") is None, reason="ghdl not installed")
needs_nvc = pytest.mark.skipif(shutil.which("nvc") is None, reason="nvc not installed")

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
    # GHDL's own diagnostic reaches the user, not only the command: it names the place of the
    # fault as every GHDL release does (FILE:LINE:COLUMN:, the message after it differs).
    assert f"{broken_file}:2:3:" in err


@needs_ghdl
def test_ghdl_replaces_a_workdir_that_holds_no_library(manager):
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    plant(manager.workdir, {"stale.txt": "left by an older run\n"})
    assert vl.ghdl_unisim_available() is False
    assert vl.ensure_ghdl_unisim() is True
    # What the older run left is gone and the library there serves a design. (Beside its
    # library file a backend may keep object files: gcc and llvm do, mcode does not.)
    names = {p.name for p in manager.workdir.iterdir()}
    assert "stale.txt" not in names and "unisim-obj08.cf" in names, names
    ok, output = serves_a_users_design(manager, "ghdl", manager.root / "user")
    assert ok, output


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
if args == ["--version"]:
    sys.exit(print(os.environ.get("FAKE_NVC_VERSION", "nvc 1.22.1 (stand-in)")))
with open(os.environ["FAKE_NVC_LOG"], "a") as log:
    log.write(" ".join(args) + "\n")
work, search, mapped = None, [], {}
while args and args[0] != "-a":
    option = args.pop(0)
    if option.startswith("--work="):
        work = option[len("--work="):]
    elif option.startswith("--map="):
        library, _, place = option[len("--map="):].partition(":")
        mapped[library.lower()] = place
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
                os.path.isfile(os.path.join(d, "_NVC_LIB"))
                for d in [*(os.path.join(d, "unisim") for d in search), *mapped.values()]):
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
@pytest.mark.parametrize("release", ["nvc 1.22.1 (stand-in)", "nvc 1.15.0", "nvc 1.11.3 (Using LLVM 14.0.6)",
                                     "nvc 1.10-devel", "no release named"])
def test_nvc_tier3_with_stand_in_nvc(manager, stand_in_nvc, monkeypatch, with_models, release):
    monkeypatch.setenv("FAKE_NVC_VERSION", release)
    files = {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP}
    if with_models:
        files["primitive/BUFG.vhd"] = BUFG_MODEL
    plant(manager.mirror, files)
    assert vl.nvc_unisim_available() is False
    assert vl.ensure_nvc_unisim(verbose=True) is True
    assert vl.nvc_unisim_available() is True
    assert leftovers(manager.root) == ["nvc/lib/unisim/_NVC_LIB"]
    commands = stand_in_nvc.read_text().splitlines()
    assert commands[0].startswith("--std=2008 --work=unisim:")
    packages = f"-a {manager.mirror}/unisim_VPKG.vhd {manager.mirror}/unisim_VCOMP.vhd"
    if release in ("nvc 1.22.1 (stand-in)", "nvc 1.15.0"):
        # The packages, then a design that uses them, analysed in the same invocation and not saved.
        assert len(commands) == 1 + with_models
        assert f"{packages} -a --no-save " in commands[0] and commands[0].endswith("/unisim_probe.vhd")
    else:
        # nvc before 1.15 has no --no-save: the design is analysed by a second process, into a
        # library of its own, with the staged library mapped as unisim.
        assert len(commands) == 2 + with_models
        assert commands[0].endswith(packages) and "--no-save" not in " ".join(commands)
        assert commands[1].startswith("--std=2008 --map=unisim:") and " --work=p:" in commands[1]
        assert commands[1].endswith("/unisim_probe.vhd")
    assert (manager.nvc_lib / "unisim" / "UNISIM.BUFG.vhd").exists() is with_models
    assert sorted(p.name for p in (manager.nvc_lib / "unisim").iterdir() if "probe" in p.name) == []


def test_nvc_compile_failure_publishes_nothing(manager, stand_in_nvc, capsys):
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": BROKEN})
    assert vl.ensure_nvc_unisim(verbose=False) is False
    assert vl.nvc_unisim_available() is False
    assert leftovers(manager.root) == []
    assert "unisim_VCOMP.vhd: syntax error" in capsys.readouterr().err


@needs_nvc
@pytest.mark.parametrize("verbose", [False, True])
def test_real_nvc_failure_reports_nvcs_diagnostic(manager, capsys, verbose):
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": BROKEN})
    assert vl.ensure_nvc_unisim(verbose=verbose) is False
    err = capsys.readouterr().err
    assert "failed with exit status" in err and "** Error: unexpected identifier" in err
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


# The home directory as Path.home() gives it, for every kind of HOME: trailing slashes, only
# slashes, empty, relative, none (the password database), one Path.home() refuses.
@pytest.mark.parametrize("home", ["/home/someone", "/home/someone//", "//", "", "relative/home", None, "~nobody"],
                         ids=["plain", "trailing slashes", "only slashes", "empty", "relative", "unset", "tilde"])
def test_the_user_paths_follow_home_as_path_home_does(home):
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_CACHE_HOME", "HOME")}
    if home is not None:
        env["HOME"] = home
    probe = (f"import sys; sys.path.insert(0, {str(REPO_ROOT)!r})\n"
             "from pathlib import Path\n"
             "def outcome(get):\n"
             "    try:\n"
             "        return repr(get())\n"
             "    except Exception as error:\n"
             "        return repr(error)\n"
             "expected = [outcome(lambda: Path.home() / '.cache' / 'vintal' / 'ghdl' / 'unisim'),\n"
             "            outcome(lambda: Path.home() / '.nvc' / 'lib')]\n"
             "def layer():\n"
             "    from vintal_core.sim import vendor_libraries as vl\n"
             "    return vl\n"
             "got = [outcome(lambda: layer().GHDL_UNISIM_WORKDIR), outcome(lambda: layer()._nvc_lib_dir())]\n"
             "print(expected == got, expected, got)\n")
    done = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True, timeout=60)
    assert done.stdout.startswith("True "), done.stdout + done.stderr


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


# ---------------------------------------------------------------------------------------------
# With the real tools on the check module's own two-file mirror

TOOLS = [pytest.param("ghdl", marks=needs_ghdl), pytest.param("nvc", marks=needs_nvc)]

# A user's design that instantiates the component BUFG from unisim.vcomponents.
USER_DESIGN = """library ieee;
use ieee.std_logic_1164.all;
library unisim;
use unisim.vcomponents.all;
entity top is
  port (clk_in : in std_logic; clk : out std_logic);
end entity top;
architecture rtl of top is
begin
  buffer_0 : BUFG port map (O => clk, I => clk_in);
end architecture rtl;
"""


def library_place(manager, tool):
    return manager.workdir if tool == "ghdl" else manager.nvc_lib / "unisim"


def marker_of(tool):
    return "unisim-obj08.cf" if tool == "ghdl" else "_NVC_LIB"


def serves_a_users_design(manager, tool, where):
    """Analyses USER_DESIGN against the published library in a fresh directory WHERE."""
    where.mkdir()
    (where / "top.vhd").write_text(USER_DESIGN)
    if tool == "ghdl":
        argv = ["ghdl", "-a", "--std=08", f"-P{manager.workdir}", "top.vhd"]
    else:
        argv = ["nvc", "-L", str(manager.nvc_lib), "--std=2008", "--work=work:work", "-a", "top.vhd"]
    done = subprocess.run(argv, cwd=where, capture_output=True, text=True, timeout=120)
    return done.returncode == 0, done.stdout + done.stderr


def check_mirror(tmp_path):
    """The mirror exactly as the check module plants it."""
    sys.path.insert(0, str(REPO_ROOT / "vintal_core" / "sim" / "tests"))
    try:
        import test_unisim_fallback_effect
    finally:
        sys.path.pop(0)
    return test_unisim_fallback_effect._plant_mirror(tmp_path)


class CountingSubprocess:
    """The subprocess module, counting the tool processes the layer starts."""

    def __init__(self):
        self.runs = []

    def __getattr__(self, name):
        return getattr(subprocess, name)

    def run(self, argv, **kwargs):
        self.runs.append([os.fspath(arg) for arg in argv])
        return subprocess.run(argv, **kwargs)


def nvc_release():
    """The release of the nvc on PATH, (major, minor)."""
    done = subprocess.run(["nvc", "--version"], capture_output=True, text=True, timeout=60)
    return tuple(int(part) for part in done.stdout.split()[1].split(".")[:2])


@pytest.mark.parametrize("tool", TOOLS)
def test_one_tool_process_publishes_a_library_that_serves_a_users_design(manager, monkeypatch, tmp_path, tool):
    monkeypatch.setenv("QX_UNISIM_SRC", str(check_mirror(tmp_path)))
    counting = CountingSubprocess()
    monkeypatch.setattr(vl, "subprocess", counting)
    assert getattr(vl, f"ensure_{tool}_unisim")(verbose=True) is True
    analysing = [run for run in counting.runs if "-a" in run]
    # The check costs no second process, where nvc can analyse without saving (1.15 on).
    assert len(analysing) == (1 if tool == "ghdl" or nvc_release() >= (1, 15) else 2), counting.runs
    assert getattr(vl, f"{tool}_unisim_available")() is True
    ok, output = serves_a_users_design(manager, tool, tmp_path / "user")
    assert ok, output
    assert sorted(p.name for p in library_place(manager, tool).parent.iterdir()) == ["unisim"]


# The real nvc behind a wrapper that answers --version as told (and notes that it was asked).
RELEASE_WRAPPER = """#!/bin/sh
if [ "$1" = --version ]; then
    echo asked >> "$WRAPPER_ASKED"
    printf '%s\\n' "$WRAPPER_ANSWER"
    exit "$WRAPPER_STATUS"
fi
exec "$WRAPPER_REAL" "$@"
"""


@needs_nvc
@pytest.mark.parametrize(("answer", "status", "one_process"), [
    ("nvc 1.22.1 (Using LLVM 14.0.6)", 0, True),
    ("nvc 2.0-devel", 0, True),
    ("nvc 1.11.3 (Using LLVM 14.0.6)", 0, False),
    # An nvc that does not say its release is taken for an older one.
    ("nvc 1.22.1", 1, False),
    ("a simulator", 0, False),
    ("nvc x.y", 0, False),
], ids=["1.22.1", "2.0-devel", "1.11.3", "--version fails", "no release", "no digits"])
def test_nvc_is_asked_its_release_once_per_executable(manager, monkeypatch, tmp_path, answer, status, one_process):
    if one_process and nvc_release() < (1, 15):
        pytest.skip("the nvc installed here has no --no-save")
    monkeypatch.setenv("QX_UNISIM_SRC", str(check_mirror(tmp_path)))
    wrapper = tmp_path / "bin" / "nvc"
    wrapper.parent.mkdir()
    wrapper.write_text(RELEASE_WRAPPER)
    wrapper.chmod(0o755)
    asked = tmp_path / "asked"
    for name, value in (("REAL", shutil.which("nvc")), ("ASKED", asked), ("ANSWER", answer), ("STATUS", status)):
        monkeypatch.setenv(f"WRAPPER_{name}", str(value))
    monkeypatch.setenv("PATH", f"{wrapper.parent}{os.pathsep}{os.environ['PATH']}")
    counting = CountingSubprocess()
    monkeypatch.setattr(vl, "subprocess", counting)
    monkeypatch.setattr(vl, "_nvc_releases", {})
    for build in range(3):
        if build == 2:
            # Another executable in that place (a new install): asked again.
            os.utime(wrapper, ns=(0, 0))
        counting.runs.clear()
        assert vl.ensure_nvc_unisim() is True
        assert len([run for run in counting.runs if "-a" in run]) == (1 if one_process else 2), counting.runs
        ok, output = serves_a_users_design(manager, "nvc", tmp_path / f"user{build}")
        assert ok, output
        assert sorted(p.name for p in manager.nvc_lib.iterdir()) == ["unisim"]
        shutil.rmtree(manager.nvc_lib / "unisim")
    assert asked.read_text().splitlines() == ["asked", "asked"]


# A shim ahead of the real tool on PATH: counts the runs, and on the run SHIM_AT sends
# SHIM_SIGNAL to the builder once the real tool is done, then waits for the builder to go.
# With SHIM_BREAK it leaves GHDL's library file as GHDL does when its write fails (a full
# disk): empty, with exit status 0.
SHIM = """#!/bin/sh
echo run >> "$SHIM_LOG"
runs=$(wc -l < "$SHIM_LOG")
"$SHIM_REAL" "$@"
status=$?
if [ -n "$SHIM_BREAK" ] && [ "$status" = 0 ]; then
    for arg; do case $arg in --work=unisim) compile=1;; --workdir=*) workdir=${arg#--workdir=};; esac; done
    if [ -n "$compile" ]; then : > "$workdir/unisim-obj08.cf"; fi
fi
if [ "$runs" = "$SHIM_AT" ]; then
    echo signalled >> "$SHIM_LOG.events"
    kill -"$SHIM_SIGNAL" "$PPID"
    for _ in $(seq 500); do kill -0 "$PPID" 2>/dev/null || exit 0; sleep 0.01; done
fi
exit $status
"""

# Ctrl-C as in a terminal, also when this suite runs as a background job of a shell script,
# which starts it with SIGINT ignored (and Python then installs no handler).
BUILDER = """import signal, sys
from pathlib import Path
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, sys.argv[1])
from vintal_core.sim import vendor_libraries as vl
vl.GHDL_UNISIM_WORKDIR = Path(sys.argv[2])
vl._ghdl_unisim_read_dirs = lambda: []
vl._nvc_lib_dir = lambda: Path(sys.argv[3])
vl._vivado_source_dir = lambda: None
print(getattr(vl, f"ensure_{sys.argv[4]}_unisim")(verbose=True))
"""


@pytest.fixture
def shim(tmp_path, monkeypatch):
    def install(tool, **settings):
        bin_dir = tmp_path / "shim"
        bin_dir.mkdir(exist_ok=True)
        (bin_dir / tool).write_text(SHIM)
        (bin_dir / tool).chmod(0o755)
        monkeypatch.setenv("SHIM_REAL", shutil.which(tool))
        monkeypatch.setenv("SHIM_LOG", str(tmp_path / "shim.log"))
        for name, value in settings.items():
            monkeypatch.setenv(f"SHIM_{name.upper()}", str(value))
        monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
        return tmp_path / "shim.log.events"
    return install


def build_in_a_child(manager, tool):
    argv = [sys.executable, "-c", BUILDER, str(REPO_ROOT), str(manager.workdir), str(manager.nvc_lib), tool]
    return subprocess.run(argv, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("tool, broken", [pytest.param("ghdl", True, marks=needs_ghdl),
                                          pytest.param("ghdl", False, marks=needs_ghdl),
                                          pytest.param("nvc", False, marks=needs_nvc)])
@pytest.mark.parametrize("signal_name", ["INT", "TERM", "KILL"])
# nvc's runs: its release asked, then the compile (and before nvc 1.15 the check apart).
@pytest.mark.parametrize("at_run", [1, 2, 3])
def test_a_signal_at_any_tool_run_never_leaves_an_unchecked_library_counted(manager, monkeypatch, shim, tmp_path,
                                                                           tool, broken, signal_name, at_run):
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    events = shim(tool, at=at_run, signal=signal_name, **({"break": 1} if broken else {}))
    child = build_in_a_child(manager, tool)
    signalled = events.exists()
    if not signalled:
        # The compile ran to its end: its answer is whether the library is sound.
        assert child.stdout.splitlines()[-1:] == [str(not broken)], child.stderr
    monkeypatch.delenv("SHIM_AT")
    # A library is counted only when its check passed, in a process that lived to see it.
    available = getattr(vl, f"{tool}_unisim_available")()
    assert available is (not signalled and not broken), child.stderr
    if available:
        ok, output = serves_a_users_design(manager, tool, tmp_path / "user")
        assert ok, output
    # The next build, undisturbed, removes what the killed one left and publishes.
    monkeypatch.delenv("SHIM_BREAK", raising=False)
    assert getattr(vl, f"ensure_{tool}_unisim")() is True
    assert sorted(p.name for p in library_place(manager, tool).parent.iterdir()) == ["unisim"]


@needs_ghdl
@pytest.mark.parametrize("in_cwd", ["a sound unisim library", "a broken unisim library"])
@pytest.mark.parametrize("broken", [False, True])
def test_the_callers_working_directory_changes_nothing(manager, monkeypatch, shim, tmp_path, in_cwd, broken):
    # GHDL also reads a unisim-obj08.cf in the current directory: a user's project may hold one.
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    project = tmp_path / "project"
    project.mkdir()
    sound = ghdl("-a", "--std=08", "--work=unisim", str(manager.mirror / "unisim_VPKG.vhd"),
                 str(manager.mirror / "unisim_VCOMP.vhd"), cwd=project)
    assert sound.returncode == 0, sound.stderr
    if in_cwd == "a broken unisim library":
        (project / "unisim-obj08.cf").write_text("v 4\n")
    if broken:
        shim("ghdl", at=0, signal="INT", **{"break": 1})
    monkeypatch.chdir(project)
    assert vl.ensure_ghdl_unisim() is (not broken)
    assert vl.ghdl_unisim_available() is (not broken)
    if not broken:
        ok, output = serves_a_users_design(manager, "ghdl", tmp_path / "user")
        assert ok, output


@pytest.mark.parametrize("tool", TOOLS)
@pytest.mark.parametrize("layout", ["the library's place", "inside it", "a link to it", "the place links to them",
                                    "the cache mirror inside it"])
def test_sources_in_the_librarys_place_are_refused_and_kept(manager, monkeypatch, capsys, tmp_path, tool, layout):
    place = library_place(manager, tool)
    sources = {"the library's place": place, "inside it": place / "src", "a link to it": place,
               "the place links to them": tmp_path / "elsewhere",
               "the cache mirror inside it": place / "xdg" / "vintal" / "unisim-src"}[layout]
    files = {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP, "notes.txt": "mine\n"}
    plant(sources, files)
    if layout == "a link to it":
        (tmp_path / "link").symlink_to(place)
        monkeypatch.setenv("QX_UNISIM_SRC", str(tmp_path / "link"))
    elif layout == "the place links to them":
        place.parent.mkdir(parents=True, exist_ok=True)
        place.symlink_to(sources)
        monkeypatch.setenv("QX_UNISIM_SRC", str(sources))
    elif layout == "the cache mirror inside it":
        monkeypatch.delenv("QX_UNISIM_SRC")
        monkeypatch.setenv("XDG_CACHE_HOME", str(place / "xdg"))
    else:
        monkeypatch.setenv("QX_UNISIM_SRC", str(sources))
    assert getattr(vl, f"ensure_{tool}_unisim")() is False
    assert "refusing to compile" in capsys.readouterr().err
    assert {name: (sources / name).read_text() for name in files} == files
    assert getattr(vl, f"{tool}_unisim_available")() is False


@pytest.mark.parametrize("tool", TOOLS)
def test_a_full_disk_is_reported_as_such(manager, monkeypatch, capsys, tmp_path, tool):
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + mounted.stderr.decode(errors="replace"))
    try:
        with open(disk / "filler", "wb") as filler:
            try:
                filler.write(b"\0" * (1 << 20))
            except OSError:
                pass
        monkeypatch.setattr(vl, "GHDL_UNISIM_WORKDIR", disk / "ghdl" / "unisim")
        monkeypatch.setattr(vl, "_nvc_lib_dir", lambda: disk / "nvc")
        assert getattr(vl, f"ensure_{tool}_unisim")() is False
        err = capsys.readouterr().err
        assert "No space left on device" in err and "does not serve a design" not in err, err
        assert getattr(vl, f"{tool}_unisim_available")() is False
        # Nothing but the library's (empty) parent is left beside the filler.
        assert sorted(str(p.relative_to(disk)) for p in disk.rglob("*")) == ["filler", tool]
    finally:
        subprocess.run(["umount", str(disk)], check=True)


# ---------------------------------------------------------------------------------------------
# Places the layer cannot read: the answer is False with the reason, never an exception

# A child's layer, every place it reads or writes under the directory argv[2].
LAYER_UNDER_ROOT = """\
sys.path.insert(0, sys.argv[1])
from vintal_core.sim import vendor_libraries as vl
root = Path(sys.argv[2])
vl.GHDL_UNISIM_WORKDIR = root / "cache" / "ghdl" / "unisim"
vl._ghdl_unisim_read_dirs = lambda: []
vl._nvc_lib_dir = lambda: root / "nvc" / "lib"
vl._vivado_source_dir = lambda: None
os.environ["QX_UNISIM_SRC"] = str(root / "mirror")
"""

ERROR_CHILD = """import os, sys
from pathlib import Path
""" + LAYER_UNDER_ROOT + """exec(sys.argv[3])
print(repr(result))
"""

LOCKED = "locked"
LONG = "x" * 300

# (case, what the child runs with `vl` and `root`, the value it must leave in `result`, a
# text its standard error must hold)
UNREADABLE = [
    ("cache cannot be searched, availability", f"vl.GHDL_UNISIM_WORKDIR = root / '{LOCKED}' / 'unisim';"
     " result = vl.ghdl_unisim_available()", False, ""),
    ("cache cannot be searched, ensure", f"vl.GHDL_UNISIM_WORKDIR = root / '{LOCKED}' / 'unisim';"
     " result = vl.ensure_ghdl_unisim()", False, "Permission denied"),
    ("nvc library directory cannot be searched", f"vl._nvc_lib_dir = lambda: root / '{LOCKED}' / 'lib';"
     " result = (vl.nvc_unisim_available(), vl.ensure_nvc_unisim())", (False, False), "Permission denied"),
    ("a read directory cannot be searched", f"vl._ghdl_unisim_read_dirs = lambda: [root / '{LOCKED}' / 'v08'];"
     " result = vl.ghdl_unisim_available()", False, ""),
    ("sources cannot be searched", f"os.environ['QX_UNISIM_SRC'] = str(root / '{LOCKED}' / 'src');"
     " result = (vl._ensure_unisim_sources(), vl.ensure_ghdl_unisim())", (False, False), "Permission denied"),
    ("work directory name too long", f"vl.GHDL_UNISIM_WORKDIR = root / '{LONG}';"
     " result = (vl.ghdl_unisim_available(), vl.ensure_ghdl_unisim())", (False, False), "File name too long"),
    ("nvc library directory name too long", f"vl._nvc_lib_dir = lambda: root / '{LONG}';"
     " result = (vl.nvc_unisim_available(), vl.ensure_nvc_unisim())", (False, False), "File name too long"),
    ("source directory name too long", f"os.environ['QX_UNISIM_SRC'] = str(root / '{LONG}');"
     " result = (vl._ensure_unisim_sources(), vl.ensure_nvc_unisim())", (False, False), "File name too long"),
]


def without_root_privileges():
    """The command prefix that makes a root process obey file permissions, as a user's does."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        pytest.skip("root ignores file permissions, and setpriv is not installed to drop that")
    return ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]


@pytest.mark.parametrize("name, code, expected, reason", UNREADABLE, ids=[case[0] for case in UNREADABLE])
def test_places_that_cannot_be_read_answer_false_with_the_reason(tmp_path, name, code, expected, reason):
    plant(tmp_path / "mirror", {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    locked = tmp_path / LOCKED
    plant(locked / "src", {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    locked.chmod(0)
    try:
        child = subprocess.run([*without_root_privileges(), sys.executable, "-c", ERROR_CHILD, str(REPO_ROOT),
                                str(tmp_path), code], capture_output=True, text=True, timeout=60)
    finally:
        locked.chmod(0o755)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[-1:] == [repr(expected)]
    assert reason in child.stderr
    assert [p.name for p in tmp_path.rglob(".*")] == []


@needs_ghdl
def test_an_analyse_order_that_is_not_utf8_names_files_byte_for_byte(manager, tmp_path):
    odd = os.fsdecode(b"BUFG-\xff.vhd")
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP, f"primitive/{odd}": BUFG_MODEL})
    (manager.mirror / "primitive" / "vhdl_analyze_order").write_bytes(b"# \xe9t\xe9\n" + os.fsencode(odd) + b"\n")
    assert vl.ensure_ghdl_unisim() is True
    assert elaborates_top(manager.workdir, tmp_path)


# ---------------------------------------------------------------------------------------------
# Tier outcomes


@pytest.mark.parametrize("tool", ["ghdl", "nvc"])
def test_without_sources_ensure_answers_false_and_runs_nothing(manager, monkeypatch, capsys, tool):
    manager.mirror.mkdir()
    counting = CountingSubprocess()
    monkeypatch.setattr(vl, "subprocess", counting)
    assert getattr(vl, f"ensure_{tool}_unisim")() is False
    assert counting.runs == []
    assert "no unisim sources" in capsys.readouterr().err


@needs_ghdl
@pytest.mark.parametrize("models, runs", [
    # Every model accepted: Tier-1, the packages and then all models in one run.
    ({"BUFG.vhd": BUFG_MODEL}, [("unisim_VPKG.vhd", "unisim_VCOMP.vhd"), ("BUFG.vhd",)]),
    # One model rejected: Tier-1 fails, Tier-2 compiles file by file and leaves it out.
    ({"BUFG.vhd": BUFG_MODEL, "BROKEN.vhd": BROKEN},
     [("unisim_VPKG.vhd", "unisim_VCOMP.vhd"), ("BROKEN.vhd", "BUFG.vhd"),
      ("unisim_VPKG.vhd", "unisim_VCOMP.vhd"), ("BROKEN.vhd",), ("BUFG.vhd",)]),
])
def test_vivado_tiers_run_the_models_with_relaxed_options(manager, monkeypatch, tmp_path, models, runs):
    vivado = tmp_path / "vivado" / "data" / "vhdl" / "src"
    plant(vivado / "unisims", {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP,
                               **{f"primitive/{name}": text for name, text in models.items()}})
    monkeypatch.setattr(vl, "_vivado_source_dir", lambda: vivado)
    counting = CountingSubprocess()
    monkeypatch.setattr(vl, "subprocess", counting)
    assert vl.ensure_ghdl_unisim() is True
    assert [tuple(Path(arg).name for arg in run if arg.endswith(".vhd")) for run in counting.runs] == runs
    for run in counting.runs:
        relaxed = all(option in run for option in ("-fexplicit", "-frelaxed", "-fsynopsys", "--no-vital-checks"))
        assert relaxed is ("unisim_VPKG.vhd" not in run[-2]), run
    assert elaborates_top(manager.workdir, tmp_path)


@needs_ghdl
def test_a_refused_publishing_rename_is_reported_and_its_staging_reclaimed_later(manager, tmp_path):
    # The library's parent stops taking entries while GHDL compiles: the rename into place
    # fails, and the staging directory cannot be removed either.
    plant(tmp_path / "mirror", {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    parent = manager.workdir.parent
    code = ("import subprocess as sp, types\n"
            "def run(argv, **kw):\n"
            "    done = sp.run(argv, **kw)\n"
            "    vl.GHDL_UNISIM_WORKDIR.parent.chmod(0o555)\n"
            "    return done\n"
            "vl.GHDL_UNISIM_WORKDIR = root / 'cache' / 'vintal' / 'ghdl' / 'unisim'\n"
            "vl.subprocess = types.SimpleNamespace(run=run, DEVNULL=sp.DEVNULL)\n"
            "result = vl.ensure_ghdl_unisim()")
    try:
        child = subprocess.run([*without_root_privileges(), sys.executable, "-c", ERROR_CHILD, str(REPO_ROOT),
                                str(tmp_path), code], capture_output=True, text=True, timeout=60)
    finally:
        if parent.exists():
            parent.chmod(0o755)
    assert child.stdout.splitlines()[-1:] == ["False"], child.stderr
    assert "Permission denied" in child.stderr
    assert [p.name.startswith(".+") for p in parent.iterdir()] == [True]  # a staging directory
    assert vl.ensure_ghdl_unisim() is True
    assert sorted(p.name for p in parent.iterdir()) == ["unisim"]


# ---------------------------------------------------------------------------------------------
# Path lengths

PATH_MAX = os.pathconf("/", "PC_PATH_MAX")


def directory_of_length(root: Path, length: int) -> Path:
    """A real directory below ROOT whose absolute path is LENGTH bytes long."""
    path = str(root)
    while length - len(path) > 250:
        path += "/" + "d" * 199
    path += "/" + "d" * (length - len(path) - 1)
    os.makedirs(path)
    return Path(path)


@pytest.mark.parametrize("tool", TOOLS)
def test_a_library_whose_path_fits_is_built_however_deep(manager, monkeypatch, tmp_path, tool):
    # The library's place and every file the tools write in it fit PATH_MAX with a few bytes to
    # spare, so a staging place any longer than the library's own path would not.
    plant(manager.mirror, {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    longest = len("/UNISIM.VCOMPONENTS") if tool == "nvc" else len("/unisim-obj08.cf")
    parent = directory_of_length(tmp_path / "deep", PATH_MAX - 1 - longest - len("/unisim") - 6)
    assert len(str(parent / "unisim")) + longest == PATH_MAX - 1 - 6
    manager.workdir, manager.nvc_lib = parent / "unisim", parent
    monkeypatch.setattr(vl, "GHDL_UNISIM_WORKDIR", manager.workdir)
    monkeypatch.setattr(vl, "_nvc_lib_dir", lambda: parent)
    assert getattr(vl, f"ensure_{tool}_unisim")() is True
    assert getattr(vl, f"{tool}_unisim_available")() is True
    assert sorted(p.name for p in parent.iterdir()) == ["unisim"]
    served, output = serves_a_users_design(manager, tool, tmp_path / "user")
    assert served, output


# ---------------------------------------------------------------------------------------------
# Two users of one cache

OTHER_UID = 65534  # nobody

# Builds or asks as the user in argv[3] under the umask in argv[4]: the layer is imported (and
# every module it imports on the way) as root, then the process becomes that user.
AS_USER = """\
import hashlib, os, shlex, shutil, subprocess, sys, tempfile
from pathlib import Path
""" + LAYER_UNDER_ROOT + """\
os.umask(int(sys.argv[4], 8))
uid = int(sys.argv[3])
if uid != 0:
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
tool = sys.argv[5]
print(repr((getattr(vl, f"ensure_{tool}_unisim")(), getattr(vl, f"{tool}_unisim_available")())))
"""


def searchable_by_everybody(directory: Path) -> bool:
    return all(path.stat().st_mode & 0o001 for path in [directory, *directory.parents])


@pytest.fixture
def shared_place():
    """A directory every user may search: tmp_path lies in root's own 0700 directory, and so
    may TMPDIR (`make test` gives each run one)."""
    bases = [Path(base) for base in (tempfile.gettempdir(), "/tmp", "/var/tmp") if Path(base).is_dir()]
    base = next((base for base in bases if searchable_by_everybody(base)), None)
    if base is None:
        pytest.skip("no temporary directory here that every user may search")
    place = Path(tempfile.mkdtemp(prefix="vintal-shared-", dir=base))
    place.chmod(0o755)
    yield place
    shutil.rmtree(place)


def as_user(place, uid, umask, tool):
    done = subprocess.run([sys.executable, "-c", AS_USER, str(REPO_ROOT), str(place), str(uid), oct(umask), tool],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return eval(done.stdout.splitlines()[-1]), done.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="a second user needs root")
@pytest.mark.parametrize("tool", TOOLS)
@pytest.mark.parametrize("umask", [0o022, 0o027, 0o077], ids=["umask 022", "umask 027", "umask 077"])
def test_the_library_has_the_mode_of_the_umask_and_another_user_reads_it_or_is_told(shared_place, tool, umask):
    plant(shared_place / "mirror", {"unisim_VPKG.vhd": VPKG, "unisim_VCOMP.vhd": VCOMP})
    library = shared_place / "cache" / "ghdl" / "unisim" if tool == "ghdl" else shared_place / "nvc" / "lib" / "unisim"
    # A cache that everybody may read, as the first user's umask 022 made it.
    library.parent.mkdir(parents=True)
    for place in [shared_place / "mirror", *library.parent.parents]:
        if place.is_relative_to(shared_place):
            place.chmod(0o755)
    library.parent.chmod(0o755)
    assert as_user(shared_place, 0, umask, tool)[0] == (True, True)
    # As the tool makes its directories and files: what the umask leaves of 0777 and 0666.
    assert library.stat().st_mode & 0o777 == 0o777 & ~umask
    assert (library / marker_of(tool)).stat().st_mode & 0o666 == 0o666 & ~umask
    readable = umask & 0o005 == 0
    answer, err = as_user(shared_place, OTHER_UID, 0o022, tool)
    assert answer == (readable, readable), err
    if not readable:
        assert f"{library} cannot be read by this user (uid {OTHER_UID})" in err, err
        assert f"chmod -R a+rX {library}" in err
        assert sorted(p.name for p in library.parent.iterdir()) == ["unisim"]
    elif tool == "ghdl":
        # The other user's own GHDL uses the library (GHDL is everybody's; nvc here is root's).
        user = shared_place / "user"
        user.mkdir(mode=0o777)
        user.chmod(0o777)
        (user / "top.vhd").write_text(USER_DESIGN)
        done = subprocess.run(["ghdl", "-a", "--std=08", f"-P{library}", "top.vhd"], cwd=user, user=OTHER_UID,
                              group=OTHER_UID, extra_groups=[], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
