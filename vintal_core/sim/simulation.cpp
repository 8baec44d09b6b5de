// vintal_core.sim.simulation: the analyse step of the simulation layer and the analyse flags
// it adds by default.
//
// PSL assertions embedded in the design only take effect when the simulator's analyser is
// told to read them, so every analyse step gets the simulator's PSL option unless the user
// turns the default off with QX_NO_PSL=1.
#include "kit.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

using namespace kit::literals;

namespace {

// A new list on every call: callers extend what they get.
kit::object default_psl_analyse_flags(const kit::object& simulator) {
    if (simulator == std::string_view("nvc")) return kit::list({kit::str("--psl")});
    if (simulator == std::string_view("ghdl")) return kit::list({kit::str("-fpsl")});
    return kit::list();
}

// Read at every call, so a test or a wrapper script can switch it between runs.
bool psl_defaults_disabled() {
    return kit::get_or(kit::import("os").attr("environ"), "QX_NO_PSL", kit::none()) == std::string_view("1");
}

// ---------------------------------------------------------------------------------------------
// analyse

[[noreturn]] void wrong_type(std::string_view what, std::string_view wanted, const kit::object& value) {
    kit::raise(PyExc_TypeError, kit::format("{} must be {}, not {}", what, wanted, kit::type_name(value)));
}

// The same for the item at INDEX of the list WHAT, named as Python shows it: sources[2].
[[noreturn]] void wrong_item_type(std::string_view what, long long index, std::string_view wanted,
                                  const kit::object& value) {
    kit::raise(PyExc_TypeError, kit::format("{}[{}] must be {}, not {}", what, index, wanted, kit::type_name(value)));
}

[[noreturn]] void wrong_value(std::string_view what, std::string_view wanted, const kit::object& value) {
    kit::raise(PyExc_ValueError, kit::format("{} must be {}, not {}", what, wanted, kit::repr(value)));
}

// The revisions both simulators name: nvc spells them in four digits, GHDL in two. Whether
// the installed tool supports one (nvc has no 1987, GHDL 2.0 no 2019) is the tool's to say.
struct vhdl_standard {
    std::string_view year;
    std::string_view short_form;
};
constexpr vhdl_standard vhdl_standards[] = {
    {"1987", "87"}, {"1993", "93"}, {"2000", "00"}, {"2002", "02"}, {"2008", "08"}, {"2019", "19"},
};
constexpr const char* standards_wanted = "one of '1987', '1993', '2000', '2002', '2008', '2019' (or '93', '08', ...)";

const vhdl_standard& standard_of(const kit::object& value) {
    if (!kit::is_str(value)) wrong_type("standard", "a str such as '2008'", value);
    for (const vhdl_standard& standard : vhdl_standards)
        if (value == standard.year || value == standard.short_form) return standard;
    wrong_value("standard", standards_wanted, value);
}

// A library name is a VHDL identifier, and the name of its directory in the build directory.
void check_library_name(const kit::object& name) {
    if (!kit::is_str(name)) wrong_type("work_library", "a str", name);
    const std::string text =
        name.attr("isidentifier")().truthy() && name.attr("isascii")().truthy() ? kit::to_string(name) : std::string();
    if (text.empty() || text.front() == '_' || text.back() == '_' || text.find("__") != std::string::npos)
        wrong_value("work_library", "a VHDL identifier such as 'work'", name);
}

// A single path where a list of them belongs is the caller's slip, not a list of characters.
bool is_one_path(const kit::object& value) {
    const kit::object builtins = kit::import("builtins");
    return kit::isinstance(
        value, kit::tuple({builtins.attr("str"), builtins.attr("bytes"), kit::import("os").attr("PathLike")}));
}

// The items of VALUE, a list or other iterable that is no text or path itself.
kit::object items_of(std::string_view what, std::string_view wanted, const kit::object& value) {
    if (is_one_path(value)) wrong_type(what, wanted, value);
    std::optional<kit::iterate> items;
    try {
        items.emplace(value);
    } catch (const kit::error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        wrong_type(what, wanted, value);
    }
    kit::object listed = kit::list();
    for (const kit::object& item : *items) kit::append(listed, item);
    return listed;
}

// A path as text, made absolute from the current directory: the tools run in the build
// directory. A name that is not UTF-8 stays Python's text for it and reaches the tool as it
// was. An empty object when VALUE is no path.
kit::object absolute_path(const kit::object& value) {
    kit::object os = kit::import("os");
    kit::object text;
    try {
        text = os.attr("fsdecode")(value);
    } catch (const kit::error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return {};
    }
    return os.attr("path").attr("abspath")(text);
}

kit::object joined(std::initializer_list<kit::object> parts) { return kit::str("").attr("join")(kit::list(parts)); }

kit::object analyse(const kit::call& c) {
    const kit::object module = c.module();
    const kit::object simulator = c.arg("simulator"), work_library = c.arg("work_library"), flags = c.arg("flags");
    if (!kit::is_str(simulator)) wrong_type("simulator", "a str", simulator);
    const bool nvc = simulator == std::string_view("nvc");
    if (!nvc && simulator != std::string_view("ghdl")) wrong_value("simulator", "'nvc' or 'ghdl'", simulator);

    kit::object source_paths = kit::list();
    long long index = 0;
    for (const kit::object& source : kit::iterate(items_of("sources", "a list of paths", c.arg("sources")))) {
        kit::object path = absolute_path(source);
        if (!path.valid()) wrong_item_type("sources", index, "a str or path object", source);
        kit::append(source_paths, path);
        ++index;
    }
    if (index == 0) kit::raise(PyExc_ValueError, "sources is empty: there is nothing to analyse");
    kit::object build = absolute_path(c.arg("build_dir"));
    if (!build.valid()) wrong_type("build_dir", "a str or path object", c.arg("build_dir"));
    check_library_name(work_library);
    const vhdl_standard& revision = standard_of(c.arg("standard"));
    kit::object caller_flags = kit::list();
    if (!flags.is_none()) {
        index = 0;
        for (const kit::object& flag : kit::iterate(items_of("flags", "a list of str", flags))) {
            if (!kit::is_str(flag)) wrong_item_type("flags", index, "a str", flag);
            kit::append(caller_flags, flag);
            ++index;
        }
    }

    kit::object shutil = kit::import("shutil");
    if (shutil.attr("which")(nvc ? "nvc" : "ghdl").is_none())
        kit::raise(PyExc_FileNotFoundError, nvc ? "nvc was not found on PATH" : "ghdl was not found on PATH");

    kit::object os = kit::import("os");
    kit::object library = os.attr("path").attr("join")(build, work_library);
    // nvc makes the library directory itself (and warns about one that exists but holds no
    // library yet); GHDL needs its work directory to exist.
    os.attr("makedirs")(nvc ? build : library, "exist_ok"_a = true);

    kit::object merged = module.attr("_merge_default_psl_analyse_flags")(simulator, caller_flags);
    kit::object argv;
    if (nvc) {
        // The library is where NVCBackend._run_cocotb elaborates from: --work=NAME:BUILD/NAME,
        // with the build directory's other libraries visible (-L). The standard and both of
        // these are global options and go before the command.
        argv = kit::list({kit::str("nvc"), kit::str(std::string("--std=").append(revision.year)),
                          joined({kit::str("--work="), work_library, kit::str(":"), library}), kit::str("-L"), build,
                          kit::str("-a")});
    } else {
        argv = kit::list({kit::str("ghdl"), kit::str("-a"), kit::str(std::string("--std=").append(revision.short_form)),
                          joined({kit::str("--work="), work_library}), joined({kit::str("--workdir="), library})});
    }
    for (const kit::object& flag : kit::iterate(merged)) kit::append(argv, flag);
    for (const kit::object& source : kit::iterate(source_paths)) kit::append(argv, source);

    // In the build directory, not the caller's: GHDL also reads the libraries it finds in its
    // current directory.
    kit::object subprocess = module.attr("subprocess");
    kit::object completed = subprocess.attr("run")(
        argv, "stdin"_a = subprocess.attr("DEVNULL"), "stdout"_a = subprocess.attr("PIPE"),
        "stderr"_a = subprocess.attr("STDOUT"), "text"_a = true, "errors"_a = "replace", "cwd"_a = build);
    kit::object output = completed.attr("stdout");
    if (!output.is_none() && output.truthy()) kit::write_stdout(output);
    kit::object status = completed.attr("returncode");
    if (status != kit::integer(0)) kit::raise(subprocess.attr("CalledProcessError")(status, argv, "output"_a = output));
    return library;
}

void body(const kit::module& m) {
    m.set("subprocess", kit::import("subprocess"));

    m.def("_default_psl_analyse_flags", {kit::param("simulator")},
          [](const kit::call& c) { return default_psl_analyse_flags(c.arg("simulator")); },
          {.doc = "The PSL analyse flags that SIMULATOR gets by default, as a new list.\n\n"
                  "\"nvc\" gets [\"--psl\"], \"ghdl\" gets [\"-fpsl\"], every other simulator []."});

    m.def("_merge_default_psl_analyse_flags", {kit::param("simulator"), kit::param("flags")},
          [](const kit::call& c) {
              const kit::object flags = c.arg("flags");
              kit::object merged = kit::list();
              if (!flags.is_none())
                  for (const kit::object& flag : kit::iterate(flags)) kit::append(merged, flag);
              if (psl_defaults_disabled()) return merged;
              for (const kit::object& flag : kit::iterate(default_psl_analyse_flags(c.arg("simulator"))))
                  if (!kit::contains(merged, flag)) kit::append(merged, flag);
              return merged;
          },
          {.doc = "A new list: FLAGS (None for none) in their order, then each default PSL flag of\n"
                  "SIMULATOR that FLAGS lack. With QX_NO_PSL=1 no default is added. FLAGS itself\n"
                  "is left unchanged."});

    m.def("analyse",
          {kit::param("simulator"), kit::param("sources"), kit::param("build_dir"),
           kit::kwonly("work_library").defaults_to(kit::str("work")),
           kit::kwonly("standard").defaults_to(kit::str("2008")), kit::kwonly("flags").defaults_to(kit::none())},
          analyse,
          {.doc = "Analyse the VHDL SOURCES (a list of paths) with SIMULATOR (\"nvc\" or \"ghdl\")\n"
                  "into the library WORK_LIBRARY, the directory BUILD_DIR/WORK_LIBRARY, and\n"
                  "return that directory's absolute path.\n\n"
                  "STANDARD is the VHDL revision (\"2008\", \"1993\", ... or \"08\", \"93\", ...).\n"
                  "FLAGS (None or a list of str) are options of the analyse command; the\n"
                  "default PSL flag is merged in through _merge_default_psl_analyse_flags, so\n"
                  "PSL assertions in comments are checked unless QX_NO_PSL=1. nvc analyses\n"
                  "with the build directory's libraries visible, as NVCBackend._run_cocotb\n"
                  "elaborates; GHDL's work directory is the library directory.\n\n"
                  "Relative paths are taken from the current directory; the tool runs in\n"
                  "BUILD_DIR, which is made when missing. The tool's output is echoed to\n"
                  "sys.stdout. A tool missing from PATH raises FileNotFoundError, a failed\n"
                  "analysis subprocess.CalledProcessError (its output is the tool's)."});
}

}  // namespace

KIT_MODULE(simulation, "The simulation layer's analyse step and its default analyse flags.", body)
