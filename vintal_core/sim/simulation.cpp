// Placeholder until the module is written.
#include "kit.hpp"
namespace { void body(const kit::module&) {} }
KIT_MODULE(simulation, nullptr, body)
