"""The pytest plugin that collects and runs compiled check modules.

A check module is an extension module written in C++ (``test_*.abi3.so``, built from
``test_*.cpp``), and its checks are compiled callables that present themselves as functions:
name, signature, ``__dict__``, and a ``__code__`` that names the C++ file and line. pytest
collects neither on its own, so this plugin, registered through the ``pytest11`` entry point
``vintal_core.sim.pytest_plugin`` (and named in the checkout's root ``conftest.py``):

* collects the sources named by the ini option ``compiled_check_sources`` (this project:
  ``test_*.cpp``) as check modules, so node ids and reports name the ``.cpp`` file, and
  collects ``test_*`` files with an extension-module suffix that have no such source beside
  them (an installed wheel carries no sources); a compiled module named on the command line
  is collected under its own name (``test_x.abi3.so::test_y``);
* imports the compiled module the way pytest imports a Python test module: inside a package
  by its dotted name with the package root first on ``sys.path`` (so an editable install's
  build, or the installed wheel, serves it), otherwise by its name with its directory first;
* makes its checks through pytest's own function generation: every module-level callable
  that the module itself defines under a ``python_functions`` name becomes a ``Function``
  item, after ``pytest_generate_tests`` hooks and ``@pytest.mark.parametrize`` marks have
  parametrized it; fixtures come from the signature, markers from ``pytestmark``;
* reports a failure as pytest reports a Python test's, through pytest's own report: the
  exception goes to pytest with a traceback entry for the check, placed at its C++ file and
  line, and a failed compiled assertion (whose note, PEP 678, names the C++ line, and which
  keeps its operands and operator on the exception) as the AssertionError that pytest's
  rewriting of the same Python assert raises; so the fixture values, the C++ source marked at
  the assertion, pytest's explanation of the comparison and the layer's Python frames come
  in every ``--tb`` style and in junitxml alike, as for a Python test;
* in a checkout of this project, runs the checks against the checkout's layer even when the
  entry point loaded the plugin from an installed copy.
"""

from __future__ import annotations

import builtins
import fnmatch
import glob
import importlib.machinery
import importlib.util
import inspect
import os
import re
import sys
import traceback
import types
import warnings
from pathlib import Path

import pluggy
import pytest

# The note a compiled assertion adds to its AssertionError.
_LOCATION_NOTE = re.compile(r"^at (?P<path>.+):(?P<line>\d+)$")

# Frames of the runner itself say nothing about a failing check.
_RUNNER_DIRS = tuple(
    str(Path(sys.modules[module].__file__).resolve().parent)
    for module in (pytest.Function.__module__, pluggy.__name__)
) + (str(Path(__file__).resolve()),)


# The option that names the C++ sources of check modules (glob patterns, as python_files).
_SOURCES_OPTION = "compiled_check_sources"
_EXTENSIONS = tuple(importlib.machinery.EXTENSION_SUFFIXES)


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addini(
        _SOURCES_OPTION,
        "glob patterns of the C++ sources of compiled check modules, collected in their place",
        type="args",
        default=[],
    )


# The private parts of pytest that the plugin still uses, where pytest has no public way to do
# the same; each holds from pytest 7.0.1 to 9.2.0, the releases the project tests with:
#   Module._getobj            import a compiled module in place of reading a .py file;
#   Module._genfunctions and Function._fixtureinfo
#                             pytest's own generation of a test's items (parametrize marks,
#                             pytest_generate_tests), of which a compiled check gets the same;
#   the junitxml plugin's LogXML (xml_key, node_reporter, prefix)
#                             the JUnit classname of a check's test case.
# The first two are checked when pytest configures the plugin, so that a pytest without them
# says so instead of collecting nothing; without the last, the classname stays pytest's own.
_PRIVATE_NEEDED = ((pytest.Module, "_getobj"), (pytest.Module, "_genfunctions"))


