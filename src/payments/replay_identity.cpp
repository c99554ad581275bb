/*
 * Derives one stable identity for a payment authorization and decides whether a payer can settle a
 * given requirement. replay_identity selects the identifying parts of the payload by scheme and
 * network namespace and refuses a pair it has no rule for. It then normalizes network and asset
 * and hashes everything under one label, so differing spellings of one authorization meet in the
 * same identity.
 */
#include "payments/replay_identity.h"

#include <cctype>

#include "common/base64.h"
#include "common/hex.h"
#include "payments/canonical_json.h"
#include "payments/labelled_hash.h"
#include "payments/labels.h"

namespace orv::payments {

namespace {

// Lower-cases first so that the prefix is found in either case: "0XAB" and "ab" both become "ab".
// The digits themselves are not checked.
std::string normalize_hexish(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (out.starts_with("0x")) out.erase(0, 2);
  return out;
}

// Rewrites the chain number in plain decimal, so "eip155:+007" becomes "eip155:7". Text that is no
// number, or one beyond 64 bits, comes back as it was.
std::string canonical_network(std::string_view network) {
  if (!network.starts_with("eip155:")) return std::string(network);
  std::string_view rest = network.substr(7);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::string(network);
  uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::string(network);
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the product cannot wrap. With n at 1844674407370955161, a
    // digit 5 reaches exactly UINT64_MAX and a 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::string(network);
    n = n * 10 + d;
  }
  return "eip155:" + std::to_string(n);
}

const std::string* string_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v ? v->as_string() : nullptr;
}

}  // namespace

Result<std::string, std::string> replay_identity(const PaymentPayload& p) {
  const std::string& scheme = p.accepted.scheme;
  const std::string& network = p.accepted.network;
  std::string_view ns = network_namespace(network);
  std::vector<std::string> parts;
  if (scheme == "mock" && ns == "mock") {
    auto c = canonical_json(p.payload);
    if (!c) return fail("mock payload not canonicalizable: " + c.error().to_string());
    parts.push_back(std::move(*c));
  } else if (scheme == "exact" && ns == "eip155") {
    const json::Value* auth = p.payload.find("authorization");
    if (auth == nullptr) return fail(std::string("exact-eip155 payload carries no `authorization` — no replay identity"));
    const std::string* from = string_member(*auth, "from");
    if (from == nullptr) return fail(std::string("exact-eip155 authorization carries no `from`"));
    const std::string* nonce = string_member(*auth, "nonce");
    if (nonce == nullptr) return fail(std::string("exact-eip155 authorization carries no `nonce`"));
    parts.push_back(normalize_hexish(*from));
    parts.push_back(normalize_hexish(*nonce));
  } else if (scheme == "exact" && ns == "solana") {
    const std::string* tx = string_member(p.payload, "transaction");
    if (tx == nullptr) return fail(std::string("exact-solana payload carries no `transaction` — no replay identity"));
    auto bytes = base64::decode(*tx);
    if (!bytes) return fail("exact-solana transaction is not base64: " + bytes.error());
    parts.emplace_back(bytes->begin(), bytes->end());
  } else if (scheme == "exact" && ns == "xrpl") {
    const std::string* blob = string_member(p.payload, "signedTxBlob");
    if (blob == nullptr) return fail(std::string("exact-xrpl payload carries no `signedTxBlob` — no replay identity"));
    // Hashing the decoded bytes keeps the hex spelling of the blob out of the identity.
    auto bytes = hex::decode(*blob);
    if (!bytes) return fail("exact-xrpl signedTxBlob is not hex: " + bytes.error());
    parts.emplace_back(bytes->begin(), bytes->end());
  } else {
    return fail("no replay identity defined for scheme `" + scheme + "` on `" + network +
                "` — refusing to fall back to hashing the payload wrapper, which would let an unsigned field mint a "
                "fresh identity for one authorization");
  }
  std::string cnet = canonical_network(network);
  // Case carries no identity in an eip155 address, but it does in base58 ones such as Solana's, so
  // other assets stay as written.
  std::string casset = network.starts_with("eip155:") ? normalize_hexish(p.accepted.asset) : p.accepted.asset;
  // The branches above leave one part, or two for eip155 (`from` and `nonce`), so the default may
  // read parts[1]. A branch that adds another count needs its own case.
  switch (parts.size()) {
    case 1:
      return derive_labelled_hash(labels::kReplayIdentity, {scheme, cnet, casset, parts[0]});
    default:
      return derive_labelled_hash(labels::kReplayIdentity, {scheme, cnet, casset, parts[0], parts[1]});
  }
}

bool network_is_settleable_with(const std::map<std::string, bool>& namespaces, const PaymentRequirements& r) {
  // A mock network needs neither a signer nor the `exact` scheme.
  if (r.network.size() >= 5 && r.network.starts_with("mock:")) return true;
  if (r.scheme != "exact") return false;
  std::string_view ns = network_namespace(r.network);
  if (ns != "eip155" && ns != "solana" && ns != "xrpl") return false;
  return namespaces.contains(std::string(ns));
}

}  // namespace orv::payments
