// The out-of-line part of the kit: errors, conversions, the function type and module glue.
// See kit.hpp for what each piece is for.
#include "kit.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <structmember.h>

namespace kit {

using detail::adopt;
using detail::ensure;

namespace {

// Runs Python source, compiled as the file FILENAME, in a scope of its own (with NAME bound to
// VALUE, when given): the scope.
object run_statement(const std::string& source, const char* filename = "<kit>", const char* name = nullptr,
                     const object& value = {});

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

error::error() noexcept {
    PyErr_Fetch(&type_, &value_, &traceback_);
    if (type_ == nullptr) {
        // A C API call failed without setting an exception: make that visible, not silent.
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        PyErr_Fetch(&type_, &value_, &traceback_);
    }
    PyErr_NormalizeException(&type_, &value_, &traceback_);
    if (traceback_ != nullptr && value_ != nullptr) PyException_SetTraceback(value_, traceback_);
}

error::error(error&& other) noexcept
    : type_(std::exchange(other.type_, nullptr)),
      value_(std::exchange(other.value_, nullptr)),
      traceback_(std::exchange(other.traceback_, nullptr)) {}

error::~error() {
    if (type_ == nullptr && value_ == nullptr && traceback_ == nullptr) return;
    // An error dropped in C++ (caught and handled) must not leak its references; releasing
    // them may run Python code, so keep any exception pending at that moment intact.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
    PyErr_Restore(t, v, tb);
}

void error::restore() noexcept {
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(traceback_, nullptr));
}

bool error::matches(PyObject* type) const noexcept { return PyErr_GivenExceptionMatches(type_, type) != 0; }

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw error();
}

object detail::adopt(PyObject* result) {
    if (result == nullptr) throw error();
    return object::steal(result);
}

// ---------------------------------------------------------------------------------------------
// Objects and conversions

object object::attr(const char* name) const { return adopt(PyObject_GetAttrString(ptr_, name)); }

object object::attr(const object& name) const { return adopt(PyObject_GetAttr(ptr_, name.ptr())); }

void object::set_attr(const char* name, const object& value) const {
    ensure(PyObject_SetAttrString(ptr_, name, value.ptr()));
}

object object::operator[](const object& key) const { return adopt(PyObject_GetItem(ptr_, key.ptr())); }
object object::operator[](std::string_view key) const { return (*this)[str(key)]; }
object object::operator[](Py_ssize_t index) const { return (*this)[integer(index)]; }

bool object::truthy() const {
    const int result = PyObject_IsTrue(ptr_);
    ensure(result);
    return result != 0;
}

