// The identity family of the module: the Identity class, the permission-token
// functions and the key functions. Each registration step adds its names at
// the place registry.cpp gives it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/function.h"
#include "core/module_builder.h"
#include "identity/entity_keypair.h"
#include "identity/identity.h"
#include "identity/delegation_chain.h"
#include "identity/issuer_revocations.h"
#include "sdk/enrollment_records.h"
#include "sdk/operator_enrollment.h"

namespace orv::py::identity {

// What a Python Identity holds. `shared` carries the keypair and the token
// cache, both shared by every object at_generation made from the same
// original; the generation is the object's own and never changes.
struct IdentityValue {
  std::shared_ptr<const orv::identity::Identity> shared;
  std::uint32_t generation = 0;

  const orv::identity::EntityKeypair& keypair() const { return shared->keypair(); }
};

const Class<IdentityValue>& identity_class();

// What a Python RevocationRegistry holds: the floors, shared with every
// verification given the registry.
struct RevocationRegistryValue {
  std::shared_ptr<orv::identity::IssuerRevocations> floors;
};
const Class<RevocationRegistryValue>& revocation_registry_class();
// A new Python Identity holding the key of `seed`, at `generation`, with a
// new, empty token cache.
Ref new_identity(std::span<const std::uint8_t, 32> seed, std::uint32_t generation);

// Identity; then parse_token, verify_token, verify_signature,
// token_is_expired, delegate_token, channel_hash.
void register_identity_and_token_functions(ModuleBuilder& m);
// What a Python DelegationChain holds.
struct ChainValue {
  std::shared_ptr<const orv::identity::DelegationChain> chain;
};
const Class<ChainValue>& delegation_chain_class();
// A new Python DelegationChain holding `chain`.
Ref new_delegation_chain(orv::identity::DelegationChain chain);
// What a Python InviteToken holds.
struct InviteValue {
  orv::sdk::InviteToken invite;
};
const Class<InviteValue>& invite_token_class();
// DelegationChain.
void register_delegation_chain(ModuleBuilder& m);
// What a Python JoinRequest holds.
struct RequestValue {
  orv::sdk::JoinRequest request;
};
const Class<RequestValue>& join_request_class();
// JoinRequest, JoinOutcome.
void register_join_classes(ModuleBuilder& m);
// What a Python OperatorEnrollment holds: the state its enrollment services
// share with it.
struct OperatorValue {
  std::shared_ptr<orv::sdk::OperatorEnrollment> op;
};
const Class<OperatorValue>& operator_enrollment_class();
// OperatorEnrollment.
void register_operator_enrollment(ModuleBuilder& m);
// What a Python DeviceEnrollment holds: the device's key and generation, its
// grant, where to renew it and when it enrolled. Immutable.
struct DeviceEnrollmentValue {
  std::shared_ptr<const orv::identity::EntityKeypair> device;
  std::uint32_t generation = 0;
  std::shared_ptr<const orv::identity::DelegationChain> chain;
  std::string rendezvous;
  std::uint64_t enrolled_at = 0;
};
const Class<DeviceEnrollmentValue>& device_enrollment_class();
// DeviceEnrollment.
void register_device_enrollment(ModuleBuilder& m);
// InviteToken.
void register_invite_token(ModuleBuilder& m);
// RevocationRegistry.
void register_revocation_registry(ModuleBuilder& m);
// derive_child_identity, default_revocation_store_path.
void register_key_functions(ModuleBuilder& m);
// fingerprint.
void register_fingerprint_function(ModuleBuilder& m);

}  // namespace orv::py::identity
