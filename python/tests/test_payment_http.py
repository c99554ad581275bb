"""PaymentHttpClient and AsyncPaymentHttpClient against real x402 peers."""

import asyncio
import gc
import json
import os
import pathlib
import subprocess
import time

import pytest

import orv

pytestmark = pytest.mark.asyncio

X402 = pathlib.Path(__file__).resolve().parents[2] / "tests" / "x402"


@pytest.fixture(scope="module")
def peers():
    if not (X402 / "node_modules" / "@x402" / "express").exists():
        pytest.fail("x402 test peers are not installed: run scripts/install-deps (npm ci in tests/x402)")
    proc = subprocess.Popen(["node", "server.mjs"], cwd=X402, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ports = json.loads(proc.stdout.readline())
    yield ports
    proc.stdin.close()
    proc.wait(timeout=30)


def url(peers, path):
    return f"http://127.0.0.1:{peers['resource']}{path}"


def evm_address():
    return subprocess.run(["node", "sign_typed_data.mjs", "address"], cwd=X402, capture_output=True, text=True,
                          check=True).stdout


def viem_signer(typed_data_json):
    assert isinstance(typed_data_json, str)
    return subprocess.run(["node", "sign_typed_data.mjs"], cwd=X402, input=typed_data_json, capture_output=True,
                          text=True, check=True).stdout


def evm_policy(tmp_path):
    path = tmp_path / "spend.json"
    path.write_text(json.dumps({"defaults": {"allowed_networks": ["eip155:84532"]}}))
    return str(path)


def thread_names():
    tasks = pathlib.Path("/proc/self/task")
    names = {}
    for t in tasks.iterdir():
        try:
            names[t.name] = (t / "comm").read_text().strip()
        except OSError:
            pass
    return names


async def test_the_client_runtime_has_two_workers_under_the_default_thread_name(tmp_path):
    before = thread_names()
    client = orv.PaymentHttpClient(str(tmp_path / "spend.json"))
    # Each worker names itself once it runs, which can come a moment after
    # the constructor returns.
    deadline = time.monotonic() + 5
    while True:
        started = {tid: name for tid, name in thread_names().items() if tid not in before}
        if sorted(started.values()) == ["orv-runtime", "orv-runtime"] or time.monotonic() > deadline:
            break
        await asyncio.sleep(0.01)
    # The workers carry the runtime's default name, like every other object runtime.
    assert sorted(started.values()) == ["orv-runtime", "orv-runtime"], started
    del client
    gc.collect()


async def test_constructor_checks_its_arguments(tmp_path):
    policy = str(tmp_path / "spend.json")
    # The store path is required: None is refused by the argument conversion, which names it, like any other
    # value that is not a str, and before the later arguments are looked at.
    for cls in (orv.PaymentHttpClient, orv.AsyncPaymentHttpClient):
        for bad in ((None,), (5,), (None, 5, None, None, None, None, 7)):
            with pytest.raises(TypeError) as e:
                cls(*bad)
            assert e.value.__notes__ == ["while processing 'payment_policy_path'"]
        with pytest.raises(TypeError) as e:
            cls(payment_policy_path=None)
        assert e.value.__notes__ == ["while processing 'payment_policy_path'"]
    with pytest.raises(ValueError, match="unknown destination policy `Public_Only`"):
        orv.PaymentHttpClient(policy, destination_policy="Public_Only")
    with pytest.raises(ValueError, match="payment_signer must be callable"):
        orv.PaymentHttpClient(policy, payment_signer=5)
    with pytest.raises(ValueError, match="payment_signer and payment_signer_address must be provided together"):
        orv.PaymentHttpClient(policy, payment_signer=viem_signer)
    with pytest.raises(ValueError) as e:
        orv.PaymentHttpClient(policy, payment_profile="Production")
    assert str(e.value) == 'unknown payment profile "Production" (expected "production" or "dev_test")'
    assert repr(orv.PaymentHttpClient(policy, payment_profile="dev-test")) == "PaymentHttpClient()"
    assert repr(orv.AsyncPaymentHttpClient(policy, payment_profile="devtest")) == "AsyncPaymentHttpClient()"


async def test_outcomes_are_status_json_never_exceptions(peers, tmp_path):
    client = orv.PaymentHttpClient(str(tmp_path / "spend.json"), payment_profile="dev_test",
                                   destination_policy="public_or_loopback")
    assert client.fetch_paid(url(peers, "/free")) == ('{"http_status":200,"status":"fetched"}', b"free content")
    status, body = client.fetch_paid(url(peers, "/mock"))
    assert json.loads(status)["status"] == "paid" and body == b"paid content"
    status, body = client.fetch_paid("not a url")
    assert json.loads(status) == {"policy_reason": "refusing to fetch an unparseable URL `not a url`: relative URL "
                                                   "without a base", "status": "denied"}
    assert body == b""
    default = orv.PaymentHttpClient(str(tmp_path / "spend.json"))
    status, _ = default.fetch_paid(url(peers, "/free"))
    assert json.loads(status)["policy_reason"].endswith(
        "destination policy (public only) refuses the address `127.0.0.1`")


async def test_an_evm_demand_pays_through_a_python_signer(peers, tmp_path):
    client = orv.PaymentHttpClient(evm_policy(tmp_path), destination_policy="public_or_loopback",
                                   payment_signer=viem_signer, payment_signer_address=evm_address())
    status, body = client.fetch_paid(url(peers, "/evm"))
    assert json.loads(status)["status"] == "paid", status
    assert body == b"evm content"


async def test_signer_failures_become_transport_errors(peers, tmp_path):
    def raising(_):
        raise ValueError("no key")

    def wrong_type(_):
        return b"0x00"

    for signer, text in [(raising, "settlement signer: payment signer raised: ValueError: no key"),
                         (wrong_type, "settlement signer: payment signer must return the 0x-hex signature string: "
                                      "TypeError: 'bytes' object cannot be converted to 'str'")]:
        client = orv.PaymentHttpClient(evm_policy(tmp_path), destination_policy="public_or_loopback",
                                       payment_signer=signer, payment_signer_address=evm_address())
        status, _ = client.fetch_paid(url(peers, "/evm"))
        assert json.loads(status) == {"error": text, "retryable": False, "status": "transport_error"}


async def test_slow_signers_leave_the_workers_responsive(peers, tmp_path):
    address = evm_address()

    def slow(typed):
        time.sleep(1.5)
        return viem_signer(typed)

    client = orv.AsyncPaymentHttpClient(evm_policy(tmp_path), destination_policy="public_or_loopback",
                                        payment_signer=slow, payment_signer_address=address)
    slow_ones = [asyncio.ensure_future(client.fetch_paid(url(peers, "/evm"))) for _ in range(16)]
    await asyncio.sleep(0.3)
    started = time.monotonic()
    status, body = await client.fetch_paid(url(peers, "/free"))
    assert json.loads(status)["status"] == "fetched"
    assert time.monotonic() - started < 1.0
    assert not any(f.done() for f in slow_ones)
    results = await asyncio.gather(*slow_ones)
    assert all(json.loads(s)["status"] == "paid" for s, _ in results)


async def test_dropping_the_async_client_finishes_a_payment_under_way(peers, tmp_path):
    policy = evm_policy(tmp_path)

    def slow(typed):
        time.sleep(0.5)
        return viem_signer(typed)

    client = orv.AsyncPaymentHttpClient(policy, destination_policy="public_or_loopback", payment_signer=slow,
                                        payment_signer_address=evm_address())
    pending = client.fetch_paid(url(peers, "/evm"))
    del client
    gc.collect()
    status, body = await pending
    assert json.loads(status)["status"] == "paid"
    assert body == b"evm content"
    assert len(json.loads(pathlib.Path(policy).read_text())["reservations"]) == 1


async def test_a_relative_policy_path_stays_the_file_it_named_at_construction(peers, tmp_path, monkeypatch):
    # Each fetch reopens the store by its path: once the host changed directory, a relative path read afresh met an
    # empty policy there, and today's limit let a second payment through.
    here, elsewhere = tmp_path / "here", tmp_path / "elsewhere"
    here.mkdir()
    elsewhere.mkdir()
    (here / "spend.json").write_text(json.dumps({"defaults": {"max_per_day": "1000"}}))
    monkeypatch.chdir(here)
    client = orv.PaymentHttpClient("spend.json", payment_profile="dev_test", destination_policy="public_or_loopback")
    assert json.loads(client.fetch_paid(url(peers, "/mock"))[0])["status"] == "paid"
    monkeypatch.chdir(elsewhere)
    status, body = client.fetch_paid(url(peers, "/mock"))
    assert json.loads(status)["status"] == "requires_payment_approval", status
    assert body == b""
    doc = json.loads((here / "spend.json").read_text())
    assert len(doc["reservations"]) == 1 and len(doc["approvals"]) == 1
    assert list(elsewhere.iterdir()) == []


async def test_a_policy_named_through_a_link_is_the_file_the_link_names(peers, tmp_path):
    # A save renames over its path: through a link it put a file of its own in the link's place, under a lock of its
    # own, so payers naming the policy by the link and by the file stopped sharing one day's limit.
    for target_exists in (True, False):
        case = tmp_path / ("existing" if target_exists else "still to come")
        (case / "shared").mkdir(parents=True)
        real, link = case / "shared" / "spend.json", case / "spend.json"
        if target_exists:
            real.write_text(json.dumps({"defaults": {"max_per_day": "1000"}}))
        link.symlink_to(pathlib.Path("shared") / "spend.json")
        by_link, by_file = (orv.PaymentHttpClient(str(p), payment_profile="dev_test",
                                                  destination_policy="public_or_loopback") for p in (link, real))
        assert json.loads(by_link.fetch_paid(url(peers, "/mock"))[0])["status"] == "paid"
        assert link.is_symlink() and real.is_file()
        second = json.loads(by_file.fetch_paid(url(peers, "/mock"))[0])["status"]
        assert second == ("requires_payment_approval" if target_exists else "paid"), case
        doc = json.loads(real.read_text())
        assert len(doc["reservations"]) == 1 + (not target_exists)
        assert sorted(p.name for p in case.iterdir()) == ["shared", "spend.json"]
