"""The asyncio face of the deck: AsyncDeckClient over a DeckClient's core or
standalone, awaitable admin commands and ICE proposals, and async status
streams that end with their loop."""

import asyncio
import json
import time

import pytest

from orv import (
    AsyncDeckClient,
    AsyncSnapshotStream,
    AsyncStatusSummaryStream,
    DeckClient,
    DeckSdkError,
    OperatorIdentity,
    OperatorRegistry,
)

FAST = {"tick_interval_ms": 10}
POLL = {"snapshot_poll_interval_ms": 5}


def seed(n):
    return bytes([n]) * 32


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def test_wrapping_client_shares_the_core_and_leaves_the_runtime_to_its_owner():
    deck = DeckClient(seed(5), FAST, POLL)
    adeck = AsyncDeckClient(deck)
    assert repr(adeck) == repr(deck).replace("DeckClient", "AsyncDeckClient")
    assert adeck.identity().operator_id == deck.identity().operator_id

    async def main():
        commit = await adeck.admin.cordon(3)
        assert commit["event_kind"] == "cordon" and commit["operator_id"] == deck.identity().operator_id
        assert await adeck.close() is None
        return commit

    commit = run(main())
    assert json.loads(deck.status())["runtime_epoch_id"] == json.loads(adeck.status())["runtime_epoch_id"]
    assert deck.admin.uncordon(3)["commit_id"] > commit["commit_id"], "one commit counter for both clients"
    deck.close()
    with pytest.raises(TypeError):
        AsyncDeckClient(object())


def test_standalone_close_runs_once_and_needs_a_loop():
    adeck = AsyncDeckClient.from_seed(seed(6), FAST, POLL)
    with pytest.raises(RuntimeError):
        adeck.close()  # no running loop: the runtime stays for a later close

    async def main():
        first, second = adeck.close(), adeck.close()
        assert await second is None
        assert await first is None
        with pytest.raises(DeckSdkError) as e:
            await adeck.admin.cordon(1)
        assert e.value.kind == "loop_closed"

    run(main())
    with pytest.raises(DeckSdkError) as e:
        AsyncDeckClient.from_seed(bytes(31))
    assert e.value.kind == "invalid_argument" and e.value.message.endswith("got 31")
    with pytest.raises(TypeError):
        AsyncDeckClient.from_seed("text")


def test_async_admin_commands_commit_like_their_sync_twins():
    async def main():
        adeck = AsyncDeckClient.from_seed(seed(7), FAST, POLL)
        results = [
            await adeck.admin.enter_maintenance(2, 1500),
            await adeck.admin.drop_replicas(2, [1, 2, 2]),
            await adeck.admin.exit_maintenance(2),
        ]
        assert [r["event_kind"] for r in results] == ["enter_maintenance", "drop_replicas", "exit_maintenance"]
        assert all(list(r) == ["commit_id", "operator_id", "event_kind", "committed_at_ms"] for r in results)
        assert all(abs(r["committed_at_ms"] - time.time() * 1000) < 60_000 for r in results)
        assert len({r["commit_id"] for r in results}) == 3
        with pytest.raises(TypeError):
            adeck.admin.drop_replicas(2, "12")
        with pytest.raises(OverflowError):
            adeck.admin.cordon(-1)
        # The helper commits nothing: the next receipt follows the last one.
        assert adeck.admin._admin_helper() is None
        assert (await adeck.admin.cordon(2))["commit_id"] == results[-1]["commit_id"] + 1
        await adeck.close()
        return adeck

    adeck = run(main())
    # Also with no event loop running.
    assert adeck.admin._admin_helper() is None


def test_admin_method_tables_list_the_commands_in_their_documented_order():
    from orv import AdminCommands, AsyncAdminCommands
    commands = ["drain", "enter_maintenance", "exit_maintenance", "cordon", "uncordon", "drop_replicas",
                "invalidate_placement", "restart_all_daemons", "clear_avoid_list"]
    assert [n for n in vars(AdminCommands) if not n.startswith("__")] == commands
    assert [n for n in vars(AsyncAdminCommands) if not n.startswith("__")] == commands + ["_admin_helper"]
    with pytest.raises(TypeError):
        AsyncAdminCommands()


def test_async_ice_flow_with_two_operators():
    registry = OperatorRegistry()
    ops = [OperatorIdentity.from_seed(seed(n)) for n in (1, 2)]
    for op in ops:
        registry.register(op)

    async def main():
        adeck = AsyncDeckClient.from_seed(seed(1), FAST, {"ice_signature_threshold": 2}, registry)
        proposal = adeck.ice.force_restart_daemon(9, "d")
        assert repr(proposal).startswith("AsyncIceProposal(consumed=false")
        simulated = await proposal.simulate()
        assert repr(proposal).startswith("AsyncIceProposal(consumed=true")
        with pytest.raises(DeckSdkError) as e:
            proposal.simulate()
        assert (e.value.kind, e.value.message) == (
            "already_simulated",
            "AsyncIceProposal was already consumed by simulate()",
        )
        payload = simulated.signing_payload()
        assert len(simulated.blast_hash()) == 32 and json.loads(simulated.blast_radius()) is not None
        sigs = [op.sign_payload(payload) for op in ops]
        commit = await simulated.commit(sigs)
        assert commit["event_kind"] == "force_restart_daemon"
        assert "committed=true" in repr(simulated)
        with pytest.raises(DeckSdkError) as e:
            simulated.signing_payload()
        assert e.value.message == "AsyncSimulatedIceProposal was already consumed by commit()"
        with pytest.raises(DeckSdkError):
            simulated.commit(sigs)
        await adeck.close()

    run(main())


