"""Argument binding and value conversion: the texts every method shares."""

import collections.abc
import inspect
import os
import pathlib

import pytest

NOTE = "while processing '{}'"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.bind_probe(1, 2, 3), "bind_probe() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda t: t.bind_probe(1, c=1, x=2), "bind_probe() got an unexpected keyword argument 'x'"),
        (lambda t: t.bind_probe(1, a=2, c=1), "bind_probe() got multiple values for argument 'a'"),
        (lambda t: t.bind_probe(c=1), "bind_probe() missing 1 required positional argument: 'a'"),
        (lambda t: t.bind_probe(1), "bind_probe() missing 1 required keyword-only argument: 'c'"),
        (lambda t: t.required_probe(),
         "required_probe() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        (lambda t: t.required_probe(1, d=4),
         "required_probe() missing 2 required positional arguments: 'b' and 'c'"),
        (lambda t: t.required_probe(1, 2, 3),
         "required_probe() missing 2 required keyword-only arguments: 'd' and 'e'"),
        (lambda t: t.required_probe(1, 2, 3, 4), "required_probe() takes 3 positional arguments but 4 were given"),
        (lambda t: t.noargs_probe(1), "noargs_probe() takes 0 positional arguments but 1 was given"),
        (lambda t: t.noargs_probe(x=1), "noargs_probe() got an unexpected keyword argument 'x'"),
        (lambda t: t.posonly_probe(a=1),
         "posonly_probe() got some positional-only arguments passed as keyword arguments: 'a'"),
        (lambda t: t.Probe(1).set(), "Probe.set() missing 1 required positional argument: 'value'"),
        (lambda t: t.Probe(1).set(1, value=2), "Probe.set() got multiple values for argument 'value'"),
        (lambda t: t.Probe(1, 2), "Probe.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda t: t.Probe(size=2), "Probe.__new__() got an unexpected keyword argument 'size'"),
    ],
)
def test_binding_refusals(testext, call, message):
    with pytest.raises(TypeError) as info:
        call(testext)
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


def test_binding_by_position_and_keyword(testext):
    assert testext.bind_probe(1, c=3) == (1, "<absent>", 3, "<absent>")
    assert testext.bind_probe(c=3, a=1, b=2, d=4) == (1, 2, 3, 4)
    assert testext.posonly_probe(1, b=2) == (1, 2)
    assert testext.noargs_probe() == ()


def test_keyword_names_made_at_run_time(testext):
    # Names written in source are interned; names a caller builds are not,
    # and bind (or are refused) the same way.
    p = testext.Probe(1)
    p.set(**{"".join(["val", "ue"]): 5})
    assert p.value == 5
    with pytest.raises(TypeError) as info:
        p.set(**{"".join(["val", "ues"]): 5})
    assert str(info.value) == "Probe.set() got an unexpected keyword argument 'values'"
    with pytest.raises(TypeError) as info:
        p.set(6, **{"".join(["val", "ue"]): 5})
    assert str(info.value) == "Probe.set() got multiple values for argument 'value'"


def test_none_is_absent_only_where_the_default_is_none(testext):
    # b defaults to None: None means absent. c has no default and d a default
    # of its own: None reaches the body.
    assert testext.bind_probe(1, None, c=None, d=None) == (1, "<absent>", None, None)
    assert testext.optional_probe() == ("<absent>", 7)
    assert testext.optional_probe(None) == ("<absent>", 7)
    assert testext.optional_probe(3, 4) == (3, 4)
    with pytest.raises(TypeError) as info:
        testext.optional_probe(None, None)
    assert info.value.__notes__ == [NOTE.format("y")]


def test_text_signatures_are_visible(testext):
    assert str(inspect.signature(testext.bind_probe)) == "(a, b=None, *, c, d=0)"
    assert testext.Probe.set.__text_signature__ == "($self, value)"
    assert str(inspect.signature(testext.Probe)) == "(value=None)"


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class MyDict(dict):
    pass


class MyStr(str):
    pass


class MyBytes(bytes):
    pass


class Registered(collections.abc.Sequence):
    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class NoLen:
    # A sequence whose length the converter cannot learn.
    def __getitem__(self, i):
        if i < 2:
            return "x"
        raise IndexError


OUT_OF_RANGE = "out of range integral type conversion attempted"

