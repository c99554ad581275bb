#!/usr/bin/env python3
"""Writes the type stubs of the _orv extension from the built module itself.

Usage: gen_stubs.py BUILD_PYTHON_DIR OUT_PYI

Every function, method and constructor of _orv carries its text signature
(the first line of its docstring, which the interpreter shows as
__text_signature__); this script imports the module from BUILD_PYTHON_DIR and
turns each of those signatures into a stub declaration, so the stubs list
exactly the names, parameters and defaults the module has. The types come
from the module's C++ sources beside this script (stub_types.py reads what
each body converts its arguments to and what it returns); what they do not
say is Any. CMake runs it after every build of the module.
"""

import inspect
import keyword
import os
import re
import sys

import stub_types

# What the protocols mypy checks expect of the dunder methods a class defines
# itself; any other dunder of the module returns Any.
SPECIAL_RETURNS = {
    "__iter__": "Iterator[Any]",
    "__aiter__": "AsyncIterator[Any]",
    "__anext__": "Awaitable[Any]",
    "__await__": "Generator[Any, None, Any]",
    "__aenter__": "Awaitable[Any]",
    "__aexit__": "Awaitable[Any]",
    "__len__": "int",
    "__bool__": "bool",
    "__hash__": "int",
    "__repr__": "str",
    "__str__": "str",
    "__bytes__": "bytes",
    "__contains__": "bool",
    "__eq__": "bool",
    "__ne__": "bool",
    "__lt__": "bool",
    "__le__": "bool",
    "__gt__": "bool",
    "__ge__": "bool",
}
# Dunders every object has; listed only where a class of the module defines
# its own (and then only those that change what a caller may do).
KEPT_DUNDERS = set(SPECIAL_RETURNS) | {"__enter__", "__exit__", "__next__", "__call__", "__getitem__",
                                      "__setitem__", "__delitem__", "__reduce__", "__copy__", "__deepcopy__"}
# Slots whose Python signature the interpreter fixes.
SLOT_PARAMS = {
    "__iter__": "self", "__aiter__": "self", "__anext__": "self", "__await__": "self", "__next__": "self",
    "__len__": "self", "__bool__": "self", "__hash__": "self", "__repr__": "self", "__str__": "self",
    "__contains__": "self, value: Any, /", "__getitem__": "self, key: Any, /",
    "__setitem__": "self, key: Any, value: Any, /", "__delitem__": "self, key: Any, /",
    "__eq__": "self, other: object, /", "__ne__": "self, other: object, /", "__lt__": "self, other: Any, /",
    "__le__": "self, other: Any, /", "__gt__": "self, other: Any, /", "__ge__": "self, other: Any, /",
    "__call__": "self, *args: Any, **kwargs: Any",
}


def parameters(obj, drop_first, types=None):
    """The parameter list of `obj` from its text signature, each typed as
    `types` (index among the parameters after self -> annotation) says, else
    Any; None when it has none the interpreter can read."""
    types = types or {}
    try:
        sig = inspect.signature(obj)
    except (ValueError, TypeError):
        return None
    params = list(sig.parameters.values())
    out = []
    if drop_first:
        # The text signature's $self or $type: the stub's self or cls.
        out.append("self" if drop_first == "self" else "cls")
        if params and params[0].kind in (params[0].POSITIONAL_ONLY, params[0].POSITIONAL_OR_KEYWORD):
            params = params[1:]
    star_done = False
    for i, p in enumerate(params):
        name = p.name + "_" if keyword.iskeyword(p.name) else p.name
        if p.kind is p.VAR_POSITIONAL:
            out.append(f"*{name}: Any")
            star_done = True
            continue
        if p.kind is p.VAR_KEYWORD:
            out.append(f"**{name}: Any")
            continue
        if p.kind is p.KEYWORD_ONLY and not star_done:
            out.append("*")
            star_done = True
        ann = types.get(i) or "Any"
        if p.default is None and ann != "Any" and "None" not in ann.split(" | "):
            # An explicit None is taken as the argument left out.
            ann += " | None"
        text = f"{name}: {ann}" + (" = ..." if p.default is not p.empty else "")
        out.append(text)
        nxt = params[i + 1] if i + 1 < len(params) else None
        if p.kind is p.POSITIONAL_ONLY and (nxt is None or nxt.kind is not p.POSITIONAL_ONLY):
            out.append("/")
    return ", ".join(out)


def function_stub(name, obj, indent="", kind=None, decl=None, owner=None):
    lines = []
    types = decl["params"] if decl else None
    if kind == "static":
        lines.append(f"{indent}@staticmethod")
        params = parameters(obj, None, types)
    elif kind == "class":
        lines.append(f"{indent}@classmethod")
        params = parameters(obj, "cls", types)
    elif kind == "method":
        params = parameters(obj, "self", types)
    else:
        params = parameters(obj, None, types)
    if params is None:
        if kind == "method":
            params = SLOT_PARAMS.get(name, "self, *args: Any, **kwargs: Any")
        elif kind == "class":
            params = "cls, *args: Any, **kwargs: Any"
        else:
            params = "*args: Any, **kwargs: Any"
    returns = SPECIAL_RETURNS.get(name) or result_type(obj, decl)
    if name == "__enter__" and ENTER_RETURNS_SELF and owner:
        returns = "Self"
    if name == "__init__":
        returns = "None"
    lines.append(f"{indent}def {name}({params}) -> {returns}: ...")
    return lines


