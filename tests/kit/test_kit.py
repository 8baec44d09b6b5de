"""The binding kit, through the probe module built with it (tests/kit/kit_probe.cpp)."""

import gc
import inspect
import rlcompleter
import subprocess
import sys
import types
import weakref
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "kit_probe.cpp"
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))
kit_probe = pytest.importorskip("kit_probe", reason="kit probe not built (run `make build`)")


def source_line(text: str) -> int:
    return next(i for i, line in enumerate(SOURCE.read_text().splitlines(), 1) if text in line)


# The Python function the probe's `signature_zoo` stands for: wrong calls must fail alike.
def signature_zoo(a, /, b: "Path", c=3, *rest, flag: bool, opt=None, **extra):
    return (a, b, c, rest, flag, opt, extra)


def test_module_body_runs_with_name_and_file_set_and_defines_in_order() -> None:
    assert kit_probe.NAME_AT_EXEC == "kit_probe"
    assert kit_probe.FILE_AT_EXEC == kit_probe.__file__
    assert kit_probe.__file__.endswith("kit_probe.abi3.so")
    names = [name for name in vars(kit_probe) if not name.startswith("__")]
    assert names[0] == "ORDER_FIRST" and names[-1] == "ORDER_LAST"
    assert names.index("signature_zoo") < names.index("check") < names.index("Thing")


def test_function_presents_itself_as_a_python_function() -> None:
    f = kit_probe.signature_zoo
    assert (f.__name__, f.__qualname__, f.__module__) == ("signature_zoo", "signature_zoo", "kit_probe")
    assert f.__doc__ == "Gives its bound arguments back."
    assert kit_probe.no_args.__doc__ is None
    assert repr(f).startswith("<function signature_zoo at 0x")
    assert f.__code__.co_filename == str(SOURCE)
    assert f.__code__.co_firstlineno == source_line('m.def("signature_zoo"')
    assert f.__code__.co_name == "signature_zoo"
    assert f.__defaults__ == (3,) and f.__kwdefaults__ == {"opt": None}
    assert f.__annotations__ == {"b": "Path", "flag": bool}
    assert inspect.signature(f) == inspect.signature(signature_zoo)
    assert inspect.unwrap(f) is f and not hasattr(f, "__wrapped__")


def _completions(namespace: dict, text: str) -> set:
    completer = rlcompleter.Completer(namespace)
    found, state = set(), 0
    while (match := completer.complete(text, state)) is not None:
        found.add(match)
        state += 1
    return found


def test_function_and_its_type_introspect_as_a_python_function_and_its_type_do() -> None:
    f = kit_probe.signature_zoo
    # The type's __module__ and __doc__ are its own str, as any class's; the function's are its own.
    assert type(type(f).__module__) is str and type(type(f).__doc__) is str
    assert type(f).__module__ == "kit" and "C++" in type(f).__doc__
    assert (f.__module__, f.__doc__) == ("kit_probe", "Gives its bound arguments back.")
    # REPL completion asks inspect.signature of every attribute's value, the type's included.
    completed = _completions({"f": f}, "f.__")
    assert {"f.__module__", "f.__doc__", "f.__code__", "f.__name__", "f.__call__("} <= completed
    python = {match for match in _completions({"f": signature_zoo}, "f.__")
              if match.split(".")[1].rstrip("()") in dir(f)}
    assert python - completed <= {"f.__class__()", "f.__class__("}, python - completed
    # inspect.getsource refuses it, saying what it is; the C++ source is where __code__ says.
    with pytest.raises(TypeError, match=r"was expected, got compiled_function$"):
        inspect.getsource(f)
    # A __signature__ set on it is kept in its __dict__ and answers inspect, as on a Python function.
    held, python_held = kit_probe.hold(1), types.FunctionType(_python_function.__code__, {})
    for function in (held, python_held):
        function.__signature__ = inspect.Signature()
    assert inspect.signature(held) == inspect.signature(python_held) == inspect.Signature()
    assert vars(held) == vars(python_held) == {"__signature__": inspect.Signature()}


def test_function_attributes_are_writable_and_its_dict_holds_only_what_was_stored() -> None:
    f = kit_probe.hold(1)
    assert f.__dict__ == {}
    f.pytestmark = ["mark"]
    f.__qualname__ = "renamed.<locals>.held"
    f.__module__ = "elsewhere"
    assert f.__dict__ == {"pytestmark": ["mark"]}
    assert (f.__qualname__, f.__module__) == ("renamed.<locals>.held", "elsewhere")
    with pytest.raises(TypeError):
        f.__name__ = 3


def _python_function():
    pass