object str(std::string_view text) {
    return adopt(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

object integer(long long value) { return adopt(PyLong_FromLongLong(value)); }

object tuple(std::initializer_list<object> items) {
    object result = adopt(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const object& item : items) PyTuple_SetItem(result.ptr(), i++, object(item).release());
    return result;
}

object list(std::initializer_list<object> items) {
    // Made at its final size, as BUILD_LIST makes it: no growing on the way.
    object result = adopt(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t index = 0;
    for (const object& item : items) ensure(PyList_SetItem(result.ptr(), index++, object(item).release()));
    return result;
}

object dict() { return adopt(PyDict_New()); }

std::string to_string(const object& text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw error();
    return std::string(data, static_cast<std::size_t>(size));
}

long long to_integer(const object& number) {
    const long long value = PyLong_AsLongLong(number.ptr());
    if (value == -1 && PyErr_Occurred()) throw error();
    return value;
}

object bytes(std::string_view data) {
    return adopt(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

std::string_view bytes_view(const object& data) {
    char* start = nullptr;
    Py_ssize_t size = 0;
    ensure(PyBytes_AsStringAndSize(data.ptr(), &start, &size));
    return {start, static_cast<std::size_t>(size)};
}

std::string fsencode(const object& path) {
    object name = adopt(PyOS_FSPath(path.ptr()));
    if (PyUnicode_Check(name.ptr())) name = adopt(PyUnicode_EncodeFSDefault(name.ptr()));
    const std::string_view encoded = bytes_view(name);
    if (encoded.find('\0') != std::string_view::npos) raise(PyExc_ValueError, "embedded null byte");
    return std::string(encoded);
}

object fsdecode(std::string_view path) {
    return adopt(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

bool is_os_error(const error& e) noexcept { return e.matches(PyExc_OSError); }

void check_signals() { ensure(PyErr_CheckSignals()); }

void raise_os_error(int errnum) {
    errno = errnum;
    PyErr_SetFromErrno(PyExc_OSError);
    throw error();
}

void raise_os_error(int errnum, std::string_view path) {
    const object name = fsdecode(path);  // before errno is set: decoding may change it
    errno = errnum;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw error();
}

namespace {

void write_to(const char* stream_name, const object& text, refusal refused) {
    PyObject* found = PySys_GetObject(stream_name);  // borrowed; None without a console
    if (found == nullptr || found == Py_None) return;
    const object stream = object::borrow(found);
    try {
        try {
            stream.attr("write")(text);
        } catch (const error& e) {
            if (!e.matches(PyExc_UnicodeEncodeError)) throw;
            const object encoding = stream.attr("encoding");
            stream.attr("write")(text.attr("encode")(encoding, "replace").attr("decode")(encoding));
        }
        stream.attr("flush")();
    } catch (const error& e) {
        if (refused == refusal::passes || !e.matches(PyExc_Exception)) throw;
    }
}

}  // namespace

void write_stdout(const object& text, refusal refused) { write_to("stdout", text, refused); }
void write_stderr(const object& text, refusal refused) { write_to("stderr", text, refused); }

object detail::format(std::string_view pattern, std::initializer_list<object> args) {
    object pieces = list();
    const auto* next = args.begin();
    std::string literal;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const std::string_view here = pattern.substr(i, 2);
        if (here == "{{" || here == "}}") {
            literal += pattern[i++];
        } else if (here == "{}") {
            if (next == args.end()) throw std::logic_error("kit::format: more {} than arguments");
            append(pieces, str(literal));
            append(pieces, adopt(PyObject_Str((next++)->ptr())));
            literal.clear();
            ++i;
        } else if (pattern[i] == '{' || pattern[i] == '}') {
            throw std::logic_error("kit::format: a lone brace (write {{ or }})");
        } else {
            literal += pattern[i];
        }
    }
    if (next != args.end()) throw std::logic_error("kit::format: more arguments than {}");
    append(pieces, str(literal));
    return adopt(PyUnicode_Join(str("").ptr(), pieces.ptr()));
}

bool operator==(const object& a, const object& b) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    ensure(result);
    return result != 0;
}

bool operator==(const object& a, std::string_view text) { return a == str(text); }

object import(const char* name) { return adopt(PyImport_ImportModule(name)); }

// The statement's first step (IMPORT_NAME: __import__ with NAME as the fromlist, so that a
// submodule NAME is loaded) and its common outcome, the attribute. Anything else (a submodule
// found only in sys.modules, a missing name) is left to the statement itself, so that its
// ImportError is the interpreter's own, text and attributes.
object import_from(const char* from, const char* name) {
    const object importer = object::borrow(PyEval_GetBuiltins())["__import__"];
    const object source = importer(from, none(), none(), tuple({str(name)}), 0);
    object found = getattr_or(source, name, {});
    if (found.valid()) return found;
    return run_statement(std::string("from ") + from + " import " + name + " as found\n")["found"];
}

object operator/(const object& a, const object& b) { return adopt(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

// ---------------------------------------------------------------------------------------------
// Path.resolve for the module bodies, without its Python code

object resolved_ancestor(const object& path_class, const object& file, Py_ssize_t levels) {
    auto through_pathlib = [&] {
        return adopt(PyObject_Str(path_class(file).attr("resolve")().attr("parents")[levels].ptr()));
    };
    // A negative index is pathlib's to answer (refused before 3.12, counted from the root since).
    if (levels < 0 || !PyUnicode_CheckExact(file.ptr())) return through_pathlib();
    std::string bytes;
    try {
        bytes = fsencode(file);
    } catch (const error& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // text that does not encode, or with a NUL
        return through_pathlib();
    }
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(bytes.c_str(), nullptr), &std::free);
    if (resolved == nullptr) return through_pathlib();
    // A resolved path is absolute and canonical: each parent ends before its last '/'.
    std::string_view ancestor(resolved.get());
    for (Py_ssize_t i = 0; i <= levels; ++i) {
        if (ancestor.size() <= 1) return through_pathlib();  // "/" has no parent: pathlib's IndexError
        const std::size_t slash = ancestor.rfind('/');
        ancestor = ancestor.substr(0, slash == 0 ? 1 : slash);
    }
    return adopt(PyUnicode_DecodeFSDefaultAndSize(ancestor.data(), static_cast<Py_ssize_t>(ancestor.size())));
}

Py_ssize_t length(const object& obj) {
    const Py_ssize_t size = PyObject_Size(obj.ptr());
    if (size < 0) throw error();
    return size;
}

void append(const object& list, const object& item) { ensure(PyList_Append(list.ptr(), item.ptr())); }

void set_item(const object& obj, const object& key, const object& value) {
    ensure(PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()));
}

void set_item(const object& obj, std::string_view key, const object& value) { set_item(obj, str(key), value); }

bool contains(const object& obj, const object& key) {
    const int result = PySequence_Contains(obj.ptr(), key.ptr());
    ensure(result);
    return result != 0;
}

bool isinstance(const object& obj, const object& type) {
    const int result = PyObject_IsInstance(obj.ptr(), type.ptr());
    ensure(result);
    return result != 0;
}

object get_or(const object& mapping, std::string_view key, object fallback) {
    return mapping.attr("get")(key, std::move(fallback));
}

object getattr_or(const object& obj, const char* name, object fallback) {
    PyObject* found = PyObject_GetAttrString(obj.ptr(), name);
    if (found != nullptr) return object::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw error();
    PyErr_Clear();
    return fallback;
}

namespace {

// Runs `_, _, ... = value` with `count` targets; it raises what the statement raises for value.
[[noreturn]] void unpack_as_the_statement(const object& value, std::size_t count) {
    std::string statement = "_";
    for (std::size_t i = 1; i < count; ++i) statement += ", _";
    run_statement(statement + (count == 1 ? ", = value\n" : " = value\n"), "<kit>", "value", value);
    throw std::logic_error("the statement unpacked what the kit could not");
}

}  // namespace

std::vector<object> unpack(const object& value, std::size_t count) {
    PyObject* iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw error();
        PyErr_Clear();
        unpack_as_the_statement(value, count);
    }
    const object items = object::steal(iterator);
    std::vector<object> taken;
    while (taken.size() <= count) {
        object item = object::steal(PyIter_Next(items.ptr()));
        if (!item.valid()) break;
        taken.push_back(std::move(item));
    }
    if (PyErr_Occurred() != nullptr) throw error();
    if (taken.size() == count) return taken;
    // Too few, or one too many: the statement says so about the items taken.
    object seen = list();
    for (const object& item : taken) append(seen, item);
    unpack_as_the_statement(seen, count);
}

iterate::iterate(const object& iterable) : it_(adopt(PyObject_GetIter(iterable.ptr()))) {}

iterate::iterator& iterate::iterator::operator++() {
    item_ = object::steal(PyIter_Next(it_.ptr()));
    if (!item_.valid() && PyErr_Occurred()) throw error();
    return *this;
}

// ---------------------------------------------------------------------------------------------
// The boundary: C++ exceptions become Python exceptions.

namespace {

// Runs `step`; a C++ exception is turned into the pending Python exception.
template <class Step>
auto guarded(Step&& step, decltype(step()) failed) noexcept -> decltype(step()) {
    try {
        return step();
    } catch (error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return failed;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Functions

namespace {

// The parameters of one kit function, in the form the native binding reads them.
struct shape {
    std::vector<param> params;       // as declared
    std::vector<object> names;       // each parameter's name, interned
    Py_ssize_t positional = 0;       // positional-only and positional-or-keyword parameters
    Py_ssize_t positional_only = 0;  // the first ones of those
    Py_ssize_t var_positional = -1;  // index of *args, or -1
    Py_ssize_t var_keyword = -1;     // index of **kwargs, or -1
    std::string name;                // as defined, for the binder
    std::string qualname;
    std::source_location where;
};

struct function_object {
    PyObject_HEAD
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* binder;     // Python function with the same parameters, made on first need
    PyObject* name;       // __name__
    PyObject* qualname;   // __qualname__
    PyObject* module;     // __module__
    PyObject* doc;        // __doc__
    PyObject* signature;  // __signature__, made on first use
    implementation* impl;
    shape* params;
};

function_object* as_function(PyObject* self) { return reinterpret_cast<function_object*>(self); }

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    function_object* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->binder);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->signature);
    if (f->params != nullptr) {
        for (const param& p : f->params->params) {
            Py_VISIT(p.default_value.ptr());
            Py_VISIT(p.annotation.ptr());
        }
    }
    return 0;
}

int function_clear(PyObject* self) {
    function_object* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->binder);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_object* f = as_function(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    // The C++ closure may own Python objects: destroy it while the interpreter still runs.
    delete std::exchange(f->impl, nullptr);
    delete std::exchange(f->params, nullptr);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);
}

object new_binder(PyObject* self);

// The Python binder of a function (borrowed), made on first need.
PyObject* binder_of(PyObject* self) {
    function_object* f = as_function(self);
    if (f->binder == nullptr) f->binder = new_binder(self).release();
    return f->binder;
}

// The parameter that keyword `key` names (not *args or **kwargs), or -1. The same lookup
// as the interpreter's: by identity first (names are interned, and so are the keywords of
// most calls), then by value.
Py_ssize_t keyword_index(const shape& s, PyObject* key) {
    const auto count = static_cast<Py_ssize_t>(s.names.size());
    for (Py_ssize_t i = 0; i < count; ++i)
        if (s.names[i].ptr() == key && i != s.var_positional && i != s.var_keyword) return i;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (i != s.var_positional && i != s.var_keyword && PyUnicode_Compare(s.names[i].ptr(), key) == 0) return i;
    return -1;
}

// Binds one call's arguments to the parameters as the interpreter binds them for a def
// statement with these parameters: a tuple with one item per parameter. An empty object
// when the call is one the interpreter would reject, or has keywords that are not exactly
// str (whose comparison could run Python code): the Python binder takes those.
object bind(const shape& s, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t given = PyTuple_Size(args);
    if (given < 0) throw error();
    if (given > s.positional && s.var_positional < 0) return {};
    const auto count = static_cast<Py_ssize_t>(s.params.size());
    // Everything that allocates a tracked object (and so may start a collection that runs
    // finalizers) happens before the walk over `kwargs`, and each value is held by the tuple
    // as soon as it is found: no borrowed reference outlives Python code.
    object bound = adopt(PyTuple_New(count));
    object extra = s.var_keyword >= 0 ? dict() : object();
    PyObject* slots = bound.ptr();
    auto place = [slots](Py_ssize_t index, PyObject* value) {
        Py_INCREF(value);
        PyTuple_SetItem(slots, index, value);
    };
    for (Py_ssize_t i = 0; i < given && i < s.positional; ++i) place(i, PyTuple_GetItem(args, i));
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return {};
            const Py_ssize_t index = keyword_index(s, key);
            if (index >= s.positional_only) {
                if (PyTuple_GetItem(slots, index) != nullptr) return {};
                place(index, value);
                continue;
            }
            // Unknown, or a positional-only name: **kwargs takes it, as in Python.
            if (!extra.valid()) return {};
            ensure(PyDict_SetItem(extra.ptr(), key, value));
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i == s.var_positional) {
            PyTuple_SetItem(
                slots, i,
                adopt(PyTuple_GetSlice(args, s.positional, given > s.positional ? given : s.positional)).release());
        } else if (i == s.var_keyword) {
            PyTuple_SetItem(slots, i, extra.release());
        } else if (PyTuple_GetItem(slots, i) == nullptr) {
            if (!s.params[i].default_value.valid()) return {};
            place(i, s.params[i].default_value.ptr());
        }
    }
    return bound;
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded(
        [&]() -> PyObject* {
            function_object* f = as_function(self);
            object bound = bind(*f->params, args, kwargs);
            if (!bound.valid()) bound = adopt(PyObject_Call(binder_of(self), args, kwargs));
            return (*f->impl)(call(self, std::move(bound))).release();
        },
        nullptr);
}

// Functions bind as methods when looked up on an instance, as Python functions do.
PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return guarded(
        [&]() -> PyObject* {
            return import("types").attr("MethodType")(object::borrow(self), object::borrow(instance)).release();
        },
        nullptr);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Stores a new reference in `slot`, releasing the old one after the store (as Py_XSETREF).
void replace_ref(PyObject** slot, PyObject* value) {
    PyObject* old = *slot;
    *slot = value;
    Py_XDECREF(old);
}

int set_text(PyObject** slot, const char* what, PyObject* value) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    replace_ref(slot, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) { return set_text(&as_function(self)->name, "__name__", value); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&as_function(self)->qualname, "__qualname__", value);
}

// What the binder knows is what Python's function knows: code, defaults, annotations.
PyObject* binder_attribute(PyObject* self, const char* name) {
    return guarded([&]() -> PyObject* { return PyObject_GetAttrString(binder_of(self), name); }, nullptr);
}
PyObject* get_code(PyObject* self, void*) { return binder_attribute(self, "__code__"); }
PyObject* get_defaults(PyObject* self, void*) { return binder_attribute(self, "__defaults__"); }
PyObject* get_kwdefaults(PyObject* self, void*) { return binder_attribute(self, "__kwdefaults__"); }
PyObject* get_annotations(PyObject* self, void*) { return binder_attribute(self, "__annotations__"); }

// inspect.Signature of the parameters: the binder's, which has them with their defaults and
// annotations.
PyObject* get_signature(PyObject* self) {
    return guarded(
        [&]() -> PyObject* {
            function_object* f = as_function(self);
            if (f->signature == nullptr)
                f->signature = import("inspect").attr("signature")(object::borrow(binder_of(self))).release();
            return Py_NewRef(f->signature);
        },
        nullptr);
}

// __module__, __doc__ and __signature__ are the function's own, as on Python's functions
// (__module__ and __doc__ take any value and read None once deleted; a __signature__ set on the
// function goes to its __dict__ and is read from there). They are answered before the generic
// lookup rather than by descriptors in the type's dict, which would stand there for the type's
// own attributes: type(f).__module__ and type(f).__doc__ are the type's str, as for any class,
// and the type has no __signature__, which inspect.signature(type(f)) (REPL completion asks
// for it) would otherwise refuse as no Signature.
enum class own_attribute { none, module, doc, signature };

own_attribute own_attribute_of(PyObject* name) {
    if (!PyUnicode_Check(name)) return own_attribute::none;  // the generic lookup's TypeError
    if (PyUnicode_CompareWithASCIIString(name, "__module__") == 0) return own_attribute::module;
    if (PyUnicode_CompareWithASCIIString(name, "__doc__") == 0) return own_attribute::doc;
    if (PyUnicode_CompareWithASCIIString(name, "__signature__") == 0) return own_attribute::signature;
    return own_attribute::none;
}

PyObject* function_getattro(PyObject* self, PyObject* name) {
    function_object* f = as_function(self);
    switch (own_attribute_of(name)) {
        // None also after a collection cleared them (a finalizer may still look).
        case own_attribute::module: return Py_NewRef(f->module != nullptr ? f->module : Py_None);
        case own_attribute::doc: return Py_NewRef(f->doc != nullptr ? f->doc : Py_None);
        case own_attribute::signature: {
            PyObject* set = f->dict != nullptr ? PyDict_GetItemWithError(f->dict, name) : nullptr;  // borrowed
            if (set != nullptr) return Py_NewRef(set);
            if (PyErr_Occurred() != nullptr) return nullptr;
            return get_signature(self);
        }
        case own_attribute::none: break;
    }
    return PyObject_GenericGetAttr(self, name);
}

int function_setattro(PyObject* self, PyObject* name, PyObject* value) {
    function_object* f = as_function(self);
    switch (own_attribute_of(name)) {
        case own_attribute::module: replace_ref(&f->module, Py_NewRef(value != nullptr ? value : Py_None)); return 0;
        case own_attribute::doc: replace_ref(&f->doc, Py_NewRef(value != nullptr ? value : Py_None)); return 0;
        case own_attribute::signature:
        case own_attribute::none: break;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(function_object, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(function_object, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type's name is what inspect.getsource (and inspect.getfile) name when they refuse a kit
// function, which no Python function is: "... code object was expected, got compiled_function".
// The source is where the function's __code__ says (co_filename, co_firstlineno).
constexpr const char* function_type_doc =
    "A function compiled from C++ with the kit: called, bound and introspected as a Python "
    "function; its __code__ names its C++ source file and first line.";

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_doc, const_cast<char*>(function_type_doc)},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "kit.compiled_function",
    sizeof(function_object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

detail::module_state& state_of(const object& module) {
    void* state = PyModule_GetState(module.ptr());
    if (state == nullptr) throw error();
    return *static_cast<detail::module_state*>(state);
}

PyTypeObject* function_type(const object& module) {
    detail::module_state& state = state_of(module);
    if (state.function_type == nullptr)
        state.function_type = adopt(PyType_FromModuleAndSpec(module.ptr(), &function_spec, nullptr)).release();
    return reinterpret_cast<PyTypeObject*>(state.function_type);
}

bool is_identifier(std::string_view name) { return PyUnicode_IsIdentifier(str(name).ptr()) == 1; }

object run_statement(const std::string& source, const char* filename, const char* name, const object& value) {
    object scope = dict();
    set_item(scope, "__builtins__", object::borrow(PyEval_GetBuiltins()));
    if (name != nullptr) set_item(scope, name, value);
    const object code = adopt(Py_CompileString(source.c_str(), filename, Py_file_input));
    adopt(PyEval_EvalCode(code.ptr(), scope.ptr(), scope.ptr()));
    return scope;
}

// Source of the binder: `def NAME(a, /, b, *args, c, **kwargs): return (a, b, args, c, kwargs)`.
std::string binder_source(std::string_view def_name, const std::vector<param>& params) {
    std::string text;
    std::string values;
    text += "def ";
    text += def_name;
    text += "(";
    bool star_written = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const param& p = params[i];
        if (!is_identifier(p.name)) raise(PyExc_ValueError, "parameter names must be identifiers");
        if (i > 0) text += ", ";
        switch (p.how) {
            case param::kind::var_positional:
                text += "*";
                star_written = true;
                break;
            case param::kind::keyword_only:
                if (!star_written) text += "*, ";
                star_written = true;
                break;
            case param::kind::var_keyword: text += "**"; break;
            default: break;
        }
        text += p.name;
        const bool last_positional_only = p.how == param::kind::positional_only &&
                                          (i + 1 == params.size() || params[i + 1].how != param::kind::positional_only);
        if (last_positional_only) text += ", /";
        values += p.name;
        values += ", ";
    }
    text += "):\n    return (";
    text += values;
    text += ")\n";
    return text;
}

}  // namespace

namespace {

detail::module_state& binder_state(const object& module) {
    detail::module_state& state = state_of(module);
    if (state.binder_codes == nullptr) {
        object globals = dict();
        set_item(globals, "__name__", adopt(PyModule_GetNameObject(module.ptr())));
        set_item(globals, "__builtins__", object::borrow(PyEval_GetBuiltins()));
        state.binder_codes = dict().release();
        state.binder_globals = globals.release();
    }
    return state;
}

// The code of the binder for one definition site, compiled on the first definition there.
// Its lines are placed at the defining line, so that the code names the C++ file and line.
object binder_code(detail::module_state& state, std::string_view name, const std::string& qualname,
                   const std::vector<param>& params, std::source_location where) {
    const std::string def_name = is_identifier(name) ? std::string(name) : std::string("_");
    const std::string source = binder_source(def_name, params);
    object key = tuple({str(where.file_name()), integer(where.line()), str(source), str(name), str(qualname)});
    object codes = object::borrow(state.binder_codes);
    PyObject* cached = PyDict_GetItemWithError(codes.ptr(), key.ptr());  // borrowed
    if (cached != nullptr) return object::borrow(cached);
    if (PyErr_Occurred()) throw error();

    const std::string placed = std::string(where.line() > 0 ? where.line() - 1 : 0, '\n') + source;
    object code = run_statement(placed, where.file_name())[def_name].attr("__code__");
    using namespace literals;
    code = getattr_or(code, "co_qualname", {}).valid()
               ? code.attr("replace")("co_name"_a = str(name), "co_qualname"_a = str(qualname))
               : code.attr("replace")("co_name"_a = str(name));
    set_item(codes, key, code);
    return code;
}

// The Python binder of a kit function: a Python function with the same parameters,
// defaults and annotations that returns its arguments as a tuple.
object new_binder(PyObject* self) {
    function_object* f = as_function(self);
    const shape& s = *f->params;
    const object module = object::borrow(PyType_GetModule(Py_TYPE(self)));
    if (!module.valid()) throw error();
    detail::module_state& state = binder_state(module);
    object code = binder_code(state, s.name, s.qualname, s.params, s.where);
    object make = import("types").attr("FunctionType");
    object binder = make(code, object::borrow(state.binder_globals), code.attr("co_name"));
    binder.set_attr("__qualname__", str(s.qualname));

    object positional_defaults = adopt(PyList_New(0));
    object keyword_defaults = dict();
    object annotations = dict();
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        const param& p = s.params[i];
        if (p.default_value.valid()) {
            if (p.how == param::kind::keyword_only) set_item(keyword_defaults, s.names[i], p.default_value);
            else append(positional_defaults, p.default_value);
        }
        if (p.annotation.valid()) set_item(annotations, s.names[i], p.annotation);
    }
    if (length(positional_defaults) > 0)
        binder.set_attr("__defaults__", adopt(PyList_AsTuple(positional_defaults.ptr())));
    if (length(keyword_defaults) > 0) binder.set_attr("__kwdefaults__", keyword_defaults);
    binder.set_attr("__annotations__", annotations);
    return binder;
}

// The checks a def statement's compiler makes, with the parameters in the native form.
std::unique_ptr<shape> new_shape(std::vector<param> params, std::string_view name, std::string qualname,
                                 std::source_location where) {
    auto s = std::make_unique<shape>();
    s->name = name;
    s->qualname = std::move(qualname);
    s->where = where;
    bool default_seen = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const param& p = params[i];
        const auto index = static_cast<Py_ssize_t>(i);
        object name = adopt(PyUnicode_InternFromString(p.name.c_str()));
        if (PyUnicode_IsIdentifier(name.ptr()) != 1) raise(PyExc_ValueError, "parameter names must be identifiers");
        for (const object& other : s->names)
            if (other.is(name)) raise(PyExc_ValueError, "parameter names must differ");
        if (i > 0 && p.how < params[i - 1].how)
            raise(PyExc_ValueError, "parameters must come in the order of a def statement");
        if ((p.how == param::kind::var_positional || p.how == param::kind::var_keyword) && i > 0 &&
            params[i - 1].how == p.how)
            raise(PyExc_ValueError, "only one *args and one **kwargs");
        const bool positional = p.how == param::kind::positional_only || p.how == param::kind::positional_or_keyword;
        if (p.default_value.valid()) {
            if (!positional && p.how != param::kind::keyword_only)
                raise(PyExc_ValueError, "*args and **kwargs take no default");
            if (positional) default_seen = true;
        } else if (positional && default_seen) {
            raise(PyExc_ValueError, "parameter without a default follows a parameter with a default");
        }
        if (positional) ++s->positional;
        if (p.how == param::kind::positional_only) ++s->positional_only;
        if (p.how == param::kind::var_positional) s->var_positional = index;
        if (p.how == param::kind::var_keyword) s->var_keyword = index;
        s->names.push_back(std::move(name));
    }
    s->params = std::move(params);
    return s;
}

}  // namespace

object call::arg(std::string_view name) const {
    const std::vector<param>& params = as_function(function_)->params->params;
    for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].name == name) return object::borrow(PyTuple_GetItem(bound_.ptr(), static_cast<Py_ssize_t>(i)));
    throw std::logic_error("no parameter named " + std::string(name));
}

