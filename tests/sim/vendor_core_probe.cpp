// The vendor libraries' native core, its Python look-alikes offered on bytes, so that the tests
// can hold each against the interpreter's own function on the same input.
#include "../../vintal_core/sim/vendor_libraries_core.hpp"
#include "kit.hpp"

#include <string>
#include <vector>

namespace {

std::string bytes_of(const kit::call& c, const char* name) { return std::string(kit::bytes_view(c.arg(name))); }

void body(const kit::module& m) {
    m.def("normal", {kit::param("path")},
          [](const kit::call& c) { return kit::bytes(unisim::normal(bytes_of(c, "path"))); },
          {.doc = "PurePosixPath(path), as bytes."});
    m.def("shown", {kit::param("text")},
          [](const kit::call& c) { return kit::str(unisim::shown(bytes_of(c, "text"))); },
          {.doc = "os.fsdecode(text) with what is no UTF-8 escaped."});
    m.def("real_path", {kit::param("path")},
          [](const kit::call& c) { return kit::bytes(unisim::real_path(bytes_of(c, "path"))); },
          {.doc = "os.path.realpath(path), as bytes."});
    m.def("command_text", {kit::param("argv")},
          [](const kit::call& c) {
              std::vector<std::string> argv;
              for (const kit::object& arg : kit::iterate(c.arg("argv"))) argv.emplace_back(kit::bytes_view(arg));
              return kit::str(unisim::command_text(argv));
          },
          {.doc = "shlex.join(argv), shown."});
    m.def("release_in", {kit::param("text")},
          [](const kit::call& c) {
              const auto found = unisim::release_in(kit::to_string(c.arg("text")));
              return found ? kit::tuple({kit::integer(found->major), kit::integer(found->minor)}) : kit::none();
          },
          {.doc = "(major, minor) that an nvc --version names, or None."});
}

}  // namespace

KIT_MODULE(vendor_core_probe, "The vendor libraries' native path and text helpers, for tests.", body)
