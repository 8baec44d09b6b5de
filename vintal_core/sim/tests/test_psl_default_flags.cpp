// Placeholder until the module is written.
#include "kit.hpp"
namespace { void body(const kit::module&) {} }
KIT_MODULE(test_psl_default_flags, nullptr, body)
