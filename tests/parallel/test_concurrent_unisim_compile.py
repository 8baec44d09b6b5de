"""Two processes building GHDL's unisim into one cache at once: one library, whole and usable."""

import errno
import fcntl
import os
import queue
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Without nvc: a stand-in that writes the library directory with its marker, as nvc's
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

# Waits for the go file so that all compiles start together, then builds for the tool. A
# builder whose test went away (its parent changed) without saying go gives up.
BUILDER = textwrap.dedent("""\
    import os, sys, time
    from pathlib import Path
    from vintal_core.sim import vendor_libraries as vl
    vl._ghdl_unisim_read_dirs = lambda: []
    go, tool = Path(sys.argv[1]), sys.argv[2]
    parent = os.getppid()
    Path(sys.argv[3]).touch()
    while not go.exists():
        if os.getppid() != parent:
            sys.exit("the test that started this builder is gone")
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


@pytest.fixture
def processes():
    """Starts processes for a test and owns them: whatever is still running when the test
    ends, passed or failed, is killed with its process group and reaped."""
    started: list[subprocess.Popen] = []

    def start(argv, **kwargs):
        process = subprocess.Popen(argv, start_new_session=True, **kwargs)
        started.append(process)
        return process

    yield start
    for process in started:
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        process.communicate()


def builder_environment(tmp_path: Path, mirror: Path, tool: str) -> dict[str, str]:
    """A builder's environment: the cache and home in TMP_PATH, the mirror, nvc or its stand-in."""
    env = {key: value for key, value in os.environ.items() if key != "XILINX_VIVADO"}
    env.update(XDG_CACHE_HOME=str(tmp_path / "cache"), HOME=str(tmp_path / "home"), QX_UNISIM_SRC=str(mirror),
               PYTHONPATH=str(ROOT))
    if tool == "nvc" and shutil.which("nvc") is None:
        tools = tmp_path / "bin"
        tools.mkdir()
        (tools / "nvc").write_text(f"#!{sys.executable}\n" + STAND_IN_NVC)
        (tools / "nvc").chmod(0o755)
        env["PATH"] = f"{tools}{os.pathsep}{env['PATH']}"
    return env


def build_concurrently(processes, tmp_path: Path, mirror: Path, tool: str, builders: int) -> list[tuple[str, str]]:
    env = builder_environment(tmp_path, mirror, tool)
    go = tmp_path / "go"
    started = [
        processes([sys.executable, "-c", BUILDER, str(go), tool, str(tmp_path / f"ready{index}")], env=env, cwd=ROOT,
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for index in range(builders)
    ]
    deadline = time.monotonic() + 60
    while not all((tmp_path / f"ready{index}").exists() for index in range(builders)):
        assert time.monotonic() < deadline and all(process.poll() is None for process in started)
        time.sleep(0.005)
    go.touch()
    outputs = []
    for process in started:
        out, err = process.communicate(timeout=120)
        assert process.returncode == 0, err
        outputs.append((out.strip(), err))
    return outputs


def analyse_against(tool: str, library: Path, tmp_path: Path) -> subprocess.CompletedProcess:
    design = tmp_path / "top.vhd"
    design.write_text(DESIGN)
    if tool == "ghdl":
        argv = ["ghdl", "-a", "--std=08", f"--workdir={tmp_path}", f"-P{library}", str(design)]
    else:
        argv = ["nvc", "-L", str(library.parent), "--std=2008", f"--work=work:{tmp_path}/work", "-a", str(design)]
    return subprocess.run(argv, capture_output=True, text=True, cwd=tmp_path)


# Three builders, not two: with two, the loser mostly finds the winner's library already
# available; a third makes the publishing renames themselves collide. Sixteen make every
# step of publishing meet a rival.
@pytest.mark.parametrize("builders, round_", [(3, 0), (3, 1), (3, 2), (3, 3), (3, 4), (16, 0)])
@pytest.mark.parametrize("tool", [pytest.param("ghdl", marks=needs_ghdl), "nvc"])
def test_processes_compiling_at_once_leave_one_usable_library(processes, tmp_path, mirror, tool, builders, round_):
    outputs = build_concurrently(processes, tmp_path, mirror, tool, builders)
    # Whichever published first, every caller ends with the library available.
    assert [out for out, _ in outputs] == ["True True"] * builders, outputs
    if tool == "ghdl":
        library, marker = tmp_path / "cache" / "vintal" / "ghdl" / "unisim", "unisim-obj08.cf"
    else:
        library, marker = tmp_path / "home" / ".nvc" / "lib" / "unisim", "_NVC_LIB"
    assert (library / marker).is_file()
    # No staging directory or set-aside library is left beside it.
    assert sorted(path.name for path in library.parent.iterdir()) == ["unisim"]
    if tool == "ghdl" or shutil.which("nvc") is not None:
        analysed = analyse_against(tool, library, tmp_path)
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


def blocked_on_lock(directory: Path) -> bool:
    """True when some process waits in flock(2) for the lock on DIRECTORY."""
    st = directory.stat()
    inode = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    return any("->" in line and "FLOCK" in line and inode in line for line in Path("/proc/locks").read_text().splitlines())


def during_the_compile(monkeypatch, vl, tmp_path, act):
    real_run = subprocess.run

    class Subprocess:
        DEVNULL = subprocess.DEVNULL

        @staticmethod
        def run(argv, **kwargs):
            completed = real_run(argv, **kwargs)
            act()
            return completed

    monkeypatch.setattr(vl, "subprocess", Subprocess)


@needs_ghdl
def test_publishing_waits_for_a_rival_that_is_publishing(monkeypatch, tmp_path, vl):
    # Once our compile is done, a rival takes the publishing lock (as a builder does while it
    # looks at the library's place and renames); ours must wait, then keep the rival's library.
    parent = tmp_path / "cache"
    held = queue.Queue()

    def rival_takes_the_lock():
        if held.empty() and not result:
            lock = os.open(parent, os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(lock, fcntl.LOCK_EX)
            held.put(lock)

    result = []
    during_the_compile(monkeypatch, vl, tmp_path, rival_takes_the_lock)
    builder = threading.Thread(target=lambda: result.append(vl.ensure_ghdl_unisim()))
    builder.start()
    lock = held.get(timeout=60)
    held.put(None)  # one rival only
    try:
        deadline = time.monotonic() + 30
        while not blocked_on_lock(parent):
            assert builder.is_alive() and time.monotonic() < deadline, "the builder published without the lock"
            time.sleep(0.005)
        rival_publishes(tmp_path)
    finally:
        os.close(lock)
        builder.join(60)
    assert result == [True]
    assert (parent / "unisim" / "rival.txt").is_file()  # theirs stands, not swapped for ours
    assert sorted(path.name for path in parent.iterdir()) == ["unisim"]


@needs_ghdl
def test_a_library_published_during_the_compile_by_another_process_wins(monkeypatch, tmp_path, vl):
    during_the_compile(monkeypatch, vl, tmp_path, lambda: rival_publishes(tmp_path))
    assert vl.ensure_ghdl_unisim() is True
    target = tmp_path / "cache" / "unisim"
    assert (target / "rival.txt").is_file()
    assert vl.ghdl_unisim_available() is True
    assert sorted(path.name for path in target.parent.iterdir()) == ["unisim"]


@needs_ghdl
@pytest.mark.parametrize("kind", ["file", "symbolic link"])
def test_what_appears_in_the_librarys_place_during_the_compile_is_kept(monkeypatch, tmp_path, vl, capsys, kind):
    target = tmp_path / "cache" / "unisim"

    def appear():
        if kind == "file":
            target.write_text("the user's notes")
        else:
            target.symlink_to(tmp_path / "nowhere")

    during_the_compile(monkeypatch, vl, tmp_path, appear)
    assert vl.ensure_ghdl_unisim() is False
    # The check at publishing, not the one before the compile (which saw nothing there).
    assert f"{target} is in the way: it appeared during the compile and holds no library" in capsys.readouterr().err
    if kind == "file":
        assert target.read_text() == "the user's notes"
    else:
        assert os.readlink(target) == str(tmp_path / "nowhere")
    assert sorted(path.name for path in target.parent.iterdir()) == ["unisim"]


@needs_ghdl
@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a file system needs root")
def test_a_failed_publish_is_reported_and_leaves_nothing_beside_it(tmp_path, vl, capsys):
    # A leftover in the library's place that cannot be moved aside: a mount point.
    target = tmp_path / "cache" / "unisim"
    target.mkdir(parents=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(target)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + mounted.stderr.decode(errors="replace"))
    try:
        (target / "junk.txt").write_text("no library")
        assert vl.ensure_ghdl_unisim() is False
        assert os.strerror(errno.EBUSY) in capsys.readouterr().err
        assert vl.ghdl_unisim_available() is False
        assert sorted(path.name for path in target.parent.iterdir()) == ["unisim"]
        assert (target / "junk.txt").read_text() == "no library"
    finally:
        subprocess.run(["umount", str(target)], check=True)


# A builder that waits for the publishing lock, in a process of its own (signal handlers run
# in the main thread): SIGALRM's handler, every argv[4] seconds, returns the first time and
# raises the second.
WAITING_BUILDER = textwrap.dedent("""\
    import os, signal, sys
    from pathlib import Path
    sys.path.insert(0, sys.argv[1])
    from vintal_core.sim import vendor_libraries as vl
    cache = Path(sys.argv[2])
    vl.GHDL_UNISIM_WORKDIR = cache / "unisim"
    vl._ghdl_unisim_read_dirs = lambda: []
    vl._vivado_source_dir = lambda: None
    os.environ["QX_UNISIM_SRC"] = sys.argv[3]

    class Interrupted(Exception):
        pass

    alarms = []

    def alarm(signum, frame):
        alarms.append(signum)
        if len(alarms) == 2:
            raise Interrupted

    signal.signal(signal.SIGALRM, alarm)
    signal.setitimer(signal.ITIMER_REAL, float(sys.argv[4]), float(sys.argv[4]))
    try:
        vl.ensure_ghdl_unisim()
    except Interrupted:
        print("interrupted after", len(alarms))
    finally:
        # A repeating timer left armed would end the interpreter's shutdown by SIGALRM.
        signal.setitimer(signal.ITIMER_REAL, 0)
""")


# The wait first tries the lock again and again, then (once it has said who holds the lock)
# blocks in flock(2): an interrupt ends either.
@needs_ghdl
@pytest.mark.parametrize("interval", [0.2, 1.5], ids=["while it tries", "while it waits"])
def test_a_signal_handler_that_raises_ends_the_wait_for_the_publishing_lock(tmp_path, interval):
    cache = tmp_path / "cache"
    cache.mkdir()
    mirror = tmp_path / "mirror"
    mirror.mkdir()
    (mirror / "unisim_VPKG.vhd").write_text(VPKG)
    (mirror / "unisim_VCOMP.vhd").write_text(VCOMP)
    lock = os.open(cache, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        completed = subprocess.run([sys.executable, "-c", WAITING_BUILDER, str(ROOT), str(cache), str(mirror),
                                    str(interval)], capture_output=True, text=True, timeout=60)
    finally:
        os.close(lock)
    assert (completed.returncode, completed.stdout.strip()) == (0, "interrupted after 2"), completed.stderr
    if interval > 1:
        assert f"waiting for process {os.getpid()}, which holds the lock on {cache}" in completed.stderr
    assert list(cache.iterdir()) == []


# A process that takes the publishing lock and stops itself while it holds it, as a builder
# stopped by Ctrl-Z or SIGSTOP would.
STOPPED_HOLDER = textwrap.dedent("""\
    import fcntl, os, signal, sys
    lock = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(lock, fcntl.LOCK_EX)
    print("held", flush=True)
    os.kill(os.getpid(), signal.SIGSTOP)
""")

VERBOSE_BUILDER = textwrap.dedent("""\
    import sys
    from vintal_core.sim import vendor_libraries as vl
    vl._ghdl_unisim_read_dirs = lambda: []
    tool = sys.argv[1]
    print(getattr(vl, f"ensure_{tool}_unisim")(verbose=True), getattr(vl, f"{tool}_unisim_available")())
""")


def is_stopped(pid: int) -> bool:
    return Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0] in ("T", "t")


@pytest.mark.parametrize("tool", [pytest.param("ghdl", marks=needs_ghdl), "nvc"])
def test_a_stopped_lock_holder_is_named_and_holds_up_only_the_publishing(processes, tmp_path, mirror, tool):
    env = builder_environment(tmp_path, mirror, tool)
    if tool == "ghdl":
        parent = tmp_path / "cache" / "vintal" / "ghdl"
    else:
        parent = tmp_path / "home" / ".nvc" / "lib"
    parent.mkdir(parents=True)
    # What killed compiles left: staging places of this release (a held directory with nvc's
    # library beside it, and a library whose holder's directory is gone), one of an earlier one.
    for name in (".+0000", ".=0000", ".=0007", ".unisim-staging-k1ll3d"):
        (parent / name).mkdir()
        (parent / name / "half-written").write_text("")
    holder = processes([sys.executable, "-c", STOPPED_HOLDER, str(parent)], stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "held\n"
    deadline = time.monotonic() + 30
    while not is_stopped(holder.pid):
        assert time.monotonic() < deadline
        time.sleep(0.01)
    builder = processes([sys.executable, "-c", VERBOSE_BUILDER, tool], env=env, cwd=ROOT, stdout=subprocess.PIPE,
                        stderr=subprocess.STDOUT, text=True)
    lines = queue.Queue()

    def read():
        for line in builder.stdout:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    seen = []
    waiting = f"unisim: waiting for process {holder.pid}, which holds the lock on {parent}"
    while not seen or not seen[-1].startswith(waiting):
        seen.append(lines.get(timeout=30))
        assert seen[-1] is not None, seen
    # It says that the holder is stopped and how to let it go on.
    assert f"(it is stopped: `kill -CONT {holder.pid}` lets it go on)" in seen[-1], seen
    # The leftovers were removed and the compile ran before the wait, outside the lock.
    assert any(line.startswith(f"unisim: $ {tool} ") for line in seen), seen
    assert not [path for path in parent.rglob("half-written")]
    assert builder.poll() is None
    holder.kill()
    while seen[-1] is not None:
        seen.append(lines.get(timeout=60))
    assert builder.wait(timeout=60) == 0 and seen[-2:] == ["True True\n", None], seen
    assert sorted(path.name for path in parent.iterdir()) == ["unisim"]
