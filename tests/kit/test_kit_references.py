"""What the kit holds and lets go: attributes stored on a kit function, errors handled in C++,
and the iterators of a for loop and of an unpacking with their items, each over many calls.

A reference the kit forgets to take shows as a use after free, which may crash: those cases
run in a child interpreter. A reference it forgets to give back shows as a count that grows
with every call.
"""

import gc
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))
kit_probe = pytest.importorskip("kit_probe", reason="kit probe not built (run `make build`)")

CALLS = 2000


def run_child(script: str) -> subprocess.CompletedProcess:
    prelude = f"import sys; sys.path.insert(0, {str(HERE)!r}); import kit_probe\n"
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True,
                          text=True, timeout=60)


@pytest.mark.parametrize("attribute", ["__module__", "__doc__"])
def test_a_value_set_on_a_function_lives_as_long_as_the_function_holds_it(attribute: str) -> None:
    # The value is made fresh, and the function is the only holder once the script drops it:
    # a borrowed reference would leave the attribute pointing at freed memory.
    result = run_child(f"""
        import gc, weakref

        class Value(str):
            pass

        f = kit_probe.hold(1)
        setattr(f, {attribute!r}, Value("fresh " + str(id(f))))
        alive = weakref.ref(getattr(f, {attribute!r}))
        gc.collect()
        churn = [Value(str(n)) for n in range(10000)]
        assert alive() is not None, "the function lost its value"
        assert getattr(f, {attribute!r}) == "fresh " + str(id(f))
        assert type(getattr(f, {attribute!r})) is Value
        # Replaced, the old value goes; deleted, the attribute reads None and the value goes.
        setattr(f, {attribute!r}, "second")
        gc.collect()
        assert alive() is None, "the replaced value was kept"
        setattr(f, {attribute!r}, Value("third"))
        third = weakref.ref(getattr(f, {attribute!r}))
        delattr(f, {attribute!r})
        gc.collect()
        assert getattr(f, {attribute!r}) is None and third() is None
        del f
        gc.collect()
        print("ok")
    """)
    assert (result.returncode, result.stdout.strip()) == (0, "ok"), result.stderr


@pytest.mark.parametrize("attribute", ["__module__", "__doc__", "__name__", "__qualname__"])
def test_setting_an_attribute_again_and_again_keeps_one_reference(attribute: str) -> None:
    result = run_child(f"""
        f = kit_probe.hold(1)
        value = "a value of " + {attribute!r}
        setattr(f, {attribute!r}, value)
        before = sys.getrefcount(value)
        for _ in range({CALLS}):
            setattr(f, {attribute!r}, value)
        assert sys.getrefcount(value) == before, (before, sys.getrefcount(value))
        setattr(f, {attribute!r}, "other")
        assert sys.getrefcount(value) == before - 1, (before, sys.getrefcount(value))
        print("ok")
    """)
    assert (result.returncode, result.stdout.strip()) == (0, "ok"), result.stderr


class Failure(Exception):
    pass


class Missing(LookupError):
    pass


def raiser(failure: BaseException):
    def target():
        # A fresh traceback each time: raised again, an exception would extend its old one.
        raise failure.with_traceback(None)
    return target


