"""Two processes building GHDL's unisim into one cache at once: one library, whole and usable."""

import os
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# No nvc here: a stand-in that writes the library directory with its marker, as nvc's
# analysis does, so the race of publishing nvc's library runs too.
STAND_IN_NVC = textwrap.dedent("""\
    import os, sys
    work = next(arg.split(":", 1)[1] for arg in sys.argv if arg.startswith("--work="))
    if "-a" not in sys.argv:
        sys.exit(1)
    os.makedirs(work, exist_ok=True)
    open(os.path.join(work, "_NVC_LIB"), "w").close()
""")
needs_ghdl = pytest.mark.skipif(shutil.which("ghdl") is None, reason="ghdl not installed")

VCOMP = textwrap.dedent("""\
    library ieee;
    use ieee.std_logic_1164.all;
    package vcomponents is
      component BUFG
        port (O : out std_logic; I : in std_logic);
      end component;
    end package vcomponents;
""")
VPKG = "package vpkg is\n  constant unisim_marker : integer := 1;\nend package vpkg;\n"

# Waits for the go file so that all compiles start together, then builds for the tool.
BUILDER = textwrap.dedent("""\
    import sys, time
    from pathlib import Path
    from vintal_core.sim import vendor_libraries as vl
    vl._ghdl_unisim_read_dirs = lambda: []
    go, tool = Path(sys.argv[1]), sys.argv[2]
    Path(sys.argv[3]).touch()
    while not go.exists():
        time.sleep(0.001)
    print(getattr(vl, f"ensure_{tool}_unisim")(), getattr(vl, f"{tool}_unisim_available")())
""")

DESIGN = textwrap.dedent("""\
    library ieee;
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
""")


@pytest.fixture
def mirror(tmp_path):
    src = tmp_path / "unisim_src"
    src.mkdir()
    (src / "unisim_VCOMP.vhd").write_text(VCOMP)
    (src / "unisim_VPKG.vhd").write_text(VPKG)
    return src


