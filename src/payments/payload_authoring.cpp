/*
 * Turns a payment demand's requirements into the scheme payload that answers them, along two
 * routes. For XRPL and Solana, one coroutine condenses the requirements into an intent, hands that
 * to the signer and wraps the encoded text that comes back. For EVM, the caller derives an
 * authorization from the quote, builds typed data from it for signing, then passes the same
 * authorization with the signature to the payload builder. The functions share no state;
 * requirements are checked before a document or intent is produced, and each refusal is returned
 * as a validation error.
 */
#include "payments/payload_authoring.h"

#include "common/base64.h"
#include "common/hash.h"
#include "common/hex.h"
#include "payments/amount.h"
#include "payments/labels.h"
#include "payments/payment_signer.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete after
// inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {

namespace {

X402DocumentError invalid(std::string m) { return X402DocumentError::validation(std::move(m)); }

// An `extra` that is not an object looks the same as a missing key: both give null. So `"extra":
// []` passes a caller's presence check and is refused at the first required member instead.
const json::Value* member(const std::optional<json::Value>& extra, std::string_view key) {
  return extra && extra->is_object() ? extra->find(key) : nullptr;
}

json::Value field(std::string_view name, std::string_view type) {
  json::Value v = json::Object{};
  v.set("name", name);
  v.set("type", type);
  return v;
}

}  // namespace

std::string SvmTransferIntent::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("network").value(network);
  w.key("mint").value(mint);
  w.key("pay_to").value(pay_to);
  w.key("amount").value(amount);
  w.key("fee_payer").value(fee_payer);
  w.key("memo");
  if (memo) w.value(*memo);
  else w.null();
  w.end_object();
  return out;
}

std::string XrplPaymentIntent::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("network").value(network);
  w.key("asset").value(asset);
  w.key("pay_to").value(pay_to);
  w.key("amount").value(amount);
  w.key("invoice_id").value(invoice_id);
  // The key is written either way. The test is for presence, not value, so tag 0 comes out as 0
  // and only a missing tag as null.
  w.key("destination_tag");
  if (destination_tag) w.value(*destination_tag);
  else w.null();
  w.key("source_tag");
  if (source_tag) w.value(*source_tag);
  else w.null();
  w.end_object();
  return out;
}

// Success has two forms: a tag, or an empty optional when the member is absent or null. Callers
// must check the Result before looking at the optional inside.
Result<std::optional<uint32_t>, X402DocumentError> extra_u32_tag(const std::optional<json::Value>& extra,
                                                                 std::string_view name) {
  const json::Value* v = member(extra, name);
  if (v == nullptr || v->is_null()) return std::optional<uint32_t>();
  // The comparison comes before the narrowing cast: 4294967295 is accepted, while 4294967296 is
  // refused rather than wrapping to tag 0.
  if (auto u = v->as_u64(); u && *u <= UINT32_MAX) return std::optional<uint32_t>(static_cast<uint32_t>(*u));
  return fail(invalid("requirements.extra." + std::string(name) + " must be a u32 tag"));
}

