"""Every public callable of _orv says what it does: the module's classes and
functions, and each method, static method and class method a class defines,
carry a docstring beyond their text signature (help() and the stubs show
it)."""

import inspect

from orv import _orv


def _documented(obj):
    doc = getattr(obj, "__doc__", None)
    return bool(doc and doc.strip())


def _public_callables():
    for name in _orv.__all__:
        obj = getattr(_orv, name)
        if inspect.isclass(obj):
            yield name, obj
            for attr, raw in vars(obj).items():
                if attr.startswith("_"):
                    continue
                if isinstance(raw, (staticmethod, classmethod)):
                    yield f"{name}.{attr}", getattr(obj, attr)
                elif callable(raw):
                    yield f"{name}.{attr}", raw
        elif callable(obj):
            yield name, obj


def test_the_walk_sees_the_whole_module():
    names = dict(_public_callables())
    assert "OrvMesh" in names and "MeshRpc.serve" in names and "BlobRef.from_encoded" in names
    assert len(names) > 900


# Members that carry no docstring at all, as their specifications have it.
UNDOCUMENTED = {
    "AsyncOrvMesh.discovered_nodes",
}
UNDOCUMENTED_DUNDERS = [
    ("OrvMesh", "__enter__"),
    ("OrvMesh", "__exit__"),
]


def test_every_public_callable_has_a_docstring():
    missing = [name for name, obj in _public_callables() if name not in UNDOCUMENTED and not _documented(obj)]
    assert missing == []


def test_the_members_specified_without_a_docstring_have_none():
    callables = dict(_public_callables())
    found = {name: callables[name].__doc__ for name in UNDOCUMENTED}
    found.update({f"{cls}.{name}": getattr(getattr(_orv, cls), name).__doc__ for cls, name in UNDOCUMENTED_DUNDERS})
    assert found == {name: None for name in found}


def test_call_classes_carry_the_documented_texts():
    assert _orv.DuplexSink.__doc__ == "Send-half of a ``DuplexCall`` after ``into_split``."
    assert _orv.DuplexStream.__doc__ == (
        "Receive-half of a ``DuplexCall`` after ``into_split``.\nPython iterator over response chunks.")
    assert _orv.ClientStreamCall.__doc__.startswith("Open client-streaming call. ")
    assert _orv.DuplexCall.__doc__.startswith("Open duplex call. ")
    assert _orv.Cancellable.__doc__.startswith("Caller-side cancel token. ")
