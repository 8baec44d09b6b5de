// Placeholder until the module is written.
#include "kit.hpp"
namespace { void body(const kit::module&) {} }
KIT_MODULE(vendor_libraries, nullptr, body)
