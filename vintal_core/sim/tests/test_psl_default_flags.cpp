// Checks of the default PSL analyse flag of each simulator, of its merge into a caller's
// flags without duplication, and of QX_NO_PSL switching it off.
#include "kit.hpp"

using namespace kit::literals;

namespace {

kit::object strings(std::initializer_list<const char*> texts) {
    kit::object result = kit::list();
    for (const char* text : texts) kit::append(result, kit::str(text));
    return result;
}

void body(const kit::module& m) {
    m.set("_default_psl_analyse_flags", kit::import_from("vintal_core.sim.simulation", "_default_psl_analyse_flags"));
    m.set("_merge_default_psl_analyse_flags",
          kit::import_from("vintal_core.sim.simulation", "_merge_default_psl_analyse_flags"));

    m.def("test_default_psl_analyse_flags_by_simulator", {}, [](const kit::call& c) {
        const kit::object module = c.module();
        KIT_ASSERT(c, module.attr("_default_psl_analyse_flags")("nvc"), ==, strings({"--psl"}));
        KIT_ASSERT(c, module.attr("_default_psl_analyse_flags")("ghdl"), ==, strings({"-fpsl"}));
        KIT_ASSERT(c, module.attr("_default_psl_analyse_flags")("verilator"), ==, strings({}));
        KIT_ASSERT(c, module.attr("_default_psl_analyse_flags")("icarus"), ==, strings({}));
        return kit::none();
    });

    m.def("test_nvc_merge_adds_default_psl", {kit::param("monkeypatch")}, [](const kit::call& c) {
        const kit::object module = c.module();
        c[0].attr("delenv")("QX_NO_PSL", "raising"_a = false);
        KIT_ASSERT(c, module.attr("_merge_default_psl_analyse_flags")("nvc", nullptr), ==, strings({"--psl"}));
        return kit::none();
    });

    m.def("test_ghdl_merge_adds_default_psl", {kit::param("monkeypatch")}, [](const kit::call& c) {
        const kit::object module = c.module();
        c[0].attr("delenv")("QX_NO_PSL", "raising"_a = false);
        KIT_ASSERT(c, module.attr("_merge_default_psl_analyse_flags")("ghdl", kit::list()), ==, strings({"-fpsl"}));
        return kit::none();
    });

    m.def("test_qx_no_psl_disables_default_flag", {kit::param("monkeypatch")}, [](const kit::call& c) {
        const kit::object module = c.module();
        c[0].attr("setenv")("QX_NO_PSL", "1");
        KIT_ASSERT(c, module.attr("_merge_default_psl_analyse_flags")("nvc", kit::list()), ==, strings({}));
        return kit::none();
    });

    m.def("test_existing_psl_flag_is_not_duplicated", {kit::param("monkeypatch")}, [](const kit::call& c) {
        const kit::object module = c.module();
        c[0].attr("delenv")("QX_NO_PSL", "raising"_a = false);
        kit::object merged = module.attr("_merge_default_psl_analyse_flags")("nvc", strings({"--std=08", "--psl"}));
        KIT_ASSERT(c, merged, ==, strings({"--std=08", "--psl"}));
        KIT_ASSERT(c, merged.attr("count")("--psl"), ==, 1);
        return kit::none();
    });
}

}  // namespace

KIT_MODULE(test_psl_default_flags, nullptr, body)
