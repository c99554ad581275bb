// Real x402 v2 peers for the payment tests: an @x402/core facilitator and an
// @x402/express resource server, both on 127.0.0.1. Prints one JSON line
// {"resource": port, "facilitator": port} when both listen, then serves
// until stdin closes or it is signalled.
//
// The facilitator settles two kinds: scheme "mock" on "mock:orv" (checked
// and settled in memory, each payload once) and scheme "exact" on
// "eip155:84532", whose EIP-3009 signature is checked by recovering the
// signer's address from the typed data with viem's verifyTypedData (no
// chain is reached; settlement answers a transaction id made locally).
import express from "express";
import { createHash } from "node:crypto";
import { x402Facilitator } from "@x402/core/facilitator";
import { x402ResourceServer, paymentMiddleware } from "@x402/express";
import { HTTPFacilitatorClient } from "@x402/core/server";
import { ExactEvmScheme } from "@x402/evm/exact/server";
import { verifyTypedData, getAddress } from "viem";

const stats = { requests: {}, handler: {}, verify: 0, settle: 0, settled: new Set(), facilitatorBodies: [] };
const MOCK = "mock:orv";
const EVM = "eip155:84532";
const REFUSE_MOCK = "orv-refuse";
const REFUSE_EVM = "0x000000000000000000000000000000000000dEaD";

class MockFacilitatorScheme {
  scheme = "mock";
  caipFamily = "mock:*";
  getExtra() { return undefined; }
  getSigners() { return []; }
  async verify(payload, requirements) {
    stats.verify++;
    const p = payload.payload || {};
    if (requirements.payTo === REFUSE_MOCK) return { isValid: false, invalidReason: "refused_by_test", payer: "" };
    if (typeof p.mock_authorization !== "string" || p.mock_authorization.length !== 64 || typeof p.nonce !== "string") {
      return { isValid: false, invalidReason: "malformed_mock_payload", payer: "" };
    }
    return { isValid: true, payer: p.mock_authorization };
  }
  async settle(payload, requirements) {
    stats.settle++;
    const v = await this.verify(payload, requirements);
    if (!v.isValid) return { success: false, errorReason: v.invalidReason, transaction: "", network: requirements.network };
    const key = JSON.stringify(payload.payload);
    if (stats.settled.has(key)) return { success: false, errorReason: "payload_replayed", transaction: "", network: requirements.network };
    stats.settled.add(key);
    const tx = "mock:" + createHash("sha256").update(key).digest("hex");
    return { success: true, transaction: tx, network: requirements.network, payer: v.payer, amount: requirements.amount };
  }
}

const authorizationTypes = {
  TransferWithAuthorization: [
    { name: "from", type: "address" }, { name: "to", type: "address" }, { name: "value", type: "uint256" },
    { name: "validAfter", type: "uint256" }, { name: "validBefore", type: "uint256" }, { name: "nonce", type: "bytes32" },
  ],
};

class EvmSignatureScheme {
  scheme = "exact";
  caipFamily = "eip155:*";
  getExtra() { return undefined; }
  getSigners() { return []; }
  async verify(payload, requirements) {
    stats.verify++;
    const auth = payload.payload?.authorization;
    if (!auth || typeof payload.payload.signature !== "string") return { isValid: false, invalidReason: "invalid_payload", payer: "" };
    if (getAddress(requirements.payTo) === getAddress(REFUSE_EVM)) return { isValid: false, invalidReason: "refused_by_test", payer: auth.from };
    const ok = await verifyTypedData({
      address: auth.from,
      domain: {
        name: requirements.extra.name, version: requirements.extra.version,
        chainId: Number(requirements.network.split(":")[1]), verifyingContract: getAddress(requirements.asset),
      },
      types: authorizationTypes,
      primaryType: "TransferWithAuthorization",
      message: {
        from: auth.from, to: auth.to, value: BigInt(auth.value),
        validAfter: BigInt(auth.validAfter), validBefore: BigInt(auth.validBefore), nonce: auth.nonce,
      },
      signature: payload.payload.signature,
    }).catch(() => false);
    if (!ok) return { isValid: false, invalidReason: "invalid_exact_evm_payload_signature", payer: auth.from };
    if (getAddress(auth.to) !== getAddress(requirements.payTo) || BigInt(auth.value) !== BigInt(requirements.amount)) {
      return { isValid: false, invalidReason: "invalid_exact_evm_payload_authorization", payer: auth.from };
    }
    return { isValid: true, payer: auth.from };
  }
  async settle(payload, requirements) {
    stats.settle++;
    const v = await this.verify(payload, requirements);
    if (!v.isValid) return { success: false, errorReason: v.invalidReason, transaction: "", network: requirements.network };
    const nonce = payload.payload.authorization.nonce;
    if (stats.settled.has(nonce)) return { success: false, errorReason: "authorization_used", transaction: "", network: requirements.network };
    stats.settled.add(nonce);
    const tx = "0x" + createHash("sha256").update(nonce).digest("hex");
    return { success: true, transaction: tx, network: requirements.network, payer: v.payer, amount: requirements.amount };
  }
}

