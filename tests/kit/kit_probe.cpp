// A module that exercises each piece of the kit, for the kit's own tests.
#include "kit.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using namespace kit::literals;

namespace {

// Eighty texts, "text_00" to "text_79", in one table 8 bytes apart: more than the module keeps
// slots for literals, so that some literals share a slot.
constexpr auto probe_texts = [] {
    std::array<std::array<char, 8>, 80> texts{};
    for (std::size_t i = 0; i < texts.size(); ++i)
        texts[i] = {'t', 'e', 'x', 't', '_', static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10), '\0'};
    return texts;
}();

template <std::size_t... I>
kit::object probe_literals(const kit::call& c, std::index_sequence<I...>) {
    return kit::tuple({c.literal(probe_texts[I].data())...});
}

void body(const kit::module& m) {
    m.set("ORDER_FIRST", kit::str("first"));
    // Multi-phase initialisation runs this body after the import system set these.
    m.set("NAME_AT_EXEC", m.attr("__name__"));
    m.set("FILE_AT_EXEC", m.attr("__file__"));

    m.def("signature_zoo",
          {kit::posonly("a"), kit::param("b").annotated(kit::str("Path")), kit::param("c").defaults_to(kit::integer(3)),
           kit::varargs("rest"),
           kit::kwonly("flag").annotated(kit::object::borrow(reinterpret_cast<PyObject*>(&PyBool_Type))),
           kit::kwonly("opt").defaults_to(kit::none()), kit::varkw("extra")},
          [](const kit::call& c) {
              return kit::tuple(
                  {c.arg("a"), c.arg("b"), c.arg("c"), c.arg("rest"), c.arg("flag"), c.arg("opt"), c.arg("extra")});
          },
          {.doc = "Gives its bound arguments back."});

    m.def("no_args", {}, [](const kit::call&) { return kit::none(); });
    // A literal's str, made once per module; and a global looked up by the name the call gives.
    m.def("interned", {kit::param("name")}, [](const kit::call& c) {
        return kit::tuple({c.literal("kit probe text"), c.literal("kit probe text"), c.module().attr(c.arg("name"))});
    });
    m.def("literals", {},
          [](const kit::call& c) { return probe_literals(c, std::make_index_sequence<probe_texts.size()>()); });

    // Zero work behind one parameter: what a call costs, as pytest makes it (`ignore(**kwargs)`).
    m.def("ignore", {kit::param("value")}, [](const kit::call&) { return kit::none(); });

    // The common shape, without *args or **kwargs: `def plain(a, /, b, c=3, *, d, e=5)`.
    m.def("plain",
          {kit::posonly("a"), kit::param("b"), kit::param("c").defaults_to(kit::integer(3)), kit::kwonly("d"),
           kit::kwonly("e").defaults_to(kit::integer(5))},
          [](const kit::call& c) {
              return kit::tuple({c.arg("a"), c.arg("b"), c.arg("c"), c.arg("d"), c.arg("e")});
          });

    // KIT_ASSERT's truth test as Python's assert: the condition calls `probe`, so a test can
    // see whether it was evaluated.
    m.def("check", {kit::param("value"), kit::param("probe"), kit::param("message").defaults_to(kit::none())},
          [](const kit::call& c) {
              const kit::object value = c.arg("value"), probe = c.arg("probe"), message = c.arg("message");
              if (message.is_none()) {
                  KIT_ASSERT(c, probe(value));
              } else {
                  const std::string text = kit::to_string(message);
                  KIT_ASSERT(c, probe(value), text.c_str());
              }
              return kit::none();
          });

    // KIT_ASSERT's comparison `left() OP right()`, OP named by its text; the operands are
    // calls, so a test can see which were evaluated and in which order.
    m.def("compare",
          {kit::param("left"), kit::param("op"), kit::param("right"), kit::param("message").defaults_to(kit::none())},
          [](const kit::call& c) {
              const kit::object left = c.arg("left"), right = c.arg("right");
              const std::string op = kit::to_string(c.arg("op"));
              const std::string text = c.arg("message").is_none() ? std::string() : kit::to_string(c.arg("message"));
              const char* message = c.arg("message").is_none() ? nullptr : text.c_str();
#define PROBE_COMPARE(OPERATOR)                            \
    if (op == #OPERATOR) {                                 \
        KIT_ASSERT(c, left(), OPERATOR, right(), message); \
        return kit::none();                                \
    }
              // clang-format reads `not` as `!` and would put a space after `is not`.
              // clang-format off
              PROBE_COMPARE(==)
              PROBE_COMPARE(!=)
              PROBE_COMPARE(<)
              PROBE_COMPARE(<=)
              PROBE_COMPARE(>)
              PROBE_COMPARE(>=)
              PROBE_COMPARE(is)
              PROBE_COMPARE(is not)
              PROBE_COMPARE(in)
              PROBE_COMPARE(not in)
        // clang-format on
#undef PROBE_COMPARE
              kit::raise(PyExc_ValueError, "no such operator");
          });

    // A closure over C++ state, and a function made inside a call.
    m.def("make_counter", {kit::param("start")}, [](const kit::call& c) {
        auto count = std::make_shared<long long>(kit::to_integer(c.arg("start")));
        return kit::function(c.module(), "<lambda>", {}, [count](const kit::call&) { return kit::integer((*count)++); },
                             {.qualname = "make_counter.<locals>.<lambda>"});
    });

    // The returned function owns `value` through its C++ closure.
    m.def("hold", {kit::param("value")}, [](const kit::call& c) {
        kit::object value = c.arg("value");
        return kit::function(c.module(), "held", {}, [value](const kit::call&) { return value; });
    });

    m.def("text_length", {kit::param("text")}, [](const kit::call& c) {
        return kit::integer(static_cast<long long>(kit::to_string(c.arg("text")).size()));
    });

    m.def("unpack_three", {kit::param("value")}, [](const kit::call& c) {
        auto [first, second, third] = kit::unpack<3>(c.arg("value"));
        return kit::tuple({first, second, third});
    });

    m.def("call_with", {kit::param("target"), kit::varargs("args")}, [](const kit::call& c) {
        return c.arg("target")(c.arg("args"), "key"_a = "value", "flag"_a = true, "nothing"_a = nullptr,
                               "number"_a = 7);
    });

    // The same keywords, named by the module's interned strs.
    m.def("call_with_interned", {kit::param("target"), kit::varargs("args")}, [](const kit::call& c) {
        return c.arg("target")(c.arg("args"), c.kw("key") = "value", c.kw("flag") = true, "nothing"_a = nullptr,
                               c.kw("number") = 7);
    });
    // dict(flag=True), twice: the keys show the str that names the keyword.
    m.def("flag_name", {}, [](const kit::call& c) {
        kit::object seen = kit::list();
        const kit::object target = kit::import("builtins").attr("dict");
        for (int i = 0; i < 2; ++i) kit::append(seen, target(c.kw("flag") = true));
        return seen;
    });

    m.def("raise_through", {kit::param("target")}, [](const kit::call& c) { return c.arg("target")(); });

    // Calls `target` and handles what it raises here, in C++: only whether that was a
    // LookupError comes back, the exception itself is dropped.
    m.def("handle_error", {kit::param("target")}, [](const kit::call& c) {
        try {
            c.arg("target")();
        } catch (const kit::error& e) {
            return kit::boolean(e.matches(PyExc_LookupError));
        }
        return kit::none();
    });

    // A C++ exception other than kit::error, and a kit::error thrown with no Python exception
    // pending (a module's own fault), as they leave a kit function.
    m.def("throw_cxx", {kit::param("what")}, [](const kit::call& c) -> kit::object {
        const std::string what = kit::to_string(c.arg("what"));
        if (what == "bad_alloc") throw std::bad_alloc();
        if (what == "out_of_range") throw std::out_of_range("no element 1");
        if (what == "no exception set") throw kit::error();
        throw 42;
    });

    // `import NAME` (the module sys.modules then holds), through the kit.
    m.def("import_module", {kit::param("name")},
          [](const kit::call& c) { return kit::import(kit::to_string(c.arg("name")).c_str()); });

    // `from SOURCE import NAME`, through the kit.
    m.def("import_from", {kit::param("source"), kit::param("name")}, [](const kit::call& c) {
        return kit::import_from(kit::to_string(c.arg("source")).c_str(), kit::to_string(c.arg("name")).c_str());
    });

    // str(Path(file).resolve().parents[levels]), through the kit.
    m.def("resolved_ancestor", {kit::param("path_class"), kit::param("file"), kit::param("levels")},
          [](const kit::call& c) {
              return kit::resolved_ancestor(c.arg("path_class"), c.arg("file"),
                                            static_cast<Py_ssize_t>(kit::to_integer(c.arg("levels"))));
          });

    m.set("Thing",
          kit::make_class(m, "Thing",
                          {
                              {"__init__", kit::function(m, "__init__", {kit::param("self")},
                                                         [](const kit::call& c) {
                                                             c.arg("self").set_attr("items", kit::list());
                                                             return kit::none();
                                                         },
                                                         {.qualname = "Thing.__init__"})},
                              {"size", kit::function(m, "size", {kit::param("self")},
                                                     [](const kit::call& c) {
                                                         return kit::integer(kit::length(c.arg("self").attr("items")));
                                                     },
                                                     {.qualname = "Thing.size"})},
                          }));

    // Two deliberate faults, called only by tests/sanitize in a child interpreter, to prove
    // that `make sanitize` reports them. Never call them in a normal interpreter.
    // A leak: the volatile slot keeps the compiler from dropping the allocation, and is
    // cleared so that no stale copy of the pointer on the stack hides the leak from LSan.
    m.def("leak_for_sanitizer_check", {}, [](const kit::call&) {
        [[maybe_unused]] int* volatile leaked = new int[10];
        leaked = nullptr;
        return kit::none();
    });

    // Element `index` of a four-element heap buffer: 4 reads past its end (ASan), a huge
    // negative index overflows the pointer arithmetic (UBSan).
    m.def("read_past_end_for_sanitizer_check", {kit::param("index")}, [](const kit::call& c) {
        const auto buffer = std::make_unique<int[]>(4);
        return kit::integer(buffer[kit::to_integer(c.arg("index"))]);
    });

    // A deliberate reference leak, called only by tests/soak to prove that the soak sees one:
    // the released reference is never given back, so every call strands `value` for good.
    m.def("leak_a_reference", {kit::param("value")}, [](const kit::call& c) {
        kit::object stranded = c.arg("value");
        [[maybe_unused]] PyObject* dropped = stranded.release();
        return kit::none();
    });

    // A function declared at run time: PARAMETERS holds (kind, name) or (kind, name, default)
    // for each parameter, KIND an inspect.Parameter kind's name in lower case.
    m.def("declare", {kit::param("parameters")}, [](const kit::call& c) {
        using kind = kit::param::kind;
        constexpr std::pair<std::string_view, kind> kinds[] = {{"positional_only", kind::positional_only},
                                                               {"positional_or_keyword", kind::positional_or_keyword},
                                                               {"var_positional", kind::var_positional},
                                                               {"keyword_only", kind::keyword_only},
                                                               {"var_keyword", kind::var_keyword}};
        std::vector<kit::param> params;
        for (const kit::object& entry : kit::iterate(c.arg("parameters"))) {
            const std::string name = kit::to_string(entry[1]);
            const std::string how = kit::to_string(entry[0]);
            kit::param made(name);
            for (const auto& [text, value] : kinds)
                if (how == text) made.how = value;
            if (kit::length(entry) > 2) made.default_value = entry[2];
            params.push_back(std::move(made));
        }
        return kit::function(c.module(), "declared", std::move(params), [](const kit::call&) { return kit::none(); });
    });

    // What the layer's native parts use at their edge.
    m.def("raise_os_error", {kit::param("errnum"), kit::param("path").defaults_to(kit::none())},
          [](const kit::call& c) -> kit::object {
              const int errnum = static_cast<int>(kit::to_integer(c.arg("errnum")));
              if (c.arg("path").is_none()) kit::raise_os_error(errnum);
              kit::raise_os_error(errnum, kit::bytes_view(c.arg("path")));
          });
    m.def("bytes_copy", {kit::param("data")},
          [](const kit::call& c) { return kit::bytes(kit::bytes_view(c.arg("data"))); });
    m.def("fsencode", {kit::param("path")},
          [](const kit::call& c) { return kit::bytes(kit::fsencode(c.arg("path"))); });
    m.def("fsdecode", {kit::param("path")},
          [](const kit::call& c) { return kit::fsdecode(kit::bytes_view(c.arg("path"))); });
    m.def("get_or", {kit::param("mapping"), kit::param("key"), kit::param("fallback")}, [](const kit::call& c) {
        return kit::get_or(c.arg("mapping"), kit::to_string(c.arg("key")), c.arg("fallback"));
    });
    m.def("getattr_or", {kit::param("obj"), kit::param("name"), kit::param("fallback")}, [](const kit::call& c) {
        return kit::getattr_or(c.arg("obj"), kit::to_string(c.arg("name")).c_str(), c.arg("fallback"));
    });
    // A loop over an iterable that may stop midway (a refused item, a raising iterator): the
    // reference tests count what kit::iterate keeps.
    m.def("to_strings", {kit::param("iterable")}, [](const kit::call& c) {
        kit::object texts = kit::list();
        for (const kit::object& item : kit::iterate(c.arg("iterable"))) {
            if (!kit::is_str(item)) kit::raise(PyExc_TypeError, "expected str instance");
            kit::append(texts, kit::str(kit::to_string(item)));
        }
        return texts;
    });
    // kit::format with C++ values of each kind, and with a pattern and a value from Python.
    m.def("format_cpp_values", {}, [](const kit::call&) {
        return kit::format("{} {} {} {} {{{}}}", "text", std::string_view("view"), -42, true, nullptr);
    });
    m.def("format", {kit::param("pattern"), kit::varargs("values")}, [](const kit::call& c) {
        const std::string pattern = kit::to_string(c.arg("pattern"));
        auto values = c.arg("values");
        switch (kit::length(values)) {
            case 0: return kit::format(pattern);
            case 1: return kit::format(pattern, values[0]);
            default: return kit::format(pattern, values[0], values[1]);
        }
    });
    // The value of the parameter named `name`, read by the function itself.
    m.def("arg_named", {kit::param("name"), kit::param("first").defaults_to(kit::integer(1)), kit::varargs("rest")},
          [](const kit::call& c) { return c.arg(kit::to_string(c.arg("name"))); });
    m.def("write", {kit::param("stream"), kit::param("text"), kit::kwonly("quiet").defaults_to(kit::boolean(false))},
          [](const kit::call& c) {
              const kit::refusal refused = c.arg("quiet").truthy() ? kit::quiet : kit::refusal::passes;
              const kit::object text = c.arg("text");
              if (kit::to_string(c.arg("stream")) == "stdout") kit::write_stdout(text, refused);
              else kit::write_stderr(text, refused);
              return kit::none();
          });
    m.def("write_cpp_text", {}, [](const kit::call&) {
        kit::write_stdout(std::string_view("from C++\n"));
        return kit::none();
    });
    // Sleeps with the GIL let go, so that another thread runs meanwhile.
    m.def("sleep_without_gil", {kit::param("milliseconds")}, [](const kit::call& c) {
        const auto milliseconds = kit::to_integer(c.arg("milliseconds"));
        {
            kit::gil_released unlocked;
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        }
        return kit::none();
    });

    m.set("ORDER_LAST", kit::str("last"));
}

}  // namespace

KIT_MODULE(kit_probe, "Kit probe.", body)