@pytest.hookimpl(trylast=True)
def pytest_configure(config: pytest.Config) -> None:
    missing = [f"{owner.__name__}.{name}" for owner, name in _PRIVATE_NEEDED if not hasattr(owner, name)]
    if missing:
        raise pytest.UsageError(
            f"vintal_core's pytest plugin needs {', '.join(missing)} of pytest, which pytest "
            f"{pytest.__version__} does not have (pytest 7.0.1 to 9.2.0 do)"
        )
    _prefer_checkout(config)
    xml = _junit_xml(config)
    if xml is not None:
        config.pluginmanager.register(_JUnitClassnames(xml, config), "vintal_core-junit-classnames")


def _prefer_checkout(config: pytest.Config) -> None:
    """In a checkout of this project, unload an installed vintal_core that the entry point
    brought in, so that the checks import the checkout's layer."""
    root = config.rootpath
    project = root / "pyproject.toml"
    if not (root / "vintal_core" / "__init__.py").is_file() or not project.is_file():
        return
    if not re.search(r'^name = "vintal_core"$', project.read_text(encoding="utf-8"), re.M):
        return
    loaded = getattr(sys.modules.get("vintal_core"), "__file__", None)
    if loaded is None or Path(loaded).resolve().parent == (root / "vintal_core").resolve():
        return
    for name in [name for name in sys.modules if name == "vintal_core" or name.startswith("vintal_core.")]:
        del sys.modules[name]
    if str(root) not in sys.path:
        sys.path.insert(0, str(root))


def pytest_collect_file(file_path: Path, parent: pytest.Collector) -> pytest.Collector | None:
    """Collect check-module sources, and compiled check modules that have no source beside them."""
    name = file_path.name
    if any(fnmatch.fnmatch(name, pattern) for pattern in parent.config.getini(_SOURCES_OPTION)):
        return CompiledModule.from_parent(parent, path=file_path)
    if name.startswith("test_") and name.endswith(_EXTENSIONS):
        if parent.session.isinitpath(file_path) or not _has_source(file_path, parent.config):
            return CompiledModule.from_parent(parent, path=file_path)
    # Where no configuration names the sources (`--pyargs` of an editable install, whose package
    # directory holds the sources and the build elsewhere the modules): a check's C++ source
    # inside a package whose compiled module of that name this interpreter imports from another
    # directory (one beside it is collected itself, above).
    if name.startswith("test_") and name.endswith(_CXX_SUFFIXES):
        built = _compiled_module(file_path)
        if built is not None and Path(built).parent.resolve() != file_path.parent.resolve():
            return CompiledModule.from_parent(parent, path=file_path)
    return None


_CXX_SUFFIXES = (".cpp", ".cc", ".cxx")


def _compiled_module(source: Path) -> str | None:
    """The file of the compiled module that the C++ file `source` inside a package builds, when
    this interpreter imports one by that name: NAME.cpp builds NAME, and so do the parts of it
    beside it (NAME_core.cpp, NAME_core.hpp)."""
    name, _ = _import_name(source)
    while "." in name:
        try:
            spec = importlib.util.find_spec(name)
        except Exception:  # a package that does not import here holds no module of ours
            return None
        origin = getattr(spec, "origin", None) or ""
        if origin.endswith(_EXTENSIONS):
            return origin
        package, _, last = name.rpartition(".")
        if "_" not in last:
            return None
        name = f"{package}.{last.rsplit('_', 1)[0]}"
    return None


def _rebuilt_on_import(top: str) -> bool:
    """Whether an editable install that rebuilds on import (scikit-build-core's rebuild mode)
    serves the package `top`: its finder has brought the modules up to date when they were
    found, and an installed module that the rebuild left as it was (its bytes unchanged, as
    after a source was saved without a change) keeps its older time."""
    for finder in sys.meta_path:
        if getattr(finder, "rebuild_flag", False) is True:
            served = getattr(finder, "known_wheel_files", None) or {}
            if any(name == top or name.startswith(top + ".") for name in served):
                return True
    return False