@pytest.mark.parametrize(
    "change",
    [
        "f.__doc__ = 5", "del f.__doc__", "f.__doc__ = None", "f.__module__ = ('any', 'object')",
        "del f.__module__", "f.__module__ = 'elsewhere'; f.__doc__ = 'text'",
    ],
)
def test_module_and_doc_take_any_value_and_read_none_once_deleted_as_on_a_python_function(change: str) -> None:
    seen = []
    # Both start with the probe's module name and no docstring.
    for f in (kit_probe.hold(1), types.FunctionType(_python_function.__code__, {"__name__": "kit_probe"})):
        exec(change, {"f": f})
        seen.append((f.__doc__, f.__module__, getattr(f, "missing", "default"), "__doc__" in f.__dict__))
    assert seen[0] == seen[1]


# The Python function the probe's `plain` stands for: the common shape, no * or **.
def plain(a, /, b, c=3, *, d, e=5):
    return (a, b, c, d, e)


def no_args():
    return None


class Key(str):
    """A str subclass as a keyword: the interpreter compares it by value."""


# (function, args, kwargs): calls that bind, then wrong calls of every kind. The expected
# outcome is what the Python function of the same parameters does on this interpreter.
CALLS = [
    ("signature_zoo", (1, 2), {"flag": True}),
    ("signature_zoo", (1, 2, 4, 5, 6), {"flag": False, "opt": "o", "z": 9}),
    ("signature_zoo", (1,), {"b": 2, "flag": True, "extra": "goes to **extra"}),
    ("signature_zoo", (1,), {"a": 1, "b": 2, "flag": True}),
    ("signature_zoo", (1, 2), {"flag": True, "rest": "a name of * goes to **"}),
    ("signature_zoo", (1, 2), {Key("flag"): True, Key("b"): 3}),
    ("plain", (1, 2), {"d": 4}),
    ("plain", (1,), {"b": 2, "c": 6, "d": 4, "e": 7}),
    ("plain", (1, 2, 3), {"e": None, "d": 0}),
    ("plain", (1,), {Key("b"): 2, "d": 4}),
    # Wrong calls: the interpreter's own messages.
    ("signature_zoo", (), {}),
    ("signature_zoo", (1, 2), {}),
    ("signature_zoo", (1, 2), {"c": 3, "flag": True, "b": 2}),
    ("signature_zoo", (1, 2), {"flag": True, 5: "not a str"}),
    ("signature_zoo", (1, 2), {"flag": True, Key("b"): 3}),
    ("plain", (), {}),
    ("plain", (1,), {}),
    ("plain", (1, 2), {}),
    ("plain", (1, 2, 3, 4), {"d": 4}),
    ("plain", (1, 2, 3, 4), {}),
    ("plain", (1, 2, 3, 4, 5), {"d": 4, "e": 5}),
    ("plain", (1, 2), {"d": 4, "f": 6}),
    ("plain", (1, 2), {"d": 4, "f": 6, "g": 7}),
    ("plain", (1,), {"a": 1, "b": 2, "d": 4}),
    ("plain", (), {"a": 1, "b": 2, "d": 4}),
    ("plain", (1, 2), {"b": 2, "d": 4}),
    ("plain", (1, 2), {Key("b"): 2, "d": 4}),
    ("plain", (1, 2), {"d": 4, 5: 5}),
    ("plain", (1, 2), {"c": 3, "d": 4, "e": 5, "x": 1}),
    ("no_args", (1,), {}),
    ("no_args", (), {"x": 1}),
]


@pytest.mark.parametrize(("name", "args", "kwargs"), CALLS, ids=lambda value: repr(value)[:40])
def test_arguments_bind_exactly_as_for_the_python_function(name, args, kwargs) -> None:
    python = {"signature_zoo": signature_zoo, "plain": plain, "no_args": no_args}[name]
    try:
        expected = python(*args, **kwargs)
    except TypeError as error:
        with pytest.raises(TypeError) as raised:
            getattr(kit_probe, name)(*args, **kwargs)
        assert str(raised.value) == str(error)
    else:
        assert getattr(kit_probe, name)(*args, **kwargs) == expected


def test_defaults_are_the_same_objects_every_call() -> None:
    first, second = kit_probe.plain(1, 2, d=4), kit_probe.plain(5, 6, d=7)
    assert first[2] is second[2] and first[4] is second[4]
    assert kit_probe.plain.__defaults__ == (3,) and kit_probe.plain.__kwdefaults__ == {"e": 5}


