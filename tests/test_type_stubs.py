"""The type stubs beside the seven compiled modules: mypy reads them as a user's code sees the
modules, and they say what the modules really hold: the same names, and for every callable the
parameters (names, kinds, defaults) that ``inspect.signature`` gives the compiled one.

A change of a compiled module's names or signatures fails here until its ``.pyi`` follows."""

from __future__ import annotations

import ast
import importlib
import inspect
import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

MODULES = [
    "vintal_core.generators.regbank.regbank_template",
    "vintal_core.sim.simulation",
    "vintal_core.sim.vendor_libraries",
    "vintal_core.sim.backends.nvc_backend",
    "vintal_core.sim.tests.test_nvc_launch_detach",
    "vintal_core.sim.tests.test_psl_default_flags",
    "vintal_core.sim.tests.test_unisim_fallback_effect",
]


def stub_of(module_name: str) -> ast.Module:
    path = ROOT.joinpath(*module_name.split(".")).with_suffix(".pyi")
    return ast.parse(path.read_text(encoding="utf-8"), str(path))


def stub_names(body: list[ast.stmt]) -> dict[str, ast.stmt]:
    """What a stub's body makes public, as a type checker reads it: definitions, assignments, and
    the imports written ``import x as x`` / ``from m import x as x`` (others stay private)."""
    names: dict[str, ast.stmt] = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            names.update((target.id, node) for target in node.targets if isinstance(target, ast.Name))
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update((alias.name, node) for alias in node.names if alias.asname == alias.name)
    return names


def public(namespace: dict[str, object]) -> set[str]:
    return {name for name in namespace if not (name.startswith("__") and name.endswith("__"))}


def stub_signature(function: ast.FunctionDef, *, bound: bool = False) -> inspect.Signature:
    """The parameters (names, kinds, literal defaults) that a stub's function declares, without
    the first one when `bound`."""
    args, kind = function.args, inspect.Parameter
    positional = [(a, kind.POSITIONAL_ONLY) for a in args.posonlyargs]
    positional += [(a, kind.POSITIONAL_OR_KEYWORD) for a in args.args]
    defaults = [kind.empty] * (len(positional) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    parameters = [kind(a.arg, k, default=d) for (a, k), d in zip(positional, defaults)]
    if args.vararg:
        parameters.append(kind(args.vararg.arg, kind.VAR_POSITIONAL))
    parameters += [kind(a.arg, kind.KEYWORD_ONLY, default=kind.empty if d is None else ast.literal_eval(d))
                   for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        parameters.append(kind(args.kwarg.arg, kind.VAR_KEYWORD))
    return inspect.Signature(parameters[1:] if bound else parameters)


def real_signature(function: object) -> inspect.Signature:
    """The compiled callable's signature, without annotations (the stub's are compared apart)."""
    signature = inspect.signature(function)
    return signature.replace(parameters=[p.replace(annotation=p.empty) for p in signature.parameters.values()],
                             return_annotation=signature.empty)


def annotation_names(function: ast.FunctionDef) -> dict[str, str]:
    args = function.args
    every = [*args.posonlyargs, *args.args, *args.kwonlyargs]
    return {a.arg: ast.unparse(a.annotation) for a in every if a.annotation is not None}


def check_callable(where: str, stub: ast.FunctionDef, real: object, *, bound_self: bool = False) -> list[str]:
    """What differs between a stub's function and the compiled callable it stands for."""
    declared, found = stub_signature(stub, bound=bound_self), real_signature(real)
    problems = []
    if declared != found:
        problems.append(f"{where}: the stub declares {declared}, the module has {found}")
    # Where the compiled callable annotates a parameter, the stub names the same class.
    stub_annotations = annotation_names(stub)
    for name, annotation in getattr(real, "__annotations__", {}).items():
        if isinstance(annotation, type) and name in stub_annotations:
            if stub_annotations[name].rsplit(".", 1)[-1] != annotation.__name__:
                problems.append(f"{where}: {name} is {annotation.__name__}, the stub says {stub_annotations[name]}")
    return problems


def check_class(where: str, stub: ast.ClassDef, real: type) -> list[str]:
    members = stub_names(stub.body)
    instance_names: set[str] = set()
    if not inspect.signature(real).parameters:
        instance_names = public(vars(real()))
    problems = []
    if public(members) != public(vars(real)) | instance_names:
        problems.append(f"{where}: the stub has {sorted(public(members))}, the class "
                        f"{sorted(public(vars(real)) | instance_names)}")
    for name, node in members.items():
        if not isinstance(node, ast.FunctionDef):
            continue
        if name == "__init__" and "__init__" not in vars(real):
            problems += check_callable(f"{where}.__init__", node, real, bound_self=True)
        elif name in vars(real):
            problems += check_callable(f"{where}.{name}", node, vars(real)[name])
    init = members.get("__init__")
    if init is None and inspect.signature(real).parameters:
        problems.append(f"{where}: the stub declares no __init__, the class takes {inspect.signature(real)}")
    return problems


@pytest.mark.parametrize("module_name", MODULES)
def test_the_stub_declares_what_the_module_holds(module_name: str) -> None:
    module = importlib.import_module(module_name)
    declared = stub_names(stub_of(module_name).body)
    assert set(declared) == public(vars(module))
    problems = []
    for name, node in declared.items():
        value = getattr(module, name)
        if isinstance(node, ast.FunctionDef):
            problems += check_callable(f"{module_name}.{name}", node, value)
        elif isinstance(node, ast.ClassDef):
            problems += check_class(f"{module_name}.{name}", node, value)
        elif isinstance(node, ast.AnnAssign):
            # A constant's declared type is a class of its value.
            declared_type = ast.unparse(node.annotation).rsplit(".", 1)[-1]
            assert declared_type in {cls.__name__ for cls in type(value).__mro__}, name
    assert problems == []


def test_the_package_is_marked_typed() -> None:
    assert (ROOT / "vintal_core" / "py.typed").is_file()
    stubs = {str(path.relative_to(ROOT).with_suffix("")).replace(os.sep, ".") for path in ROOT.joinpath("vintal_core").rglob("*.pyi")}
    assert stubs == set(MODULES)
