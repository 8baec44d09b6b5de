// kit: the small C++ layer every extension module of this project is written with.
//
// It sits on CPython's stable ABI at the 3.10 level (Py_LIMITED_API = 0x030A0000), so one
// binary per module loads on every CPython from 3.10 on, and it keeps every reference count
// in this header and kit.cpp. It has one spelling for each thing a module does; each
// declaration below says what it is. The pieces that shape every module:
//
//   object        an owning reference: `object::steal` adopts a new reference, `object::borrow`
//                 takes a borrowed one, the destructor releases it. Calls read as in Python:
//                 `obj.attr("run")(argv, "cwd"_a = build)`, C++ text, bool, integers and
//                 nullptr (None) converted on the way.
//   error         a C++ exception carrying the pending Python exception. Every failing C API
//                 call throws it; the boundary back to Python (a call of a kit function, a
//                 module's body) restores the exception unchanged.
//   functions     `module.def(name, params, implementation, {.doc = ...})` and
//                 `kit::function(...)`: callables written in C++ that present themselves as
//                 Python functions (name, qualname, module, doc, signature, __dict__, __code__
//                 naming the C++ file and line). The implementation reads its parameters by
//                 name, `c.arg("toplevel")`, as a def statement's body does. A call the kit
//                 does not bind (a wrong one, or keywords that are not plain str) goes to a
//                 real Python function with the same parameters, made on first need, so that
//                 a wrong call raises the interpreter's own TypeError. The type of kit
//                 functions (`kit.compiled_function`) has its own str __module__ and __doc__;
//                 inspect.getsource refuses a kit function, as every callable that is no Python
//                 function, with "... got compiled_function": the source is where __code__
//                 names it.
//   module        `KIT_MODULE(name, doc, body)` defines a module with multi-phase
//                 initialisation (PEP 489): the body runs in the exec slot, after the import
//                 system has set `__name__`, `__file__` and `__spec__`, and defines the
//                 module's attributes in the order it sets them.
//   output        `write_stdout(text)` / `write_stderr(text)`: the one way the modules print.
//                 The stream is sys.stdout / sys.stderr at the moment of the call, as print
//                 finds it; without one (None, or deleted) nothing is written. The text is
//                 written and flushed, so it shows at once between the tools' own output. What
//                 the stream cannot encode is written as its encoding's stand-in ("replace"): a
//                 tool's output is shown, not lost to one odd byte. Anything else the stream
//                 raises passes, as from print, unless the caller asks for `kit::quiet` (an
//                 echo that must never end the work): then an Exception from the stream is left
//                 out, and only KeyboardInterrupt, SystemExit and the like pass.
//   assertions    `KIT_ASSERT(c, ...)`: Python's assert statement inside a kit function whose
//                 call is `c`, written as the statement reads in Python (from the check modules):
//                     KIT_ASSERT(c, merged, ==, strings(c, {"--std=08", "--psl"}));
//                     KIT_ASSERT(c, ok, is, true, "Tier-3 nvc manual compile must succeed on real nvc");
//                     KIT_ASSERT(c, (workdir / "unisim-obj08.cf").attr("exists")());
//                 A comparison is LEFT, OPERATOR, RIGHT with one of == != < <= > >= is, is not,
//                 in, not in (Python's meaning, left evaluated before right); one expression
//                 alone is a truth test; a last text argument is the message. Operands are
//                 kit objects or C++ values the calls convert (text, bool, integers, nullptr).
//                 Under `python -O` (sys.flags.optimize, read once when the module is
//                 executed) nothing in the statement is evaluated. A failure raises
//                 AssertionError with no arguments, or exactly the message, and a note
//                 `at FILE:LINE` (PEP 678); the attribute `_kit_assertion` of that exception
//                 keeps what was compared, for the test runner's report: a dict with
//                 "condition" (the C++ text of the condition), "op" (the operator's text, None
//                 for a truth test), "left" and "right" (the evaluated operands; a truth
//                 test's value is "left", its "right" None) and "function" (the kit function
//                 whose call made the assertion).
//
// Three things the interpreter does are done here natively, each because a user of the checks
// would feel its absence (make bench, whose goals hold the ratios named; measured 2027-01-03):
//   - binding a call's arguments to the parameters: a zero-work kit function called as pytest
//     calls a test costs 0.11 us, 0.21 us through its Python binder, against 0.14 us for a
//     Python function (goal: at most 0.85x);
//   - `c.literal(text)` and `c.kw(name)`: a literal's str or keyword name kept by the module,
//     as a Python function keeps its constants: a PSL check's call is 1.12-1.13x its Python
//     twin's with them, 1.28-1.29x with a new str at each use (goal 1.15x);
//   - `resolved_ancestor(Path, file, n)`: str(Path(file).resolve().parents[n]) by realpath(3),
//     about 70 us less in test_nvc_launch_detach's import of about 160 us (against the C peer
//     that binds the same symbols: 1.61-1.67x with it, 2.34-2.42x without; goal 2.00x).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kit {

