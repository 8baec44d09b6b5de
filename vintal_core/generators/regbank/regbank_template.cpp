/*
 * Publishes one string, `_REGBANK_TEMPLATE`, as a module attribute set when the body runs.
 */
#include "kit.hpp"
namespace { void body(const kit::module& m) { m.set("_REGBANK_TEMPLATE", kit::str("x")); } }
KIT_MODULE(regbank_template, "doc", body)