@pytest.mark.parametrize(
    ("call", "binder_runs"),
    [
        (lambda: kit_probe.plain(1, 2, d=4), False),
        (lambda: kit_probe.plain(1, b=2, c=3, d=4, e=5), False),
        (lambda: kit_probe.signature_zoo(1, 2, 3, 4, flag=True, more=5), False),
        (lambda: kit_probe.signature_zoo(1, **{Key("b"): 2, "flag": True}), True),
    ],
    ids=["positional", "keywords", "star-args", "str-subclass-keyword"],
)
def test_the_python_binder_runs_only_for_calls_bound_without_it(call, binder_runs) -> None:
    # The binder is a Python function whose code names the C++ file: a frame of it is seen
    # (a wrong call fails before the binder's frame starts, so it shows none).
    frames = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename == str(SOURCE):
            frames.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    assert bool(frames) is binder_runs


def test_literals_are_interned_once_and_name_what_is_read_at_each_call(monkeypatch) -> None:
    first, again, value = kit_probe.interned("ORDER_FIRST")
    assert first == "kit probe text" and first is again and first is sys.intern("kit probe text")
    assert value == "first"
    monkeypatch.setattr(kit_probe, "ORDER_FIRST", "changed")
    assert kit_probe.interned("ORDER_FIRST")[1:] == (first, "changed")
    with pytest.raises(AttributeError, match="no_such_global"):
        kit_probe.interned("no_such_global")


def test_literals_that_share_a_slot_stay_apart() -> None:
    # Eighty literals, 8 bytes apart, more than the slots: each call meets every slot's other text.
    texts = tuple(f"text_{i:02}" for i in range(80))
    for _ in range(3):
        made = kit_probe.literals()
        assert made == texts
        assert all(text is sys.intern(text) for text in made)


def test_calls_convert_cpp_values_and_pass_keywords() -> None:
    def target(*args, **kwargs):
        return args, kwargs

    for call in (kit_probe.call_with, kit_probe.call_with_interned):
        args, kwargs = call(target, "x", 2)
        assert args == (("x", 2),)
        assert kwargs == {"key": "value", "flag": True, "nothing": None, "number": 7}
        assert list(kwargs) == ["key", "flag", "nothing", "number"]
        assert kwargs["flag"] is True and kwargs["nothing"] is None


def test_a_keyword_named_by_the_modules_str_is_the_interned_name() -> None:
    def target(first, flag=False, *, key, number, nothing="default"):
        return first, flag, key, number, nothing

    # A Python callee binds them by name, as keywords written in its caller's source.
    assert kit_probe.call_with_interned(target, "x") == (("x",), True, "value", 7, None)
    # One str for the name, from every call and call site: the interpreter's interned one.
    (first,), (second,) = (list(made) for made in kit_probe.flag_name())
    assert first is second is sys.intern("flag")


def test_an_exception_passes_through_unchanged() -> None:
    failure = LookupError("from Python")

    def target():
        raise failure

    with pytest.raises(LookupError) as raised:
        kit_probe.raise_through(target)
    assert raised.value is failure
    assert not getattr(raised.value, "__notes__", None)


@pytest.mark.parametrize(("what", "error", "message"), [
    ("bad_alloc", MemoryError, ""),
    ("out_of_range", SystemError, "no element 1"),
    ("no exception set", SystemError, "error return without exception set"),
    ("anything else", SystemError, "unknown C++ exception"),
])
def test_a_cxx_exception_leaves_a_function_as_a_python_exception(what, error, message) -> None:
    with pytest.raises(error) as raised:
        kit_probe.throw_cxx(what)
    assert type(raised.value) is error and str(raised.value) == message
    # Nothing is left pending behind it: the next call runs as usual.
    assert kit_probe.no_args() is None


def test_a_failing_conversion_raises_the_interpreters_error() -> None:
    assert kit_probe.text_length("añb") == 4  # UTF-8 bytes
    with pytest.raises(TypeError):
        kit_probe.text_length(b"bytes")
    with pytest.raises(UnicodeEncodeError):
        kit_probe.text_length("\udcff")


def test_closures_keep_cpp_state_and_nested_functions_have_qualified_names() -> None:
    counter = kit_probe.make_counter(5)
    assert [counter(), counter(), counter()] == [5, 6, 7]
    assert counter.__name__ == "<lambda>"
    assert counter.__qualname__ == "make_counter.<locals>.<lambda>"
    assert counter.__code__.co_name == "<lambda>"
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        counter(1)


def test_a_function_releases_what_its_closure_holds() -> None:
    class Held:
        pass

    value = Held()
    alive = weakref.ref(value)
    f = kit_probe.hold(value)
    del value
    assert f() is alive()
    del f
    gc.collect()
    assert alive() is None