// The Python exception that was pending when a C API call failed; restored at the boundary.
class error : public std::exception {
public:
    // Takes over the pending exception (there must be one). Only C API calls, which do not
    // throw: `throw error()` needs no clean-up path for a failed construction.
    error() noexcept;
    error(error&& other) noexcept;
    error& operator=(error&&) = delete;
    error(const error&) = delete;
    ~error() override;

    // Gives the exception back to the interpreter: it is pending again, unchanged.
    void restore() noexcept;
    // True when the carried exception is an instance of `type` (e.g. PyExc_KeyError).
    bool matches(PyObject* type) const noexcept;
    // The exception instance (borrowed; normalised).
    PyObject* value() const noexcept { return value_; }
    const char* what() const noexcept override { return "Python exception pending"; }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

class object;

// raise TYPE(MESSAGE), raise EXCEPTION (an instance), raise EXCEPTION from CAUSE: thrown as the
// `error` that carries it.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, const object& message);
[[noreturn]] void raise(const object& exception);
[[noreturn]] void raise_from(const object& exception, const error& cause);

namespace detail {
// Adopts the new reference a C API call returned; throws `error` when the call failed.
object adopt(PyObject* result);
// For C API calls that report failure with -1: throws `error` then.
inline void ensure(int status) {
    if (status < 0) throw error();
}
}  // namespace detail

class object {
public:
    object() noexcept = default;
    object(const object& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    object(object&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    object& operator=(object other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~object() { Py_XDECREF(ptr_); }

    static object steal(PyObject* ptr) noexcept { return object(ptr); }
    static object borrow(PyObject* ptr) noexcept {
        Py_XINCREF(ptr);
        return object(ptr);
    }

    PyObject* ptr() const noexcept { return ptr_; }
    // Hands the reference to the caller (for returning to the interpreter).
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    bool valid() const noexcept { return ptr_ != nullptr; }

    object attr(const char* name) const;
    // self.NAME with NAME a str already made (`c.literal`): no text to convert.
    object attr(const object& name) const;
    void set_attr(const char* name, const object& value) const;

    // self[key]
    object operator[](const object& key) const;
    object operator[](std::string_view key) const;
    object operator[](Py_ssize_t index) const;

    // Python's `is`.
    bool is(const object& other) const noexcept { return ptr_ == other.ptr_; }
    bool is_none() const noexcept { return ptr_ == Py_None; }
    // Python's truth value (bool(self)); throws when __bool__ raises.
    bool truthy() const;

    template <class... Args>
    object operator()(Args&&... args) const;

private:
    explicit object(PyObject* ptr) noexcept : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

// Conversions from C++ values.
inline object none() { return object::borrow(Py_None); }
inline object boolean(bool value) { return object::borrow(value ? Py_True : Py_False); }
object str(std::string_view text);
object integer(long long value);
object tuple(std::initializer_list<object> items = {});
object list(std::initializer_list<object> items = {});
object dict();

object bytes(std::string_view data);

// Conversions to C++ values; throw `error` (TypeError, OverflowError, ...) on mismatch.
std::string to_string(const object& text);
long long to_integer(const object& number);
double to_double(const object& number);
// isinstance(obj, str), isinstance(obj, (bytes, bytearray)), type(obj).__name__, repr(obj).
bool is_str(const object& obj);
bool is_bytes_like(const object& obj);
std::string type_name(const object& obj);
object repr(const object& obj);
// The contents of a bytes object, valid while it lives; TypeError for anything else.
std::string_view bytes_view(const object& data);

// os.fsencode(path) for str, bytes or os.PathLike, as a system call takes it: a ValueError for
// a NUL, at which the call would cut the path short. os.fsdecode(path) for such bytes.
std::string fsencode(const object& path);
object fsdecode(std::string_view path);

// Raises the OSError subclass for `errnum` (FileNotFoundError for ENOENT, ...) as the
// interpreter's own calls do, with `filename` the path (os.fsdecode of it) when one is given.
[[noreturn]] void raise_os_error(int errnum);
[[noreturn]] void raise_os_error(int errnum, std::string_view path);
// True when `e` carries an OSError (any subclass): what a failed system call raises.
bool is_os_error(const error& e) noexcept;

// The GIL let go for the lifetime of the guard: the code inside touches no Python object.
class gil_released {
public:
    gil_released() noexcept : state_(PyEval_SaveThread()) {}
    // noexcept(false): a thread that takes the GIL back while the interpreter finalizes is
    // ended there by a forced unwinding (pthread_exit), which must not meet a noexcept frame.
    ~gil_released() noexcept(false) { PyEval_RestoreThread(state_); }
    gil_released(const gil_released&) = delete;
    gil_released& operator=(const gil_released&) = delete;

private:
    PyThreadState* state_;
};

// The GIL taken for the lifetime of the guard by a thread that the interpreter did not start
// (std::thread), with a thread state of its own made and dropped around it. Not noexcept: a
// thread that asks for the GIL while the interpreter finalizes is ended there by a forced
// unwinding (pthread_exit), before the guard exists.
class gil_held {
public:
    gil_held() : state_(PyGILState_Ensure()) {}
    ~gil_held() { PyGILState_Release(state_); }
    gil_held(const gil_held&) = delete;
    gil_held& operator=(const gil_held&) = delete;

private:
    PyGILState_STATE state_;
};

// The interpreter's pending signal handlers, run now, as between two bytecodes: after a wait
// with the GIL let go, so that Ctrl-C ends it. A handler's exception is thrown as `error`.
void check_signals();
// True in the main interpreter, false in a sub-interpreter (which runs no signal handler).
bool in_main_interpreter();

// How a write treats a stream that refuses the text (see "output" at the top).
enum class refusal { passes, left_out };
inline constexpr refusal quiet = refusal::left_out;
void write_stdout(const object& text, refusal refused = refusal::passes);
void write_stderr(const object& text, refusal refused = refusal::passes);
inline void write_stdout(std::string_view text, refusal refused = refusal::passes) { write_stdout(str(text), refused); }
inline void write_stderr(std::string_view text, refusal refused = refusal::passes) { write_stderr(str(text), refused); }

// Python's `==` and `!=`.
bool operator==(const object& a, const object& b);
inline bool operator!=(const object& a, const object& b) { return !(a == b); }
bool operator==(const object& a, std::string_view text);

// import NAME
object import(const char* name);
// from FROM import NAME, as the statement runs it: FROM is imported through __import__ with
// NAME as its fromlist (so a submodule NAME is loaded), and a missing NAME raises the
// interpreter's own ImportError ("cannot import name 'NAME' from 'FROM' (...)").
object import_from(const char* from, const char* name);
// Python's `/` (a path joined with a name, for instance).
object operator/(const object& a, const object& b);
inline object operator/(const object& a, std::string_view text) { return a / str(text); }
// len(obj)
Py_ssize_t length(const object& obj);
// list.append(item)
void append(const object& list, const object& item);
// obj[key] = value
void set_item(const object& obj, const object& key, const object& value);
void set_item(const object& obj, std::string_view key, const object& value);
// key in obj
bool contains(const object& obj, const object& key);
// isinstance(obj, type)
bool isinstance(const object& obj, const object& type);
// mapping.get(key, fallback)
object get_or(const object& mapping, std::string_view key, object fallback);
// getattr(obj, name, fallback): only an AttributeError gives the fallback.
object getattr_or(const object& obj, const char* name, object fallback);

// str(path_class(file).resolve().parents[levels]) for the path of an existing file: made
// absolute with every symbolic link resolved by realpath(3), which gives the text that
// pathlib's resolve gives such a file. A file realpath cannot resolve, or one with fewer
// ancestors, or a negative `levels`, goes through path_class, with its errors.
object resolved_ancestor(const object& path_class, const object& file, Py_ssize_t levels);

// `first, second, ... = value`: exactly `count` items. Any other value is handed to that very
// statement, so that its TypeError or ValueError is the interpreter's own.
std::vector<object> unpack(const object& value, std::size_t count);
template <std::size_t N>
std::array<object, N> unpack(const object& value) {
    std::vector<object> items = unpack(value, N);
    std::array<object, N> result;
    for (std::size_t i = 0; i < N; ++i) result[i] = std::move(items[i]);
    return result;
}

// `for (object item : iterate(obj))`, the for statement over any iterable.
class iterate {
public:
    explicit iterate(const object& iterable);
    class iterator {
    public:
        iterator() = default;
        // begin() hands over a const member: a by-value parameter would copy it all the same.
        iterator(const object& it) : it_(it) { ++*this; }  // NOLINT(modernize-pass-by-value)
        const object& operator*() const noexcept { return item_; }
        iterator& operator++();
        bool operator==(const iterator& other) const noexcept { return item_.ptr() == other.item_.ptr(); }

    private:
        object it_;
        object item_;
    };
    iterator begin() const { return iterator(it_); }
    iterator end() const { return iterator(); }

private:
    object it_;
};

// ---------------------------------------------------------------------------------------------
// Calls

// A keyword argument: `"preexec_fn"_a = hook`, its name's str made at each call; or
// `c.kw("raising") = false` in a kit function, named by the module's interned str (call::kw).
struct keyword {
    const char* name;
    object key;  // the interned name, or none set: then `name` is made into a str
    object value;
};
struct keyword_name {
    const char* name;
    object key;
    template <class T>
    keyword operator=(T&& value) const;
};
namespace literals {
inline keyword_name operator""_a(const char* name, std::size_t) { return {name, {}}; }
}  // namespace literals

namespace detail {
template <class T>
object to_object(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, object>) {
        return std::forward<T>(value);
    } else if constexpr (std::is_same_v<V, bool>) {
        return boolean(value);
    } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
        return none();
    } else if constexpr (std::is_integral_v<V>) {
        return integer(static_cast<long long>(value));
    } else {
        static_assert(std::is_convertible_v<T, std::string_view>, "no conversion to a Python object");
        return str(std::string_view(value));
    }
}
}  // namespace detail

namespace detail {
object format(std::string_view pattern, std::initializer_list<object> args);
}
// An f-string: each `{}` of `pattern` is str() of the next argument (C++ text and integers as
// themselves), `{{` and `}}` are braces; as many `{}` as arguments, or std::logic_error.
template <class... Args>
object format(std::string_view pattern, const Args&... args) {
    return detail::format(pattern, {detail::to_object(args)...});
}

template <class T>
keyword keyword_name::operator=(T&& value) const {
    return {name, key, detail::to_object(std::forward<T>(value))};
}

template <class... Args>
object object::operator()(Args&&... args) const {
    constexpr auto count = static_cast<Py_ssize_t>((0 + ... + !std::is_same_v<std::remove_cvref_t<Args>, keyword>));
    if constexpr (count == static_cast<Py_ssize_t>(sizeof...(Args))) {
        // Positional arguments only: a vector call, as the interpreter makes it, with no
        // argument tuple (the braced list converts them left to right).
        if constexpr (count == 0) {
            return detail::adopt(PyObject_CallNoArgs(ptr_));
        } else {
            const std::array<object, sizeof...(Args)> items{detail::to_object(std::forward<Args>(args))...};
            return std::apply(
                [this](const auto&... item) {
                    return detail::adopt(
                        PyObject_CallFunctionObjArgs(ptr_, item.ptr()..., static_cast<PyObject*>(nullptr)));
                },
                items);
        }
    } else {
        // With keywords: the positional arguments go straight into a tuple of the size known here.
        object positional = detail::adopt(PyTuple_New(count));
        object keywords;
        [[maybe_unused]] Py_ssize_t next = 0;
        [[maybe_unused]] auto add = [&]<class A>(A&& a) {
            if constexpr (std::is_same_v<std::remove_cvref_t<A>, keyword>) {
                if (!keywords.valid()) keywords = dict();
                if (a.key.valid()) {
                    set_item(keywords, a.key, a.value);
                } else {
                    set_item(keywords, a.name, a.value);
                }
            } else {
                PyTuple_SetItem(positional.ptr(), next++, detail::to_object(std::forward<A>(a)).release());
            }
        };
        (add(std::forward<Args>(args)), ...);
        return detail::adopt(PyObject_Call(ptr_, positional.ptr(), keywords.ptr()));
    }
}

// ---------------------------------------------------------------------------------------------
// Functions written in C++

// One parameter of a kit function, in the terms of inspect.Parameter.
struct param {
    enum class kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };
    std::string name;
    kind how = kind::positional_or_keyword;
    object default_value;  // none set: no default
    object annotation;     // none set: no annotation

    param(std::string n, kind k = kind::positional_or_keyword) : name(std::move(n)), how(k) {}
    param&& defaults_to(object value) && {
        default_value = std::move(value);
        return std::move(*this);
    }
    param&& annotated(object value) && {
        annotation = std::move(value);
        return std::move(*this);
    }
};
inline param posonly(std::string name) { return param(std::move(name), param::kind::positional_only); }
inline param kwonly(std::string name) { return param(std::move(name), param::kind::keyword_only); }
inline param varargs(std::string name) { return param(std::move(name), param::kind::var_positional); }
inline param varkw(std::string name) { return param(std::move(name), param::kind::var_keyword); }

namespace detail {
// Per-module state, as PEP 489 wants it: nothing of a module lives in static storage.
struct module_state {
    PyObject* function_type;   // kit function type of this module, made on first use
    PyObject* binder_codes;    // code of each binder by definition site, compiled once
    PyObject* binder_globals;  // the globals every binder of this module runs in
    bool assertions;           // sys.flags.optimize == 0, read when the module is executed
    void* strings;             // interned texts of call::literal (made on first use)
};
}  // namespace detail

// A string literal (or a constexpr array of char), for call::literal: its text is read while
// compiling, so it lives unchanged as long as the module's code and its address names it.
struct literal_text {
    // Not explicit: a call passes the plain literal, `c.literal("name")`.
    consteval literal_text(const char* t) : text(t), size(std::char_traits<char>::length(t)) {}
    const char* const text;
    const std::size_t size;
};

// The arguments of one call, bound to the parameters in their declared order.
class call {
public:
    // `bound` is a tuple with one item per parameter.
    call(PyObject* function, object bound) : function_(function), bound_(std::move(bound)) {}
    // The value of the parameter named `name` (a tuple for *args, a dict for **kwargs);
    // std::logic_error when the function has no such parameter.
    object arg(std::string_view name) const;
    // The module that defined the running function: for defining functions inside a call.
    object module() const;
    // The running kit function (borrowed).
    PyObject* function() const noexcept { return function_; }
    // False when the interpreter runs with assertions switched off (python -O).
    bool assertions_enabled() const;
    // The interned str of a string literal, kept by the module and found again by the literal's
    // address, as a Python function keeps the literals and names it uses:
    // `obj.attr(c.literal("name"))`. Text made at run time is `kit::str(text)`.
    object literal(literal_text text) const;
    // A keyword argument named by `literal(name)`: `f(x, c.kw("raising") = false)`; as for a
    // keyword written in Python source, the callee finds its parameter by the name's identity.
    keyword_name kw(literal_text name) const { return {name.text, literal(name)}; }

private:
    // The defining module's state, looked up once per call: while it runs, the function keeps
    // its type alive, and the type its module.
    detail::module_state& state() const;