def test_simulate_spends_the_husk_and_commit_its_proposal_whatever_follows():
    async def main():
        adeck = AsyncDeckClient.from_seed(seed(1), FAST)
        # A cancelled simulation leaves the husk consumed.
        proposal = adeck.ice.force_restart_daemon(9, "d")
        pending = proposal.simulate()
        pending.cancel()
        await asyncio.sleep(0)
        assert repr(proposal).startswith("AsyncIceProposal(consumed=true")
        with pytest.raises(DeckSdkError) as e:
            proposal.simulate()
        assert e.value.kind == "already_simulated"
        # A signature dict that does not read spends the proposal all the same.
        simulated = await adeck.ice.force_restart_daemon(9, "d").simulate()
        with pytest.raises(DeckSdkError) as e:
            simulated.commit([{"operator_id": 1}])
        assert e.value.kind == "invalid_signature"
        assert "committed=true" in repr(simulated)
        with pytest.raises(DeckSdkError) as e:
            simulated.commit([])
        assert e.value.kind == "already_committed"
        with pytest.raises(DeckSdkError) as e:
            simulated.signing_payload()
        assert e.value.kind == "already_committed"
        # A signatures argument of the wrong shape changes nothing.
        open_one = await adeck.ice.force_restart_daemon(9, "d").simulate()
        with pytest.raises(TypeError) as e:
            open_one.commit("not a list")
        assert e.value.__notes__ == ["while processing 'signatures'"]
        assert "committed=false" in repr(open_one)
        await adeck.close()
        return adeck

    adeck = run(main())
    # Outside a running event loop the call fails, and the husk is spent.
    proposal = adeck.ice.thaw_cluster()
    with pytest.raises(RuntimeError):
        proposal.simulate()
    assert repr(proposal).startswith("AsyncIceProposal(consumed=true")


def test_async_streams_from_the_client_and_from_sync():
    deck = DeckClient(seed(8), FAST, POLL)
    adeck = AsyncDeckClient(deck)
    sync = deck.snapshots()
    moved = AsyncSnapshotStream.from_sync(sync)
    with pytest.raises(DeckSdkError) as e:
        AsyncSnapshotStream.from_sync(sync)
    assert (e.value.kind, e.value.message) == ("stream_closed", "snapshot stream was closed")
    with pytest.raises(DeckSdkError):
        next(sync)
    closed = deck.status_summary_stream()
    closed.close()
    with pytest.raises(DeckSdkError) as e:
        AsyncStatusSummaryStream.from_sync(closed)
    assert e.value.message == "status summary stream was closed"

    async def main():
        first = await moved.__anext__()
        assert json.loads(first)["runtime_epoch_id"] == json.loads(deck.status())["runtime_epoch_id"]
        summaries = adeck.status_summary_stream()
        before = await summaries.__anext__()
        await adeck.admin.cordon(1)
        after = await summaries.__anext__()
        assert after != before and after["admin_audit_ring_depth"] == 1
        # A cancelled wait leaves the stream usable.
        waiting = asyncio.ensure_future(summaries.__anext__())
        await asyncio.sleep(0.05)
        waiting.cancel()
        await adeck.admin.uncordon(1)
        assert (await summaries.__anext__())["admin_audit_ring_depth"] == 2
        await summaries.aclose()
        with pytest.raises(StopAsyncIteration):
            await summaries.__anext__()
        stopped = adeck.snapshots()
        stopped.close()
        assert [item async for item in stopped] == []
        # Once the loop has ended the stream ends instead of waiting.
        live = adeck.snapshots()
        await live.__anext__()
        deck.close()
        items = [item async for item in live]
        assert len(items) <= 1

    run(main())


def test_an_item_that_reaches_a_cancelled_wait_goes_to_the_next_one():
    deck = DeckClient(seed(9), FAST, POLL)
    adeck = AsyncDeckClient(deck)

    async def main():
        summaries = adeck.status_summary_stream()
        await summaries.__anext__()
        waiting = summaries.__anext__()
        await asyncio.sleep(0.05)
        # The loop is held while the change is seen: the item leaves the
        # stream for a future that is cancelled before it can be handed over.
        deck.admin.cordon(1)
        time.sleep(0.5)
        waiting.cancel()
        got = await asyncio.wait_for(summaries.__anext__(), 10)
        assert got["admin_audit_ring_depth"] == 1
        await summaries.aclose()

    try:
        run(main())
    finally:
        deck.close()
