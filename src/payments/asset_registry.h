// The built-in asset registries: which (network, x402 asset) pairs money
// may move in, with their decimals and pinned EIP-712 signing domains.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "payments/caip.h"
#include "payments/envelope.h"
#include "payments/registry_ref.h"
#include "payments/x402_documents.h"

namespace orv::payments {

struct RegistryError {
  enum class Kind : uint8_t { UnknownAsset, DecimalsMismatch, Eip712Mismatch, Canonicalization };
  Kind kind = Kind::Canonicalization;
  std::string text;  // the whole display text
  std::string to_string() const { return text; }
};

struct AssetEntry {
  AssetId id;
  std::string x402_asset;
  uint8_t decimals = 6;
  std::string symbol;
  std::optional<std::string> display_name;
  std::optional<std::string> equivalence_class;
  std::optional<std::string> eip712_name;
  std::optional<std::string> eip712_version;
};

struct AssetRegistry {
  std::string version;
  std::vector<AssetEntry> assets;
  EntityId signer;
  std::optional<Signature64> signature;
  ExtraMembers extension;

  static AssetRegistry builtin(const EntityId& signer);     // "orv-default-1"
  static AssetRegistry production(const EntityId& signer);  // "orv-production-1"

  Result<RegistryRef, RegistryError> registry_ref() const;
  Result<const AssetEntry*, RegistryError> resolve_requirement(const PaymentRequirements& requirement) const;
};

}  // namespace orv::payments