# Filled by main(): what the sources say of each callable, and the module's
# class names (a docstring's "Returns:" may name one).
DECLS = {}
CLASS_NAMES = set()
ENTER_RETURNS_SELF = False


def result_type(obj, decl):
    """The stub's return type: what the body's returns say, else the class
    its docstring's "Returns:" line starts with, else Any."""
    if decl and decl["returns"]:
        return decl["returns"]
    doc = getattr(obj, "__doc__", None) or ""
    m = re.search(r"^Returns:\s*\n\s+(\w+)\b", doc, re.M)
    if m and m.group(1) in CLASS_NAMES:
        return m.group(1)
    return "Any"


def value_type(value):
    t = type(value)
    if t in (bool, int, float, str, bytes):
        return t.__name__
    return "Any"


def base_names(cls, module_name):
    names = []
    for b in cls.__bases__:
        if b is object:
            continue
        if b.__module__ == "builtins":
            names.append(b.__name__)
        elif b.__module__ == module_name or b.__module__.endswith("." + module_name):
            names.append(b.__name__)
        else:
            names.append("Any")
    return f"({', '.join(names)})" if names else ""


def class_stub(name, cls, module_name):
    lines = [f"class {name}{base_names(cls, module_name)}:"]
    body = []
    own = cls.__dict__
    # A class's text signature is its constructor's, without self.
    if getattr(cls, "__text_signature__", None) and not issubclass(cls, BaseException):
        init = DECLS.get((name, "__init__"))
        params = parameters(cls, None, init["params"] if init else None)
        if params is not None:
            body.append(f"    def __init__(self{', ' + params if params else ''}) -> None: ...")
    for attr in sorted(own):
        if attr.startswith("__") and attr.endswith("__"):
            if attr not in KEPT_DUNDERS:
                continue
        elif attr.startswith("_"):
            continue
        raw = own[attr]
        decl = DECLS.get((name, attr))
        if isinstance(raw, staticmethod):
            body += function_stub(attr, raw.__func__, "    ", "static", decl)
        elif isinstance(raw, classmethod) or type(raw).__name__ == "classmethod_descriptor":
            body += function_stub(attr, getattr(cls, attr), "    ", "class", decl)
        elif type(raw).__name__ in ("method_descriptor", "wrapper_descriptor", "function", "builtin_function_or_method"):
            if type(raw).__name__ == "builtin_function_or_method":
                body += function_stub(attr, raw, "    ", "static", decl)
            else:
                body += function_stub(attr, raw, "    ", "method", decl, name)
        elif type(raw).__name__ in ("getset_descriptor", "member_descriptor") or isinstance(raw, property):
            body.append("    @property")
            body.append(f"    def {attr}(self) -> {result_type(raw, decl)}: ...")
        elif callable(raw):
            body += function_stub(attr, raw, "    ", "method", decl)
        else:
            body.append(f"    {attr}: ClassVar[{value_type(raw)}]")
    return lines + (body or ["    ..."])


def main():
    build_python, out_path = sys.argv[1], sys.argv[2]
    sys.path.insert(0, build_python)
    from orv import _orv as module

    names = list(getattr(module, "__all__", [n for n in dir(module) if not n.startswith("_")]))
    global ENTER_RETURNS_SELF
    sources = stub_types.Sources(os.path.join(os.path.dirname(os.path.abspath(__file__)), "src"))
    DECLS.update(sources.declarations())
    ENTER_RETURNS_SELF = sources.enter_returns_self()
    CLASS_NAMES.update(n for n in names if inspect.isclass(getattr(module, n)))
    out = [
        '"""Type stubs of the _orv extension, written by python/gen_stubs.py from the',
        'module\'s own text signatures when it is built; not edited by hand."""',
        "",
        "import asyncio",
        "import os",
        "from typing import Any, AsyncIterator, Awaitable, ClassVar, Generator, Iterator, Self, Sequence, SupportsIndex",
        "",
        f"__all__ = {names!r}",
        "",
        f"__version__: {value_type(getattr(module, '__version__', ''))}",
        "",
    ]
    # Base classes first, so that every class is defined before a class that
    # names it as a base.
    classes = [n for n in names if inspect.isclass(getattr(module, n))]
    ordered, seen = [], set()

    def visit(n):
        if n in seen:
            return
        seen.add(n)
        for b in getattr(module, n).__bases__:
            if b.__name__ in classes and getattr(module, b.__name__) is b:
                visit(b.__name__)
        ordered.append(n)

    for n in classes:
        visit(n)
    for n in ordered:
        out += class_stub(n, getattr(module, n), module.__name__.split(".")[-1])
        out.append("")
    for n in names:
        obj = getattr(module, n)
        if inspect.isclass(obj):
            continue
        if callable(obj):
            out += function_stub(n, obj, decl=DECLS.get(("", n)))
        else:
            out.append(f"{n}: {value_type(obj)}")
    text = "\n".join(out).rstrip("\n") + "\n"
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
