"""OrvMesh's capability aggregation and capacity ranking over its fold, and
the process-wide placement-filter registry with the candidate check."""

import pytest

from orv import OrvMesh

PSK = "a1" * 32


@pytest.fixture
def mesh():
    m = OrvMesh("127.0.0.1:0", PSK)
    yield m
    m.shutdown()


def test_aggregate_and_rank_the_indexed_entries(mesh):
    assert mesh.capability_aggregate(None, '{"kind":"publisher"}', '{"kind":"count"}') == []
    mesh._test_inject_synthetic_peer_with_tags(0x10, ["software.gpu=+8", "model:a"])
    mesh._test_inject_synthetic_peer_with_tags(0x2F, ["software.gpu=07", "model:a"])
    mesh._test_inject_synthetic_peer_with_tags(0x30, ["software.gpu=-1", "model:b"])
    rows = mesh.capability_aggregate('{"kind":"prefix","value":"model:"}', '{"kind":"publisher"}',
                                     '{"kind":"sum_numeric_tag","axis_key":"software.gpu"}')
    assert rows == [{"bucket": "0x10", "value": 8}, {"bucket": "0x2f", "value": 7}, {"bucket": "0x30", "value": 0}]
    assert list(rows[0]) == ["bucket", "value"]
    rows = mesh.capability_aggregate('{"kind":"exact","value":"model:a"}', '{"kind":"state"}',
                                     '{"kind":"distinct_publishers"}')
    assert rows == [{"bucket": "idle", "value": 2}]

    q = '{"group_by":{"kind":"state"},"sum_axis_key":"software.gpu","limit":0}'
    ranked = mesh.capability_capacity_ranking(q)
    assert ranked == [{"bucket": "idle", "idle": 3, "busy": 0, "reserved": 0, "available": 3,
                       "summed_capacity": 15}]
    q = '{"group_by":{"kind":"publisher"},"max_rtt_ms":20,"limit":0}'
    assert mesh.capability_capacity_ranking(q) == []
    ranked = mesh.capability_capacity_ranking(q, {0x10: 20, 0x2F: 21})
    assert [r["bucket"] for r in ranked] == ["0x10"]
    assert ranked[0]["summed_capacity"] is None


@pytest.mark.parametrize("call,exc,text", [
    (lambda m: m.capability_aggregate("{", '{"kind":"state"}', '{"kind":"count"}'), ValueError, "matcher JSON: "),
    (lambda m: m.capability_aggregate(None, '{"kind":"nope"}', '{"kind":"count"}'), ValueError, "group_by JSON: "),
    (lambda m: m.capability_aggregate(None, '{"kind":"state"}', "[]"), ValueError, "aggregation JSON: "),
    (lambda m: m.capability_capacity_ranking('{"group_by":{"kind":"state"}}'), ValueError, "CapacityQuery JSON: "),
    (lambda m: m.capability_capacity_ranking('{"group_by":{"kind":"state"}}'), ValueError, "limit"),
    (lambda m: m.capability_capacity_ranking('{"group_by":{"kind":"state"},"limit":0}', {1: -1}), OverflowError, ""),
    (lambda m: m.capability_capacity_ranking('{"group_by":{"kind":"state"},"limit":0}', {1: 2**32}), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda m: m.capability_capacity_ranking('{"group_by":{"kind":"state"},"limit":0}', {1: "x"}), TypeError, ""),
    (lambda m: m.capability_capacity_ranking('{"group_by":{"kind":"state"},"limit":0}', [1]), TypeError, ""),
    (lambda m: m.capability_aggregate('{"kind":"regex","pattern":"a"}', '{"kind":"state"}', '{"kind":"count"}'),
     ValueError, "Exact / Prefix / Axis / AxisKey / VersionRange"),
])
def test_query_refusals(mesh, call, exc, text):
    with pytest.raises(exc) as e:
        call(mesh)
    assert text in str(e.value)


_STATE, _COUNT = '{"kind":"state"}', '{"kind":"count"}'