    PyObject* function_;
    object bound_;
    mutable detail::module_state* state_ = nullptr;
};

// What a kit function runs: its C++ code, given the call.
using implementation = std::function<object(const call&)>;

struct function_options {
    std::string_view qualname = {};  // default: the name
    const char* doc = nullptr;       // default: None
};

// A new kit function of `module`. `where` is the place of definition, shown as its __code__.
object function(const object& module, std::string_view name, std::vector<param> params, implementation impl,
                function_options options = {}, std::source_location where = std::source_location::current());

// A plain class of `module`, as `class NAME: ...` makes it: `methods` are (name, kit function).
object make_class(const object& module, std::string_view name,
                  std::initializer_list<std::pair<const char*, object>> methods);

// ---------------------------------------------------------------------------------------------
// Modules

class module : public object {
public:
    explicit module(object m) : object(std::move(m)) {}
    // Binds `name` in the module.
    void set(const char* name, const object& value) const { set_attr(name, value); }
    // Defines and binds a module-level function.
    object def(std::string_view name, std::vector<param> params, implementation impl, function_options options = {},
               std::source_location where = std::source_location::current()) const;
};

using module_body = void (*)(const module&);

namespace detail {
int exec_module(PyObject* m, module_body run) noexcept;
int traverse_module(PyObject* m, visitproc visit, void* arg);
int clear_module(PyObject* m);
void free_module(void* m);
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Assertions (KIT_ASSERT, described at the top of this file)

namespace detail {
// The operators an assertion compares with, in the order of the codes below.
inline constexpr std::array<std::string_view, 10> comparison_operators = {"==", "!=", "<",      "<=", ">",
                                                                          ">=", "is", "is not", "in", "not in"};
// The code of a comparison operator's text, -1 for any other text.
constexpr int comparison_operator(std::string_view text) {
    for (std::size_t i = 0; i < comparison_operators.size(); ++i)
        if (comparison_operators[i] == text) return static_cast<int>(i);
    return -1;
}
// Python's `left OP right` taken as a truth value; throws what the comparison raises.
bool compare(int op, const object& left, const object& right);
// Raises the AssertionError of a failed assertion: `op` is nullptr for a truth test.
[[noreturn]] void assertion_failed(const kit::call& context, const char* condition, const char* op, const object& left,
                                   const object& right, const char* message,
                                   std::source_location where = std::source_location::current());
}  // namespace detail

}  // namespace kit

// Defines the extension module NAME: its init entry, its definition and its exec slot.
// DOC is the module's docstring (UTF-8) or nullptr; BODY is a `void(const kit::module&)`.
// PyMODINIT_FUNC already gives the init entry C linkage under C++.
// clang-format off
#define KIT_MODULE(NAME, DOC, BODY)                                                             \
    static int kit_exec_##NAME(PyObject* m) { return ::kit::detail::exec_module(m, BODY); }    \
    static PyModuleDef_Slot kit_slots_##NAME[] = {                                             \
        {Py_mod_exec, reinterpret_cast<void*>(kit_exec_##NAME)}, {0, nullptr}};                \
    static PyModuleDef kit_def_##NAME = {                                                      \
        PyModuleDef_HEAD_INIT, #NAME, DOC, sizeof(::kit::detail::module_state), nullptr,        \
        kit_slots_##NAME, ::kit::detail::traverse_module, ::kit::detail::clear_module,         \
        ::kit::detail::free_module};                                                           \
    PyMODINIT_FUNC PyInit_##NAME(void) { return PyModuleDef_Init(&kit_def_##NAME); }
// clang-format on

// KIT_ASSERT(CALL, CONDITION [, MESSAGE]) and KIT_ASSERT(CALL, LEFT, OPERATOR, RIGHT [, MESSAGE]):
// see the top of this file. The arguments are counted to tell the four forms apart.
// clang-format off
#define KIT_ASSERT(CALL, ...)                                                                    \
    KIT_ASSERT_PICK(__VA_ARGS__, KIT_ASSERT_COMPARE, KIT_ASSERT_COMPARE_NO_MESSAGE,              \
                    KIT_ASSERT_TRUTH, KIT_ASSERT_TRUTH_NO_MESSAGE, unused)(CALL, __VA_ARGS__)
#define KIT_ASSERT_PICK(A1, A2, A3, A4, FORM, ...) FORM
#define KIT_ASSERT_TRUTH_NO_MESSAGE(CALL, CONDITION) KIT_ASSERT_TRUTH(CALL, CONDITION, nullptr)
#define KIT_ASSERT_COMPARE_NO_MESSAGE(CALL, LEFT, OPERATOR, RIGHT)                               \
    KIT_ASSERT_COMPARE(CALL, LEFT, OPERATOR, RIGHT, nullptr)
#define KIT_ASSERT_TRUTH(CALL, CONDITION, MESSAGE)                                               \
    do {                                                                                         \
        const ::kit::call& kit_assert_call = (CALL);                                             \
        if (kit_assert_call.assertions_enabled()) {                                              \
            ::kit::object kit_assert_value = ::kit::detail::to_object(CONDITION);                \
            if (!kit_assert_value.truthy())                                                      \
                ::kit::detail::assertion_failed(kit_assert_call, #CONDITION, nullptr,            \
                                                kit_assert_value, {}, MESSAGE);                  \
        }                                                                                        \
    } while (false)
#define KIT_ASSERT_COMPARE(CALL, LEFT, OPERATOR, RIGHT, MESSAGE)                                 \
    do {                                                                                         \
        constexpr int kit_assert_op = ::kit::detail::comparison_operator(#OPERATOR);             \
        static_assert(kit_assert_op >= 0,                                                        \
                      "KIT_ASSERT compares with ==, !=, <, <=, >, >=, is, is not, in or not in");  \
        const ::kit::call& kit_assert_call = (CALL);                                             \
        if (kit_assert_call.assertions_enabled()) {                                              \
            ::kit::object kit_assert_left = ::kit::detail::to_object(LEFT);                      \
            ::kit::object kit_assert_right = ::kit::detail::to_object(RIGHT);                    \
            if (!::kit::detail::compare(kit_assert_op, kit_assert_left, kit_assert_right))       \
                ::kit::detail::assertion_failed(kit_assert_call, #LEFT " " #OPERATOR " " #RIGHT, \
                                                #OPERATOR, kit_assert_left, kit_assert_right,    \
                                                MESSAGE);                                        \
        }                                                                                        \
    } while (false)
// clang-format on
