"""A CapabilityGateway whose mesh was shut down after it was built stays a
gateway: every verb converts its arguments, makes its own checks in their
order, and answers with its document; what the node can no longer reach
shows as that verb's failure, never as a refusal of its own."""

import asyncio
import json

import pytest

from orv import OrvMesh
from orv._orv import AsyncCapabilityGateway, CapabilityGateway

PSK = "4d" * 32


def status(text):
    return json.loads(text)["status"]


def test_the_verbs_answer_their_documents_once_the_mesh_is_shut_down(tmp_path):
    mesh = OrvMesh("127.0.0.1:0", PSK)
    mesh.start()
    policy = str(tmp_path / "spend.json")
    g = CapabilityGateway(mesh, pin_store_path=str(tmp_path / "pins.json"), payment_policy_path=policy,
                          payment_profile="dev_test", a2a_purchase_path=str(tmp_path / "purchases.json"))
    ag = AsyncCapabilityGateway(mesh, pin_store_path=str(tmp_path / "pins.json"))
    pending, spent = g.pending_payments(), g.spent_today("mock:orv", "musd")
    mesh.shutdown()

    # The call-time checks come first and answer as on a live node.
    cases = [
        (lambda: g.describe("no slash"), "invalid_capability_id"),
        (lambda: g.invoke("no slash", "not json"), "invalid_capability_id"),
        (lambda: g.invoke("1/t", "not json"), "invalid_arguments"),
        (lambda: g.invoke("1/t", "[1]"), "invalid_arguments"),
        # Then the mesh is asked, and what it cannot reach is the answer.
        (lambda: g.search(""), "ok"),
        (lambda: g.describe("1/t"), "transport_error"),
        (lambda: g.invoke("1/t", "{}"), "transport_error"),
        (lambda: g.prepare_task(1, "svc", "p"), "busy"),
    ]
    for call, expected in cases:
        assert status(call()) == expected

    async def main():
        assert status(await ag.describe("no slash")) == "invalid_capability_id"
        assert status(await ag.search("")) == "ok"
        assert status(await ag.invoke("1/t")) == "transport_error"

    asyncio.run(main())

    # A prepared_json that is not a PreparedTask document is refused as on a
    # live node; the configuration checks come before it.
    for verb in (g.purchase_task, g.submit_task):
        with pytest.raises(ValueError, match="^prepared_json is not a PreparedTask document"):
            verb("not json")
    # Arguments are still converted first.
    with pytest.raises(TypeError):
        g.search(5)
    with pytest.raises(TypeError):
        ag.invoke(b"1/t")

    # The spend-policy store is no mesh call: it still answers.
    assert (g.pending_payments(), g.spent_today("mock:orv", "musd")) == (pending, spent)
