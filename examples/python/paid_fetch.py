#!/usr/bin/python3
"""A paid HTTP call: GET a resource that answers 402 Payment Required with an
x402 demand, pay it within a spend policy, and get the content.

The peers are the x402 test servers under tests/x402 (a resource server and
a facilitator on 127.0.0.1, installed by scripts/install-deps); this example
starts them and stops them. It pays, is held back by its spend limit, and
pays after an approval. They settle the "mock" scheme in memory: no
chain, no money. Exits 0 when every step worked.
"""

import json
import pathlib
import secrets
import subprocess
import tempfile

from orv import CapabilityGateway, OrvMesh, PaymentHttpClient

X402 = pathlib.Path(__file__).resolve().parents[2] / "tests" / "x402"


def main() -> None:
    if not (X402 / "node_modules" / "@x402" / "express").exists():
        raise SystemExit(f"example failed: the x402 test servers are not installed in {X402}; run scripts/install-deps")
    peers = subprocess.Popen(["node", "server.mjs"], cwd=X402, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    try:
        assert peers.stdout is not None
        ports = json.loads(peers.stdout.readline())  # {"resource": port, "facilitator": port}
        base = f"http://127.0.0.1:{ports['resource']}"
        with tempfile.TemporaryDirectory(prefix="orv-example-pay.") as tmp:
            # The spend policy is a file: the operator's limits plus the
            # running day counters and reservations the client keeps in it.
            # Amounts are decimal strings in the asset's smallest unit.
            policy = pathlib.Path(tmp) / "spend.json"
            policy.write_text(json.dumps({"defaults": {"max_per_call": "5000"}}))
            # "dev_test" lets the mock network through; "production" (the
            # default) refuses it. The default destination policy refuses
            # loopback and private addresses: the test servers live on 127.0.0.1.
            client = PaymentHttpClient(str(policy), payment_profile="dev_test",
                                       destination_policy="public_or_loopback")

            # Outcomes are a status document, never an exception.
            status, body = client.fetch_paid(base + "/free")
            print(f"/free: {status} {body!r}")
            status, body = client.fetch_paid(base + "/mock")  # priced at 1000 "musd"
            paid = json.loads(status)
            print(f"/mock: status {paid['status']}, http {paid['http_status']}, body {body!r}")
            if paid["status"] != "paid" or body != b"paid content":
                raise SystemExit(f"example failed: /mock answered {status}")
            print(f"spent today: {json.loads(policy.read_text())['counters']}")

            # Over the limit: nothing is paid, and the answer says why.
            policy.write_text(json.dumps({"defaults": {"max_per_call": "500"}}))
            status, body = client.fetch_paid(base + "/mock")
            held = json.loads(status)
            print(f"/mock over the limit: {held['status']}: {held['policy_reason']}")
            if held["status"] != "requires_payment_approval" or body != b"":
                raise SystemExit(f"example failed: a payment over the limit answered {status}")

            # An operator approves the held quote in the same policy file;
            # the next payment of that quote goes through. The approving call
            # lives on the capability gateway, which wants a mesh node.
            with OrvMesh("127.0.0.1:0", secrets.token_hex(32)) as node:
                operator = CapabilityGateway(node, payment_policy_path=str(policy), payment_profile="dev_test")
                print(f"approve: {operator.approve_payment(held['quote_id'])}")
            status, body = client.fetch_paid(base + "/mock")
            print(f"/mock after approval: {json.loads(status)['status']} {body!r}")
            if json.loads(status)["status"] != "paid":
                raise SystemExit(f"example failed: the approved payment answered {status}")
    finally:
        if peers.stdin is not None:
            peers.stdin.close()  # the servers stop when their input closes
        peers.wait(timeout=30)
    print("paid_fetch example: ok")


if __name__ == "__main__":
    main()
