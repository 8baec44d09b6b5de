"""The binding kit, through the probe module built with it (tests/kit/kit_probe.cpp)."""

import gc
import inspect
import subprocess
import sys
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


def test_texts_are_interned_once_and_globals_read_at_each_call(monkeypatch) -> None:
    first, again, value = kit_probe.interned("ORDER_FIRST")
    assert first == "kit probe text" and first is again and first is sys.intern("kit probe text")
    assert value == "first"
    monkeypatch.setattr(kit_probe, "ORDER_FIRST", "changed")
    assert kit_probe.interned("ORDER_FIRST")[1:] == (first, "changed")
    with pytest.raises(AttributeError, match="no_such_global"):
        kit_probe.interned("no_such_global")


def test_calls_convert_cpp_values_and_pass_keywords() -> None:
    def target(*args, **kwargs):
        return args, kwargs

    args, kwargs = kit_probe.call_with(target, "x", 2)
    assert args == (("x", 2),)
    assert kwargs == {"key": "value", "flag": True, "nothing": None, "number": 7}
    assert kwargs["flag"] is True and kwargs["nothing"] is None


def test_an_exception_passes_through_unchanged() -> None:
    failure = LookupError("from Python")

    def target():
        raise failure

    with pytest.raises(LookupError) as raised:
        kit_probe.raise_through(target)
    assert raised.value is failure
    assert not getattr(raised.value, "__notes__", None)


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
    text = "kit::assert_that([&] { return c[1](c[0]).truthy(); }" + (")" if message is None else ", text")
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
        "print(calls)\n"
    )
    result = subprocess.run(
        [sys.executable, flag, "-c", script, str(HERE)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


def test_functions_made_at_one_site_share_their_code_but_nothing_else() -> None:
    first, second = kit_probe.hold("first"), kit_probe.hold("second")
    assert (first(), second()) == ("first", "second")
    assert first.__code__ is second.__code__
    first.pytestmark = ["only on the first"]
    assert second.__dict__ == {}
    assert first.__defaults__ is None and inspect.signature(second) == inspect.Signature()


def python_unpack_three(value):
    first, second, third = value
    return first, second, third


@pytest.mark.parametrize(
    "make",
    [lambda: (1, 2, 3), lambda: iter("abc"), lambda: 5, lambda: None, lambda: [1], lambda: [1, 2, 3, 4],
     lambda: (i for i in range(10))],
    ids=["tuple", "iterator", "int", "none", "too-few", "too-many", "long-generator"],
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