def test_plain_class_with_methods_binds_like_a_python_class() -> None:
    thing = kit_probe.Thing()
    assert type(thing).__module__ == "kit_probe" and type(thing).__qualname__ == "Thing"
    assert thing.items == [] and thing.size() == 0
    thing.items.append(1)
    assert thing.size() == 1
    assert vars(thing) == {"items": [1]}
    assert kit_probe.Thing.size(thing) == 1
    # Looked up on no instance, a function is itself, as a Python function is.
    size = vars(kit_probe.Thing)["size"]
    assert size.__get__(None, kit_probe.Thing) is size
    with pytest.raises(TypeError, match=r"^Thing\.size\(\) takes 1 positional argument but 2 were given$"):
        thing.size(5)
    with pytest.raises(TypeError):
        kit_probe.Thing(1)


@pytest.mark.parametrize(
    ("message", "args"),
    [(None, ()), ("exactly this message", ("exactly this message",))],
    ids=["no-message", "message"],
)
def test_assertion_raises_assertion_error_with_a_cpp_location_note(message, args) -> None:
    with pytest.raises(AssertionError) as raised:
        kit_probe.check(0, lambda value: value, message)
    assert raised.value.args == args
    text = "KIT_ASSERT(c, probe(value)" + (");" if message is None else ", text.c_str());")
    assert raised.value.__notes__ == [f"at {SOURCE}:{source_line(text)}"]


def test_a_true_assertion_evaluates_its_condition_once() -> None:
    calls = []
    kit_probe.check(1, lambda value: calls.append(value) or True)
    assert calls == [1]


def test_an_exception_in_the_condition_passes_through() -> None:
    def condition(_):
        raise OSError("in the condition")

    with pytest.raises(OSError, match="in the condition"):
        kit_probe.check(1, condition)


