// Checks of the default PSL analyse flag of each simulator, of its merge into a caller's
// flags without duplication, and of QX_NO_PSL switching it off.
#include "kit.hpp"

using namespace kit::literals;

namespace {

// A new list of the given texts (each text's str made once, as a Python function's constants).
kit::object strings(const kit::call& c, std::initializer_list<const char*> texts) {
    kit::object result = kit::list();
    for (const char* text : texts) kit::append(result, c.str(text));
    return result;
}

void body(const kit::module& m) {
    m.set("_default_psl_analyse_flags", kit::import_from("vintal_core.sim.simulation", "_default_psl_analyse_flags"));
    m.set("_merge_default_psl_analyse_flags",
          kit::import_from("vintal_core.sim.simulation", "_merge_default_psl_analyse_flags"));

    m.def("test_default_psl_analyse_flags_by_simulator", {}, [](const kit::call& c) {
        KIT_ASSERT(c, c.global("_default_psl_analyse_flags")(c.str("nvc")), ==, strings(c, {"--psl"}));
        KIT_ASSERT(c, c.global("_default_psl_analyse_flags")(c.str("ghdl")), ==, strings(c, {"-fpsl"}));
        KIT_ASSERT(c, c.global("_default_psl_analyse_flags")(c.str("verilator")), ==, strings(c, {}));
        KIT_ASSERT(c, c.global("_default_psl_analyse_flags")(c.str("icarus")), ==, strings(c, {}));
        return kit::none();
    });

    m.def("test_nvc_merge_adds_default_psl", {kit::param("monkeypatch")}, [](const kit::call& c) {
        c.arg("monkeypatch").attr(c.str("delenv"))(c.str("QX_NO_PSL"), c.kw("raising") = false);
        KIT_ASSERT(c, c.global("_merge_default_psl_analyse_flags")(c.str("nvc"), nullptr), ==, strings(c, {"--psl"}));
        return kit::none();
    });

    m.def("test_ghdl_merge_adds_default_psl", {kit::param("monkeypatch")}, [](const kit::call& c) {
        c.arg("monkeypatch").attr(c.str("delenv"))(c.str("QX_NO_PSL"), c.kw("raising") = false);
        KIT_ASSERT(c, c.global("_merge_default_psl_analyse_flags")(c.str("ghdl"), kit::list()), ==,
                   strings(c, {"-fpsl"}));
        return kit::none();
    });

    m.def("test_qx_no_psl_disables_default_flag", {kit::param("monkeypatch")}, [](const kit::call& c) {
        c.arg("monkeypatch").attr(c.str("setenv"))(c.str("QX_NO_PSL"), c.str("1"));
        KIT_ASSERT(c, c.global("_merge_default_psl_analyse_flags")(c.str("nvc"), kit::list()), ==, strings(c, {}));
        return kit::none();
    });

    m.def("test_existing_psl_flag_is_not_duplicated", {kit::param("monkeypatch")}, [](const kit::call& c) {
        c.arg("monkeypatch").attr(c.str("delenv"))(c.str("QX_NO_PSL"), c.kw("raising") = false);
        kit::object merged =
            c.global("_merge_default_psl_analyse_flags")(c.str("nvc"), strings(c, {"--std=08", "--psl"}));
        KIT_ASSERT(c, merged, ==, strings(c, {"--std=08", "--psl"}));
        KIT_ASSERT(c, merged.call_method(c.str("count"), c.str("--psl")), ==, 1);
        return kit::none();
    });
}

}  // namespace

KIT_MODULE(test_psl_default_flags, nullptr, body)