def _stale_builds(name: str, source: Path, module_file: str) -> list[tuple[str, Path]]:
    """The compiled modules that a check module `name` (built into `module_file`) would run
    older than their C++ sources, with the newest such source: the module itself, and every
    compiled module of its top-level package other than checks (the layer it imports), these
    also when the binding kit that a checkout keeps beside the package changed. In-place builds
    sit beside their sources; an editable install's package spans the sources' directory and
    the build's."""
    top = name.split(".", 1)[0]
    if _rebuilt_on_import(top):
        return []
    spec = importlib.util.find_spec(top) if top != name else None
    directories = [Path(d) for d in getattr(spec, "submodule_search_locations", None) or []]
    kit = [cxx for d in directories for cxx in (*d.parent.glob("kit/*.cpp"), *d.parent.glob("kit/*.hpp"))]
    modules = {}
    if source.name.endswith(_CXX_SUFFIXES):
        modules[module_file] = [source, *kit]
    for directory in directories:
        # The other check modules are checked when they are collected themselves.
        for cxx in (cxx for cxx in directory.rglob("*") if cxx.name.endswith((".cpp", ".hpp"))
                    and not cxx.name.startswith("test_")):
            built = _compiled_module(cxx)
            if built is not None:
                modules.setdefault(built, []).extend([cxx, *kit])
    stale = []
    for built, sources in modules.items():
        built_at = os.stat(built).st_mtime
        newer = [cxx for cxx in sources if cxx.stat().st_mtime > built_at]
        if newer:
            stale.append((built, max(newer, key=lambda cxx: cxx.stat().st_mtime)))
    return stale


def _has_source(compiled: Path, config: pytest.Config) -> bool:
    stem = compiled.name.split(".", 1)[0]
    return any(
        fnmatch.fnmatch(source.name, pattern)
        for pattern in config.getini(_SOURCES_OPTION)
        for source in compiled.parent.glob(f"{glob.escape(stem)}.*")
        if source != compiled
    )


def _import_name(path: Path) -> tuple[str, Path]:
    """The module name of a check module and the directory its import starts from: the
    dotted name inside a package, as pytest's ``prepend`` import mode names a test file."""
    names = [path.name.split(".", 1)[0]]
    directory = path.parent
    while (directory / "__init__.py").is_file():
        names.insert(0, directory.name)
        directory = directory.parent
    return ".".join(names), directory


class CompiledModule(pytest.Module):
    """A compiled check module: pytest's Module, over the extension module instead of a .py file."""

    def _getobj(self):
        name, root = _import_name(self.path)
        if not sys.path or sys.path[0] != str(root):
            sys.path.insert(0, str(root))
        existing = sys.modules.get(name)
        if existing is not None:
            found = Path(getattr(existing, "__file__", "") or "")
            if self._is_built_from(found):
                return existing
            raise self.CollectError(
                f"import file mismatch: module {name!r} was already imported from "
                f"{getattr(existing, '__file__', None)}, which is not {self.path}; "
                "give the check modules unique names"
            )
        try:
            spec = importlib.util.find_spec(name)
        except Exception as exc:
            raise self._import_error(exc) from exc
        # An editable install's finder wraps the extension loader: the file tells what it is.
        if spec is None or spec.loader is None or not (spec.origin or "").endswith(_EXTENSIONS):
            if self.path.name.endswith(_EXTENSIONS):
                raise self.CollectError(f"{self.path} is not an extension module this interpreter can load")
            raise self.CollectError(
                f"no compiled module {name!r} for {self.path}: build it first "
                "(`make build` builds every module in place; `pip install -e .` builds an editable install)"
            )
        if not self._is_built_from(Path(spec.origin)):
            spec = importlib.util.spec_from_file_location(name, self.path)
        # A run of an old build would pass or fail for code that is no longer there.
        stale = _stale_builds(name, self.path, spec.origin)
        if stale:
            raise self.CollectError("\n".join(
                f"{built} is older than its source {source}: rebuild it (`make build` in a checkout; "
                "`pip install -e .` again for an editable install)" for built, source in stale))
        try:
            module = importlib.util.module_from_spec(spec)
            sys.modules[name] = module
            spec.loader.exec_module(module)
        except pytest.skip.Exception:
            sys.modules.pop(name, None)
            raise
        except Exception as exc:
            sys.modules.pop(name, None)
            raise self._import_error(exc) from exc
        return module

    def _is_built_from(self, found: Path) -> bool:
        """Whether the module file `found` is this node's module: the file itself, or (for a
        source) any compiled module of its name, wherever the build put it."""
        if found.resolve() == self.path.resolve():
            return True
        is_source = not self.path.name.endswith(_EXTENSIONS)
        return is_source and found.name.split(".", 1)[0] == self.path.stem

    def _import_error(self, exc: BaseException) -> pytest.Collector.CollectError:
        return self.CollectError(
            f"ImportError while importing test module '{self.path}'.\n"
            + "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
        )

    def _genfunctions(self, name, funcobj):
        # pytest's generation (pytest_generate_tests, parametrize marks), then the items as
        # compiled checks, which report their failures in C++ terms.
        for function in super()._genfunctions(name, funcobj):
            callspec = getattr(function, "callspec", None)
            yield CompiledCheck.from_parent(
                self,
                name=function.name,
                callobj=funcobj,
                callspec=callspec,
                fixtureinfo=function._fixtureinfo,
                keywords={callspec.id: True} if callspec is not None else None,
                originalname=function.originalname,
            )


