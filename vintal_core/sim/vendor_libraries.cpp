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
//                      what the user put there, and they are only read: a source directory that
//                      is the library's place or lies inside it is refused.
//
// A failed ensure returns False and prints why on sys.stderr (the tool's own diagnostics
// included); availability answers False when the places cannot be read. Both raise only for
// errors of the interpreter itself (KeyboardInterrupt, MemoryError, a broken attribute).
//
// This file is the binding: the cascade itself is vendor_libraries_core.cpp, on byte paths.
// What tests and callers replace on the module (`subprocess`, `_nvc_releases`,
// `GHDL_UNISIM_WORKDIR` and the `_`-prefixed functions) is looked up here at the moment of
// use; paths are converted once, os.fsencode on the way in and os.fsdecode on the way out.
#include "kit.hpp"
#include "vendor_libraries_core.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace kit::literals;

namespace {

kit::object path_class() { return kit::import("pathlib").attr("Path"); }

// A path from Python (str, bytes or a path object) as the core takes it.
std::string path_in(const kit::object& value) { return unisim::normal(kit::fsencode(value)); }

kit::object path_out(std::string_view path) { return path_class()(kit::fsdecode(path)); }

kit::object user_path(const unisim::user_place& place) {
    if (!place.below_home.empty()) return path_class().attr("home")() / kit::fsdecode(place.below_home);
    return path_out(place.path);
}

// What the interpreter says for an exception, as messages show it.
std::string text_of(const kit::error& e) {
    return unisim::shown(kit::fsencode(kit::format("{}", kit::object::borrow(e.value()))));
}

// The core's failed system call as the interpreter's OSError.
[[noreturn]] void raise(const unisim::os_failure& failure) {
    if (failure.path().empty()) kit::raise_os_error(failure.errnum());
    kit::raise_os_error(failure.errnum(), failure.path());
}

template <class Query>
auto raising(Query&& query) {
    try {
        return query();
    } catch (const unisim::os_failure& failure) {
        raise(failure);
    }
}

// The core's host: this module, read at the moment of use.
class layer final : public unisim::host {
public:
    explicit layer(kit::object module) : module_(std::move(module)) {}

    // os.environ at the moment of use, whatever stands there (a test may put a dict).
    std::optional<std::string> environ(const char* name) override {
        const kit::object value = kit::get_or(kit::import("os").attr("environ"), name, kit::none());
        if (value.is_none()) return std::nullopt;
        return kit::fsencode(value);
    }

    unisim::tool_run run(const std::vector<std::string>& argv, const std::string& cwd) override {
        return captured(argv, kit::fsdecode(cwd));
    }

    // Asked through the module's `subprocess`, the answers kept in its `_nvc_releases` by
    // (resolved path, modification time): one question per executable.
    std::optional<unisim::release> nvc_release(const unisim::program& nvc) override {
        const kit::object key = kit::tuple({kit::fsdecode(nvc.resolved), kit::integer(nvc.mtime_ns)});
        const kit::object releases = module_.attr("_nvc_releases");
        kit::object known;
        if (kit::contains(releases, key)) {
            known = releases[key];
        } else {
            const unisim::tool_run asked = captured({nvc.path, "--version"}, kit::none());
            if (!asked.status) return std::nullopt;
            const auto found = *asked.status == 0 ? unisim::release_in(asked.out) : std::nullopt;
            known = found ? kit::tuple({kit::integer(found->major), kit::integer(found->minor)}) : kit::none();
            kit::set_item(releases, key, known);
        }
        if (known.is_none()) return std::nullopt;
        const auto [major, minor] = kit::unpack<2>(known);
        return unisim::release{kit::to_integer(major), kit::to_integer(minor)};
    }

    std::string sha1(std::string_view data) override {
        return kit::to_string(kit::import("hashlib").attr("sha1")(kit::bytes(data)).attr("hexdigest")());
    }

    void write_out(std::string_view text) override { kit::write_stdout(text); }
    void write_err(std::string_view text) override { kit::write_stderr(text); }

    std::string describe(const unisim::os_failure& failure) override {
        try {
            raise(failure);
        } catch (const kit::error& e) {
            return text_of(e);
        }
    }

    void wait(const std::function<void()>& wait) override {
        {
            const kit::gil_released released;
            wait();
        }
        kit::check_signals();
    }

    std::optional<std::string> vivado_source_dir() override {
        const kit::object found = module_.attr("_vivado_source_dir")();
        if (found.is_none()) return std::nullopt;
        return path_in(found);
    }

    bool ensure_sources(bool verbose) override {
        return module_.attr("_ensure_unisim_sources")("verbose"_a = verbose).truthy();
    }

    std::string unisim_sources() override { return path_in(module_.attr("_resolve_unisim_path")()); }

    std::string nvc_library() const { return unisim::join(path_in(module_.attr("_nvc_lib_dir")()), "unisim"); }
    std::string ghdl_workdir() const { return path_in(module_.attr("GHDL_UNISIM_WORKDIR")); }
    kit::object ghdl_read_dirs() const { return module_.attr("_ghdl_unisim_read_dirs")(); }

private:
    // One run through the module's `subprocess` (argv only, never a shell), stdin empty,
    // output captured as text; a tool that cannot be started is said, not raised.
    unisim::tool_run captured(const std::vector<std::string>& argv, const kit::object& cwd) const {
        const kit::object subprocess = module_.attr("subprocess");
        kit::object arguments = kit::list();
        for (const std::string& arg : argv) kit::append(arguments, kit::fsdecode(arg));
        kit::object completed;
        try {
            completed =
                subprocess.attr("run")(arguments, "stdin"_a = subprocess.attr("DEVNULL"), "capture_output"_a = true,
                                       "text"_a = true, "errors"_a = "replace", "cwd"_a = cwd);
        } catch (const kit::error& e) {
            if (!kit::is_os_error(e)) throw;
            return {.status = std::nullopt, .out = {}, .err = {}, .refusal = text_of(e)};
        }
        const auto text = [](const kit::object& value) {
            return value.is_none() ? std::string() : kit::to_string(value);
        };
        return {.status = kit::to_integer(completed.attr("returncode")),
                .out = text(completed.attr("stdout")),
                .err = text(completed.attr("stderr")),
                .refusal = {}};
    }

