// Checks of the default PSL analyse flag of each simulator, of its merge into a caller's
// flags without duplication, and of QX_NO_PSL switching it off.
//
// The module reads as its Python twin, bench/twins/test_psl_default_flags.py. The two
// operations are the module's globals, looked up at each call, and the names and texts of a
// check are made once, as a Python function's constants are (`c.literal`), so that a call of a
// check stays near its twin's (bench/README.md).
#include "kit.hpp"

using namespace kit::literals;

namespace {

// A new list of the given texts (each text's str made once, as a Python function's constants).
kit::object strings(const kit::call& c, std::initializer_list<kit::literal_text> texts) {
    kit::object result = kit::list();
    for (kit::literal_text text : texts) kit::append(result, c.literal(text));
    return result;
}

// _default_psl_analyse_flags(simulator)
kit::object default_psl_analyse_flags(const kit::call& c, kit::literal_text simulator) {
    return c.module().attr(c.literal("_default_psl_analyse_flags"))(c.literal(simulator));
}

// _merge_default_psl_analyse_flags(simulator, flags)
kit::object merge_default_psl_analyse_flags(const kit::call& c, kit::literal_text simulator, const kit::object& flags) {
    return c.module().attr(c.literal("_merge_default_psl_analyse_flags"))(c.literal(simulator), flags);
}

void body(const kit::module& m) {
    m.set("_default_psl_analyse_flags", kit::import_from("vintal_core.sim.simulation", "_default_psl_analyse_flags"));
    m.set("_merge_default_psl_analyse_flags",
          kit::import_from("vintal_core.sim.simulation", "_merge_default_psl_analyse_flags"));

    m.def("test_default_psl_analyse_flags_by_simulator", {}, [](const kit::call& c) {
        KIT_ASSERT(c, default_psl_analyse_flags(c, "nvc"), ==, strings(c, {"--psl"}));
        KIT_ASSERT(c, default_psl_analyse_flags(c, "ghdl"), ==, strings(c, {"-fpsl"}));
        KIT_ASSERT(c, default_psl_analyse_flags(c, "verilator"), ==, strings(c, {}));
        KIT_ASSERT(c, default_psl_analyse_flags(c, "icarus"), ==, strings(c, {}));
        return kit::none();
    });

    m.def("test_nvc_merge_adds_default_psl", {kit::param("monkeypatch")}, [](const kit::call& c) {
        c.arg("monkeypatch").attr(c.literal("delenv"))(c.literal("QX_NO_PSL"), c.kw("raising") = false);
        KIT_ASSERT(c, merge_default_psl_analyse_flags(c, "nvc", kit::none()), ==, strings(c, {"--psl"}));
        return kit::none();
    });

    m.def("test_ghdl_merge_adds_default_psl", {kit::param("monkeypatch")}, [](const kit::call& c) {
        c.arg("monkeypatch").attr(c.literal("delenv"))(c.literal("QX_NO_PSL"), c.kw("raising") = false);
        KIT_ASSERT(c, merge_default_psl_analyse_flags(c, "ghdl", kit::list()), ==, strings(c, {"-fpsl"}));
        return kit::none();
    });

    m.def("test_qx_no_psl_disables_default_flag", {kit::param("monkeypatch")}, [](const kit::call& c) {
        c.arg("monkeypatch").attr(c.literal("setenv"))(c.literal("QX_NO_PSL"), c.literal("1"));
        KIT_ASSERT(c, merge_default_psl_analyse_flags(c, "nvc", kit::list()), ==, strings(c, {}));
        return kit::none();
    });

    m.def("test_existing_psl_flag_is_not_duplicated", {kit::param("monkeypatch")}, [](const kit::call& c) {
        c.arg("monkeypatch").attr(c.literal("delenv"))(c.literal("QX_NO_PSL"), c.kw("raising") = false);
        kit::object merged = merge_default_psl_analyse_flags(c, "nvc", strings(c, {"--std=08", "--psl"}));
        KIT_ASSERT(c, merged, ==, strings(c, {"--std=08", "--psl"}));
        KIT_ASSERT(c, merged.attr(c.literal("count"))(c.literal("--psl")), ==, 1);
        return kit::none();
    });
}

}  // namespace

KIT_MODULE(test_psl_default_flags, nullptr, body)
