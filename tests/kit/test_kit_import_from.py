"""`kit::import_from` against the interpreter's own `from SOURCE import NAME`, and `kit::import`
against `import NAME`: the same value, or the same ImportError (message, name, path), for
every kind of source module, also one already imported or reached through an import hook.

Each case runs in a child interpreter, in a fresh directory of modules it imports from, so
a crash fails the case and nothing is left in this interpreter's sys.modules.
"""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))
pytest.importorskip("kit_probe", reason="kit probe not built (run `make build`)")

# Both ways of importing, in the child: the kit's, then the statement's. Each gives
# ["value", repr] or ["ImportError", message, name, path].
COMPARE = textwrap.dedent("""\
    def outcome(importing):
        try:
            return ["value", repr(importing())]
        except ImportError as error:
            return [type(error).__name__, str(error), error.name, error.path]

    def statement(source, name):
        scope = {}
        exec(f"from {source} import {name} as found", scope)
        return scope["found"]

    def both(source, name):
        return [outcome(lambda: kit_probe.import_from(source, name)), outcome(lambda: statement(source, name))]

    def growth(source, name):
        # What importing again and again adds to the found object's reference count.
        try:
            found = kit_probe.import_from(source, name)
        except ImportError:
            return 0
        before = sys.getrefcount(found)
        for _ in range(100):
            kit_probe.import_from(source, name)
        return sys.getrefcount(found) - before
""")


def run_child(tmp_path: Path, script: str) -> list:
    prelude = (f"import json, sys, types; sys.path[:0] = [{str(tmp_path)!r}, {str(HERE)!r}]; import kit_probe\n"
               + COMPARE)
    result = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True,
                            text=True, timeout=60, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def write(tmp_path: Path, files: dict[str, str]) -> None:
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))


# An import hook in builtins.__import__ that answers for `plain` with an object of its own (the
# module itself stays imported) and notes each name it is asked for.
HOOK = """\
import builtins, plain
asked = []
def hook(name, *args, _original=builtins.__import__):
    asked.append(name)
    return types.SimpleNamespace(here="hooked") if name == "plain" else _original(name, *args)
builtins.__import__ = hook
"""

# (case id, files of the directory, code that sets up sys.modules, source, name, the kit's
# outcome; None where the statement's outcome alone is the reference)
CASES = [
    # A list, not an int: small ints are immortal on 3.12 and later, where the increments of a
    # module built for the 3.10 stable ABI move their count, and the growth below means nothing.
    ("attribute", {"plain.py": "here = [1]\n"}, "", "plain", "here", ["value", "[1]"]),
    ("submodule-loaded-by-the-import", {"pkg/__init__.py": "", "pkg/sub.py": "x = 1\n"}, "", "pkg", "sub",
     ["value", "<module 'pkg.sub' from '{tmp}/pkg/sub.py'>"]),
    ("missing-name-of-a-module-file", {"plain.py": "here = 1\n"}, "", "plain", "missing",
     ["ImportError", "cannot import name 'missing' from 'plain' ({tmp}/plain.py)", "plain", "{tmp}/plain.py"]),
    ("missing-name-of-a-namespace-package", {"space/other/__init__.py": ""}, "", "space", "missing",
     ["ImportError", "cannot import name 'missing' from 'space' (unknown location)", "space", None]),
    ("module-without-file", {}, "sys.modules['bare'] = types.ModuleType('bare')", "bare", "missing",
     ["ImportError", "cannot import name 'missing' from 'bare' (unknown location)", "bare", None]),
    ("module-whose-file-is-not-text", {},
     "m = types.ModuleType('odd'); m.__file__ = 5; sys.modules['odd'] = m", "odd", "missing",
     ["ImportError", "cannot import name 'missing' from 'odd' (unknown location)", "odd", None]),
    # A module with a file but without __spec__ is no module being initialised.
    ("module-without-spec", {},
     "m = types.ModuleType('nospec'); m.__file__ = '/somewhere/nospec.py'; del m.__spec__; sys.modules['nospec'] = m",
     "nospec", "missing",
     ["ImportError", "cannot import name 'missing' from 'nospec' (/somewhere/nospec.py)", "nospec",
      "/somewhere/nospec.py"]),
    ("module-whose-name-is-not-text", {},
     "m = types.ModuleType('nameless'); m.__name__ = 5; sys.modules['nameless'] = m", "nameless", "missing",
     ["ImportError", "cannot import name 'missing' from '<unknown module name>' (unknown location)", None, None]),
    # A submodule in sys.modules that its package does not (yet) have as an attribute.
    ("submodule-only-in-sys-modules", {"pkg2/__init__.py": ""},
     "import pkg2; sys.modules['pkg2.late'] = types.ModuleType('pkg2.late')", "pkg2", "late",
     ["value", "<module 'pkg2.late'>"]),
    # Already imported, and found otherwise than in the module's namespace: through the
    # __import__ an import hook put in its place, through a property of a module subclass, and,
    # for a dunder name, through the module type's own descriptor.
    ("replaced-__import__", {"plain.py": "here = 1\n"}, HOOK, "plain", "here", ["value", "'hooked'"]),
    ("property-of-a-module-subclass", {},
     "class Odd(types.ModuleType):\n    here = property(lambda self: 'property')\n"
     "m = Odd('odd'); m.__dict__['here'] = 'namespace'; sys.modules['odd'] = m", "odd", "here",
     ["value", "'property'"]),
    ("dunder-name-of-the-module-type", {},
     "m = types.ModuleType('odd'); m.__dict__['__dict__'] = 'namespace'; sys.modules['odd'] = m", "odd",
     "__dict__", None),
    ("blocked-by-None-in-sys-modules", {"plain.py": "here = 1\n"}, "import plain; sys.modules['plain'] = None",
     "plain", "here", ["ModuleNotFoundError", "import of plain halted; None in sys.modules", "plain", None]),
]