class MockServerScheme {
  scheme = "mock";
  defaultAssetTransferMethod = "mock";
  paymentFlows = { mock: { supported: ["upfront"], default: "upfront" } };
  async parsePrice(price) { return { amount: price.amount, asset: price.asset, extra: price.extra || {} }; }
  enhancePaymentRequirements(r) { return Promise.resolve(r); }
}

function listen(app) {
  return new Promise((resolve) => { const s = app.listen(0, "127.0.0.1", () => resolve(s)); });
}

const facilitator = new x402Facilitator().register(MOCK, new MockFacilitatorScheme()).register(EVM, new EvmSignatureScheme());
const fapp = express();
fapp.use(express.raw({ type: "*/*", limit: "10mb" }));
function body(req) { return JSON.parse(req.body.toString("utf8")); }
fapp.post("/verify", async (req, res) => {
  stats.facilitatorBodies.push({ path: "/verify", body: req.body.toString("utf8"), authorization: req.headers["authorization"] ?? null });
  const b = body(req);
  res.json(await facilitator.verify(b.paymentPayload, b.paymentRequirements));
});
fapp.post("/settle", async (req, res) => {
  stats.facilitatorBodies.push({ path: "/settle", body: req.body.toString("utf8"), authorization: req.headers["authorization"] ?? null });
  const b = body(req);
  res.json(await facilitator.settle(b.paymentPayload, b.paymentRequirements));
});
fapp.get("/supported", (req, res) => {
  stats.facilitatorBodies.push({ path: "/supported", body: "", authorization: req.headers["authorization"] ?? null });
  res.json(facilitator.getSupported());
});
// Answers of a given size for the client's body cap: /big/<n>/<cl|chunked>/verify.
fapp.post("/big/:n/:mode/verify", (req, res) => {
  const n = Number(req.params.n);
  const head = '{"isValid":true,"extra":"';
  const text = head + "x".repeat(Math.max(0, n - head.length - 2)) + '"}';
  if (req.params.mode === "cl") { res.setHeader("content-length", String(text.length)); res.end(text); return; }
  res.setHeader("transfer-encoding", "chunked");
  for (let i = 0; i < text.length; i += 65536) res.write(text.slice(i, i + 65536));
  res.end();
});
fapp.post("/status/:code/verify", (req, res) => { res.status(Number(req.params.code)).send("status " + req.params.code + " " + "é".repeat(200)); });
fapp.get("/stats", (req, res) => res.json({ verify: stats.verify, settle: stats.settle, bodies: stats.facilitatorBodies }));
const fserver = await listen(fapp);
const fport = fserver.address().port;

const resourceServer = new x402ResourceServer(new HTTPFacilitatorClient({ url: `http://127.0.0.1:${fport}` }))
  .register(MOCK, new MockServerScheme())
  .register(EVM, new ExactEvmScheme());
const mockPrice = { amount: "1000", asset: "musd" };
const mockOption = (payTo) => ({ scheme: "mock", network: MOCK, payTo, price: mockPrice, maxTimeoutSeconds: 60 });
const evmOption = (payTo) => ({ scheme: "exact", network: EVM, payTo, price: "$0.001", maxTimeoutSeconds: 120 });
const PAYEE_EVM = "0x1111111111111111111111111111111111111111";
const routes = {
  "GET /mock": { accepts: mockOption("orv-test-payee"), description: "mock paid" },
  "GET /mock-refuse": { accepts: mockOption(REFUSE_MOCK), description: "mock refused" },
  "GET /mock-big": { accepts: mockOption("orv-test-payee"), description: "big body" },
  "GET /evm": { accepts: evmOption(PAYEE_EVM), description: "evm paid" },
  "GET /evm-refuse": { accepts: evmOption(REFUSE_EVM), description: "evm refused" },
};
const app = express();
app.use((req, res, next) => { if (req.path !== "/stats") stats.requests[req.path] = (stats.requests[req.path] || 0) + 1; next(); });
app.get("/free", (req, res) => res.send("free content"));
app.get("/redirect", (req, res) => res.redirect(302, "/free"));
app.get("/no-header", (req, res) => res.status(402).send("pay me somehow"));
app.get("/stats", (req, res) => res.json({ requests: stats.requests, handler: stats.handler, verify: stats.verify, settle: stats.settle }));
app.use(paymentMiddleware(routes, resourceServer));
const count = (name) => { stats.handler[name] = (stats.handler[name] || 0) + 1; };
app.get("/mock", (req, res) => { count("mock"); res.send("paid content"); });
app.get("/mock-refuse", (req, res) => { count("mock-refuse"); res.send("never"); });
app.get("/mock-big", (req, res) => { count("mock-big"); res.send(Buffer.alloc(33554433, 0x61)); });
app.get("/evm", (req, res) => { count("evm"); res.send("evm content"); });
app.get("/evm-refuse", (req, res) => { count("evm-refuse"); res.send("never"); });
const rserver = await listen(app);

process.stdout.write(JSON.stringify({ resource: rserver.address().port, facilitator: fport }) + "\n");
const stop = () => { rserver.close(); fserver.close(); process.exit(0); };
process.stdin.on("end", stop);
process.stdin.resume();
process.on("SIGTERM", stop);