// In the refusal texts below, "the spec" is the x402 exact-SVM scheme's
// specification, whose required members they name; callers match the texts.
Result<SvmTransferIntent, X402DocumentError> author_exact_svm(const PaymentRequirements& r) {
  if (r.scheme != "exact") return fail(invalid("exact-SVM authoring got scheme `" + r.scheme + "`"));
  // "solana:" is 7 characters, so a size of 7 means an empty reference. What follows the colon is
  // not examined further.
  if (!r.network.starts_with("solana:") || r.network.size() <= 7) {
    return fail(invalid("exact-SVM authoring needs a CAIP-2 solana network (`solana:<reference>`), got `" + r.network + "`"));
  }
  if (!r.extra) {
    return fail(invalid("exact-SVM requirements carry no `extra` — the spec requires extra.feePayer (the facilitator "
                        "account sponsoring transaction fees)"));
  }
  const json::Value* fee = member(r.extra, "feePayer");
  if (fee == nullptr || !fee->is_string() || fee->as_string()->empty()) {
    return fail(invalid("requirements.extra.feePayer (spec-required fee sponsor) missing"));
  }
  // Filled by position, and the first five members are all strings: a reordering of the struct
  // would still compile and put values under the wrong names. The asset becomes the mint.
  SvmTransferIntent i{r.network, r.asset, r.pay_to, r.amount, *fee->as_string(), std::nullopt};
  // Unlike the XRPL tags, a memo that is present but null is an error, not an absence. An empty
  // string is accepted and kept as a memo.
  if (const json::Value* memo = member(r.extra, "memo")) {
    if (!memo->is_string()) return fail(invalid("requirements.extra.memo must be a string"));
    // Counts bytes, not characters: 256 pass and 257 do not, and a character that takes two bytes
    // in UTF-8 counts twice.
    if (memo->as_string()->size() > 256) {
      return fail(invalid("requirements.extra.memo is " + std::to_string(memo->as_string()->size()) +
                          " bytes; the spec caps it at 256"));
    }
    i.memo = *memo->as_string();
  }
  return i;
}

Result<XrplPaymentIntent, X402DocumentError> author_exact_xrpl(const PaymentRequirements& r) {
  if (r.scheme != "exact") return fail(invalid("exact-XRPL authoring got scheme `" + r.scheme + "`"));
  if (!r.network.starts_with("xrpl:") || r.network.size() <= 5) {
    return fail(invalid("exact-XRPL authoring needs a CAIP-2 xrpl network (`xrpl:<reference>`), got `" + r.network + "`"));
  }
  if (!r.extra) {
    return fail(invalid("exact-XRPL requirements carry no `extra` — the pinned scheme requires extra.invoiceId (the "
                        "quote-binding invoice)"));
  }
  // Presence alone decides, so even a null issuer refuses the offer, including when the asset is
  // "XRP".
  bool issuer = member(r.extra, "issuer") != nullptr;
  if (r.asset != "XRP" || issuer) {
    return fail(invalid("exact-XRPL is XRP-only pending the IOU amount-domain review (asset `" + r.asset + "`" +
                        (issuer ? ", issuer present" : "") + ") — see PAYMENTS_XRPL_ENABLEMENT_PLAN.md WS-0"));
  }
  // Parsed only to validate it. The intent carries the amount's original text.
  if (auto a = parse_amount_u128(r.amount); !a) return fail(invalid("exact-XRPL amount (drops): " + a.error().to_string()));
  const json::Value* inv = member(r.extra, "invoiceId");
  if (inv == nullptr || !inv->is_string() || inv->as_string()->empty()) {
    return fail(invalid("requirements.extra.invoiceId (spec-required quote binding) missing"));
  }
  auto dest = extra_u32_tag(r.extra, "destinationTag");
  if (!dest) return fail(std::move(dest.error()));
  auto src = extra_u32_tag(r.extra, "sourceTag");
  if (!src) return fail(std::move(src.error()));
  // The two tags are adjacent and of the same type, so swapping them would compile. Either may
  // still be an empty optional here.
  return XrplPaymentIntent{r.network, r.asset, r.pay_to, r.amount, *inv->as_string(), *dest, *src};
}

Result<json::Value, X402DocumentError> author_exact_svm_result(std::string_view tx) {
  if (tx.empty()) return fail(invalid("exact-SVM wallet returned an empty transaction"));
  // Decoding is only a check: the bytes are dropped and the wallet's own text goes into the
  // payload unchanged.
  if (auto d = base64::decode(tx); !d) return fail(invalid("exact-SVM wallet returned a non-base64 transaction: " + d.error()));
  json::Value v = json::Object{};
  v.set("transaction", tx);
  return v;
}