@pytest.hookimpl(tryfirst=True)
def pytest_pycollect_makeitem(collector: pytest.Collector, name: str, obj: object):
    """The checks of a compiled module: pytest's own rule would refuse them as not functions."""
    if not isinstance(collector, CompiledModule) or not collector.istestfunction(obj, name):
        return None
    module = collector.obj
    if isinstance(obj, type) or getattr(obj, "__module__", None) != module.__name__:
        return []  # bound here but defined elsewhere: not a check of this module
    if not getattr(obj, "__test__", True):
        return []
    return list(collector._genfunctions(name, obj))


def _junit_xml(config: pytest.Config):
    """The junitxml plugin's LogXML of this run, when it has what the classnames need."""
    try:
        from _pytest.junitxml import xml_key
    except ImportError:  # pragma: no cover - pytest moved it
        return None
    xml = config.stash.get(xml_key, None)
    if not (hasattr(xml, "node_reporter") and hasattr(xml, "prefix")):
        return None
    return xml


class _JUnitClassnames:
    """JUnit classnames of compiled checks as of Python tests: the module's dotted path,
    without the file's suffix (``pkg.test_x``, not ``pkg.test_x.cpp`` or ``pkg.test_x.abi3``)."""

    def __init__(self, xml, config: pytest.Config):
        self.xml, self.config = xml, config

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_logreport(self, report: pytest.TestReport) -> None:
        path = report.nodeid.split("::", 1)[0]
        name = path.rsplit("/", 1)[-1]
        if not name.endswith(_EXTENSIONS) and not any(
            fnmatch.fnmatch(name, pattern) for pattern in self.config.getini(_SOURCES_OPTION)
        ):
            return
        parts = path.split("/")
        parts[-1] = parts[-1].split(".", 1)[0]
        classname = ".".join(parts)
        if self.xml.prefix:
            classname = f"{self.xml.prefix}.{classname}"
        self.xml.node_reporter(report).add_attribute("classname", classname)


def _python_view(check):
    code = check.__code__
    source = "\n" * (code.co_firstlineno - 1) + "def check(*args, **kwargs):\n    return compiled(*args, **kwargs)\n"
    scope = {"compiled": check, "__name__": getattr(check, "__module__", None)}
    exec(compile(source, code.co_filename, "exec"), scope)
    view = scope["check"]
    view.__name__, view.__qualname__ = check.__name__, check.__qualname__
    view.__module__, view.__doc__ = check.__module__, check.__doc__
    # The check's attributes (its marks) and nothing more: pytest takes them as keywords.
    view.__dict__.update(vars(check))
    return view