def build_concurrently(tmp_path: Path, mirror: Path, tool: str, builders: int) -> list[tuple[str, str]]:
    env = {key: value for key, value in os.environ.items() if key != "XILINX_VIVADO"}
    env.update(XDG_CACHE_HOME=str(tmp_path / "cache"), HOME=str(tmp_path / "home"), QX_UNISIM_SRC=str(mirror),
               PYTHONPATH=str(ROOT))
    if tool == "nvc":
        tools = tmp_path / "bin"
        tools.mkdir()
        (tools / "nvc").write_text(f"#!{sys.executable}\n" + STAND_IN_NVC)
        (tools / "nvc").chmod(0o755)
        env["PATH"] = f"{tools}{os.pathsep}{env['PATH']}"
    go = tmp_path / "go"
    processes = [
        subprocess.Popen([sys.executable, "-c", BUILDER, str(go), tool, str(tmp_path / f"ready{index}")], env=env,
                         cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for index in range(builders)
    ]
    deadline = time.monotonic() + 60
    while not all((tmp_path / f"ready{index}").exists() for index in range(builders)):
        assert time.monotonic() < deadline and all(process.poll() is None for process in processes)
        time.sleep(0.005)
    go.touch()
    outputs = []
    for process in processes:
        out, err = process.communicate(timeout=120)
        assert process.returncode == 0, err
        outputs.append((out.strip(), err))
    return outputs


def analyse_against(library: Path, tmp_path: Path) -> subprocess.CompletedProcess:
    design = tmp_path / "top.vhd"
    design.write_text(DESIGN)
    return subprocess.run(["ghdl", "-a", "--std=08", f"--workdir={tmp_path}", f"-P{library}", str(design)],
                          capture_output=True, text=True, cwd=tmp_path)


# Three builders, not two: with two, the loser mostly finds the winner's library already
# available; a third makes the publishing renames themselves collide.
@pytest.mark.parametrize("round_", range(5))
@pytest.mark.parametrize("tool", [pytest.param("ghdl", marks=needs_ghdl), "nvc"])
def test_processes_compiling_at_once_leave_one_usable_library(tmp_path, mirror, tool, round_):
    outputs = build_concurrently(tmp_path, mirror, tool, 3)
    # Whichever published first, every caller ends with the library available.
    assert [out for out, _ in outputs] == ["True True"] * 3, outputs
    if tool == "ghdl":
        library, marker = tmp_path / "cache" / "vintal" / "ghdl" / "unisim", "unisim-obj08.cf"
    else:
        library, marker = tmp_path / "home" / ".nvc" / "lib" / "unisim", "_NVC_LIB"
    assert (library / marker).is_file()
    # No staging directory or set-aside library is left beside it.
    assert sorted(path.name for path in library.parent.iterdir()) == ["unisim"]
    if tool == "ghdl":
        analysed = analyse_against(library, tmp_path)
        assert analysed.returncode == 0, analysed.stderr


# The same race made deterministic in one process: a rival's library appears at the target
# at the worst moment, and must win cleanly over ours.

@pytest.fixture
def vl(monkeypatch, tmp_path, mirror):
    from vintal_core.sim import vendor_libraries

    monkeypatch.setattr(vendor_libraries, "_ghdl_unisim_read_dirs", lambda: [])
    monkeypatch.setattr(vendor_libraries, "_vivado_source_dir", lambda: None)
    monkeypatch.setenv("QX_UNISIM_SRC", str(mirror))
    monkeypatch.setattr(vendor_libraries, "GHDL_UNISIM_WORKDIR", tmp_path / "rival")
    assert vendor_libraries.ensure_ghdl_unisim() is True
    (tmp_path / "rival" / "rival.txt").write_text("published by the other process")
    monkeypatch.setattr(vendor_libraries, "GHDL_UNISIM_WORKDIR", tmp_path / "cache" / "unisim")
    return vendor_libraries


def rival_publishes(tmp_path):
    target = tmp_path / "cache" / "unisim"
    if not target.exists():
        shutil.copytree(tmp_path / "rival", target)


def during_the_rename(monkeypatch, vl, tmp_path):
    real_replace = os.replace

    def replace(src, dst):
        if Path(dst) == tmp_path / "cache" / "unisim":
            rival_publishes(tmp_path)
        return real_replace(src, dst)

    monkeypatch.setattr(os, "replace", replace)


def during_the_compile(monkeypatch, vl, tmp_path):
    real_run = subprocess.run

    class Subprocess:
        DEVNULL = subprocess.DEVNULL

        @staticmethod
        def run(argv, **kwargs):
            completed = real_run(argv, **kwargs)
            rival_publishes(tmp_path)
            return completed

    monkeypatch.setattr(vl, "subprocess", Subprocess)


@needs_ghdl
@pytest.mark.parametrize("rival", [during_the_rename, during_the_compile])
def test_a_library_published_meanwhile_by_another_process_wins(monkeypatch, tmp_path, vl, rival):
    rival(monkeypatch, vl, tmp_path)
    assert vl.ensure_ghdl_unisim() is True
    target = tmp_path / "cache" / "unisim"
    assert (target / "rival.txt").is_file()  # theirs stands, not swapped for ours
    assert vl.ghdl_unisim_available() is True
    assert sorted(path.name for path in target.parent.iterdir()) == ["unisim"]


@needs_ghdl
def test_a_failed_publish_over_a_leftover_leaves_nothing_beside_it(monkeypatch, tmp_path, vl):
    target = tmp_path / "cache" / "unisim"
    target.mkdir(parents=True)
    (target / "junk.txt").write_text("no library")
    real_replace = os.replace

    def replace(src, dst):
        if Path(dst) == target and Path(src).name == "unisim":
            raise PermissionError(13, "Permission denied", str(dst))
        return real_replace(src, dst)

    monkeypatch.setattr(os, "replace", replace)
    assert vl.ensure_ghdl_unisim() is False
    assert vl.ghdl_unisim_available() is False
    assert sorted(path.name for path in target.parent.iterdir()) == []