    kit::object module_;
};

bool nvc_unisim_available(const layer& module) {
    return unisim::holds_library(module.nvc_library(), unisim::nvc_library_marker);
}

bool ghdl_unisim_available(const layer& module) {
    if (unisim::holds_library(module.ghdl_workdir(), unisim::ghdl_library_file)) return true;
    for (const kit::object& dir : kit::iterate(module.ghdl_read_dirs()))
        if (unisim::holds_library(path_in(dir), unisim::ghdl_library_file)) return true;
    return false;
}

bool ensure_unisim(const kit::object& module, unisim::simulator tool, bool verbose) {
    layer host(module);
    const bool nvc = tool == unisim::simulator::nvc;
    if (nvc ? nvc_unisim_available(host) : ghdl_unisim_available(host)) return true;
    try {
        return unisim::ensure(tool, nvc ? host.nvc_library() : host.ghdl_workdir(), verbose, host);
    } catch (const kit::error& e) {
        // A hook's failed system call, said as the core says its own.
        if (!kit::is_os_error(e)) throw;
        host.write_err(std::string("unisim: cannot build unisim for ") + (nvc ? "nvc" : "ghdl") + ": " + text_of(e) +
                       "\n");
        return false;
    }
}

kit::param verbose_flag() { return kit::param("verbose").defaults_to(kit::boolean(false)); }

void body(const kit::module& m) {
    m.set("subprocess", kit::import("subprocess"));
    // (resolved path, modification time) of an nvc executable -> its release, as asked once.
    m.set("_nvc_releases", kit::dict());

    layer host(m);
    m.set("GHDL_UNISIM_WORKDIR", user_path(unisim::in_cache("ghdl/unisim", host)));

    m.def("_ghdl_unisim_read_dirs", {},
          [](const kit::call& c) {
              layer host(c.module());
              kit::object dirs = kit::list();
              for (const std::string& dir : raising([&] { return unisim::ghdl_vendor_library_dirs(host); }))
                  kit::append(dirs, path_out(dir));
              return dirs;
          },
          {.doc = "Further directories that may hold a compiled unisim for GHDL, as a new list."});

    m.def("_nvc_lib_dir", {},
          [](const kit::call& c) {
              layer host(c.module());
              return user_path(unisim::in_home(".nvc/lib", host));
          },
          {.doc = "nvc's user library directory, where unisim is published."});

    m.def("_vivado_source_dir", {},
          [](const kit::call& c) {
              layer host(c.module());
              const auto found = raising([&] { return unisim::vivado_source_dir(host); });
              return found ? path_out(*found) : kit::none();
          },
          {.doc = "Vivado's VHDL source tree ($XILINX_VIVADO/data/vhdl/src), or None without one."});

    m.def("_resolve_unisim_path", {},
          [](const kit::call& c) {
              layer host(c.module());
              const auto named = unisim::named_unisim_sources(host);
              return named ? path_out(*named) : user_path(unisim::in_cache("unisim-src", host));
          },
          {.doc = "The directory of the unisim source mirror: $QX_UNISIM_SRC, or the mirror in the\n"
                  "user's cache."});

    m.def("_ensure_unisim_sources", {verbose_flag()},
          [](const kit::call& c) {
              layer host(c.module());
              return kit::boolean(unisim::sources_in_place(host.unisim_sources(), c.arg("verbose").truthy(), host));
          },
          {.doc = "True when the unisim package sources are in the mirror; otherwise says where they\n"
                  "belong and answers False."});

    m.def("nvc_unisim_available", {},
          [](const kit::call& c) { return kit::boolean(nvc_unisim_available(layer(c.module()))); },
          {.doc = "True when nvc's library directory holds a published unisim library."});

    m.def("ghdl_unisim_available", {},
          [](const kit::call& c) { return kit::boolean(ghdl_unisim_available(layer(c.module()))); },
          {.doc = "True when GHDL_UNISIM_WORKDIR or one of _ghdl_unisim_read_dirs() holds\n"
                  "unisim-obj08.cf."});

    m.def("ensure_nvc_unisim", {verbose_flag()},
          [](const kit::call& c) {
              return kit::boolean(ensure_unisim(c.module(), unisim::simulator::nvc, c.arg("verbose").truthy()));
          },
          {.doc = "Make unisim available to nvc: True on success, else False with the reason\n"
                  "printed on sys.stderr. VERBOSE shows each tier and the tools' output."});

    m.def("ensure_ghdl_unisim", {verbose_flag()},
          [](const kit::call& c) {
              return kit::boolean(ensure_unisim(c.module(), unisim::simulator::ghdl, c.arg("verbose").truthy()));
          },
          {.doc = "Make unisim available to GHDL: True on success, else False with the reason\n"
                  "printed on sys.stderr. VERBOSE shows each tier and the tools' output."});
}

}  // namespace

KIT_MODULE(vendor_libraries, "Xilinx vendor libraries (unisim) for the nvc and GHDL simulators.", body)
