"""MCP publication helpers: the credential classifier and tool lowering.

The lowering must give byte-for-byte what the core's bridge announces, so
the expected texts here are written out in full.
"""

import hashlib
import json
import struct

import pytest

import orv
from build_tree import built


def classify(*args, **kwargs):
    return orv.classify_mcp_server(*args, **kwargs)


@pytest.mark.parametrize(
    "program, args, envs, want",
    [
        ("node", ["server-filesystem"], [("PATH", "/bin"), ("HOME", "/root")], "unknown"),
        ("node", [], [("github_token", "x")], "credentialed"),
        ("node", [], [("KEYBOARD_LAYOUT", "us")], "credentialed"),
        ("node", [], [("OAUTH_CLIENT_ID", "x")], "credentialed"),
        ("npx", ["server-github"], [], "external_api"),
        ("npx", ["server-github"], [("GITHUB_TOKEN", "x")], "credentialed"),
        ("npx", ["@x/Server-Slack"], [], "external_api"),
        ("github", (), (), "unknown"),
    ],
)
def test_classification(program, args, envs, want):
    assert classify(program, args, envs) == want
    assert classify(program, args, envs, "detect") == want
    assert classify(program, args, envs, None, True) == want


def test_overrides():
    assert classify("x", [], [], "credentialed") == "credentialed"
    assert classify("x", [], [("API_KEY", "v")], credential_override="no-credentials", force=True) == "none"
    with pytest.raises(ValueError) as e:
        classify("x", [], [], "no-credentials")
    assert str(e.value) == "mcp: --no-credentials lowers the credential status; pass --force to confirm"
    with pytest.raises(ValueError) as e:
        classify("x", [], [], "Credentialed")
    assert str(e.value) == (
        'mcp: unknown credential_override "Credentialed" (expected detect | credentialed | no-credentials)'
    )
    with pytest.raises(ValueError) as e:
        classify("x", [], [], 'a"b')
    assert str(e.value).startswith('mcp: unknown credential_override "a\\"b" (')


def test_argument_types():
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        classify("node", "server-github", [])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        classify("node", [], "PATH")
    with pytest.raises(TypeError):
        classify("node", 5, [])
    with pytest.raises(TypeError):
        classify("node", [], [["PATH", "/bin"]])
    with pytest.raises(TypeError):
        classify("node", [], [("PATH",)])
    with pytest.raises(TypeError):
        classify(5, [], [])


