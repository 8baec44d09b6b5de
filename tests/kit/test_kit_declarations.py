"""A kit function's parameter list is refused exactly where a def statement's is refused, and
an accepted one gives the signature the def statement gives."""

import inspect
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))
kit_probe = pytest.importorskip("kit_probe", reason="kit probe not built (run `make build`)")


def declaration(text: str) -> list[tuple]:
    """The kit's form of the parameter list TEXT, written as in a def statement."""
    entries: list[tuple] = []
    keyword_only = False
    for part in [part.strip() for part in text.split(",") if part.strip()]:
        if part == "/":
            entries = [("positional_only", *entry[1:]) if entry[0] == "positional_or_keyword" else entry
                       for entry in entries]
            continue
        if part == "*":
            keyword_only = True
            continue
        name, _, default = part.partition("=")
        if name.startswith("**"):
            entry = ("var_keyword", name[2:])
        elif name.startswith("*"):
            entry = ("var_positional", name[1:])
            keyword_only = True
        else:
            entry = ("keyword_only" if keyword_only else "positional_or_keyword", name)
        entries.append(entry + ((int(default),) if default else ()))
    return entries


def def_statement_accepts(text: str) -> bool:
    try:
        compile(f"def declared({text}): pass", "<declaration>", "exec")
    except SyntaxError:
        return False
    return True


# Each parameter list as a def statement writes it; the def statement decides which are valid.
DECLARATIONS = [
    "a=1, b",
    "a=1, /, b",
    "a, /, b=1, c",
    "a, a",
    "a, *, a",
    "*args, *more",
    "**kwargs, a",
    "**kwargs, **more",
    "*args, a, b, *more",
    "a, *args=1",
    "a, **kwargs=1",
    "1a",
    "a-b",
    # Valid lists, the neighbours of the invalid ones.
    "a, b=1",
    "a=1, /, b=2",
    "*, a=1, b",
    "a, b=1, *args, c, d=2, **kwargs",
    "a, /, b, *, c",
    "",
]


@pytest.mark.parametrize("text", DECLARATIONS, ids=[text or "no parameters" for text in DECLARATIONS])
def test_a_declaration_is_refused_where_a_def_statement_is(text: str) -> None:
    if def_statement_accepts(text):
        declared = kit_probe.declare(declaration(text))
        namespace: dict = {}
        exec(f"def declared({text}): pass", namespace)
        assert str(inspect.signature(declared)) == str(inspect.signature(namespace["declared"]))
    else:
        with pytest.raises(ValueError):
            kit_probe.declare(declaration(text))