object call::module() const { return object::borrow(PyType_GetModule(Py_TYPE(function_))); }

detail::module_state& call::state() const {
    if (state_ == nullptr) {
        void* found = PyType_GetModuleState(Py_TYPE(function_));
        if (found == nullptr) throw error();
        state_ = static_cast<detail::module_state*>(found);
    }
    return *state_;
}

bool call::assertions_enabled() const { return state().assertions; }

namespace {

// The texts of call::literal: the last literal met at each of a few slots chosen by its
// address. A literal's address names its text for the life of the module, so a hit costs one
// comparison of addresses; a miss interns the text, which finds the one str that the
// interpreter keeps for it (the name in a Python function's code, for one).
struct interned_texts {
    struct slot {
        const char* text = nullptr;
        object value;
    };
    std::array<slot, 64> slots;
};

}  // namespace

object call::literal(literal_text text) const {
    detail::module_state& module_state = state();
    if (module_state.strings == nullptr) module_state.strings = new interned_texts();
    auto& slots = static_cast<interned_texts*>(module_state.strings)->slots;
    auto& slot = slots[(reinterpret_cast<std::uintptr_t>(text.text) >> 3U) % slots.size()];
    if (slot.text != text.text) {
        PyObject* made = PyUnicode_FromStringAndSize(text.text, static_cast<Py_ssize_t>(text.size));
        if (made == nullptr) throw error();
        PyUnicode_InternInPlace(&made);
        slot = {text.text, object::steal(made)};
    }
    return slot.value;
}

