"""The workflow adapter and trigger engine as a Python caller meets them:
refusal texts, the order arguments are looked at, and the docstrings that
help() shows."""

import pytest

from orv import DaduzoError, Redex, ShardGroup, TriggerEngine, WorkflowAdapter


@pytest.mark.parametrize("text, shown", [("Done", '"Done"'), ("", '""'), (" done", '" done"'),
                                         ('a"b', '"a\\"b"')])
def test_unknown_status_names_the_text_and_appends_nothing(text, shown):
    wf = WorkflowAdapter.open(Redex(), 5)
    with pytest.raises(DaduzoError) as e:
        wf.transition(1, text)
    assert str(e.value) == f"unknown task status {shown}"
    # Nothing was appended: the first append still gets seq 0.
    assert wf.transition(1, "done") == 0


def test_a_wrong_redex_is_reported_before_the_other_arguments():
    for call in (lambda: WorkflowAdapter.open("not a redex", -1),
                 lambda: WorkflowAdapter.open_from_snapshot(None, -1, bytearray(), -1)):
        with pytest.raises(TypeError) as e:
            call()
        assert e.value.__notes__ == ["while processing 'redex'"]
    with pytest.raises(TypeError) as e:
        WorkflowAdapter.open_from_snapshot(Redex(), 1, bytearray(b"\x00"), -1)
    assert e.value.__notes__ == ["while processing 'state_bytes'"]


def test_wait_for_seq_after_the_fold_stopped_names_the_watermark():
    r = Redex()
    wf = WorkflowAdapter.open(r, 5)
    wf.wait_for_seq(wf.submit(1))
    # Closing the channel's file ends the fold.
    r.open_file("daduzo/workflow").close()
    with pytest.raises(DaduzoError) as e:
        wf.wait_for_seq(50)
    assert str(e.value) == "wait_for_seq: fold task stopped; folded_through=Some(0)"
    assert wf.wait_for_seq(0) is None
    assert wf.get(1).status == "submitted"

    idle = Redex()
    empty = WorkflowAdapter.open(idle, 5)
    idle.open_file("daduzo/workflow").close()
    with pytest.raises(DaduzoError) as e:
        empty.wait_for_seq(3)
    assert str(e.value) == "wait_for_seq: fold task stopped; folded_through=None"


def test_docstrings_read_as_documented():
    assert WorkflowAdapter.get.__doc__.endswith("Current state for `id`, or `None` if unknown.")
    assert WorkflowAdapter.subtree.__doc__.endswith("`id` plus all transitive descendants — the delete subtree.")
    assert WorkflowAdapter.fan_out.__doc__.endswith("Fan out: submit every shard task. Returns the last append seq.")
    assert WorkflowAdapter.try_join.__doc__.endswith(
        "Try to join: submit the reduce once every shard is done, surface\n"
        "failed shards, or report pending. Idempotent.")
    assert TriggerEngine.__doc__.endswith(
        "The pure trigger engine, bound to a `WorkflowAdapter` (it reads the\n"
        "adapter's state internally). `arm_*` a dependency, then drive it with\n"
        "`on_task_change` — it returns the fired actions for the caller to\n"
        "apply (it starts no tasks itself).")


def test_trigger_edges():
    wf = WorkflowAdapter.open(Redex(), 5)
    engine = TriggerEngine(wf)
    with pytest.raises(DaduzoError) as e:
        engine.arm_after_task(1, "Submit", 2)
    assert str(e.value) == 'unknown action kind "Submit"'
    assert engine.armed_count() == 0
    engine.arm_after_task(1, "submit", 2)
    engine.arm_after_task(1, "submit", 2)
    engine.arm_after_terminal(1, "start", 3)
    engine.arm_if_result(1, "k", "v", "start", 4)
    assert engine.on_task_change(9) == []
    wf.submit(1)
    wf.wait_for_seq(wf.fail(1))
    fired = engine.on_task_change(1, tick=100)
    assert [(a.kind, a.id) for a in fired] == [("start", 3)]
    assert engine.armed_count() == 0
    engine.arm_at_tick(5, "start", 10)
    engine.arm_at_tick(3, "submit", 11)
    engine.arm_at_tick(2**64 - 1, "submit", 12)
    assert [(a.kind, a.id) for a in engine.on_tick(4)] == [("submit", 11)]
    assert [(a.kind, a.id) for a in engine.on_tick(5)] == [("start", 10)]
    assert engine.on_tick(5) == []
    assert [a.id for a in engine.on_tick(2**64 - 1)] == [12]


def test_shard_group_refusals_and_an_empty_group():
    with pytest.raises(TypeError):
        ShardGroup("12", 3)
    wf = WorkflowAdapter.open(Redex(), 5)
    g = ShardGroup([], 7)
    assert wf.fan_out(g) == 0
    r = wf.try_join(g)
    assert (r.kind, r.failed) == ("submitted", None)
    wf.wait_for_seq(r.seq)
    assert wf.try_join(g).kind == "already_submitted"
    with pytest.raises(TypeError) as e:
        wf.fan_out([1])
    assert e.value.__notes__ == ["while processing 'group'"]


def test_two_argument_calls_look_at_their_arguments_in_signature_order():
    wf = WorkflowAdapter.open(Redex(), 5)
    with pytest.raises(OverflowError) as e:
        wf.link(-1, "child")
    assert e.value.__notes__ == ["while processing 'parent'"]
    engine = TriggerEngine(wf)
    with pytest.raises(TypeError) as e:
        engine.record_result(1, 5, 6)
    assert e.value.__notes__ == ["while processing 'key'"]
    with pytest.raises(TypeError) as e:
        ShardGroup(5, "reduce")
    assert e.value.__notes__ == ["while processing 'shards'"]


def test_a_shard_group_cannot_be_read_back():
    g = ShardGroup([1, 2], 3)
    assert not hasattr(g, "shards") and not hasattr(g, "reduce")
    assert [name for name in vars(ShardGroup) if not name.startswith("__")] == []
