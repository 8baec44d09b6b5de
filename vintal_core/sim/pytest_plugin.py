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
* reports a failure as pytest reports a Python test's: the traceback holds no frame of the
  compiled check, so the report is made of pytest's own pieces from what the compiled
  assertion kept (the C++ file and line of its note, PEP 678, and its operands, operator
  and condition on the exception): the check's C++ source marked at the assertion, the
  fixture values, the explanation pytest's ``pytest_assertrepr_compare`` hook gives for the
  comparison, and the layer's Python frames for an error raised there, in every ``--tb``
  style and in junitxml alike;
* in a checkout of this project, runs the checks against the checkout's layer even when the
  entry point loaded the plugin from an installed copy.
"""

from __future__ import annotations

import fnmatch
import glob
import importlib.machinery
import importlib.util
import inspect
import linecache
import os
import re
import sys
import textwrap
import traceback
from pathlib import Path
from traceback import FrameSummary, StackSummary, TracebackException

import pluggy
import pytest

# pytest's own report pieces, and the helpers that its assertion rewriting calls at run time
# from every rewritten test module: with them a compiled check's report is made the way
# pytest makes a Python test's.
from _pytest._code import ExceptionInfo
from _pytest._code.code import (
    ExceptionChainRepr,
    ReprEntry,
    ReprEntryNative,
    ReprFileLocation,
    ReprFuncArgs,
    ReprLocals,
    ReprTraceback,
    Traceback,
)
from _pytest._io.saferepr import DEFAULT_REPR_MAX_SIZE, saferepr
from _pytest.assertion import rewrite
from _pytest.assertion import util as assertion_util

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


@pytest.hookimpl(trylast=True)
def pytest_configure(config: pytest.Config) -> None:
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
    # inside a package whose compiled module of that name this interpreter imports.
    if name.startswith("test_") and name.endswith(_CXX_SUFFIXES) and _compiled_module(file_path) is not None:
        return CompiledModule.from_parent(parent, path=file_path)
    return None


_CXX_SUFFIXES = (".cpp", ".cc", ".cxx")


def _compiled_module(source: Path) -> str | None:
    """The file of the compiled module that the C++ file `source` inside a package builds, when
    this interpreter imports one by that name."""
    name, _ = _import_name(source)
    if "." not in name:
        return None
    try:
        spec = importlib.util.find_spec(name)
    except Exception:  # a package that does not import here holds no module of ours
        return None
    origin = getattr(spec, "origin", None) or ""
    return origin if origin.endswith(_EXTENSIONS) else None


def _stale_builds(name: str, source: Path, module_file: str) -> list[tuple[str, Path]]:
    """The compiled modules that a check module `name` (built into `module_file`) would run
    older than their C++ sources, with the newest such source: the module itself, and every
    compiled module of its top-level package other than checks (the layer it imports), these
    also when the binding kit that a checkout keeps beside the package changed. In-place builds
    sit beside their sources; an editable install's package spans the sources' directory and
    the build's."""
    top = name.split(".", 1)[0]
    spec = importlib.util.find_spec(top) if top != name else None
    directories = [Path(d) for d in getattr(spec, "submodule_search_locations", None) or []]
    kit = [cxx for d in directories for cxx in (*d.parent.glob("kit/*.cpp"), *d.parent.glob("kit/*.hpp"))]
    modules = {}
    if source.name.endswith(_CXX_SUFFIXES):
        modules[module_file] = [source, *kit]
    for directory in directories:
        # The other check modules are checked when they are collected themselves.
        for cxx in (cxx for cxx in directory.rglob("*.cpp") if not cxx.name.startswith("test_")):
            built = _compiled_module(cxx)
            if built is not None:
                modules.setdefault(built, []).extend([cxx, *kit])
    stale = []
    for built, sources in modules.items():
        # In whole seconds: CMake's install (an editable install's rebuild) stamps the installed
        # module with the build's time cut to the second, before a source saved in that second.
        built_at = int(os.stat(built).st_mtime)
        newer = [cxx for cxx in sources if int(cxx.stat().st_mtime) > built_at]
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
    try:
        from _pytest.junitxml import xml_key
    except ImportError:  # pragma: no cover - pytest moved it
        return None
    return config.stash.get(xml_key, None)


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
        if self.config.getoption("fulltrace", False):
            return super().repr_failure(excinfo)
        return _FailureReport(self, excinfo).build()

    def _traceback_filter(self, excinfo):
        # What pytest shows of an error is the layer's Python frames: the check's own part is
        # C++ and comes first (see _FailureReport); the runner's frames say nothing.
        traceback = excinfo.traceback.filter(lambda entry: not str(entry.path).startswith(_RUNNER_DIRS))
        traceback = traceback.filter(excinfo)
        if self.config.getoption("tbstyle", "auto") == "auto" and len(traceback) > 1:
            # As pytest does for Python tests: the first entry (the check's) and the last long.
            traceback = Traceback([*(entry.with_repr_style("short") for entry in traceback[:-1]), traceback[-1]])
        return traceback