// The parameter list is taken by value as declared; callers pass braced lists built in place.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
object function(const object& module, std::string_view name, std::vector<param> params, implementation impl,
                function_options options, std::source_location where) {
    object module_name = adopt(PyModule_GetNameObject(module.ptr()));
    std::string qualname(options.qualname.empty() ? name : options.qualname);
    std::unique_ptr<shape> s = new_shape(std::move(params), name, qualname, where);

    PyTypeObject* type = function_type(module);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    object self = adopt(alloc(type, 0));
    function_object* f = as_function(self.ptr());
    // Interned, as a def statement's name is: module::def binds the function by this very str.
    PyObject* interned = str(name).release();
    PyUnicode_InternInPlace(&interned);
    f->name = interned;
    f->qualname = str(qualname).release();
    f->module = module_name.release();
    f->doc = options.doc != nullptr ? str(options.doc).release() : Py_NewRef(Py_None);
    f->impl = new implementation(std::move(impl));
    f->params = s.release();
    return self;
}

object make_class(const object& module, std::string_view name,
                  std::initializer_list<std::pair<const char*, object>> methods) {
    object namespace_ = dict();
    set_item(namespace_, "__module__", adopt(PyModule_GetNameObject(module.ptr())));
    set_item(namespace_, "__qualname__", str(name));
    for (const auto& [method_name, method] : methods) set_item(namespace_, method_name, method);
    object metaclass = object::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
    return metaclass(str(name), tuple({object::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type))}), namespace_);
}

