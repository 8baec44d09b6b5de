// A compiled check module whose check carries `@pytest.mark.parametrize`, as a Python test
// function would: pytest's function generation must turn it into one item per value.
#include "kit.hpp"

namespace {

void body(const kit::module& m) {
    kit::object pytest = kit::import("pytest");
    kit::object check = m.def("test_number_is_not_two", {kit::param("number")}, [](const kit::call& c) -> kit::object {
        if (c.arg("number") == kit::integer(2)) kit::raise(PyExc_ValueError, "sample: the number is two");
        return kit::none();
    });
    pytest.attr("mark").attr("parametrize")("number", kit::list({kit::integer(1), kit::integer(2)}))(check);
}

}  // namespace

KIT_MODULE(test_sample_parametrized, nullptr, body)