class _CppPlace:
    """A C++ function as its kit function presents it: file, first line, name; and its source."""

    def __init__(self, function):
        code = function.__code__
        self.path, self.first, self.name = code.co_filename, code.co_firstlineno, function.__name__
        self.lines = [line.rstrip("\n") for line in linecache.getlines(self.path)]

    def statement_end(self, line: int) -> int:
        """The last line of the C++ statement that begins on `line` (1-based)."""
        depth, index = 0, line - 1
        while index < len(self.lines) and index < line - 1 + _LONGEST_STATEMENT:
            text, position = self.lines[index], 0
            while position < len(text):
                char = text[position]
                if text.startswith("//", position):
                    break
                if char in "\"'":
                    position += 1
                    while position < len(text) and text[position] != char:
                        position += 2 if text[position] == "\\" else 1
                elif char in "([{":
                    depth += 1
                elif char in ")]}":
                    depth -= 1
                elif char == ";" and depth <= 0:
                    return index + 1
                position += 1
            index += 1
        return line

    def has(self, line: int) -> bool:
        return 0 < line <= len(self.lines)


class _FailureReport:
    """The failure report of a compiled check, built from pytest's own report pieces, so that
    every ``--tb`` style, junitxml and pytest-xdist treat it as that of a Python test."""

    def __init__(self, item: CompiledCheck, excinfo):
        self.item, self.excinfo, self.config = item, excinfo, item.config
        style = self.config.getoption("tbstyle", "auto")
        self.style = "long" if style == "auto" else style
        self.check = _CppPlace(item.obj)
        try:
            self.abspath = Path(os.getcwd()) != self.config.invocation_params.dir
        except OSError:
            self.abspath = True

    def build(self):
        exc = self.excinfo.value
        compared = getattr(exc, "_kit_assertion", None)
        if isinstance(exc, AssertionError) and isinstance(compared, dict):
            return self._assertion(exc, compared)
        return self._error(exc)

    # A failed compiled assertion -------------------------------------------------------

    def _assertion(self, exc: AssertionError, compared: dict):
        shown = _as_rewritten(self.item, exc, compared)
        exconly = ExceptionInfo.from_exception(shown).exconly(tryshort=True)
        function = compared.get("function")
        place = self.check if function is None or function is self.item.obj else _CppPlace(function)
        path, line = _noted_location(exc) or (place.path, place.first)
        crash = ReprFileLocation(path, line, exconly)
        if self.style == "native":
            frames = [self._frame(self.check, self.check.first)] if place is not self.check else []
            lines = _native_lines(shown, [*frames, self._frame(place, line)])
            return ExceptionChainRepr([(ReprTraceback([ReprEntryNative(lines)], None, "native"), crash, None)])
        entries = []
        if place is not self.check:
            entries.append(self._entry(self.check, None, None, funcargs=True))
        first = place.first if place.path == path and place.first <= line else line
        entries.append(self._entry(place, line, exconly.split("\n"), first=first, path=path,
                                   typename="AssertionError", funcargs=place is self.check))
        entries = [entry for entry in entries if entry is not None]
        return ExceptionChainRepr([(ReprTraceback(entries, None, self.style), crash, None)])

    # Any other exception: pytest's report of the layer's frames, under the check's source --

    def _error(self, exc: BaseException):
        if self.style == "native":
            tb_exc = TracebackException.from_exception(exc)
            stack = [frame for frame in tb_exc.stack if not frame.filename.startswith(_RUNNER_DIRS)]
            tb_exc.stack = StackSummary.from_list([self._frame(self.check, self.check.first), *stack])
            crash = self._crash_of_error(bool(stack))
            entry = ReprEntryNative(list(tb_exc.format()))
            return ExceptionChainRepr([(ReprTraceback([entry], None, "native"), crash, None)])
        report = self.item._repr_failure_py(self.excinfo, style=self.style)
        chain = list(getattr(report, "chain", None) or [(report.reprtraceback, report.reprcrash, None)])
        reprtraceback, reprcrash, description = chain[-1]
        layer_frames = bool(self.item._traceback_filter(self.excinfo))
        if layer_frames:
            entry = self._entry(self.check, None, None, funcargs=True)
            entries = [entry, *reprtraceback.reprentries] if entry is not None else list(reprtraceback.reprentries)
            extraline = reprtraceback.extraline
        else:
            exconly = self.excinfo.exconly(tryshort=True)
            entries = [self._entry(self.check, None, exconly.split("\n"), typename=self.excinfo.typename,
                                   funcargs=True)]
            extraline = None
            reprcrash = self._crash_of_error(False)
        chain[-1] = (ReprTraceback(entries, extraline, reprtraceback.style), reprcrash, description)
        return ExceptionChainRepr(chain)

    def _crash_of_error(self, layer_frames: bool):
        if layer_frames:
            return self.excinfo._getreprcrash()
        return ReprFileLocation(self.check.path, self.check.first, self.excinfo.exconly(tryshort=True))

    # Pieces ------------------------------------------------------------------------------

    def _entry(self, place: _CppPlace, line, exception_lines, *, first=None, path=None, typename="",
               funcargs=False):
        """One traceback entry of C++ code, as pytest makes one for a Python frame: the source
        from `first` (the function's first line) to the end of the statement at `line`,
        marked with `>` (no mark and the whole function for `line` None), then the E lines."""
        path = path or place.path
        shown_line = line or place.first
        if self.style not in ("long", "short"):
            if exception_lines is None:
                return None
            lines = [("E   " if number == 0 else "    ") + text for number, text in enumerate(exception_lines)]
            return ReprEntry(lines, None, None, None, self.style)
        first = first or place.first
        source, marked = [], None
        if place.path == path and place.has(first) and place.has(shown_line):
            last = place.statement_end(shown_line)
            source = textwrap.dedent("\n".join(place.lines[first - 1:last])).split("\n")
            marked = shown_line - first if line is not None else None
        lines = []
        if self.style == "short":
            if source:
                lines.append("    " + source[marked or 0].strip())
            indent = 4
            reprfileloc = ReprFileLocation(self._path(path), shown_line, f"in {place.name}")
        else:
            for number, text in enumerate(source):
                lines.append((">   " if number == marked else "    ") + text)
            at = source[marked if marked is not None else -1] if source else ""
            indent = 4 + len(at) - len(at.lstrip())
            reprfileloc = ReprFileLocation(self._path(path), shown_line, typename if exception_lines else "")
        if exception_lines is not None:
            lines.extend("E" + " " * (indent - 1) + text for text in exception_lines)
        long = self.style == "long"
        args = self._funcargs() if funcargs and long else None
        reprlocals = None
        if args is not None and args.args and self.config.getoption("showlocals", False):
            # The C++ locals are not known; the fixture values are the frame's Python locals.
            reprlocals = ReprLocals([f"{name:<10} = {value}" for name, value in sorted(args.args)])
        return ReprEntry(lines, args, reprlocals, reprfileloc, self.style)

    def _funcargs(self):
        maxsize = None if self.config.get_verbosity() > 2 else DEFAULT_REPR_MAX_SIZE
        names = inspect.signature(self.item.obj).parameters
        values = getattr(self.item, "funcargs", {})
        return ReprFuncArgs([(name, saferepr(values[name], maxsize=maxsize)) for name in names if name in values])

    def _frame(self, place: _CppPlace, line: int) -> FrameSummary:
        text = place.lines[line - 1].strip() if place.has(line) else None
        return FrameSummary(place.path, line, place.name, lookup_line=False, line=text)

    def _path(self, path: str) -> str:
        if not self.abspath:
            try:
                relative = os.path.relpath(path)
            except (OSError, ValueError):
                return path
            if len(relative) < len(path):
                return relative
        return path


