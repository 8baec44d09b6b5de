// run_as_main: runs a compiled module as the main program, as `python FILE` runs a script.
//
//   build/run_as_main MODULE_FILE [ARG...]
//
// An extension module has no code object, so `python -m` and `python FILE` cannot start it.
// This embeds the interpreter of the project's virtual environment (the Python CMake was
// configured with, compiled in as VINTAL_PYTHON), creates the module from its definition,
// names it `__main__` with `__file__` set to the module's file, and runs its body: a body
// that tests `__name__ == "__main__"` takes its main-program branch. sys.argv is MODULE_FILE
// followed by the ARGs; the current directory comes first on sys.path, as with `python -m`,
// so that a checkout's own packages import. The environment is honoured as by `python`
// (PYTHONPATH, PYTHONOPTIMIZE=1 for -O, ...). The exit status is 0 once the body has run, 1
// when it raised, or the code of a SystemExit it raised.
#include "kit.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#ifndef VINTAL_PYTHON
#error "VINTAL_PYTHON must name the interpreter whose environment the launcher embeds"
#endif

namespace {

// The decoded texts live as long as the process: the interpreter keeps the program name
// until it is finalised, and the limited API offers no PyMem_RawFree to release them with.
wchar_t* decoded(const char* text) { return Py_DecodeLocale(text, nullptr); }

// Creates the module under its own name (the import system finds its init entry by that
// name), renames it `__main__`, and only then runs its body.
void run_module_as_main(const char* file) {
    kit::object os_path = kit::import("os.path");
    kit::object path = os_path.attr("abspath")(file);
    kit::object sys_path = kit::import("sys").attr("path");
    sys_path.attr("insert")(0, kit::import("os").attr("getcwd")());

    const std::string file_name = kit::to_string(os_path.attr("basename")(path));
    kit::object name = kit::str(file_name.substr(0, file_name.find('.')));
    kit::object util = kit::import("importlib.util");
    kit::object spec = util.attr("spec_from_file_location")(name, path);
    kit::object extension_loader = kit::import("importlib.machinery").attr("ExtensionFileLoader");
    if (spec.is_none() || !kit::isinstance(spec.attr("loader"), extension_loader))
        kit::raise(PyExc_ImportError, "run_as_main runs extension modules only");
    kit::object module = util.attr("module_from_spec")(spec);
    module.set_attr("__name__", kit::str("__main__"));
    module.set_attr("__file__", path);
    kit::set_item(kit::import("sys").attr("modules"), "__main__", module);
    spec.attr("loader").attr("exec_module")(module);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODULE_FILE [ARG...]\n", argv[0]);
        return 2;
    }
    wchar_t* program = decoded(VINTAL_PYTHON);
    std::vector<wchar_t*> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(decoded(argv[i]));
    if (program == nullptr || std::find(arguments.begin(), arguments.end(), nullptr) != arguments.end()) {
        std::fprintf(stderr, "%s: cannot decode the command line\n", argv[0]);
        return 2;
    }

    // The program name decides the prefix, so the venv's site-packages (pytest) are found.
    Py_SetProgramName(program);
    Py_InitializeEx(1);
    PySys_SetArgvEx(static_cast<int>(arguments.size()), arguments.data(), 0);

    int status = 0;
    try {
        run_module_as_main(argv[1]);
    } catch (kit::error& failure) {
        failure.restore();
        // Prints the traceback; a SystemExit ends the process here with its own code.
        PyErr_Print();
        status = 1;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s: %s\n", argv[0], failure.what());
        status = 1;
    }
    if (Py_FinalizeEx() < 0) status = 120;
    return status;
}