def steady(call, watched, calls=CALLS):
    """Growth of each watched object's reference count, and of the interpreter's allocated
    blocks per call, over `calls` calls after a warm-up."""
    for _ in range(calls // 10):
        call()
    gc.collect()
    counts = [sys.getrefcount(watched[i]) for i in range(len(watched))]
    blocks = sys.getallocatedblocks()
    for _ in range(calls):
        call()
    gc.collect()
    grown = [sys.getrefcount(watched[i]) - counts[i] for i in range(len(watched))]
    return grown, (sys.getallocatedblocks() - blocks) / calls


@pytest.mark.parametrize(
    ("failure", "handled_as_lookup"),
    [(Failure("not a lookup"), False), (Missing("a lookup"), True)],
    ids=["other-error", "lookup-error"],
)
def test_an_error_handled_in_cpp_is_released(failure, handled_as_lookup) -> None:
    target = raiser(failure)
    assert kit_probe.handle_error(target) is handled_as_lookup
    grown, blocks_per_call = steady(lambda: kit_probe.handle_error(target), [failure, type(failure)])
    assert grown == [0, 0]
    # Each raise makes a new traceback and frame, which a kept error would keep too.
    assert blocks_per_call < 0.5


class Rewound:
    """An iterator over fixed items that starts again each time it is iterated, so that one
    object serves every call; `fail_at` raises from __next__ at that position."""

    def __init__(self, items, fail_at=None):
        self.items, self.fail_at, self.position = items, fail_at, 0

    def __iter__(self):
        self.position = 0
        return self

    def __next__(self):
        if self.position == self.fail_at:
            raise Failure("from __next__")
        if self.position == len(self.items):
            raise StopIteration
        self.position += 1
        return self.items[self.position - 1]


# Texts made at run time, so that their reference counts are their own.
ITEMS = ["".join(("item-", str(index))) for index in range(3)]


@pytest.mark.parametrize(
    ("value", "raised"),
    [
        (Rewound(ITEMS), None),
        (Rewound([*ITEMS, 3]), TypeError),
        (Rewound(ITEMS, fail_at=1), Failure),
        (Rewound(ITEMS, fail_at=3), Failure),
        (object(), TypeError),
    ],
    ids=["all-taken", "an-item-refused", "raises-midway", "raises-after-the-last", "not-iterable"],
)
def test_a_loop_releases_its_iterator_and_items(value, raised) -> None:
    def call():
        try:
            assert kit_probe.to_strings(value) == ITEMS
        except Exception as error:
            assert type(error) is raised
            return
        assert raised is None

    grown, blocks_per_call = steady(call, [value, *ITEMS])
    assert grown == [0] * (1 + len(ITEMS))
    assert blocks_per_call < 0.5


OBJECTS = [object() for _ in range(4)]


@pytest.mark.parametrize(
    ("value", "raised"),
    [
        (Rewound(OBJECTS[:3]), None),
        (Rewound(OBJECTS[:2]), ValueError),
        (Rewound(OBJECTS), ValueError),
        (Rewound(OBJECTS, fail_at=1), Failure),
        (Rewound(OBJECTS[:3], fail_at=3), Failure),
        (object(), TypeError),
    ],
    ids=["three", "too-few", "too-many", "raises-midway", "raises-after-the-last", "not-iterable"],
)
def test_unpacking_releases_its_iterator_and_items(value, raised) -> None:
    def call():
        try:
            kit_probe.unpack_three(value)
        except Exception as error:
            assert type(error) is raised
            return
        assert raised is None

    grown, blocks_per_call = steady(call, [value, *OBJECTS])
    assert grown == [0] * (1 + len(OBJECTS))
    assert blocks_per_call < 0.5


@pytest.mark.parametrize("held_by", ["its __dict__", "a cycle through its __dict__"])
def test_a_function_that_dies_releases_its_dict(held_by: str) -> None:
    # Functions made and dropped again and again, as a closure factory's are: what each one's
    # attributes hold goes with it, also when the function is part of a reference cycle (the
    # collector must see and clear what the __dict__ holds).
    import weakref

    class Value:
        pass

    value = Value()
    before = sys.getrefcount(value)
    dead = []
    for _ in range(100):
        f = kit_probe.hold(1)
        f.kept = value
        if held_by == "a cycle through its __dict__":
            f.itself = f
        dead.append(weakref.ref(f))
        del f
    gc.collect()
    assert [ref for ref in dead if ref() is not None] == []
    assert sys.getrefcount(value) == before


def test_a_module_object_that_is_dropped_is_collected() -> None:
    # Each exec of the module's spec makes a module object of its own (importlib.reload does,
    # and so does every subinterpreter): dropped, it must go with what its state holds, the
    # function type that refers back to it included.
    result = run_child("""
        import gc, importlib.util, weakref

        spec = importlib.util.find_spec("kit_probe")
        made = []
        for _ in range(20):
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            assert module.plain(1, 2, d=4) == (1, 2, 3, 4, 5)
            made.append(weakref.ref(module))
            del module
        gc.collect()
        # The collector clears weak references to what it finds unreachable even when that
        # survives: the function types are counted among the live objects instead.
        shown = repr(type(kit_probe.plain))
        function_types = [kept for kept in gc.get_objects() if isinstance(kept, type) and repr(kept) == shown]
        print(sum(ref() is not None for ref in made), len(function_types))
    """)
    # Only the module the child imported first, and its function type, are left.
    assert (result.returncode, result.stdout.strip()) == (0, "0 1"), result.stderr
