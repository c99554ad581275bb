/*
 * Builds the built-in asset tables, derives a content hash for a table, and checks a payment
 * requirement against it. The production table is the default one with other chains removed, so
 * both share their entries' values. resolve_requirement narrows step by step: a valid network, a
 * known pair of network and asset, matching decimals if declared, then the pinned EIP-712 name and
 * version. The first failure ends it with an error.
 */
#include "payments/asset_registry.h"

#include "payments/canonical_json.h"
#include "payments/labelled_hash.h"

namespace orv::payments {

namespace {

// Meant for ids fixed in the code: one that does not parse goes to bug() rather than into a
// returned error, with `what` naming the entry. The result has 6 decimals and no equivalence
// class, so an asset with another precision needs a change here first.
AssetEntry entry(std::string_view id, std::string_view what, std::string x402, std::string symbol, std::string display,
                 std::optional<std::string> eip_name, std::optional<std::string> eip_version) {
  auto parsed = parse_caip19(id);
  if (!parsed) bug(std::string("static ") + std::string(what) + " id is valid CAIP-19");
  return AssetEntry{std::move(*parsed), std::move(x402),      6,         std::move(symbol), std::move(display),
                    std::nullopt,       std::move(eip_name), std::move(eip_version)};
}

}  // namespace

AssetRegistry AssetRegistry::builtin(const EntityId& signer) {
  AssetRegistry r;
  r.version = "orv-default-1";
  r.signer = signer;
  r.assets.push_back(entry("mock:orv/token:musd", "mock asset", "musd", "MUSD", "Mock USD (test asset, no value)",
                           std::nullopt, std::nullopt));
  r.assets.push_back(entry("eip155:84532/erc20:0x036CbD53842c5426634e7929541eC2318f3dCF7e", "base-sepolia USDC",
                           "0x036CbD53842c5426634e7929541eC2318f3dCF7e", "USDC", "USDC (Base Sepolia testnet)", "USDC",
                           "2"));
  r.assets.push_back(entry("eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "base USDC",
                           "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "USDC", "USDC (Base)", "USDC", "2"));
  r.assets.push_back(entry("solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp/token:EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",
                           "solana USDC", "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", "USDC", "USDC (Solana SPL)",
                           std::nullopt, std::nullopt));
  r.assets.push_back(entry("xrpl:0/slip44:144", "xrpl XRP", "XRP", "XRP", "XRP (XRP Ledger)", std::nullopt, std::nullopt));
  return r;
}

AssetRegistry AssetRegistry::production(const EntityId& signer) {
  AssetRegistry r = builtin(signer);
  r.version = "orv-production-1";
  // Starting from the full table means that a new entry in builtin also reaches production when
  // its chain passes this test.
  std::erase_if(r.assets, [](const AssetEntry& e) { return !caip2_is_production(e.id.chain); });
  return r;
}

// The hash covers the canonical JSON of the whole registry, with signer, signature and extension
// members. A reference taken before the signature is set therefore differs from one taken after.
Result<RegistryRef, RegistryError> AssetRegistry::registry_ref() const {
  json::Value doc = json::Object{};
  doc.set("version", version);
  json::Array assets_json;
  for (const auto& a : assets) {
    json::Value e = json::Object{};
    e.set("id", a.id.text);
    e.set("x402_asset", a.x402_asset);
    e.set("decimals", a.decimals);
    e.set("symbol", a.symbol);
    // An unset optional is left out rather than written as null, and the hash depends on that
    // choice.
    if (a.display_name) e.set("display_name", *a.display_name);
    if (a.equivalence_class) e.set("equivalence_class", *a.equivalence_class);
    if (a.eip712_name) e.set("eip712_name", *a.eip712_name);
    if (a.eip712_version) e.set("eip712_version", *a.eip712_version);
    assets_json.push_back(std::move(e));
  }
  doc.set("assets", std::move(assets_json));
  doc.set("signer", signer.to_hex());
  if (signature) doc.set("signature", hex_lower(*signature));
  add_extras(doc, extension);
  auto text = canonical_json(doc);
  if (!text) {
    return fail(RegistryError{RegistryError::Kind::Canonicalization,
                              "registry canonicalization failed: " + text.error().to_string()});
  }
  return RegistryRef{version, blake3_hex(*text)};
}

// The returned pointer goes into `assets`: it dangles once the registry is destroyed or its vector
// reallocates.
Result<const AssetEntry*, RegistryError> AssetRegistry::resolve_requirement(const PaymentRequirements& req) const {
  if (auto n = validate_network_caip2(req.network); !n) {
    return fail(RegistryError{RegistryError::Kind::Canonicalization,
                              "registry canonicalization failed: " + X402DocumentError::validation(n.error()).to_string()});
  }
  const AssetEntry* found = nullptr;
  for (const auto& a : assets) {
    // Both strings must match exactly, because an asset string has meaning only on its network;
    // the first match wins.
    if (a.id.chain.text == req.network && a.x402_asset == req.asset) {
      found = &a;
      break;
    }
  }
  if (found == nullptr) {
    return fail(RegistryError{RegistryError::Kind::UnknownAsset,
                              "asset `" + req.asset + "` on `" + req.network + "` is not in registry " + version +
                                  " — unregistered assets are hard-rejected on the money path"});
  }
  const json::Value* extra = req.extra ? &*req.extra : nullptr;
  if (extra != nullptr && extra->is_object()) {
    // Decimals may be left out, but a declared number must agree: 18 against a registry 6 would
    // misread the amount by a factor of 10^12.
    if (const json::Value* d = extra->find("decimals"); d != nullptr && d->is_unsigned()) {
      uint64_t declared = *d->as_u64();
      if (declared != found->decimals) {
        // The message caps the declared number at 255, so 300 is shown as 255; the comparison
        // above uses the full value.
        return fail(RegistryError{RegistryError::Kind::DecimalsMismatch,
                                  "decimals mismatch for `" + found->id.text + "`: declared " +
                                      std::to_string(declared > 255 ? 255 : declared) + ", registry " + version +
                                      " says " + std::to_string(found->decimals) +
                                      " — present-and-mismatched hard-rejects"});
      }
    }
  }
  // A field without a pin passes whatever was declared. With a pin it is mandatory: a missing
  // `extra`, a missing member and a non-string one are all reported as absent, and a version "1"
  // against a pinned "2" is refused too.
  auto pinned = [&](const std::optional<std::string>& pin, std::string_view field) -> Result<void, RegistryError> {
    if (!pin) return {};
    const json::Value* v = extra != nullptr && extra->is_object() ? extra->find(field) : nullptr;
    const std::string* declared = v != nullptr ? v->as_string() : nullptr;
    if (declared != nullptr && *declared == *pin) return {};
    return fail(RegistryError{RegistryError::Kind::Eip712Mismatch,
                              "EIP-712 domain " + std::string(field) + " mismatch for `" + found->id.text +
                                  "`: declared `" + (declared ? *declared : std::string("<absent>")) + "`, registry " +
                                  version + " pins `" + *pin +
                                  "` — the signing domain must be one this registry vouched for"});
  };
  if (auto r = pinned(found->eip712_name, "name"); !r) return fail(std::move(r.error()));
  if (auto r = pinned(found->eip712_version, "version"); !r) return fail(std::move(r.error()));
  return found;
}

}  // namespace orv::payments
