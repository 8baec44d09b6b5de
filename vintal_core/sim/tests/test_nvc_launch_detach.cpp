// Placeholder until the module is written.
#include "kit.hpp"
namespace { void body(const kit::module&) {} }
KIT_MODULE(test_nvc_launch_detach, nullptr, body)
