// Effect checks of the unisim Tier-3 manual compile: the real nvc and ghdl compile a
// synthetic unisim mirror with the Vivado tiers forced off, and availability must follow.
//
// The module reads as its Python twin, bench/twins/test_unisim_fallback_effect.py: the
// lambdas that _force_tier3 and the checks hand monkeypatch are the named functions below,
// the path a lambda closes over bound with std::bind_front.
#include "kit.hpp"

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace kit::literals;

namespace {

constexpr const char* module_doc =
    "VNT-P4.107 \u2014 EFFECT tests for the unisim Tier-3 (no-Vivado) manual-compile\n"
    "fallback (VNT-P3.861 nvc / VNT-P4.106 ghdl).\n"
    "\n"
    "The existing guards (TestNvcUnisimCommandShape / TestGhdlUnisimCommandShape)\n"
    "patch ``subprocess.run`` and assert only the constructed argv STRING \u2014 they\n"
    "prove the *detector*, never that nvc/ghdl actually ACCEPT the command and that\n"
    "``{nvc,ghdl}_unisim_available()`` flips True afterwards (the *effect*). That's\n"
    "exactly the bug VNT-P3.861 repaired (``-a`` before ``--work`` aborted nvc) and\n"
    "the detector test could not have caught.\n"
    "\n"
    "These tests run the REAL tool against minimal synthetic unisim mirror sources,\n"
    "with Tier-1/Tier-2 forced off (no Vivado), and assert the library is produced\n"
    "AND availability flips True. They skip when the tool is absent.\n";

// The package must keep the name vcomponents: nvc's probe design uses unisim.vcomponents, and the
// check of GHDL's library file looks for that package under this source. A component declaration
// without an entity is enough, since BUFG is never instantiated.
constexpr const char* vcomp_text =
    "library ieee;\n"
    "use ieee.std_logic_1164.all;\n"
    "package vcomponents is\n"
    "  component BUFG\n"
    "    port (O : out std_logic; I : in std_logic);\n"
    "  end component;\n"
    "end package vcomponents;\n";

// Both package files must exist for a directory to count as a source tree, and this one is
// analysed first. Neither text refers to the other.
constexpr const char* vpkg_text =
    "package vpkg is\n"
    "  constant unisim_marker : integer := 1;\n"
    "end package vpkg;\n";

// `@pytest.mark.skipif(shutil.which(tool) is None, reason=reason)`, evaluated before the
// function it decorates exists, as a decorator expression is. `skipif` is `pytest.mark.skipif`,
// looked up once for both marks: each lookup makes a new, equal decorator that the expression
// drops once applied.
kit::object skip_unless_installed(const kit::module& m, const kit::object& skipif, const char* tool,
                                  const char* reason) {
    return skipif(m.attr("shutil").attr("which")(tool).is_none(), "reason"_a = reason);
}

// The global `vl`, read at each use as the Python twin reads it.
kit::object vl(const kit::call& c) { return c.module().attr("vl"); }

// What _force_tier3 and the checks put in the manager's place ----------------------------------

// lambda: None
kit::object no_vivado_sources(const kit::call& /*unused*/) { return kit::none(); }

// lambda verbose=False: True
kit::object unisim_sources_in_place(const kit::call& /*unused*/) { return kit::boolean(true); }

// lambda: src (and lambda: nvc_lib): the path the lambda closes over, the same object at each call
kit::object closed_over_path(const kit::object& path, const kit::call& /*unused*/) { return path; }

// lambda: []
kit::object no_read_dirs(const kit::call& /*unused*/) { return kit::list(); }

// `lambda PARAMS: ...` in the body of the function named OUTER: its qualname is
// "OUTER.<locals>.<lambda>", its __code__ the line that makes it.
kit::object lambda_in(const kit::call& c, std::string_view outer, std::vector<kit::param> params,
                      kit::implementation impl, std::source_location where = std::source_location::current()) {
    const std::string qualname = std::string(outer) + ".<locals>.<lambda>";
    return kit::function(c.module(), "<lambda>", std::move(params), std::move(impl), {.qualname = qualname}, where);
}

// _force_tier3(monkeypatch, _plant_mirror(tmp_path))
void force_tier3_on_mirror(const kit::call& c, const kit::object& tmp_path, const kit::object& monkeypatch) {
    // The mirror is planted first, as an argument, because _force_tier3 needs its path. Mind the
    // argument order: _force_tier3 takes monkeypatch first, this helper takes it last.
    kit::object force_tier3 = c.module().attr("_force_tier3");
    force_tier3(monkeypatch, c.module().attr("_plant_mirror")(tmp_path));
}

void body(const kit::module& m) {
    m.set("shutil", kit::import("shutil"));
    m.set("pytest", kit::import("pytest"));
    m.set("vl", kit::import_from("vintal_core.sim", "vendor_libraries"));

    m.set("_VCOMP", kit::str(vcomp_text));
    m.set("_VPKG", kit::str(vpkg_text));

    m.def("_plant_mirror", {kit::param("tmp_path")}, [](const kit::call& c) {
        kit::object src = c.arg("tmp_path") / "unisim_src";
        src.attr("mkdir")();
        (src / "unisim_VCOMP.vhd").attr("write_text")(c.module().attr("_VCOMP"));
        (src / "unisim_VPKG.vhd").attr("write_text")(c.module().attr("_VPKG"));
        return src;
    });

    m.def("_force_tier3", {kit::param("monkeypatch"), kit::param("src")},
          [](const kit::call& c) {
              const kit::object monkeypatch = c.arg("monkeypatch");
              monkeypatch.attr("setattr")(vl(c), "_vivado_source_dir",
                                          lambda_in(c, "_force_tier3", {}, no_vivado_sources));
              monkeypatch.attr("setattr")(vl(c), "_ensure_unisim_sources",
                                          lambda_in(c, "_force_tier3",
                                                    {kit::param("verbose").defaults_to(kit::boolean(false))},
                                                    unisim_sources_in_place));
              monkeypatch.attr("setattr")(
                  vl(c), "_resolve_unisim_path",
                  lambda_in(c, "_force_tier3", {}, std::bind_front(closed_over_path, c.arg("src"))));
              return kit::none();
          },
          {.doc = "Disable Tier-1/Tier-2 so the cascade reaches the Tier-3 manual compile."});

    const kit::object skipif = m.attr("pytest").attr("mark").attr("skipif");
    kit::object nvc_mark = skip_unless_installed(m, skipif, "nvc", "nvc not installed");
    kit::object nvc_check = kit::function(
        m, "test_nvc_tier3_compiles_and_flips_available", {kit::param("tmp_path"), kit::param("monkeypatch")},
        [](const kit::call& c) {
            const kit::object tmp_path = c.arg("tmp_path");
            const kit::object monkeypatch = c.arg("monkeypatch");
            kit::object nvc_lib = tmp_path / "nvclib";
            monkeypatch.attr("setattr")(vl(c), "_nvc_lib_dir",
                                        lambda_in(c, "test_nvc_tier3_compiles_and_flips_available", {},
                                                  std::bind_front(closed_over_path, nvc_lib)));
            force_tier3_on_mirror(c, tmp_path, monkeypatch);
            KIT_ASSERT(c, vl(c).attr("nvc_unisim_available")(), is, false);
            kit::object ok = vl(c).attr("ensure_nvc_unisim")("verbose"_a = true);
            KIT_ASSERT(c, ok, is, true, "Tier-3 nvc manual compile must succeed on real nvc");
            KIT_ASSERT(
                c, vl(c).attr("nvc_unisim_available")(), is, true,
                "VNT-P4.107: after the Tier-3 compile, nvc_unisim_available() must flip True (the _NVC_LIB marker "
                "is published in nvc's lib dir)");
            KIT_ASSERT(c, (nvc_lib / "unisim" / "_NVC_LIB").attr("exists")());
            return kit::none();
        });
    m.set("test_nvc_tier3_compiles_and_flips_available", nvc_mark(nvc_check));

    kit::object ghdl_mark = skip_unless_installed(m, skipif, "ghdl", "ghdl not installed");
    kit::object ghdl_check = kit::function(
        m, "test_ghdl_tier3_compiles_and_flips_available", {kit::param("tmp_path"), kit::param("monkeypatch")},
        [](const kit::call& c) {
            const kit::object tmp_path = c.arg("tmp_path");
            const kit::object monkeypatch = c.arg("monkeypatch");
            kit::object workdir = tmp_path / "ghdlwork";
            monkeypatch.attr("setattr")(vl(c), "GHDL_UNISIM_WORKDIR", workdir);
            monkeypatch.attr("setattr")(vl(c), "_ghdl_unisim_read_dirs",
                                        lambda_in(c, "test_ghdl_tier3_compiles_and_flips_available", {}, no_read_dirs));
            force_tier3_on_mirror(c, tmp_path, monkeypatch);
            KIT_ASSERT(c, vl(c).attr("ghdl_unisim_available")(), is, false);
            kit::object ok = vl(c).attr("ensure_ghdl_unisim")("verbose"_a = true);
            KIT_ASSERT(c, ok, is, true, "Tier-3 ghdl manual compile must succeed on real ghdl");
            KIT_ASSERT(c, vl(c).attr("ghdl_unisim_available")(), is, true,
                       "VNT-P4.107: after the Tier-3 compile, ghdl_unisim_available() must flip True (unisim-obj08.cf "
                       "published in the cache --workdir)");
            KIT_ASSERT(c, (workdir / "unisim-obj08.cf").attr("exists")());
            return kit::none();
        });
    m.set("test_ghdl_tier3_compiles_and_flips_available", ghdl_mark(ghdl_check));

    // Run as the main program, the module ends with pytest's exit status, as the pytest command
    // does: a failed check must not end as a success.
    if (m.attr("__name__") == "__main__") {
        kit::import("sys").attr("exit")(m.attr("pytest").attr("main")(kit::list({m.attr("__file__"), kit::str("-v")})));
    }
}

}  // namespace

KIT_MODULE(test_unisim_fallback_effect, module_doc, body)