object module::def(std::string_view name, std::vector<param> params, implementation impl, function_options options,
                   std::source_location where) const {
    object f = function(*this, name, std::move(params), std::move(impl), options, where);
    ensure(PyObject_SetAttr(ptr(), as_function(f.ptr())->name, f.ptr()));
    return f;
}

// ---------------------------------------------------------------------------------------------
// Modules

namespace {

// sys.flags.optimize cannot change in a running interpreter, so a module reads it once.
bool read_assertions_enabled() {
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (flags == nullptr) raise(PyExc_RuntimeError, "sys.flags is missing");
    return to_integer(object::borrow(flags).attr("optimize")) == 0;
}

}  // namespace

int detail::exec_module(PyObject* m, module_body run) noexcept {
    return guarded(
        [&]() -> int {
            const module self(object::borrow(m));
            state_of(self).assertions = read_assertions_enabled();
            run(self);
            return 0;
        },
        -1);
}

int detail::traverse_module(PyObject* m, visitproc visit, void* arg) {
    auto* state = static_cast<module_state*>(PyModule_GetState(m));
    if (state != nullptr) {
        Py_VISIT(state->function_type);
        Py_VISIT(state->binder_codes);
        Py_VISIT(state->binder_globals);
    }
    return 0;
}

int detail::clear_module(PyObject* m) {
    auto* state = static_cast<module_state*>(PyModule_GetState(m));
    if (state != nullptr) {
        Py_CLEAR(state->function_type);
        Py_CLEAR(state->binder_codes);
        Py_CLEAR(state->binder_globals);
        delete static_cast<interned_texts*>(std::exchange(state->strings, nullptr));
    }
    return 0;
}