OK_CASES = [
    ("u64", 0, 0),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("u64", Index(7), 7),
    ("u64", True, 1),
    ("u32", 2**32 - 1, 2**32 - 1),
    ("u32", Index(3), 3),
    ("u16", 65535, 65535),
    ("u8", 255, 255),
    ("i64", -(2**63), -(2**63)),
    ("i32", -(2**31), -(2**31)),
    ("f64", 1.5, 1.5),
    ("f64", 2, 2.0),
    ("f64", Index(3), 3.0),
    ("bool", True, True),
    ("bool", False, False),
    ("str", "naïve ✓", "naïve ✓"),
    ("str", MyStr("sub"), "sub"),
    ("bytes", b"\x00\xff", b"\x00\xff"),
    ("bytes", MyBytes(b"ab"), b"ab"),
    ("bytevec", b"ab", b"ab"),
    ("bytevec", bytearray(b"ab"), b"ab"),
    ("bytevec", [0, 1, 255], b"\x00\x01\xff"),
    ("bytevec", (Index(9),), b"\x09"),
    ("str_list", ["a", "b"], ["a", "b"]),
    ("str_list", ("a",), ["a"]),
    ("str_list", [], []),
    ("str_list", Registered(["r", "s"]), ["r", "s"]),
    ("str_list", NoLen(), ["x", "x"]),
    ("u32_list", [1, 2**32 - 1], [1, 2**32 - 1]),
    ("u32_list", b"\x01\x02", [1, 2]),
    ("bytes_list", [b"a", bytearray(b"b"), [99]], [b"a", b"b", b"c"]),
    ("path", "/tmp/x", "/tmp/x"),
    ("path", pathlib.Path("/tmp/y"), "/tmp/y"),
    ("opt_u32", None, None),
    ("opt_u32", 5, 5),
]


@pytest.mark.parametrize("kind, value, expected", OK_CASES)
def test_conversions(testext, kind, value, expected):
    result = testext.convert(kind, value)
    assert result == expected
    assert type(result) is type(expected)


class ClaimsHugeLength(collections.abc.Sequence):
    # Reports a length it does not have; only its items count.
    def __init__(self, items, claimed):
        self.items = items
        self.claimed = claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        if i < len(self.items):
            return self.items[i]
        raise IndexError


@pytest.mark.parametrize("claimed", [10**12, 2**62, 2**63 - 1])
@pytest.mark.parametrize(
    "call, items, expected",
    [
        (lambda t, s: t.convert("str_list", s), ["a", "b"], ["a", "b"]),
        (lambda t, s: t.convert("u32_list", s), [1, 2], [1, 2]),
        (lambda t, s: t.convert("bytevec", s), [1, 2], b"\x01\x02"),
        (lambda t, s: t.convert("bytes_list", s), [b"a"], [b"a"]),
        (lambda t, s: t.signatures_probe(s), [{"a": 1}], [{"a": 1}]),
        (lambda t, s: t.tools_probe(s), [("n", None, "{}")], [("n", None, "{}")]),
        (lambda t, s: t.tag_groups_probe(s), [["x"]], [["x"]]),
    ],
)
def test_a_claimed_length_does_not_size_the_result(testext, call, items, expected, claimed):
    # The reported length is only a hint: a sequence that lies about it must
    # neither exhaust memory nor fail inside the binding.
    assert call(testext, ClaimsHugeLength(items, claimed)) == expected


def test_container_conversions_pass_the_object(testext):
    d = MyDict(a=1)
    assert testext.convert("dict", d) is d
    lst = [1]
    assert testext.convert("list", lst) is lst