Result<json::Value, X402DocumentError> author_exact_xrpl_result(std::string_view blob) {
  if (blob.empty()) return fail(invalid("exact-XRPL wallet returned an empty transaction blob"));
  if (auto d = hex::decode(blob); !d) {
    // The decoder quotes the offending character; a signer's output is
    // never echoed into an error, so only its position is named.
    std::string why = d.error();
    // Keeps the text from the marker onward and replaces what stood before it, so "Invalid
    // character 'g' at position 3" would become "Invalid character at position 3".
    if (auto at = why.find(" at position "); at != std::string::npos) why = "Invalid character" + why.substr(at);
    return fail(invalid("exact-XRPL wallet returned a non-hex transaction blob: " + why));
  }
  json::Value v = json::Object{};
  v.set("signedTxBlob", blob);
  return v;
}

// The arguments are taken by value so that the coroutine frame owns them across the wait for the
// signer; references could dangle by then. The intent is built first, so refused requirements
// never reach the signer. `ns` picks the branch, and the author function then checks the network's
// prefix itself, so a mismatch between the two ends there. `signer` must not be null.
asio::awaitable<Result<json::Value, std::string>> author_opaque_blob_payload(std::string ns, PaymentRequirements r,
                                                                             std::shared_ptr<const PaymentSigner> signer) {
  if (ns == "xrpl") {
    auto intent = author_exact_xrpl(r);
    if (!intent) co_return fail(intent.error().to_string());
    auto text = co_await signer->author_xrpl_payment(std::move(*intent));
    if (!text) co_return fail("settlement signer: " + text.error());
    auto p = author_exact_xrpl_result(*text);
    if (!p) co_return fail(p.error().to_string());
    co_return std::move(*p);
  }
  if (ns == "solana") {
    auto intent = author_exact_svm(r);
    if (!intent) co_return fail(intent.error().to_string());
    auto text = co_await signer->author_svm_transaction(std::move(*intent));
    if (!text) co_return fail("settlement signer: " + text.error());
    auto p = author_exact_svm_result(*text);
    if (!p) co_return fail(p.error().to_string());
    co_return std::move(*p);
  }
  // "eip155" ends here too, since EVM payloads are built from typed data by the functions below.
  co_return fail("no opaque-blob payload author for namespace `" + ns + "`");
}

// Derives everything from the quote and the payer, with no clock or randomness, so repeating the
// call gives an identical authorization. EIP-3009 lets a payer's nonce be used once, so two
// signatures for one quote cannot both settle. The nonce hashes the payer's text as given: the
// address must be spelled the same way each time, letter case included.
TransferAuthorization exact_evm_authorization(const PaymentQuote& quote, std::string_view payer) {
  std::string input(labels::kExactEvmNonce);
  input += quote.quote_id;
  input += payer;
  TransferAuthorization a;
  a.nonce = "0x" + hex::encode(hash::blake3(hash::as_bytes(input)));
  uint64_t issued = quote.issued_at_ns / 1'000'000'000ULL;
  // Starts a minute before issue, because the token requires the block time to be past validAfter.
  // The clamp stops the unsigned subtraction from wrapping for small times.
  a.valid_after = issued < 60 ? 0 : issued - 60;
  uint64_t expiry = quote.expires_at_ns / 1'000'000'000ULL;
  // The hour runs from the back-dated start. Issued at second 1000 and expiring at 1300, the
  // window is 940 to 1300; with a distant expiry it would end at 4540. A quote that expires too
  // early gives an empty window, which author_exact_evm refuses.
  a.valid_before = std::min(a.valid_after + 3600, expiry);
  a.from = std::string(payer);
  a.to = quote.requirements.value.pay_to;
  a.value = quote.requirements.value.amount;
  return a;
}

