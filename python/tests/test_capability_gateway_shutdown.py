"""A CapabilityGateway whose mesh was shut down after it was built: the verbs
that reach the mesh convert their arguments, then refuse, instead of
answering an empty search or "no reachable provider" as if the mesh had
been asked; the operator's verbs over the spend-policy store still work."""

import json

import pytest

from orv import OrvMesh
from orv._orv import AsyncCapabilityGateway, CapabilityGateway

PSK = "4d" * 32
SHUT = "MeshNode has been shut down"


def test_the_mesh_verbs_refuse_once_the_mesh_is_shut_down(tmp_path):
    mesh = OrvMesh("127.0.0.1:0", PSK)
    mesh.start()
    policy = str(tmp_path / "spend.json")
    g = CapabilityGateway(mesh, pin_store_path=str(tmp_path / "pins.json"), payment_policy_path=policy,
                          payment_profile="dev_test", a2a_purchase_path=str(tmp_path / "purchases.json"))
    ag = AsyncCapabilityGateway(mesh, pin_store_path=str(tmp_path / "pins.json"))
    assert json.loads(g.search("")) == {"capabilities": [], "status": "ok"}
    pending, spent = g.pending_payments(), g.spent_today("mock:orv", "musd")
    mesh.shutdown()

    for call in (
        lambda: g.search(""),
        lambda: g.describe("1/t"),
        lambda: g.describe("no slash"),  # the shut-down node is the answer, not the id
        lambda: g.invoke("1/t", "{}"),
        lambda: g.invoke("1/t", "not json"),
        lambda: g.prepare_task(1, "svc", "p"),
        lambda: g.purchase_task("not json"),
        lambda: g.submit_task("not json"),
        lambda: ag.search(""),
        lambda: ag.describe("1/t"),
        lambda: ag.invoke("1/t"),
    ):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == SHUT
    # Arguments are still converted first.
    with pytest.raises(TypeError):
        g.search(5)
    with pytest.raises(TypeError):
        ag.invoke(b"1/t")

    # The spend-policy store is no mesh call: it still answers.
    assert (g.pending_payments(), g.spent_today("mock:orv", "musd")) == (pending, spent)
