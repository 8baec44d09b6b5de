// vintal_core.sim.vendor_libraries: the Xilinx unisim library, compiled for nvc and GHDL.
//
// `ensure_nvc_unisim` / `ensure_ghdl_unisim` go down a cascade and stop at the first tier
// that yields a library:
//   already available  a published library in the simulator's library directory;
//   Tier-1             Vivado's unisim sources (XILINX_VIVADO) compiled whole: packages, then
//                      every primitive model in Vivado's analyse order;
//   Tier-2             the same sources file by file, keeping the models the simulator accepts
//                      (a Vivado release may hold models a given simulator version rejects);
//   Tier-3             without Vivado, a unisim source mirror (QX_UNISIM_SRC, or the copy the
//                      user placed in the cache): its packages, and its primitive models when
//                      the mirror holds them. Sources are never fetched: what gets compiled is
//                      what the user put there.
// Every compile goes into a staging directory beside the library and is published by one
// rename, so an interrupted or failed compile never leaves a library that availability
// counts. A failed ensure returns False and prints why on sys.stderr; it raises only for
// errors of the interpreter itself (KeyboardInterrupt, MemoryError, a broken attribute).
#include "kit.hpp"

#include <string>
#include <string_view>

using namespace kit::literals;

namespace {

constexpr const char* package_files[] = {"unisim_VPKG.vhd", "unisim_VCOMP.vhd"};

kit::object path_of(const kit::object& value) { return kit::import("pathlib").attr("Path")(value); }

kit::object home() { return kit::import("pathlib").attr("Path").attr("home")(); }

kit::object join(const kit::object& path, std::string_view name) { return path.attr("joinpath")(kit::str(name)); }

// Paths may hold bytes that are no UTF-8, which Python keeps as lone surrogates: the tools'
// arguments stay Python text, so such a path reaches the tool byte for byte, ...
kit::object concat(const kit::object& text, const kit::object& more) {
    return kit::check(PyUnicode_Concat(text.ptr(), more.ptr()));
}

kit::object option_with_path(std::string_view option, const kit::object& path) {
    return concat(kit::str(option), kit::import("os").attr("fspath")(path));
}

// ... and messages show those bytes escaped instead of failing on them.
std::string shown(const kit::object& value) {
    kit::object text = kit::check(PyObject_Str(value.ptr()));
    return kit::to_string(text.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8"));
}

void write_line(const char* stream_name, const kit::object& text) {
    PyObject* stream = PySys_GetObject(stream_name);  // borrowed; None without a console
    if (stream == nullptr || stream == Py_None) return;
    kit::object::borrow(stream).attr("write")(text);
    kit::object::borrow(stream).attr("flush")();
}

void report(const std::string& reason) { write_line("stderr", kit::str("unisim: " + reason + "\n")); }

void say(bool verbose, const std::string& text) {
    if (verbose) write_line("stdout", kit::str("unisim: " + text + "\n"));
}

// Failures of the file system and of starting a tool are reported, not raised: the caller
// asked whether a library can be had, and "no, because ..." is the answer.
bool is_os_error(const kit::error& e) { return e.matches(PyExc_OSError); }

std::string command_text(const kit::object& argv) {
    return shown(
        kit::import("shlex").attr("join")(kit::import("builtins").attr("map")(kit::import("os").attr("fspath"), argv)));
}

// Runs one tool through the module's `subprocess` (argv only, never a shell). Its output is
// captured: shown in verbose mode, and with the reason when the tool fails.
bool run_tool(const kit::object& module, const kit::object& argv, bool verbose) {
    kit::object subprocess = module.attr("subprocess");
    const std::string command = command_text(argv);
    say(verbose, "$ " + command);
    kit::object completed;
    try {
        completed = subprocess.attr("run")(argv, "stdin"_a = subprocess.attr("DEVNULL"), "capture_output"_a = true,
                                           "text"_a = true, "errors"_a = "replace");
    } catch (const kit::error& e) {
        if (!is_os_error(e)) throw;
        report("cannot run `" + command + "`: " + shown(kit::object::borrow(e.value())));
        return false;
    }
    kit::object out = completed.attr("stdout"), err = completed.attr("stderr");
    if (verbose) {
        if (!out.is_none()) write_line("stdout", out);
        if (!err.is_none()) write_line("stderr", err);
    }
    const long long status = kit::to_integer(completed.attr("returncode"));
    if (status == 0) return true;
    report("`" + command + "` failed with exit status " + std::to_string(status));
    if (!verbose) {
        if (!out.is_none()) write_line("stderr", out);
        if (!err.is_none()) write_line("stderr", err);
    }
    return false;
}

void remove_tree(const kit::object& path) { kit::import("shutil").attr("rmtree")(path, "ignore_errors"_a = true); }

// A fresh directory beside `target`, on the same file system, so that publishing is a rename.
kit::object staging_beside(const kit::object& target) {
    kit::object parent = target.attr("parent");
    parent.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    kit::object prefix = concat(concat(kit::str("."), target.attr("name")), kit::str("-staging-"));
    return path_of(kit::import("tempfile").attr("mkdtemp")("prefix"_a = prefix, "dir"_a = parent));
}

// Runs `step(staging)` and removes the staging directory afterwards, also when it raises.
template <class Step>
bool with_staging(const kit::object& target, Step&& step) {
    kit::object staging = staging_beside(target);
    bool result = false;
    try {
        result = step(staging);
    } catch (...) {
        remove_tree(staging);
        throw;
    }
    remove_tree(staging);
    return result;
}

// Moves `built` to `target` in one rename. Another process compiling at the same time may
// publish first; its library then stands and ours goes with the staging directory, so the
// first rename wins and a published library is never pulled from under a user of it.
// Anything else at `target` (a directory that is no library) is moved aside first and
// removed afterwards.
void publish(const kit::object& built, const kit::object& target, const char* marker) {
    kit::object replace = kit::import("os").attr("replace");
    auto published_meanwhile = [&] { return join(target, marker).attr("is_file")().truthy(); };
    auto rename_unless_beaten = [&] {
        try {
            replace(built, target);
        } catch (const kit::error& e) {
            if (!is_os_error(e) || !published_meanwhile()) throw;
        }
    };
    if (!target.attr("exists")().truthy() && !target.attr("is_symlink")().truthy()) {
        rename_unless_beaten();
        return;
    }
    if (published_meanwhile()) return;
    with_staging(target, [&](const kit::object& aside) {
        replace(target, join(aside, "previous"));
        rename_unless_beaten();
        return true;
    });
}

void unpublish(const kit::object& target) {
    with_staging(target, [&](const kit::object& aside) {
        kit::import("os").attr("replace")(target, join(aside, "previous"));
        return true;
    });
}

bool holds_package_files(const kit::object& dir) {
    for (const char* name : package_files)
        if (!join(dir, name).attr("is_file")().truthy()) return false;
    return true;
}

// The cache of this toolkit: $XDG_CACHE_HOME/vintal, ~/.cache/vintal without it. The XDG
// rules ignore a relative XDG_CACHE_HOME.
kit::object cache_root() {
    kit::object value = kit::import("os").attr("environ").attr("get")("XDG_CACHE_HOME");
    if (!value.is_none() && value.truthy()) {
        kit::object root = path_of(value);
        if (root.attr("is_absolute")().truthy()) return join(root, "vintal");
    }
    return join(join(home(), ".cache"), "vintal");
}

// ---------------------------------------------------------------------------------------------
// _ghdl_unisim_read_dirs

// GHDL's vendor scripts install the Xilinx libraries under GHDL's own library tree.
kit::object ghdl_unisim_read_dirs() {
    kit::object dirs = kit::list();
    kit::object ghdl = kit::import("shutil").attr("which")("ghdl");
    if (ghdl.is_none()) return dirs;
    kit::object prefix = path_of(ghdl).attr("resolve")().attr("parent").attr("parent");
    kit::object vendors = join(join(join(prefix, "lib"), "ghdl"), "vendors");
    kit::object candidate = join(join(join(vendors, "xilinx-vivado"), "unisim"), "v08");
    if (candidate.attr("is_dir")().truthy()) kit::append(dirs, candidate);
    return dirs;
}

// ---------------------------------------------------------------------------------------------
// _vivado_source_dir

kit::object vivado_source_dir() {
    kit::object root = kit::import("os").attr("environ").attr("get")("XILINX_VIVADO");
    if (root.is_none() || !root.truthy()) return kit::none();
    kit::object source = join(join(join(path_of(root), "data"), "vhdl"), "src");
    return source.attr("is_dir")().truthy() ? source : kit::none();
}

// ---------------------------------------------------------------------------------------------
// _resolve_unisim_path and _ensure_unisim_sources

kit::object mirror_root() { return join(cache_root(), "unisim-src"); }

kit::object resolve_unisim_path() {
    kit::object chosen = kit::import("os").attr("environ").attr("get")("QX_UNISIM_SRC");
    if (!chosen.is_none() && chosen.truthy()) return path_of(chosen);
    return mirror_root();
}

bool ensure_unisim_sources(const kit::object& module, bool verbose) {
    kit::object sources = path_of(module.attr("_resolve_unisim_path")());
    if (holds_package_files(sources)) {
        say(verbose, "unisim sources: " + shown(sources));
        return true;
    }
    report("no unisim sources: " + shown(sources) +
           " holds no unisim_VPKG.vhd and unisim_VCOMP.vhd; set QX_UNISIM_SRC to a directory that does "
           "(the vhdl/src/unisims directory of Xilinx's unisim library) or copy them there");
    return false;
}

// ---------------------------------------------------------------------------------------------
// nvc_unisim_available and ghdl_unisim_available

constexpr const char* nvc_library_marker = "_NVC_LIB";
constexpr const char* ghdl_library_file = "unisim-obj08.cf";

kit::object nvc_unisim_library(const kit::object& module) {
    return join(path_of(module.attr("_nvc_lib_dir")()), "unisim");
}

bool nvc_unisim_available(const kit::object& module) {
    return join(nvc_unisim_library(module), nvc_library_marker).attr("is_file")().truthy();
}

bool ghdl_unisim_available(const kit::object& module) {
    if (join(path_of(module.attr("GHDL_UNISIM_WORKDIR")), ghdl_library_file).attr("is_file")().truthy()) return true;
    for (const kit::object& dir : kit::iterate(module.attr("_ghdl_unisim_read_dirs")()))
        if (join(path_of(dir), ghdl_library_file).attr("is_file")().truthy()) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// ensure_nvc_unisim and ensure_ghdl_unisim

enum class simulator { nvc, ghdl };

// nvc [GLOBAL OPTIONS] COMMAND [OPTIONS] FILES: the standard and the work library are global
// options and precede "-a" (nvc aborts on --work after it). nvc makes the library directory
// itself and warns about an existing one that is not yet a library.
kit::object analyse_command(simulator tool, const kit::object& work_dir, const kit::object& files, bool models) {
    kit::object argv;
    if (tool == simulator::nvc) {
        argv = kit::list(
            {kit::str("nvc"), kit::str("--std=2008"), option_with_path("--work=unisim:", work_dir), kit::str("-a")});
        if (models) kit::append(argv, kit::str("--relaxed"));
    } else {
        argv = kit::list({kit::str("ghdl"), kit::str("-a"), kit::str("--std=08")});
        // Vivado's models lean on Synopsys packages and pre-2008 habits, as GHDL's own vendor
        // script allows for.
        if (models)
            for (const char* option : {"-fexplicit", "-frelaxed", "-fsynopsys", "--no-vital-checks"})
                kit::append(argv, kit::str(option));
        kit::append(argv, kit::str("--work=unisim"));
        kit::append(argv, option_with_path("--workdir=", work_dir));
    }
    for (const kit::object& file : kit::iterate(files)) kit::append(argv, file);
    return argv;
}

// The primitive models of a full source tree, in the analyse order that Vivado ships beside
// them; without that file, in name order.
kit::object primitive_models(const kit::object& sources) {
    kit::object models = kit::list();
    kit::object primitives = join(sources, "primitive");
    if (!primitives.attr("is_dir")().truthy()) return models;
    kit::object order = join(primitives, "vhdl_analyze_order");
    if (order.attr("is_file")().truthy()) {
        for (const kit::object& entry : kit::iterate(order.attr("read_text")().attr("split")())) {
            // Only plain names of files in the primitive directory itself.
            const std::string name = kit::str_of(entry);
            if (name.empty() || name.front() == '#' || name.front() == '.' || name.find('/') != std::string::npos)
                continue;
            kit::object model = join(primitives, name);
            if (model.attr("is_file")().truthy()) kit::append(models, model);
        }
        return models;
    }
    kit::object found = kit::import("builtins").attr("sorted")(primitives.attr("glob")("*.vhd"));
    for (const kit::object& model : kit::iterate(found)) kit::append(models, model);
    return models;
}

enum class model_policy { none, all_or_nothing, keep_accepted };

constexpr const char* probe_design =
    "library unisim;\n"
    "use unisim.vcomponents.all;\n"
    "entity unisim_probe is\n"
    "end entity unisim_probe;\n"
    "architecture probe of unisim_probe is\n"
    "begin\n"
    "end architecture probe;\n";

// Analyses a design that uses unisim against the published library, from a scratch
// directory: what a user's compile will do next.
bool published_library_usable(const kit::object& module, simulator tool, const kit::object& target, bool verbose) {
    kit::object probe_dir = path_of(kit::import("tempfile").attr("mkdtemp")("prefix"_a = "unisim-probe-"));
    bool usable = false;
    try {
        kit::object probe = join(probe_dir, "unisim_probe.vhd");
        probe.attr("write_text")(kit::str(probe_design));
        kit::object argv;
        if (tool == simulator::nvc) {
            argv = kit::list({kit::str("nvc"), kit::str("-L"), target.attr("parent"), kit::str("--std=2008"),
                              option_with_path("--work=probe:", join(probe_dir, "probe")), kit::str("-a"), probe});
        } else {
            argv = kit::list({kit::str("ghdl"), kit::str("-a"), kit::str("--std=08"),
                              option_with_path("--workdir=", probe_dir), option_with_path("-P", target), probe});
        }
        usable = run_tool(module, argv, verbose);
    } catch (...) {
        remove_tree(probe_dir);
        throw;
    }
    remove_tree(probe_dir);
    return usable;
}

// Compiles the unisim sources in `sources` into a staging library, publishes it at `target`
// and checks that the published library serves a design.
bool compile_unisim(const kit::object& module, simulator tool, const kit::object& sources, const kit::object& target,
                    model_policy models, bool verbose) {
    if (!holds_package_files(sources)) {
        report("no unisim_VPKG.vhd and unisim_VCOMP.vhd in " + shown(sources));
        return false;
    }
    // A leftover directory in the library's place is replaced; a file there is somebody's
    // data, so it is left alone and the compile refused.
    if (target.attr("exists")().truthy() && !target.attr("is_dir")().truthy()) {
        report(shown(target) + " is in the way: it exists and is not a directory; move it away and try again");
        return false;
    }
    const bool published = with_staging(target, [&](const kit::object& staging) {
        kit::object work = staging.attr("joinpath")(target.attr("name"));
        if (tool == simulator::ghdl) work.attr("mkdir")();  // GHDL writes into an existing directory only
        kit::object packages = kit::list();
        for (const char* name : package_files) kit::append(packages, join(sources, name));
        if (!run_tool(module, analyse_command(tool, work, packages, false), verbose)) return false;

        kit::object found = models == model_policy::none ? kit::list() : primitive_models(sources);
        if (kit::length(found) > 0 && models == model_policy::all_or_nothing) {
            if (!run_tool(module, analyse_command(tool, work, found, true), verbose)) return false;
        } else if (kit::length(found) > 0) {
            long long rejected = 0;
            for (const kit::object& model : kit::iterate(found))
                if (!run_tool(module, analyse_command(tool, work, kit::list({model}), true), verbose)) ++rejected;
            if (rejected > 0)
                report(std::to_string(rejected) + " of " + std::to_string(kit::length(found)) +
                       " primitive models were rejected and are left out");
        }

        const char* marker = tool == simulator::nvc ? nvc_library_marker : ghdl_library_file;
        if (!join(work, marker).attr("is_file")().truthy()) {
            report("the compile succeeded but wrote no " + std::string(marker));
            return false;
        }
        publish(work, target, marker);
        return true;
    });
    if (!published) return false;
    if (published_library_usable(module, tool, target, verbose)) return true;
    report("the published library at " + shown(target) + " does not serve a design; removed");
    unpublish(target);
    return false;
}

bool available(const kit::object& module, simulator tool) {
    return tool == simulator::nvc ? nvc_unisim_available(module) : ghdl_unisim_available(module);
}

kit::object ensure_unisim(const kit::object& module, simulator tool, bool verbose) {
    if (available(module, tool)) return kit::boolean(true);
    const char* name = tool == simulator::nvc ? "nvc" : "ghdl";
    try {
        kit::object target =
            tool == simulator::nvc ? nvc_unisim_library(module) : path_of(module.attr("GHDL_UNISIM_WORKDIR"));
        kit::object vivado = module.attr("_vivado_source_dir")();
        if (!vivado.is_none()) {
            kit::object sources = join(path_of(vivado), "unisims");
            say(verbose, std::string("Tier-1: compiling Vivado's unisim for ") + name + " from " + shown(sources));
            if (compile_unisim(module, tool, sources, target, model_policy::all_or_nothing, verbose))
                return kit::boolean(true);
            // File by file only helps when there are models to leave out.
            if (kit::length(primitive_models(sources)) > 0) {
                say(verbose, std::string("Tier-2: compiling Vivado's unisim for ") + name + " file by file");
                if (compile_unisim(module, tool, sources, target, model_policy::keep_accepted, verbose))
                    return kit::boolean(true);
            }
        }
        if (!module.attr("_ensure_unisim_sources")("verbose"_a = verbose).truthy()) {
            report(std::string("no unisim sources to compile for ") + name);
            return kit::boolean(false);
        }
        kit::object sources = path_of(module.attr("_resolve_unisim_path")());
        say(verbose, std::string("Tier-3: compiling unisim for ") + name + " from " + shown(sources));
        if (compile_unisim(module, tool, sources, target, model_policy::all_or_nothing, verbose))
            return kit::boolean(true);
    } catch (const kit::error& e) {
        if (!is_os_error(e)) throw;
        report(std::string("cannot build unisim for ") + name + ": " + shown(kit::object::borrow(e.value())));
    }
    return kit::boolean(false);
}

// ---------------------------------------------------------------------------------------------
// The module

kit::param verbose_flag() { return kit::param("verbose").defaults_to(kit::boolean(false)); }

void body(const kit::module& m) {
    m.set("subprocess", kit::import("subprocess"));

    m.set("GHDL_UNISIM_WORKDIR", join(join(cache_root(), "ghdl"), "unisim"));

    m.def("_ghdl_unisim_read_dirs", {}, [](const kit::call&) { return ghdl_unisim_read_dirs(); },
          {.doc = "Further directories that may hold a compiled unisim for GHDL, as a new list."});

    m.def("_nvc_lib_dir", {}, [](const kit::call&) { return join(join(home(), ".nvc"), "lib"); },
          {.doc = "nvc's user library directory, where unisim is published."});

    m.def("_vivado_source_dir", {}, [](const kit::call&) { return vivado_source_dir(); },
          {.doc = "Vivado's VHDL source tree ($XILINX_VIVADO/data/vhdl/src), or None without one."});

    m.def("_resolve_unisim_path", {}, [](const kit::call&) { return resolve_unisim_path(); },
          {.doc = "The directory of the unisim source mirror: $QX_UNISIM_SRC, or the mirror in the\n"
                  "user's cache."});

    m.def("_ensure_unisim_sources", {verbose_flag()},
          [](const kit::call& c) { return kit::boolean(ensure_unisim_sources(c.module(), c[0].truthy())); },
          {.doc = "True when the unisim package sources are in the mirror; otherwise says where they\n"
                  "belong and answers False."});

    m.def("nvc_unisim_available", {}, [](const kit::call& c) { return kit::boolean(nvc_unisim_available(c.module())); },
          {.doc = "True when nvc's library directory holds a published unisim library."});

    m.def("ghdl_unisim_available", {},
          [](const kit::call& c) { return kit::boolean(ghdl_unisim_available(c.module())); },
          {.doc = "True when GHDL_UNISIM_WORKDIR or one of _ghdl_unisim_read_dirs() holds\n"
                  "unisim-obj08.cf."});

    m.def("ensure_nvc_unisim", {verbose_flag()},
          [](const kit::call& c) { return ensure_unisim(c.module(), simulator::nvc, c[0].truthy()); },
          {.doc = "Make unisim available to nvc: True on success, else False with the reason\n"
                  "printed on sys.stderr. VERBOSE shows each tier and the tools' output."});

    m.def("ensure_ghdl_unisim", {verbose_flag()},
          [](const kit::call& c) { return ensure_unisim(c.module(), simulator::ghdl, c[0].truthy()); },
          {.doc = "Make unisim available to GHDL: True on success, else False with the reason\n"
                  "printed on sys.stderr. VERBOSE shows each tier and the tools' output."});
}

}  // namespace

KIT_MODULE(vendor_libraries, "Xilinx vendor libraries (unisim) for the nvc and GHDL simulators.", body)