@pytest.mark.parametrize("flag", ["-O", "-OO"])
def test_assertion_under_optimize_skips_the_condition(flag: str) -> None:
    script = (
        "import sys; sys.path.insert(0, sys.argv[1]); import kit_probe\n"
        "calls = []\n"
        "kit_probe.check(0, lambda v: calls.append(v) or False)\n"
        "kit_probe.compare(lambda: calls.append('left'), '==', lambda: calls.append('right'))\n"
        "print(calls)\n"
    )
    result = subprocess.run(
        [sys.executable, flag, "-c", script, str(HERE)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


class Unequal:
    """Equal to nothing, and its own == says so in Python's way (a truth value of an object)."""

    def __eq__(self, other):
        return []

    __hash__ = object.__hash__


SAME = object()
# (left, operator, right) where Python's `assert left OP right` fails: one or more per operator,
# including the cases where identity and equality part (1 == True, but not 1 is True).
FAILING = [
    ([1, 2], "==", [1]),
    (Unequal(), "==", Unequal()),
    ("a", "!=", "a"),
    (2, "<", 1),
    (2, "<=", 1),
    (1, ">", 2),
    (1, ">=", 2),
    (1, "is", True),
    ([], "is", []),
    (SAME, "is not", SAME),
    ("psl", "in", "--std=08"),
    (3, "in", [1, 2]),
    ("a", "not in", "abc"),
]
HOLDING = [(1, "==", 1), (1, "!=", 2), (1, "<", 2), (1, "<=", 1), (2, ">", 1), (2, ">=", 2), (True, "is", True),
           (1, "is not", True), ("ps", "in", "psl"), ("x", "not in", "psl")]


def _operands(left, right, calls):
    return (lambda: calls.append("left") or left), (lambda: calls.append("right") or right)


@pytest.mark.parametrize("message", [None, "the message"], ids=["no-message", "message"])
@pytest.mark.parametrize(("left", "op", "right"), FAILING, ids=[f"{op}-{i}" for i, (_, op, _) in enumerate(FAILING)])
def test_a_failed_comparison_keeps_operands_operator_and_text_beside_python_s_exception(left, op, right, message):
    calls = []
    first, second = _operands(left, right, calls)
    with pytest.raises(AssertionError) as raised:
        kit_probe.compare(first, op, second, message)
    assert calls == ["left", "right"]
    # The exception is Python's assert's: no arguments or exactly the message, the C++ place noted.
    assert raised.value.args == (() if message is None else (message,))
    assert str(raised.value) == (message or "")
    assert raised.value.__notes__ == [f"at {SOURCE}:{source_line(f'PROBE_COMPARE({op})')}"]
    compared = raised.value._kit_assertion
    assert sorted(compared) == ["condition", "function", "left", "op", "right"]
    assert (compared["condition"], compared["op"]) == (f"left() {op} right()", op)
    assert compared["left"] is left and compared["right"] is right and compared["function"] is kit_probe.compare


@pytest.mark.parametrize(("left", "op", "right"), HOLDING, ids=[op for _, op, _ in HOLDING])
def test_a_holding_comparison_evaluates_each_operand_once_left_first(left, op, right):
    calls = []
    first, second = _operands(left, right, calls)
    assert kit_probe.compare(first, op, second) is None
    assert calls == ["left", "right"]


def test_a_failed_truth_test_keeps_the_value():
    value = []
    with pytest.raises(AssertionError) as raised:
        kit_probe.check(value, lambda given: given)
    assert raised.value._kit_assertion == {"condition": "probe(value)", "op": None, "left": [], "right": None,
                                           "function": kit_probe.check}
    assert raised.value._kit_assertion["left"] is value


class Refuses:
    def __eq__(self, other):
        raise LookupError("no comparing")

    def __bool__(self):
        raise LookupError("no truth")

    __hash__ = object.__hash__


@pytest.mark.parametrize(
    "call",
    [lambda: kit_probe.compare(lambda: Refuses(), "==", lambda: 1),
     lambda: kit_probe.compare(lambda: 1, "in", lambda: Refuses()),
     lambda: kit_probe.check(Refuses(), lambda given: given),
     lambda: kit_probe.compare(lambda: Refuses(), "<", lambda: Refuses())],
    ids=["comparison", "membership", "truth", "unorderable"],
)
def test_an_error_of_the_comparison_itself_passes_through(call):
    with pytest.raises((LookupError, TypeError)) as raised:
        call()
    assert not hasattr(raised.value, "_kit_assertion")


def test_the_right_operand_is_not_evaluated_when_the_left_one_raises():
    calls = []

    def left():
        raise OSError("left")

    with pytest.raises(OSError, match="left"):
        kit_probe.compare(left, "==", lambda: calls.append("right"))
    assert calls == []


@pytest.mark.parametrize(
    ("flags_at_import", "flags_later", "raises"),
    [("real_flags", "flags(optimize=1)", True), ("flags(optimize=1)", "real_flags", False)],
    ids=["on at import, optimize set later", "optimize at import, flags back later"],
)
def test_assertions_follow_sys_flags_as_the_module_found_them_when_executed(flags_at_import, flags_later, raises):
    # sys.flags cannot change in a running interpreter; replacing it shows when it is read.
    script = (
        "import sys, types; sys.path.insert(0, sys.argv[1]); real_flags = sys.flags\n"
        "def flags(**changed):\n"
        "    names = [name for name in dir(real_flags) if not name.startswith(('_', 'n_')) and name not in ('count', 'index')]\n"
        "    return types.SimpleNamespace(**{**{name: getattr(real_flags, name) for name in names}, **changed})\n"
        f"sys.flags = {flags_at_import}\n"
        "import kit_probe\n"
        f"sys.flags = {flags_later}\n"
        "calls = []\n"
        "try:\n"
        "    kit_probe.compare(lambda: calls.append(1) or 1, '==', lambda: 2)\n"
        "except AssertionError:\n"
        "    print('raised', calls)\n"
        "else:\n"
        "    print('passed', calls)\n"
    )
    result = subprocess.run([sys.executable, "-c", script, str(HERE)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ("raised [1]" if raises else "passed []")


def test_functions_made_at_one_site_share_their_code_but_nothing_else() -> None:
    first, second = kit_probe.hold("first"), kit_probe.hold("second")
    assert (first(), second()) == ("first", "second")
    assert first.__code__ is second.__code__
    first.pytestmark = ["only on the first"]
    assert second.__dict__ == {}
    assert first.__defaults__ is None and inspect.signature(second) == inspect.Signature()


class _IterRaisesTypeError:
    def __iter__(self):
        raise TypeError("its own TypeError")


def python_unpack_three(value):
    first, second, third = value
    return first, second, third


@pytest.mark.parametrize(
    "make",
    [lambda: (1, 2, 3), lambda: iter("abc"), lambda: 5, lambda: None, lambda: [1], lambda: [1, 2, 3, 4],
     lambda: (i for i in range(10)), lambda: _IterRaisesTypeError()],
    ids=["tuple", "iterator", "int", "none", "too-few", "too-many", "long-generator", "iter-raises-TypeError"],
)
def test_unpacking_matches_the_interpreter(make) -> None:
    try:
        expected = python_unpack_three(make())
    except (TypeError, ValueError) as error:
        with pytest.raises(type(error)) as raised:
            kit_probe.unpack_three(make())
        assert str(raised.value) == str(error)
    else:
        assert kit_probe.unpack_three(make()) == expected