Result<json::Value, X402DocumentError> author_exact_evm(const PaymentRequirements& r, const TransferAuthorization& a) {
  if (r.scheme != "exact") return fail(invalid("exact-EVM authoring got scheme `" + r.scheme + "`"));
  std::size_t colon = r.network.find(':');
  if (colon == std::string::npos) return fail(invalid("network `" + r.network + "` is not CAIP-2"));
  if (r.network.substr(0, colon) != "eip155") {
    return fail(invalid("exact-EVM authoring needs an eip155 network, got `" + r.network + "`"));
  }
  std::string reference = r.network.substr(colon + 1);
  uint64_t chain_id = 0;
  bool ok = !reference.empty();
  for (char c : reference) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The bound holds exactly when chain_id * 10 + d fits in 64 bits: 18446744073709551615 is
    // accepted, the same number ending in 6 is not. The digit tests come first, so the wrapped `d`
    // of a non-digit is never used.
    if (c < '0' || c > '9' || chain_id > (UINT64_MAX - d) / 10) {
      ok = false;
      break;
    }
    chain_id = chain_id * 10 + d;
  }
  if (!ok) return fail(invalid("eip155 reference `" + reference + "` is not a chain id"));
  if (!r.extra) {
    return fail(invalid("exact-EVM requirements carry no `extra` — the EIP-712 domain needs the token's {name, version}"));
  }
  const json::Value* name = member(r.extra, "name");
  if (name == nullptr || !name->is_string()) return fail(invalid("requirements.extra.name (EIP-712 domain name) missing"));
  const json::Value* version = member(r.extra, "version");
  if (version == nullptr || !version->is_string()) {
    return fail(invalid("requirements.extra.version (EIP-712 domain version) missing"));
  }
  // Compared as exact text, so an address differing only in letter case is refused. This ties what
  // gets signed to the offer in `r`.
  if (a.to != r.pay_to) return fail(invalid("authorization recipient differs from requirements.payTo"));
  if (a.value != r.amount) return fail(invalid("authorization value differs from requirements.amount"));
  if (a.valid_after >= a.valid_before) {
    return fail(invalid("authorization validity window is empty: validAfter (" + std::to_string(a.valid_after) +
                        ") >= validBefore (" + std::to_string(a.valid_before) + ")"));
  }
  json::Value types = json::Object{};
  types.set("EIP712Domain", json::Array{field("name", "string"), field("version", "string"), field("chainId", "uint256"),
                                        field("verifyingContract", "address")});
  // EIP-712 hashes the member names, types and their order. Changing any of them changes the
  // digest, and the token would no longer accept the signature.
  types.set("TransferWithAuthorization",
            json::Array{field("from", "address"), field("to", "address"), field("value", "uint256"),
                        field("validAfter", "uint256"), field("validBefore", "uint256"), field("nonce", "bytes32")});
  json::Value domain = json::Object{};
  domain.set("name", *name);
  domain.set("version", *version);
  domain.set("chainId", chain_id);
  // The asset is the token contract that verifies the signature, so a signature for one token or
  // chain does not hold on another.
  domain.set("verifyingContract", r.asset);
  json::Value message = json::Object{};
  message.set("from", a.from);
  message.set("to", a.to);
  message.set("value", a.value);
  // The uint256 members of the message go out as decimal strings, like the amount, whereas chainId
  // above is a number.
  message.set("validAfter", std::to_string(a.valid_after));
  message.set("validBefore", std::to_string(a.valid_before));
  message.set("nonce", a.nonce);
  json::Value doc = json::Object{};
  doc.set("types", std::move(types));
  doc.set("primaryType", "TransferWithAuthorization");
  doc.set("domain", std::move(domain));
  doc.set("message", std::move(message));
  return doc;
}

// Must get the same authorization that was signed: the verifier rebuilds the digest from these
// members, so any difference invalidates the signature. The signature is inserted as given,
// without a check.
json::Value exact_evm_payload(const TransferAuthorization& a, std::string_view signature) {
  json::Value auth = json::Object{};
  auth.set("from", a.from);
  auth.set("to", a.to);
  auth.set("value", a.value);
  auth.set("validAfter", std::to_string(a.valid_after));
  auth.set("validBefore", std::to_string(a.valid_before));
  auth.set("nonce", a.nonce);
  json::Value v = json::Object{};
  v.set("signature", signature);
  v.set("authorization", std::move(auth));
  return v;
}

}  // namespace orv::payments
