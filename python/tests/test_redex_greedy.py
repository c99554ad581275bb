"""The greedy cache and data-gravity switches of Redex: configuration
checks and their texts, idempotent enable and disable, and the count and
metrics text with and without a cache."""

import math

import pytest

from orv import OrvMesh, Redex, RedexError

PSK = "0" * 64
PREFIX = "greedy config invalid: "


@pytest.fixture
def mesh():
    m = OrvMesh("127.0.0.1:0", PSK)
    yield m
    m.shutdown()


def test_readers_before_any_enable():
    redex = Redex()
    assert redex.greedy_cached_channel_count() == 0
    assert redex.greedy_prometheus_text() == ""
    assert redex.disable_greedy_duzarirad() is None
    assert redex.disable_gravity_for_greedy() is None


@pytest.mark.parametrize("kwargs,message", [
    ({"per_channel_cap_bytes": 1048575}, "greedy per_channel_cap_bytes 1048575 below minimum 1048576"),
    ({"total_cap_bytes": 104857599},
     "greedy total_cap_bytes 104857599 must be \u2265 per_channel_cap_bytes 104857600"),
    ({"per_channel_cap_bytes": 2097152, "total_cap_bytes": 1048576},
     "greedy total_cap_bytes 1048576 must be \u2265 per_channel_cap_bytes 2097152"),
    ({"bandwidth_budget_fraction": 0.0}, "greedy bandwidth_budget_fraction 0 outside (0.0, 1.0] or non-finite"),
    ({"bandwidth_budget_fraction": -0.25},
     "greedy bandwidth_budget_fraction -0.25 outside (0.0, 1.0] or non-finite"),
    ({"bandwidth_budget_fraction": math.nan},
     "greedy bandwidth_budget_fraction NaN outside (0.0, 1.0] or non-finite"),
    ({"bandwidth_budget_fraction": math.inf},
     "greedy bandwidth_budget_fraction inf outside (0.0, 1.0] or non-finite"),
    ({"bandwidth_budget_fraction": 1.5}, "greedy bandwidth_budget_fraction 1.5 outside (0.0, 1.0] or non-finite"),
    ({"proximity_max_rtt_ms": 0}, "greedy proximity_max_rtt must be non-zero"),
    ({"observer_inflight_cap": 2 ** 61},
     "greedy observer_inflight_cap 2305843009213693952 above maximum 2305843009213693951"),
])
def test_core_refusals_carry_the_prefix(mesh, kwargs, message):
    redex = Redex()
    with pytest.raises(RedexError) as e:
        redex.enable_greedy_duzarirad(mesh, **kwargs)
    assert str(e.value) == PREFIX + message
    assert redex.greedy_prometheus_text() == ""


@pytest.mark.parametrize("kwargs,message", [
    ({"intent_match": "Strict"},
     'greedy intent_match "Strict" unknown (expected disabled, any_of_local_capabilities, strict)'),
    ({"colocation_policy": 'a"b\\c\n'},
     'greedy colocation_policy "a\\"b\\\\c\\x0a" unknown (expected ignore, soft_preference, strict_required)'),
])
def test_mode_names_are_checked_first(kwargs, message):
    mesh = OrvMesh("127.0.0.1:0", PSK)
    mesh.shutdown()
    redex = Redex()
    # The option texts come before the mesh check.
    with pytest.raises(RedexError) as e:
        redex.enable_greedy_duzarirad(mesh, **kwargs)
    assert str(e.value) == message
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        redex.enable_greedy_duzarirad(mesh)


def test_every_keyword_is_converted_before_a_mode_name_is_judged(mesh):
    redex = Redex()
    with pytest.raises(TypeError):
        redex.enable_greedy_duzarirad(mesh, intent_match="Strict", colocation_policy=5)
    assert redex.greedy_prometheus_text() == ""


def test_accepted_edges_enable_once_and_reconfigure(mesh):
    for kwargs in ({"per_channel_cap_bytes": 1048576, "total_cap_bytes": 1048576},
                   {"bandwidth_budget_fraction": 1.0}, {"proximity_max_rtt_ms": 1},
                   # 2^58 ms is 0 once wrapped into 64-bit nanoseconds.
                   {"proximity_max_rtt_ms": 2 ** 58}, {"proximity_max_rtt_ms": 2 ** 64 - 1},
                   {"observer_inflight_cap": 0}, {"scopes": ["eu"], "intent_match": "strict",
                                                  "colocation_policy": "ignore", "nic_peak_bytes_per_s": 0}):
        redex = Redex()
        assert redex.enable_greedy_duzarirad(mesh, **kwargs) is None
        assert redex.greedy_cached_channel_count() == 0
        assert redex.greedy_prometheus_text().startswith("# HELP duzarirad_greedy_cache_hits_total ")
        redex.disable_greedy_duzarirad()

    redex = Redex()
    with pytest.raises(TypeError):
        redex.enable_greedy_duzarirad(mesh, scopes="eu")
    redex.enable_greedy_duzarirad(mesh, total_cap_bytes=1 << 30)
    # Enabled already: no-op, but still checked.
    redex.enable_greedy_duzarirad(mesh, per_channel_cap_bytes=1 << 20)
    with pytest.raises(RedexError):
        redex.enable_greedy_duzarirad(mesh, proximity_max_rtt_ms=0)
    assert redex.greedy_prometheus_text() != ""
    redex.disable_greedy_duzarirad()
    redex.disable_greedy_duzarirad()
    assert redex.greedy_prometheus_text() == ""
    assert redex.greedy_cached_channel_count() == 0