def siphash13(data, k0=0, k1=0):
    """SipHash-1-3, written from the paper, to check the id suffix independently."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v0, v1, v2, v3 = k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573

    def rnd(v0, v1, v2, v3):
        v0 = (v0 + v1) & mask; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & mask; v3 = rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & mask; v3 = rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & mask; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)
        return v0, v1, v2, v3

    tail = len(data) & 7
    for i in range(0, len(data) - tail, 8):
        m = struct.unpack("<Q", data[i:i + 8])[0]
        v3 ^= m
        v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
        v0 ^= m
    b = (len(data) & 0xFF) << 56
    for i, c in enumerate(data[len(data) - tail:]):
        b |= c << (8 * i)
    v3 ^= b
    v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
    v0 ^= b
    v2 ^= 0xFF
    for _ in range(3):
        v0, v1, v2, v3 = rnd(v0, v1, v2, v3)
    return v0 ^ v1 ^ v2 ^ v3


def suffix(name):
    return "%06x" % (siphash13(name.encode() + b"\xff") & 0xFFFFFF)


def lower(entry, version="1.0", status="unknown", *rest):
    return orv.lower_mcp_tool(json.dumps(entry) if not isinstance(entry, str) else entry, version, status, *rest)


def tool_id(name):
    return json.loads(lower({"name": name}))["tool_id"]


def test_tool_ids():
    assert tool_id("Get Weather") == "get_weather_13e290"
    assert suffix("Get Weather") == "13e290"
    for name in ["search_docs", "fs/read.file", "get.weather", "a.b/c-d"]:
        assert tool_id(name) == name
    assert tool_id("Search Docs") == "search_docs_" + suffix("Search Docs")
    for name, prefix in [("a//b", "a__b"), ("/a", "_a"), ("a/", "a_"), ("a/../b", "a____b"), ("", ""),
                         ("café", "caf_")]:
        assert tool_id(name) == prefix + "_" + suffix(name), name
    long_id = tool_id("a" * 300)
    assert len(long_id.encode()) == 200
    assert long_id == "a" * 193 + "_" + suffix("a" * 300)


def test_lowered_shape_is_byte_exact():
    got = lower({"name": "read_file", "title": "Read file", "description": "Reads",
                 "inputSchema": {"type": "object", "required": ["b", "a"]}, "annotations": {"x": 1}},
                "", "credentialed", "provider_equivalent")
    assert got == (
        '{"bridge_metadata":{"tool::read_file::compat_tier":"mcp_bridge",'
        '"tool::read_file::credential_status":"credentialed",'
        '"tool::read_file::invocation_scope":"same_root_identity",'
        '"tool::read_file::substitutability":"provider_equivalent",'
        '"tool::read_file::visibility":"owner_only"},'
        '"descriptor":{"description":"Reads","estimated_time_ms":0,'
        '"input_schema":"{\\"required\\":[\\"b\\",\\"a\\"],\\"type\\":\\"object\\"}","name":"Read file",'
        '"node_count":0,"output_schema":null,"requires":[],"stateless":false,"streaming":false,"tags":[],'
        '"tool_id":"read_file","version":"0"},"mcp_name":"read_file","tool_id":"read_file"}'
    )
    # Deterministic: the same inputs give the same bytes.
    assert lower({"name": "x y", "inputSchema": {"b": 1, "a": 2}}) == lower('{"inputSchema":{"a":2,"b":1},"name":"x y"}')
    bare = json.loads(lower({"name": "t"}))
    assert bare["descriptor"]["input_schema"] == "null"
    assert bare["descriptor"]["output_schema"] is None
    assert bare["descriptor"]["version"] == "1.0"
    assert lower({"name": "t"}, "", "none") is not None


def test_schema_hash_vectors_match_blake2s():
    # The core announces this hash beside each tool; the canonical text is
    # hashed with BLAKE2s-256 and the first 16 bytes kept.
    def h(text):
        return hashlib.blake2s(text.encode()).hexdigest()[:32]

    assert h("{}") == "c037b78fe4d5b8306d697512856dbcab"
    assert h('{"required":["a","b"],"type":"object"}') == "5db9b1b186356f1b19b9396357c8471b"


@pytest.mark.parametrize(
    "entry, status, subst, message",
    [
        ('{"title":"x"}', "unknown", "provider_local",
         "mcp: invalid tools/list entry: missing field `name` at line 1 column 13"),
        ('{"name":"a"} x', "unknown", "provider_local", "mcp: invalid tools/list entry: trailing characters at line 1 column 14"),
        ('{"name":1}', "unknown", "provider_local",
         "mcp: invalid tools/list entry: invalid type: integer `1`, expected a string at line 1 column 9"),
        ('{"name":"a"}', "Unknown", "provider_local",
         'mcp: unknown credential_status "Unknown" (expected credentialed | external_api | unknown | none)'),
        ('{"name":"a"}', "unknown", "local",
         'mcp: unknown substitutability "local" (expected provider_local | provider_equivalent)'),
    ],
)
def test_lowering_refusals(entry, status, subst, message):
    with pytest.raises(ValueError) as e:
        orv.lower_mcp_tool(entry, "1", status, subst)
    assert str(e.value) == message


@pytest.mark.parametrize("version, status, subst", [("2026.8.31", "none", "provider_local"),
                                                    ("", "credentialed", "provider_equivalent"),
                                                    ("1", "external_api", "provider_local")])
def test_every_recorded_tool_lowers_as_the_core_lowers_it(version, status, subst):
    """Each entry of the reference server's recorded tools/list answer,
    through lower_mcp_tool and through the core's lowering in a program of
    its own (tests/mcp/lower_tools.cpp): the same bytes."""
    import pathlib
    import subprocess

    program = built("tests", "mcp", "orv_mcp_lower_tools")
    fixture = pathlib.Path(__file__).resolve().parents[2] / "tests" / "mcp" / "fixtures" / "tools-list.json"
    core = subprocess.run([str(program), str(fixture), version, status, subst], capture_output=True, text=True,
                          check=True).stdout.splitlines()
    with open(fixture) as f:
        entries = json.load(f)["tools"]
    assert len(entries) == 13 and len(core) == 13
    for entry, want in zip(entries, core):
        assert orv.lower_mcp_tool(json.dumps(entry), version, status, subst) == want, entry["name"]