class CompiledCheck(pytest.Function):
    """One compiled check, run by pytest like a Python test function."""

    @property
    def function(self):
        """A Python function that calls the check, defined at the check's C++ file and line,
        for what reads a test's location through ``inspect`` (``--fixtures-per-test``): the
        compiled check itself is no Python function, so ``inspect.getfile`` refuses it."""
        return _python_view(self.obj)

    def reportinfo(self):
        code = self.obj.__code__
        return code.co_filename, code.co_firstlineno - 1, self.name

    def repr_failure(self, excinfo):
        # pytest's own report, of the same exception with its traceback running through the C++ lines.
        try:
            placed = _through_cpp(self, excinfo)
        except Exception as exc:  # a report without the C++ lines rather than none
            warnings.warn(pytest.PytestWarning(f"{self.nodeid}: the C++ lines of the report are missing: {exc!r}"))
            placed = excinfo
        return super().repr_failure(placed)


# What a failure report is made of --------------------------------------------------------
#
# A compiled check leaves no frame in a traceback: its caller's frame is followed by those of
# the layer's Python functions it called. The report is pytest's own, of an exception whose
# traceback has an entry for the check (and one for the kit function whose assertion failed,
# when that is another one): a Python frame of code placed at the function's C++ file and
# first line, with the check's fixture values as its arguments, and the entry's line the line
# of the C++ assertion. pytest reads the C++ source for it as it reads a Python file, and
# cuts the traceback at the check as it cuts a Python test's. The line of the check at which
# it called the layer, or a helper, is not known: that entry points at the check's first line.
#
# A failed compiled assertion is reported as the AssertionError that pytest's assertion
# rewriting makes of the same statement in Python: `_assert` below states it, in this module,
# which pytest rewrites as it rewrites every plugin and conftest module. So the explanation is
# pytest's own in every respect (the pytest_assertrepr_compare hook, -v and -vv, truncation,
# --assert=plain). The exception the check raised is left as it is: only its report changes.


def _through_cpp(item: CompiledCheck, excinfo: pytest.ExceptionInfo) -> pytest.ExceptionInfo:
    exc = excinfo.value
    check = item.obj
    compared = getattr(exc, "_kit_assertion", None)
    runner, layer = _split(excinfo.tb)
    values = _fixture_values(item)
    if not (isinstance(exc, AssertionError) and isinstance(compared, dict)):
        shown, tail = exc, _cpp_entry(check, None, values, layer)
    else:
        shown = _explained(item, exc, compared)
        function = compared.get("function")
        noted = _noted_location(exc)
        if function is None or function is check:
            tail = _cpp_entry(check, noted, values, None)
        else:
            tail = _cpp_entry(check, None, values, _cpp_entry(function, noted, {}, None))
    return pytest.ExceptionInfo.from_exc_info((type(shown), shown, _chain(runner, tail)))


def _split(tb):
    """The traceback entries of the runner (pytest, pluggy, this plugin) down to the check's
    caller, and the rest: the layer's frames that the check called, if any."""
    runner = []
    while tb is not None and tb.tb_frame.f_code.co_filename.startswith(_RUNNER_DIRS):
        runner.append(tb)
        tb = tb.tb_next
    return runner, tb


def _chain(entries: list, tail):
    """Copies of `entries`, in order, followed by `tail`."""
    for entry in reversed(entries):
        tail = types.TracebackType(tail, entry.tb_frame, entry.tb_lasti, entry.tb_lineno)
    return tail


def _fixture_values(item: CompiledCheck) -> dict:
    values = getattr(item, "funcargs", None) or {}
    try:
        names = inspect.signature(item.obj).parameters
    except (TypeError, ValueError):
        return {}
    return {name: values[name] for name in names if name in values}


def _cpp_entry(function, noted, values: dict, tail):
    """A traceback entry of `function` (a kit function) at the C++ line `noted` (its first line
    when None), followed by `tail`: a frame of code placed at the function's file and first
    line, named as the function, whose arguments are `values`."""
    code = function.__code__
    path, first = code.co_filename, code.co_firstlineno
    if noted is not None and (noted[0] != path or noted[1] < first):
        path, first = noted  # an assertion outside the function's own lines: shown from its line
    line = noted[1] if noted is not None else first
    frame = _frame(path, first, function.__name__, values)
    # No instruction offset: the line is the entry's own, and the placed code's columns,
    # which are not the C++ line's, are not drawn under it.
    return types.TracebackType(tail, frame, -1, line)


