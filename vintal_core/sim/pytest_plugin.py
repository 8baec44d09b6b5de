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
* reports a failure with the exception's message and the C++ file and line that the
  compiled assertion recorded as an exception note (PEP 678), instead of the Python
  traceback through pytest, which holds no frame of the compiled check;
* in a checkout of this project, runs the checks against the checkout's layer even when the
  entry point loaded the plugin from an installed copy.
"""

from __future__ import annotations

import fnmatch
import glob
import importlib.machinery
import importlib.util
import re
import sys
import traceback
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
    return None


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
        return _CompiledFailure.from_exception(excinfo.value, self)


class _Crash:
    """Where and why a check failed, as pytest's summaries and junitxml read it."""

    def __init__(self, path: str, lineno: int, message: str):
        self.path, self.lineno, self.message = path, lineno, message

    def __str__(self) -> str:
        return f"{self.path}:{self.lineno}: {self.message}"


class _CompiledFailure:
    """The failure report of a compiled check: its Python frames, the exception, the C++ place."""

    def __init__(self, frames: list[str], exception: list[str], crash: _Crash):
        self.frames, self.exception, self.reprcrash = frames, exception, crash

    @classmethod
    def from_exception(cls, exc: BaseException, item: CompiledCheck) -> _CompiledFailure:
        notes = [str(note) for note in getattr(exc, "__notes__", None) or ()]
        path, lineno = item.obj.__code__.co_filename, item.obj.__code__.co_firstlineno
        for note in notes:
            found = _LOCATION_NOTE.match(note)
            if found:
                path, lineno = found["path"], int(found["line"])
        summary = _exception_line(exc)
        stack = [
            frame
            for frame in traceback.extract_tb(exc.__traceback__)
            if not frame.filename.startswith(_RUNNER_DIRS)
        ]
        frames = "".join(traceback.format_list(stack)).splitlines()
        exception = [*summary.splitlines(), *notes]
        return cls(frames, exception, _Crash(_relative(item, path), lineno, summary))

    def _where(self) -> str:
        kind = self.reprcrash.message.split(":", 1)[0]
        return f"{self.reprcrash.path}:{self.reprcrash.lineno}: {kind}"

    def toterminal(self, tw) -> None:
        for line in self.frames:
            tw.line(line)
        for line in self.exception:
            tw.line(f"E   {line}", red=True, bold=True)
        tw.line("")
        tw.line(self._where(), red=True)

    def __str__(self) -> str:
        return "\n".join([*self.frames, *(f"E   {line}" for line in self.exception), "", self._where()])


def _exception_line(exc: BaseException) -> str:
    kind = type(exc).__qualname__
    if type(exc).__module__ not in ("builtins", "__main__"):
        kind = f"{type(exc).__module__}.{kind}"
    text = str(exc)
    return f"{kind}: {text}" if text else kind


def _relative(item: pytest.Item, path: str) -> str:
    try:
        return str(Path(path).resolve().relative_to(item.config.rootpath))
    except ValueError:
        return path
