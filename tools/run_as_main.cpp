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
//
// The interpreter is started here, through its configuration API (PyConfig), which is outside
// the stable ABI: this file alone sees the full API. The module is run through the binding kit
// in run_as_main_module.cpp.
#include <Python.h>

#include <cstdio>

#ifndef VINTAL_PYTHON
#error "VINTAL_PYTHON must name the interpreter whose environment the launcher embeds"
#endif

// Runs MODULE_FILE as `__main__` in the started interpreter: the launcher's exit status, or -1
// with the exception that the module raised pending.
int run_module_as_main(const char* program, const char* file);

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODULE_FILE [ARG...]\n", argv[0]);
        return 2;
    }
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // The arguments are the module's: none of them is an option of the interpreter.
    config.parse_argv = 0;
    // The program name decides the prefix, so the venv's site-packages (pytest) are found.
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, VINTAL_PYTHON);
    if (!PyStatus_Exception(status)) status = PyConfig_SetBytesArgv(&config, argc - 1, argv + 1);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    // Prints what failed (an undecodable argument, say) and exits with status 1.
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);

    int code = run_module_as_main(argv[0], argv[1]);
    if (code < 0) {
        // Prints the traceback; a SystemExit ends the process here with its own code.
        PyErr_Print();
        code = 1;
    }
    if (Py_FinalizeEx() < 0) code = 120;
    return code;
}