# The longest C++ statement a report shows whole, in lines.
_LONGEST_STATEMENT = 200


def _noted_location(exc: BaseException):
    """The C++ file and line that the compiled assertion noted on its exception."""
    found = None
    for note in getattr(exc, "__notes__", None) or ():
        match = _LOCATION_NOTE.match(str(note))
        if match:
            found = (match["path"], int(match["line"]))
    return found


def _as_rewritten(item: pytest.Item, exc: AssertionError, compared: dict) -> AssertionError:
    """The AssertionError that pytest's assertion rewriting would raise for the same statement
    in Python (`assert left OP right[, message]`, the operands as local names), with the
    compiled one's notes: its explanation comes from the pytest_assertrepr_compare hook."""
    op, left, right = compared.get("op"), compared.get("left"), compared.get("right")
    if op is None:
        explanation = rewrite._saferepr(left)
    else:
        explanation = f"{rewrite._saferepr(left)} {op} {rewrite._saferepr(right)}"
        custom = _hook_explanation(item, op, left, right)
        if custom is not None:
            explanation = custom
    text = "assert " + explanation
    if exc.args:
        # The rewriter escapes % for its own formatting, which is not done here.
        text = rewrite._format_assertmsg(exc.args[0]).replace("%%", "%") + "\n>" + text
    shown = AssertionError(assertion_util.format_explanation(text))
    notes = getattr(exc, "__notes__", None)
    if notes is not None:
        shown.__notes__ = list(notes)
    return shown.with_traceback(exc.__traceback__)


def _hook_explanation(item: pytest.Item, op: str, left, right):
    if assertion_util._reprcompare is not None:
        # pytest's own hook caller for the running test: the hook, truncation, escapes.
        custom = assertion_util._reprcompare(op, left, right)
        if custom is not None and item.config.getvalue("assertmode") == "rewrite":
            custom = custom.replace("%%", "%")
        return custom
    for explanation in item.ihook.pytest_assertrepr_compare(config=item.config, op=op, left=left, right=right):
        if explanation:
            return "\n~".join(line.replace("\n", "\\n") for line in explanation)
    return None


def _native_lines(exc: BaseException, frames: list) -> list[str]:
    tb_exc = TracebackException(type(exc), exc, None)
    tb_exc.stack = StackSummary.from_list(frames)
    return list(tb_exc.format())