# Faults inside the fields of a tagged record carry their position too,
# whether the record is the whole text or nested in a query.
@pytest.mark.parametrize("call,message", [
    (lambda m: m.capability_aggregate('["prefix"]', _STATE, _COUNT),
     "matcher JSON: invalid length 0, expected struct variant TagMatcher::Prefix with 1 element at line 1 column 10"),
    (lambda m: m.capability_aggregate('{"kind":"exact",\n "valu":"v"}', _STATE, _COUNT),
     "matcher JSON: missing field `value` at line 2 column 12"),
    (lambda m: m.capability_aggregate(None, '{"kind":"tag_value","axis":"Devices","key":"k"}', _COUNT),
     "group_by JSON: unknown variant `Devices`, expected one of `hardware`, `software`, `devices`, `duzarirad` "
     "at line 1 column 47"),
    (lambda m: m.capability_aggregate(None, _STATE, '{"kind":"distinct_values","axis":{},"key":"k"}'),
     "aggregation JSON: invalid value: map, expected map with a single key at line 1 column 46"),
    (lambda m: m.capability_capacity_ranking('{"group_by":{"kind":"tag_stem"},"limit":1}'),
     "CapacityQuery JSON: missing field `prefix` at line 1 column 31"),
])
def test_faults_in_tagged_record_fields_carry_their_position(mesh, call, message):
    with pytest.raises(ValueError) as e:
        call(mesh)
    assert str(e.value) == message


class _Rtt:
    """An RTT whose conversion changes the map it is read from."""

    def __init__(self, change):
        self.change = change

    def __index__(self):
        self.change()
        return 5


@pytest.mark.parametrize("grow,text", [
    (True, "dictionary changed size during iteration"),
    (False, "dictionary keys changed during iteration"),
])
def test_an_rtt_map_changed_while_it_is_read_is_refused(mesh, grow, text):
    rtt = {}

    def change():
        if grow:
            rtt[99] = 1
        else:
            del rtt[1]
            rtt[3] = 1

    rtt[1] = _Rtt(change)
    rtt[2] = 1
    with pytest.raises(RuntimeError, match=text):
        mesh.capability_capacity_ranking('{"group_by":{"kind":"state"},"limit":0}', rtt)


def test_placement_filters_are_process_wide_and_veto_on_any_failure(mesh, capfd):
    other = OrvMesh("127.0.0.1:0", PSK)
    try:
        seen = []

        def keep_gpu(candidate):
            seen.append(candidate)
            return "gpu" in candidate["tags"]

        assert mesh.register_placement_filter("gpu-only", keep_gpu) is True
        assert mesh.register_placement_filter("gpu-only", lambda c: True) is False
        assert other.register_placement_filter("gpu-only", lambda c: True) is False
        assert other.has_placement_filter("gpu-only")
        mesh._test_inject_synthetic_peer_with_tags(0xAB, ["gpu"])
        mesh._test_inject_synthetic_peer_with_tags(0xAC, ["cpu"])
        assert mesh._test_check_placement_filter("gpu-only", 0xAB) is True
        assert mesh._test_check_placement_filter("gpu-only", 0xAC) is False
        assert list(seen[0]) == ["node_id", "tags", "metadata"]
        assert seen[0]["node_id"] == 0xAB and seen[0]["metadata"] == {}
        # Not indexed: vetoed without a call.
        calls = len(seen)
        assert mesh._test_check_placement_filter("gpu-only", 0xAD) is False
        assert len(seen) == calls

        mesh.register_placement_filter("one", lambda c: 1)
        mesh.register_placement_filter("raises", lambda c: 1 / 0)
        capfd.readouterr()
        assert mesh._test_check_placement_filter("one", 0xAB) is False
        assert mesh._test_check_placement_filter("raises", 0xAB) is False
        err = capfd.readouterr().err.splitlines()
        assert err[0].startswith("PyPlacementFilter[one]: predicate returned non-bool for candidate 0xab: TypeError: ")
        assert err[0].endswith("; vetoing")
        assert err[1] == ("PyPlacementFilter[raises]: predicate raised for candidate 0xab: "
                          "ZeroDivisionError: division by zero; vetoing")

        with pytest.raises(TypeError, match=r"predicate must be callable as predicate\(candidate: dict\) -> bool"):
            mesh.register_placement_filter("five", 5)
        assert mesh.unregister_placement_filter("nobody") is False
        mesh.shutdown()
        with pytest.raises(TypeError, match="predicate must be callable"):
            mesh.register_placement_filter("five", 5)
        with pytest.raises(RuntimeError, match="MeshNode has been shut down"):
            mesh.register_placement_filter("late", lambda c: True)
        for fid in ("gpu-only", "one", "raises"):
            assert mesh.unregister_placement_filter(fid) is True
            assert mesh.has_placement_filter(fid) is False
    finally:
        other.shutdown()