class _Placed(Exception):
    """Raised by placed code, to take its frame."""


def _frame(path: str, first: int, name: str, values: dict):
    names = list(values)
    source = "\n" * (first - 1) + f"def _placed({', '.join(names)}):\n    raise _Placed\n"
    namespace = {"_Placed": _Placed, "__builtins__": builtins}
    exec(compile(source, path, "exec", dont_inherit=True), namespace)
    placed = namespace["_placed"]
    placed.__code__ = _renamed(placed.__code__, name)
    try:
        placed(**values)
    except _Placed as raised:
        return raised.__traceback__.tb_next.tb_frame
    raise AssertionError("placed code did not raise")  # pragma: no cover


def _renamed(code, name: str):
    if sys.version_info >= (3, 11):
        return code.replace(co_name=name, co_qualname=name)
    return code.replace(co_name=name)


def _explained(item: CompiledCheck, exc: AssertionError, compared: dict) -> AssertionError:
    """The AssertionError that pytest's rewriting of `assert left OP right[, message]` raises
    for the values the compiled assertion compared, with its notes, cause and context."""
    message = exc.args[0] if exc.args else None
    op, left, right = compared.get("op"), compared.get("left"), compared.get("right")
    shown = None
    try:
        _assert(op, left, right, message)
    except AssertionError as raised:
        shown = raised
    except Exception:  # the comparison raised this time: the check's own exception is shown
        shown = None
    if shown is None or (not _is_rewritten() and item.config.getoption("assertmode", "rewrite") == "rewrite"):
        # No longer failing (a comparison that changes its mind), or not rewritten (this module
        # was imported before pytest's import hook was installed): the values as they were.
        text = "assert " + (repr(left) if op is None else f"{left!r} {op} {right!r}")
        shown = AssertionError(text if message is None else f"{message}\n{text}")
    notes = getattr(exc, "__notes__", None)
    if notes:
        if _shows_notes():
            shown.__notes__ = list(notes)
        elif str(shown):
            # pytest 7.0 on Python 3.10 prints no notes: they are part of the message (of a
            # message at all: a bare AssertionError stays one, named at the C++ line all the same).
            shown = AssertionError("\n".join([str(shown), *map(str, notes)]))
    shown.__cause__, shown.__context__ = exc.__cause__, exc.__context__
    shown.__suppress_context__ = exc.__suppress_context__
    return shown


def _is_rewritten() -> bool:
    """Whether pytest's assertion rewriting rewrote this module."""
    value = False
    try:
        assert value
    except AssertionError as raised:
        return bool(str(raised))
    return False


def _shows_notes() -> bool:
    probe = AssertionError("probe")
    probe.__notes__ = ["noted"]
    return "noted" in pytest.ExceptionInfo.from_exc_info((AssertionError, probe, None)).exconly()


def _assert(op, left, right, message) -> None:
    """Python's assert statement for each form of a compiled assertion."""
    if message is None:
        if op is None: assert left
        elif op == "==": assert left == right
        elif op == "!=": assert left != right
        elif op == "<": assert left < right
        elif op == "<=": assert left <= right
        elif op == ">": assert left > right
        elif op == ">=": assert left >= right
        elif op == "is": assert left is right
        elif op == "is not": assert left is not right
        elif op == "in": assert left in right
        elif op == "not in": assert left not in right
    else:
        if op is None: assert left, message
        elif op == "==": assert left == right, message
        elif op == "!=": assert left != right, message
        elif op == "<": assert left < right, message
        elif op == "<=": assert left <= right, message
        elif op == ">": assert left > right, message
        elif op == ">=": assert left >= right, message
        elif op == "is": assert left is right, message
        elif op == "is not": assert left is not right, message
        elif op == "in": assert left in right, message
        elif op == "not in": assert left not in right, message


def _noted_location(exc: BaseException):
    """The C++ file and line that the compiled assertion noted on its exception."""
    found = None
    for note in getattr(exc, "__notes__", None) or ():
        match = _LOCATION_NOTE.match(str(note))
        if match:
            found = (match["path"], int(match["line"]))
    return found