@pytest.mark.parametrize(("files", "setup", "source", "name", "expected"), [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_import_from_gives_what_the_statement_gives(tmp_path, files, setup, source, name, expected) -> None:
    write(tmp_path, files)
    kit, statement, growth = run_child(tmp_path, setup + "\n" + textwrap.dedent(f"""
        print(json.dumps([*both({source!r}, {name!r}), growth({source!r}, {name!r})]))
    """))
    assert kit == statement
    assert growth == 0
    if expected is not None:
        assert kit == [item.format(tmp=tmp_path) if isinstance(item, str) else item for item in expected]


# `kit::import(NAME)` hands back what sys.modules holds once the statement `import NAME` ran:
# (case id, files, set-up, name, the outcome, the names an import hook is asked for, or None).
IMPORT_CASES = [
    ("first-import", {"plain.py": "here = 1\n"}, "", "plain", ["value", "<module 'plain' from '{tmp}/plain.py'>"],
     None),
    ("already-imported-submodule", {"pkg/__init__.py": "", "pkg/sub.py": ""}, "import pkg.sub", "pkg.sub",
     ["value", "<module 'pkg.sub' from '{tmp}/pkg/sub.py'>"], None),
    ("missing", {}, "", "nowhere", ["ModuleNotFoundError", "No module named 'nowhere'", "nowhere", None], None),
    ("blocked-by-None-in-sys-modules", {"plain.py": ""}, "import plain; sys.modules['plain'] = None", "plain",
     ["ModuleNotFoundError", "import of plain halted; None in sys.modules", "plain", None], None),
    # An installed hook is asked even for a module that is imported already.
    ("replaced-__import__", {"plain.py": "here = 1\n"}, HOOK, "plain",
     ["value", "<module 'plain' from '{tmp}/plain.py'>"], ["plain"]),
]


@pytest.mark.parametrize(("files", "setup", "name", "expected", "asked"), [case[1:] for case in IMPORT_CASES],
                         ids=[case[0] for case in IMPORT_CASES])
def test_import_gives_the_module_the_statement_leaves_in_sys_modules(tmp_path, files, setup, name, expected,
                                                                     asked) -> None:
    write(tmp_path, files)
    kit, statement, hook_asked = run_child(tmp_path, setup + "\n" + textwrap.dedent(f"""
        def statement_import(name):
            exec(f"import {{name}}", {{}})
            return sys.modules[name]
        kit = outcome(lambda: kit_probe.import_module({name!r}))
        hook_asked = list(asked) if "asked" in globals() else None
        print(json.dumps([kit, outcome(lambda: statement_import({name!r})), hook_asked]))
    """))
    assert kit == statement
    assert kit == [item.format(tmp=tmp_path) if isinstance(item, str) else item for item in expected]
    assert hook_asked == asked


def test_a_missing_name_of_a_module_being_imported_is_reported_as_a_circular_import(tmp_path) -> None:
    # first imports second, which takes a name from first before first has defined it.
    write(tmp_path, {
        "first.py": """\
            import second
            defined_late = 1
            """,
        "second.py": """\
            import json, kit_probe
            from __main__ import both
            print(json.dumps(both("first", "defined_late")))
            """,
    })
    kit, statement = run_child(tmp_path, "import first\n")
    assert kit == statement
    assert kit == ["ImportError", "cannot import name 'defined_late' from partially initialized module 'first' "
                   f"(most likely due to a circular import) ({tmp_path}/first.py)", "first", f"{tmp_path}/first.py"]


def test_import_of_a_module_another_thread_is_initialising_waits_for_it(tmp_path) -> None:
    # slow is in sys.modules from the start of its import; the kit must hand it out only once
    # its body has run, as the statement does.
    write(tmp_path, {"slow.py": """\
        import threading, time
        started.set()
        time.sleep(0.3)
        done = True
        """})
    [done] = run_child(tmp_path, """
        import builtins, threading
        builtins.started = threading.Event()
        importer = threading.Thread(target=__import__, args=("slow",))
        importer.start()
        builtins.started.wait()
        done = getattr(kit_probe.import_module("slow"), "done", False)
        importer.join()
        print(json.dumps([done]))
    """)
    assert done is True
