// The identity of a payment authorization (not of the envelope it came in),
// and the payer-side filter of settleable requirements.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "payments/x402_documents.h"

namespace orv::payments {

Result<std::string, std::string> replay_identity(const PaymentPayload& payload);

// Only the keys matter: the CAIP-2 namespaces the payer has a signer for.
template <class Signer>
using SignerMap = std::map<std::string, std::shared_ptr<Signer>>;

bool network_is_settleable_with(const std::map<std::string, bool>& namespaces, const PaymentRequirements& r);

template <class Signer>
bool network_is_settleable(const SignerMap<Signer>& signers, const PaymentRequirements& r) {
  std::map<std::string, bool> ns;
  for (const auto& [k, v] : signers) ns.emplace(k, true);
  return network_is_settleable_with(ns, r);
}

}  // namespace orv::payments
