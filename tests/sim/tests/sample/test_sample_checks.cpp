// A compiled check module that exists only to show how pytest collects and reports
// compiled checks: one check per behaviour the collection plugin must get right.
#include "kit.hpp"

using namespace kit::literals;

namespace {

// Appends `what` to the file $SAMPLE_LOG when it is set, so that a test can see which
// statements of a check ran.
void record(const char* what) {
    kit::object environ = kit::import("os").attr("environ");
    kit::object log = environ.attr("get")("SAMPLE_LOG");
    if (log.is_none()) return;
    kit::object path = kit::import("pathlib").attr("Path")(log);
    kit::object file = path.attr("open")("a");
    file.attr("write")(std::string(what) + "\n");
    file.attr("close")();
}

// `value`, after recording `what`: shows which operands of an assertion were evaluated, in order.
kit::object recorded(const char* what, const char* value) {
    record(what);
    return kit::str(value);
}

void body(const kit::module& m) {
    kit::object pytest = kit::import("pytest");
    m.set("pytest", pytest);
    // Bound here but defined elsewhere: not a check of this module.
    m.set("test_not_ours", kit::import("os.path").attr("join"));

    m.def("test_passes", {}, [](const kit::call& c) {
        KIT_ASSERT(c, true);
        return kit::none();
    });

    m.def("test_fails_without_message", {}, [](const kit::call& c) {
        KIT_ASSERT(c, 1, ==, 2);
        return kit::none();
    });

    m.def("test_fails_with_message", {}, [](const kit::call& c) {
        KIT_ASSERT(c, false, "sample: the message of a failed check");
        return kit::none();
    });

    m.def("test_raises_key_error", {}, [](const kit::call&) {
        kit::dict()["missing"];
        return kit::none();
    });

    kit::object skipped = m.def("test_skipped", {}, [](const kit::call&) -> kit::object {
        record("skipped check ran");
        kit::raise(PyExc_RuntimeError, "a skipped check must not run");
    });
    pytest.attr("mark").attr("skipif")(true, "reason"_a = "sample: skipped on purpose")(skipped);

    m.def("test_uses_fixtures", {kit::param("tmp_path"), kit::param("monkeypatch"), kit::param("capsys")},
          [](const kit::call& c) {
              kit::object marker = c.arg("tmp_path").attr("__truediv__")("marker.txt");
              marker.attr("write_text")("written");
              c.arg("monkeypatch").attr("setenv")("SAMPLE_FIXTURE", "set");
              kit::import("sys").attr("stdout").attr("write")("to stdout\n");
              kit::object captured = c.arg("capsys").attr("readouterr")();
              KIT_ASSERT(c, marker.attr("read_text")(), ==, "written");
              KIT_ASSERT(c, kit::import("os").attr("environ")["SAMPLE_FIXTURE"], ==, "set");
              KIT_ASSERT(c, captured.attr("out"), ==, "to stdout\n");
              return kit::none();
          });

    // An operand whose repr raises: the report must still be made, as pytest makes it.
    m.set("_Unprintable", kit::make_class(m, "_Unprintable",
                                          {{"__repr__", kit::function(m, "__repr__", {kit::param("self")},
                                                                      [](const kit::call&) -> kit::object {
                                                                          kit::raise(PyExc_RuntimeError,
                                                                                     "sample: no repr");
                                                                      },
                                                                      {.qualname = "_Unprintable.__repr__"})}}));
    m.def("test_compares_an_unprintable_object", {}, [](const kit::call& c) {
        KIT_ASSERT(c, c.module().attr("_Unprintable")(), ==, 1);
        return kit::none();
    });

    // Under -O the assertion goes, with the calls in its operands; the plain statement stays.
    m.def("test_assertion_dropped_under_optimize", {}, [](const kit::call& c) {
        record("plain statement");
        KIT_ASSERT(c, recorded("assertion left", "left"), ==, recorded("assertion right", "right"));
        return kit::none();
    });
}

}  // namespace

KIT_MODULE(test_sample_checks, nullptr, body)