void detail::free_module(void* m) { clear_module(static_cast<PyObject*>(m)); }

// ---------------------------------------------------------------------------------------------
// Assertions

bool detail::compare(int op, const object& left, const object& right) {
    switch (op) {
        case comparison_operator("is"): return left.is(right);
        case comparison_operator("is not"): return !left.is(right);
        case comparison_operator("in"): return contains(right, left);
        case comparison_operator("not in"): return !contains(right, left);
        default: break;
    }
    // The first six operators are the rich comparisons, in this order. KIT_ASSERT only passes
    // codes it checked at compile time; at() makes any other a SystemError at the boundary.
    constexpr std::array<int, 6> rich = {Py_EQ, Py_NE, Py_LT, Py_LE, Py_GT, Py_GE};
    return adopt(PyObject_RichCompare(left.ptr(), right.ptr(), rich.at(static_cast<std::size_t>(op)))).truthy();
}

void detail::assertion_failed(const kit::call& context, const char* condition, const char* op, const object& left,
                              const object& right, const char* message, std::source_location where) {
    object type = object::borrow(PyExc_AssertionError);
    object exc = message != nullptr ? type(str(message)) : type();
    object note = adopt(PyUnicode_FromFormat("at %s:%u", where.file_name(), static_cast<unsigned>(where.line())));
    // PEP 678 defines the notes as the list in __notes__, which is all that add_note (3.11+)
    // makes of a fresh exception: one way for every version.
    exc.set_attr("__notes__", list({note}));
    // What was compared goes beside the arguments, which stay those of Python's assert.
    object compared = dict();
    set_item(compared, "condition", str(condition));
    set_item(compared, "op", op != nullptr ? str(op) : none());
    set_item(compared, "left", left);
    set_item(compared, "right", right.valid() ? right : none());
    set_item(compared, "function", object::borrow(context.function()));
    exc.set_attr("_kit_assertion", compared);
    PyErr_SetObject(PyExc_AssertionError, exc.ptr());
    throw error();
}

// ---------------------------------------------------------------------------------------------
// Native work beside the interpreter

bool in_main_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()) == 0; }

double to_double(const object& number) {
    const double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred() != nullptr) throw error();
    return value;
}

bool is_str(const object& obj) { return PyUnicode_Check(obj.ptr()); }

bool is_bytes_like(const object& obj) { return PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr()); }

std::string type_name(const object& obj) { return to_string(object::steal(PyObject_Type(obj.ptr())).attr("__name__")); }

object repr(const object& obj) { return adopt(PyObject_Repr(obj.ptr())); }

void raise(PyObject* type, const object& message) {
    PyErr_SetObject(type, message.ptr());
    throw error();
}

void raise(const object& exception) {
    PyErr_SetObject(object::steal(PyObject_Type(exception.ptr())).ptr(), exception.ptr());
    throw error();
}

void raise_from(const object& exception, const error& cause) {
    // PyException_SetCause takes over the reference it is given.
    PyException_SetCause(exception.ptr(), object::borrow(cause.value()).release());
    raise(exception);
}

}  // namespace kit
