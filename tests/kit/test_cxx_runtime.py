"""The modules carry their own C++ runtime, hidden: another C++ extension that uses the
shared libstdc++ works beside them in one process, in either load order and also when it
puts its symbols in the global scope (RTLD_GLOBAL), with exceptions thrown and caught inside
each of them."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
KIT_DIR = ROOT / "tests" / "kit"
SANITIZED = os.environ.get("VINTAL_SANITIZE") == "1"

# A C++ extension as another project would write it, against the same limited API, linked
# to the shared libstdc++ (g++'s default): it throws and catches a std::runtime_error and
# formats through an ostringstream (the locale machinery of that runtime).
FOREIGN = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sstream>
#include <stdexcept>
#include <string>

static PyObject* roundtrip(PyObject*, PyObject* arg) {
    const char* text = PyUnicode_AsUTF8AndSize(arg, nullptr);
    if (text == nullptr) return nullptr;
    try {
        throw std::runtime_error(std::string("caught: ") + text);
    } catch (const std::exception& e) {
        std::ostringstream out;
        out << e.what() << ' ' << 42;
        return PyUnicode_FromString(out.str().c_str());
    }
}

static PyMethodDef methods[] = {{"roundtrip", roundtrip, METH_O, nullptr}, {nullptr, nullptr, 0, nullptr}};
static PyModuleDef module = {PyModuleDef_HEAD_INIT, "foreign_cxx", nullptr, 0, methods,
                             nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_foreign_cxx(void) { return PyModule_Create(&module); }
"""

# In a child interpreter: load the two in the given order, then use both; each kit call
# below throws a C++ exception inside the kit module and turns it into a Python one there.
SCRIPT = textwrap.dedent("""\
    import os, sys
    foreign_dir, kit_dir, order, flags = sys.argv[1:5]
    sys.path[:0] = [foreign_dir, kit_dir]
    if flags == "global":
        sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)
    for name in order.split(","):
        __import__(name)
    import foreign_cxx, kit_probe
    results = [foreign_cxx.roundtrip("x")]
    for call in (lambda: kit_probe.text_length(b"bytes"), lambda: kit_probe.to_strings(5),
                 lambda: kit_probe.plain()):
        try:
            call()
        except TypeError as error:
            results.append(type(error).__name__)
    results.append(kit_probe.to_strings("abc"))
    results.append(foreign_cxx.roundtrip("y"))
    with open("/proc/self/maps") as maps:
        results.append("libstdc++" in maps.read())
    print(results)
""")


@pytest.fixture(scope="module")
def foreign(tmp_path_factory) -> Path:
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("g++ not installed")
    directory = tmp_path_factory.mktemp("foreign")
    source = directory / "foreign_cxx.cpp"
    source.write_text(FOREIGN)
    subprocess.run(
        [compiler, "-std=c++17", "-O1", "-shared", "-fPIC", "-DPy_LIMITED_API=0x030a0000",
         f"-I{sysconfig.get_paths()['include']}", str(source), "-o", str(directory / "foreign_cxx.abi3.so")],
        check=True, capture_output=True, timeout=120,
    )
    return directory


@pytest.mark.parametrize(
    ("order", "flags"),
    [("foreign_cxx,kit_probe", "local"), ("kit_probe,foreign_cxx", "local"),
     ("foreign_cxx,kit_probe", "global"), ("kit_probe,foreign_cxx", "global")],
)
def test_a_cxx_extension_on_the_shared_runtime_works_beside_ours(foreign, order, flags) -> None:
    completed = subprocess.run(
        [sys.executable, "-c", SCRIPT, str(foreign), str(KIT_DIR), order, flags],
        capture_output=True, text=True, timeout=60,
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.strip() == repr(
        ["caught: x 42", "TypeError", "TypeError", "TypeError", ["a", "b", "c"], "caught: y 42", True])


def built_modules() -> list[Path]:
    modules = sorted((ROOT / "vintal_core").rglob("*.abi3.so")) + sorted(KIT_DIR.glob("*.abi3.so"))
    assert modules, "no modules built (run `make build`)"
    return modules


@pytest.mark.skipif(SANITIZED, reason="sanitizer builds keep the shared C++ runtime")
def test_our_modules_need_no_shared_cxx_runtime() -> None:
    for module in built_modules():
        needed = subprocess.run(["readelf", "-d", str(module)], check=True, capture_output=True, text=True).stdout
        assert "libstdc++" not in needed and "libgcc_s" not in needed, module


def test_our_modules_export_only_their_init_entry() -> None:
    for module in built_modules():
        listed = subprocess.run(["nm", "-D", "--defined-only", str(module)], check=True, capture_output=True,
                                text=True).stdout
        exported = [line.split()[-1] for line in listed.splitlines() if line.strip()]
        assert exported == [f"PyInit_{module.name.split('.')[0]}"], module
