"""The C peers of bench/run.py's import rows: the least a C abi3 extension can be, built here
with the C compiler against the same limited API as the compiled modules."""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

# Single-phase, with N functions that take nothing and return None.
_PEER_SOURCE = """
#define PY_SSIZE_T_CLEAN
#include <Python.h>
static PyObject* f(PyObject* self, PyObject* args) { Py_RETURN_NONE; }
static PyMethodDef methods[] = {
%s    {NULL, NULL, 0, NULL}};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "%s", NULL, -1, methods};
PyMODINIT_FUNC PyInit_%s(void) { return PyModule_Create(&def); }
"""

# What a peer that binds symbols has besides: one function, never called, that refers to each,
# so that the dynamic loader binds them all at dlopen, as it binds a module's. They are declared
# as functions whatever they are (only the reference matters to the loader), in a file of their
# own that includes no header that would declare them otherwise.
_BINDINGS_SOURCE = """
%s
void bench_bind_all(int which) {
%s}
"""


def bound_symbols(library: str | Path) -> list[str] | None:
    """The dynamic symbols that loading LIBRARY must bind (its strong undefined ones, without
    their versions), or None without binutils' nm."""
    nm = shutil.which("nm")
    if nm is None:
        return None
    listing = subprocess.run([nm, "-D", "--undefined-only", "--format=posix", str(library)], capture_output=True,
                             text=True, check=True).stdout
    return sorted({line.split()[0].split("@")[0] for line in listing.splitlines() if line.split()[1:2] == ["U"]})


def needed_libraries(library: str | Path) -> list[str] | None:
    """The shared libraries that LIBRARY names to be loaded with it (its DT_NEEDED entries), or
    None without binutils' objdump."""
    objdump = shutil.which("objdump")
    if objdump is None:
        return None
    listing = subprocess.run([objdump, "-p", str(library)], capture_output=True, text=True, check=True).stdout
    return [line.split()[1] for line in listing.splitlines() if line.split()[:1] == ["NEEDED"]]


def build_peer(directory: Path, functions: int, symbols: list[str] = (), libraries: list[str] = ()) -> str:
    """The peer with FUNCTIONS functions, binding SYMBOLS too when it is loaded (from LIBRARIES,
    which it is linked with, as the module is), built into DIRECTORY (once) and named by what it
    is: the name of the module to import."""
    name = f"bench_peer_{functions}"
    if symbols or libraries:
        name += "_binding_" + hashlib.sha256(" ".join([*symbols, "|", *libraries]).encode()).hexdigest()[:12]
    if not (directory / f"{name}.abi3.so").exists():
        entries = "".join(f'    {{"f{i}", f, METH_NOARGS, NULL}},\n' for i in range(functions))
        sources = [directory / f"{name}.c"]
        sources[0].write_text(_PEER_SOURCE % (entries, name, name))
        if symbols:
            sources.append(directory / f"{name}_bindings.c")
            sources[1].write_text(_BINDINGS_SOURCE % ("".join(f"extern void {s}(void);\n" for s in symbols),
                                                      "".join(f"    if (which == {i}) {s}();\n"
                                                              for i, s in enumerate(symbols))))
        compiler = os.environ.get("CC") or shutil.which("cc") or "gcc"
        subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-DPy_LIMITED_API=0x030a0000", "-w",
                        f"-I{sysconfig.get_paths()['include']}", *map(str, sources), "-Wl,--no-as-needed",
                        *(f"-l:{library}" for library in libraries), "-o", str(directory / f"{name}.abi3.so")],
                       check=True)
    return name