def test_gravity_needs_greedy_and_checks_its_policy(mesh):
    redex = Redex()
    with pytest.raises(RedexError) as e:
        redex.enable_gravity_for_greedy(mesh)
    assert str(e.value) == "gravity invalid: data-gravity requires greedy to be enabled first"
    redex.enable_greedy_duzarirad(mesh)
    for kwargs, message in [
        ({"emit_threshold_ratio": 1.0}, "data-gravity emit_threshold_ratio 1 outside [1.01, 10] or non-finite"),
        ({"emit_threshold_ratio": 10.5}, "data-gravity emit_threshold_ratio 10.5 outside [1.01, 10] or non-finite"),
        ({"decay_half_life_secs": 0}, "data-gravity decay_half_life must be non-zero"),
        ({"normalization_reference_rate": 1.4},
         "data-gravity normalization_reference_rate 1.4 below floor 1.5 or non-finite"),
    ]:
        with pytest.raises(RedexError) as e:
            redex.enable_gravity_for_greedy(mesh, **kwargs)
        assert str(e.value) == "gravity invalid: " + message
    with pytest.raises(TypeError):
        redex.enable_gravity_for_greedy(mesh, tick_interval_ms=None)
    assert redex.enable_gravity_for_greedy(mesh, emit_threshold_ratio=10.0, tick_interval_ms=50) is None
    assert redex.enable_gravity_for_greedy(mesh, normalization_reference_rate=1.5) is None
    redex.disable_gravity_for_greedy()
    redex.disable_gravity_for_greedy()
    redex.disable_greedy_duzarirad()
    redex.disable_greedy_duzarirad()


def _rows(text, family):
    prefix = family + "{channel=\""
    return sorted(line[len(prefix):].split("\"", 1)[0] for line in text.splitlines() if line.startswith(prefix))


def test_only_channel_publishes_are_cached_with_the_announced_scope():
    """A publisher that announced the scope asked for is cached without ever
    proving its identity to the cache node; its point-to-point stream data
    and its RPC calls to the cache node are never copied."""
    import json

    import orv
    from mesh_helpers import eventually, pair

    cache, pub = OrvMesh("127.0.0.1:0", PSK), OrvMesh("127.0.0.1:0", PSK)
    rx = Redex()
    try:
        rx.enable_greedy_duzarirad(cache, scopes=["region:eu"], intent_match="disabled",
                                   per_channel_cap_bytes=1048576, total_cap_bytes=8 * 1048576)
        pair(cache, pub)
        for n in (cache, pub):
            n.start()
        served = orv.MeshRpc(cache).serve("echo", lambda req: b"reply:" + req)
        pub.register_channel("alpha")
        pub.announce_capabilities({"tags": ["scope:region:eu"]})
        assert eventually(lambda: pub.node_id in cache.find_nodes({"require_tags": ["scope:region:eu"]}), 20)
        cache.subscribe_channel(pub.node_id, "alpha")

        stream = pub.open_stream(cache.node_id, orv.stream_id_from_label("private/p2p"), reliability="reliable")
        for i in range(5):
            pub.send_blocking(stream, [json.dumps({"secret": "pw-%d" % i}).encode()])
        rpc = orv.MeshRpc(pub)
        for i in range(3):
            rpc.call(cache.node_id, "echo", json.dumps({"secret": "token-%d" % i}).encode(), {"deadline_ms": 5000})
        for i in range(4):
            assert pub.publish("alpha", b"event %d" % i, reliability="reliable").get("delivered") == 1

        def resident():
            return _rows(rx.greedy_prometheus_text(), "duzarirad_greedy_bytes_resident")

        assert eventually(lambda: len(resident()) >= 1, 20), rx.greedy_prometheus_text()
        text = rx.greedy_prometheus_text()
        assert len(resident()) == 1, text
        assert rx.greedy_cached_channel_count() == 1, text
        assert 'duzarirad_greedy_admit_rejected_total{reason="scope"} 0\n' in text
        held = rx.open_file(resident()[0])
        assert eventually(lambda: len(held.read_range(0, 100)) == 4, 20), text
        del served
    finally:
        rx.disable_greedy_duzarirad()
        for n in (pub, cache):
            n.shutdown()
