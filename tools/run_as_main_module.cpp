// run_as_main's second half: the module run as `__main__`, through the binding kit (the
// interpreter is started by run_as_main.cpp).
#include "kit.hpp"

#include <cstdio>
#include <string>

namespace {

// Creates the module under its own name (the import system finds its init entry by that
// name), renames it `__main__`, and only then runs its body.
void run(const char* file) {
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

int run_module_as_main(const char* program, const char* file) {
    try {
        run(file);
        return 0;
    } catch (kit::error& failure) {
        failure.restore();  // for the launcher to print (and a SystemExit to end the process)
        return -1;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s: %s\n", program, failure.what());
    }
    return 1;
}
