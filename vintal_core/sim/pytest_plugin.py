"""Let pytest collect and run the compiled check modules of this directory.

The check modules here are extension modules written in C++ (``test_*.abi3.so``), and
their checks are compiled callables that present themselves as functions: name,
signature, ``__dict__``, and a ``__code__`` that names the C++ file and line. pytest
collects neither on its own, so this plugin:

* collects files named ``test_*`` that end in an extension-module suffix, and imports each
  under its real module name (the file name up to its first dot; pytest would derive
  ``test_x.abi3`` from ``test_x.abi3.so``) with its directory first on ``sys.path``, as
  pytest does for a test file outside any package;
* makes a pytest ``Function`` item of every module-level callable that the module itself
  defines under a name beginning ``test_``: fixtures come from the signature, markers from
  ``pytestmark``, ``-k`` and the reports work as for Python tests;
* reports a failure with the exception's message and the C++ file and line that the
  compiled assertion recorded as an exception note (PEP 678), instead of the Python
  traceback through pytest, which holds no frame of the compiled check.
"""

from __future__ import annotations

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


def pytest_collect_file(file_path: Path, parent: pytest.Collector) -> pytest.Collector | None:
    """Collect ``test_*`` extension modules as compiled check modules."""
    if file_path.name.startswith("test_") and file_path.name.endswith(
        tuple(importlib.machinery.EXTENSION_SUFFIXES)
    ):
        return CompiledModule.from_parent(parent, path=file_path)
    return None


class CompiledModule(pytest.File):
    """A compiled check module: imports it and yields its ``test_`` callables."""

    def collect(self):
        module = self._import()
        for name, obj in list(vars(module).items()):
            if (
                name.startswith("test_")
                and callable(obj)
                and not isinstance(obj, type)
                and getattr(obj, "__module__", None) == module.__name__
                and getattr(obj, "__test__", True)
            ):
                yield CompiledCheck.from_parent(self, name=name, callobj=obj)

    def _import(self):
        name = self.path.name.split(".", 1)[0]
        directory = str(self.path.parent)
        if not sys.path or sys.path[0] != directory:
            sys.path.insert(0, directory)
        existing = sys.modules.get(name)
        if existing is not None:
            if Path(getattr(existing, "__file__", "") or "").resolve() == self.path.resolve():
                return existing
            raise self.CollectError(
                f"import file mismatch: module {name!r} was already imported from "
                f"{getattr(existing, '__file__', None)}, which is not {self.path}; "
                "give the check modules unique names"
            )
        spec = importlib.util.spec_from_file_location(name, self.path)
        if spec is None or spec.loader is None:
            raise self.CollectError(f"{self.path} is not an extension module this interpreter can load")
        try:
            module = importlib.util.module_from_spec(spec)
            sys.modules[name] = module
            spec.loader.exec_module(module)
        except pytest.skip.Exception:
            sys.modules.pop(name, None)
            raise
        except Exception as exc:
            sys.modules.pop(name, None)
            raise self.CollectError(
                f"ImportError while importing test module '{self.path}'.\n"
                + "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
            ) from exc
        return module


class CompiledCheck(pytest.Function):
    """One compiled check, run by pytest like a Python test function."""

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
