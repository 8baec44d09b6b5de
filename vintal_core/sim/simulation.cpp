// vintal_core.sim.simulation: the analyse flags the simulation layer adds by default.
//
// PSL assertions embedded in the design only take effect when the simulator's analyser is
// told to read them, so every analyse step gets the simulator's PSL option unless the user
// turns the default off with QX_NO_PSL=1.
#include "kit.hpp"

#include <string_view>

namespace {

// A new list on every call: callers extend what they get.
kit::object default_psl_analyse_flags(const kit::object& simulator) {
    if (simulator == std::string_view("nvc")) return kit::list({kit::str("--psl")});
    if (simulator == std::string_view("ghdl")) return kit::list({kit::str("-fpsl")});
    return kit::list();
}

// Read at every call, so a test or a wrapper script can switch it between runs.
bool psl_defaults_disabled() {
    kit::object value = kit::environ_get("QX_NO_PSL");
    return value == std::string_view("1");
}

void body(const kit::module& m) {
    m.def("_default_psl_analyse_flags", {kit::param("simulator")},
          [](const kit::call& c) { return default_psl_analyse_flags(c[0]); },
          {.doc = "The PSL analyse flags that SIMULATOR gets by default, as a new list.\n\n"
                  "\"nvc\" gets [\"--psl\"], \"ghdl\" gets [\"-fpsl\"], every other simulator []."});

    m.def("_merge_default_psl_analyse_flags", {kit::param("simulator"), kit::param("flags")},
          [](const kit::call& c) {
              kit::object merged = kit::list();
              if (!c[1].is_none())
                  for (const kit::object& flag : kit::iterate(c[1])) kit::append(merged, flag);
              if (psl_defaults_disabled()) return merged;
              for (const kit::object& flag : kit::iterate(default_psl_analyse_flags(c[0])))
                  if (!kit::contains(merged, flag)) kit::append(merged, flag);
              return merged;
          },
          {.doc = "A new list: FLAGS (None for none) in their order, then each default PSL flag of\n"
                  "SIMULATOR that FLAGS lack. With QX_NO_PSL=1 no default is added. FLAGS itself\n"
                  "is left unchanged."});
}

}  // namespace

KIT_MODULE(simulation, "The simulation layer's default analyse flags.", body)
