"""A sound unisim manager in Python: the stand-in the fault table breaks one way at a time."""

import os
import subprocess
from pathlib import Path

GHDL_UNISIM_WORKDIR = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "vintal" / "ghdl-unisim"


def _vivado_source_dir():
    found = os.environ.get("XILINX_VIVADO")
    return Path(found) / "data" / "vhdl" / "src" if found else None


def _ensure_unisim_sources(verbose=False):
    return _vivado_source_dir() is not None


def _resolve_unisim_path():
    return _vivado_source_dir() / "unisims"


def _nvc_lib_dir():
    return Path.home() / ".nvc" / "lib"


def _ghdl_unisim_read_dirs():
    return [Path("/usr/lib/ghdl/vendors/xilinx-vivado")]


def _tier3_sources():
    if not _ensure_unisim_sources(verbose=False):
        return None
    src = _resolve_unisim_path()
    return [str(src / "unisim_VPKG.vhd"), str(src / "unisim_VCOMP.vhd")]


def nvc_unisim_available():
    return (_nvc_lib_dir() / "unisim" / "_NVC_LIB").exists()


def ensure_nvc_unisim(verbose=False):
    if nvc_unisim_available():
        return True
    sources = _tier3_sources()
    if sources is None:
        return False
    library = _nvc_lib_dir() / "unisim"
    library.parent.mkdir(parents=True, exist_ok=True)
    command = ["nvc", "--std=2008", f"--work=unisim:{library}", "-a", *sources]
    done = subprocess.run(command, capture_output=not verbose, text=True)
    return done.returncode == 0 and nvc_unisim_available()


def ghdl_unisim_available():
    return any((directory / "unisim-obj08.cf").exists() for directory in [GHDL_UNISIM_WORKDIR, *_ghdl_unisim_read_dirs()])


def ensure_ghdl_unisim(verbose=False):
    if ghdl_unisim_available():
        return True
    sources = _tier3_sources()
    if sources is None:
        return False
    GHDL_UNISIM_WORKDIR.mkdir(parents=True, exist_ok=True)
    command = ["ghdl", "-a", "--std=08", "--work=unisim", f"--workdir={GHDL_UNISIM_WORKDIR}", *sources]
    done = subprocess.run(command, capture_output=not verbose, text=True)
    return done.returncode == 0 and ghdl_unisim_available()