FAIL_CASES = [
    ("u64", -1, OverflowError, "can't convert negative int to unsigned"),
    ("u64", 2**64, OverflowError, "int too big to convert"),
    ("u64", 1.5, TypeError, "'float' object cannot be interpreted as an integer"),
    ("u64", "1", TypeError, "'str' object cannot be interpreted as an integer"),
    ("u64", None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    ("u32", 2**32, OverflowError, OUT_OF_RANGE),
    ("u32", -1, OverflowError, OUT_OF_RANGE),
    ("u32", 2**64, OverflowError, None),
    ("u16", 65536, OverflowError, OUT_OF_RANGE),
    ("u8", 256, OverflowError, OUT_OF_RANGE),
    ("u8", -1, OverflowError, OUT_OF_RANGE),
    ("i32", 2**31, OverflowError, OUT_OF_RANGE),
    ("i64", 2**63, OverflowError, None),
    ("f64", "1.0", TypeError, "must be real number, not str"),
    ("f64", None, TypeError, "must be real number, not NoneType"),
    ("bool", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("bool", None, TypeError, "'None' is not an instance of 'bool'"),
    ("str", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
    ("str", None, TypeError, "'None' is not an instance of 'str'"),
    ("str", "\ud800", UnicodeEncodeError, None),
    ("bytes", bytearray(b"x"), TypeError, "'bytearray' object is not an instance of 'bytes'"),
    ("bytes", memoryview(b"x"), TypeError, "'memoryview' object is not an instance of 'bytes'"),
    ("bytes", "x", TypeError, "'str' object is not an instance of 'bytes'"),
    ("bytevec", "ab", TypeError, "Can't extract `str` to `Vec`"),
    ("bytevec", [256], OverflowError, OUT_OF_RANGE),
    ("bytevec", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("str_list", "ab", TypeError, "Can't extract `str` to `Vec`"),
    ("str_list", ["a", 1], TypeError, "'int' object is not an instance of 'str'"),
    ("str_list", {"a": 1}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    ("str_list", {"a"}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ("str_list", (x for x in "a"), TypeError, "'generator' object is not an instance of 'Sequence'"),
    ("str_list", None, TypeError, "'None' is not an instance of 'Sequence'"),
    ("u32_list", [1, 2**32], OverflowError, OUT_OF_RANGE),
    ("bytes_list", ["a"], TypeError, "Can't extract `str` to `Vec`"),
    ("dict", [], TypeError, "'list' object is not an instance of 'dict'"),
    ("dict", None, TypeError, "'None' is not an instance of 'dict'"),
    ("list", (), TypeError, "'tuple' object is not an instance of 'list'"),
    ("path", b"/x", TypeError, "'bytes' object is not an instance of 'str'"),
    ("path", 5, TypeError, None),
    ("path", "/tmp/x\0y", ValueError, "embedded null byte"),
    ("opt_u32", "5", TypeError, "'str' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("kind, value, exc, message", FAIL_CASES)
def test_conversion_failures_carry_the_argument_note(testext, kind, value, exc, message):
    with pytest.raises(exc) as info:
        testext.convert(kind, value)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [NOTE.format("value")]


def test_first_failing_argument_wins(testext):
    with pytest.raises(TypeError) as info:
        testext.convert(1, "x")
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == [NOTE.format("kind")]


# List-valued arguments that several classes share.

def test_signatures_argument(testext):
    d = MyDict(operator_id=1, signature=b"s")
    assert testext.signatures_probe([d, {}])[0] is d
    assert testext.signatures_probe([]) == []
    for value, message in [
        ("x", "Can't extract `str` to `Vec`"),
        ({"operator_id": 1}, "'dict' object is not an instance of 'Sequence'"),
        ([(1,)], "'tuple' object is not an instance of 'dict'"),
        (b"\x01", "'int' object is not an instance of 'dict'"),
    ]:
        with pytest.raises(TypeError) as info:
            testext.signatures_probe(value)
        assert str(info.value) == message
        assert info.value.__notes__ == [NOTE.format("signatures")]


def test_tools_argument(testext):
    assert testext.tools_probe([("echo", None, "{}"), ("ping", "d", "[]")]) == [
        ("echo", None, "{}"), ("ping", "d", "[]"),
    ]
    for value, exc, message in [
        ("abc", TypeError, "Can't extract `str` to `Vec`"),
        ([("echo", "d")], ValueError, "expected tuple of length 3, but got tuple of length 2"),
        ([["echo", "d", "{}"]], TypeError, "'list' object is not an instance of 'tuple'"),
        ([("echo", 5, "{}")], TypeError, "'int' object is not an instance of 'str'"),
        ([(1, 5, 2)], TypeError, "'int' object is not an instance of 'str'"),
        (7, TypeError, "'int' object is not an instance of 'Sequence'"),
    ]:
        with pytest.raises(exc) as info:
            testext.tools_probe(value)
        assert str(info.value) == message
        assert info.value.__notes__ == [NOTE.format("tools")]


def test_tag_groups_argument(testext):
    assert testext.tag_groups_probe() == []
    assert testext.tag_groups_probe([["a", "b"], [], ("c",)]) == [["a", "b"], [], ["c"]]
    for value, message in [
        (["a"], "Can't extract `str` to `Vec`"),
        (None, "'None' is not an instance of 'Sequence'"),
        ([["a", 1]], "'int' object is not an instance of 'str'"),
        ("ab", "Can't extract `str` to `Vec`"),
    ]:
        with pytest.raises(TypeError) as info:
            testext.tag_groups_probe(value)
        assert str(info.value) == message
        assert info.value.__notes__ == [NOTE.format("tag_groups_all")]


def test_scope_filter_helpers(testext):
    assert testext.scope_names_probe(["", "eu-west", ""]) == ["eu-west"]
    assert testext.scope_names_probe(["", ""]) is None
    assert testext.scope_names_probe([]) is None
    with pytest.raises(ValueError) as info:
        testext.scope_error_probe("regions", "regions")
    assert str(info.value) == (
        "scope filter {'kind': 'regions'} requires a non-empty 'regions'; "
        "refusing to widen the query to the whole mesh"
    )


@pytest.mark.parametrize(
    "call, message, argument",
    [
        (lambda orv, psk: orv.OrvMesh(42, psk), "'int' object is not an instance of 'str'", "bind_addr"),
        (lambda orv, psk: orv.OrvMesh("127.0.0.1:0", 42), "'int' object is not an instance of 'str'", "psk"),
        (lambda orv, psk: orv.Orv(num_shards="two"), "'str' object cannot be interpreted as an integer",
         "num_shards"),
        (lambda orv, psk: orv.Redex(42), "'int' object is not an instance of 'str'", "persistent_dir"),
    ],
)
def test_a_constructor_names_the_argument_it_could_not_convert(call, message, argument):
    # The text names the types; the note names the argument (docs/faces.md).
    import secrets

    import orv

    with pytest.raises(TypeError) as info:
        call(orv, secrets.token_hex(32))
    assert str(info.value) == message
    assert info.value.__notes__ == [NOTE.format(argument)]


# Each path argument with a NUL byte, beside an existing file the system's path
# calls would take it for: the call must refuse it before any file is touched.
PATH_CALLS = [
    ("register_filesystem_blob_adapter", "root",
     lambda orv, mesh, p: orv.register_filesystem_blob_adapter("nul-path-adapter", p)),
    ("store_dir", "root",
     lambda orv, mesh, p: orv.store_dir(mesh, orv.MeshBlobAdapter(orv.Redex(), "nul-path-tree"), p)),
    ("fetch_dir", "dest", lambda orv, mesh, p: orv.fetch_dir(mesh, 1, orv.BlobRef("orv://x", bytes(32), 1), p)),
    ("install_org_authority", "authority_dir", lambda orv, mesh, p: orv.install_org_authority(mesh, p)),
    ("install_provider_grant_audience", "audience_secret_path",
     lambda orv, mesh, p: orv.install_provider_grant_audience(mesh, b"grant", p)),
    ("RevocationRegistry.load_from_store", "path", lambda orv, mesh, p: orv.RevocationRegistry().load_from_store(p)),
    ("DeviceEnrollment.load", "path", lambda orv, mesh, p: orv.DeviceEnrollment.load(p)),
    ("CapabilityGateway", "pin_store_path", lambda orv, mesh, p: orv.CapabilityGateway(mesh, pin_store_path=p)),
    ("CapabilityGateway", "payment_policy_path",
     lambda orv, mesh, p: orv.CapabilityGateway(mesh, payment_policy_path=p)),
    ("CapabilityGateway", "a2a_purchase_path", lambda orv, mesh, p: orv.CapabilityGateway(mesh, a2a_purchase_path=p)),
    ("AsyncCapabilityGateway", "pin_store_path",
     lambda orv, mesh, p: orv.AsyncCapabilityGateway(mesh, pin_store_path=p)),
    ("PaymentProvider", "state_path", lambda orv, mesh, p: orv.PaymentProvider(mesh, p)),
    ("PaymentProvider", "billing_log_path",
     lambda orv, mesh, p: orv.PaymentProvider(mesh, p.split("\0")[0] + "-state", billing_log_path=p)),
    ("PaymentHttpClient", "payment_policy_path", lambda orv, mesh, p: orv.PaymentHttpClient(p)),
    ("OrgCredentials", "audience_secret_paths", lambda orv, mesh, p: orv.OrgCredentials(b"", b"", [], [p])),
]


@pytest.mark.parametrize("name, argument, call", PATH_CALLS, ids=[f"{c[0]}-{c[1]}" for c in PATH_CALLS])
def test_a_path_argument_holding_a_nul_is_refused_before_any_file_is_touched(tmp_path, name, argument, call):
    import secrets

    import orv

    (tmp_path / "a").write_text("garbage")
    mesh = orv.OrvMesh("127.0.0.1:0", secrets.token_hex(32))
    try:
        with pytest.raises(ValueError) as info:
            call(orv, mesh, str(tmp_path / "a") + "\0b")
    finally:
        mesh.shutdown()
    assert str(info.value) == "embedded null byte"
    assert info.value.__notes__ == [NOTE.format(argument)]
    assert sorted(os.listdir(tmp_path)) == ["a"]
    assert (tmp_path / "a").read_text() == "garbage"
