// The device side of enrollment: redeem an invite for a verified
// root -> device chain, and later trade that chain for a fresh one.
//
// Rendezvous locator: "address|noise static key (64 hex)|node id (decimal)".
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket_addr.h"
#include "identity/delegation_chain.h"
#include "identity/entity_keypair.h"
#include "mesh/mesh_node.h"
#include "sdk/enrollment_records.h"
#include "sdk/mesh_rpc_client.h"

namespace orv::sdk {

struct RendezvousLocator {
  std::string address;
  std::array<uint8_t, 32> static_key{};
  uint64_t node_id = 0;

  static std::optional<RendezvousLocator> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const RendezvousLocator&, const RendezvousLocator&) = default;
};

enum class EnrollErrorKind { Delegation, InvalidInvite, NoDeviceIdentity, Transport };
struct EnrollError : AreaError<EnrollErrorKind> {
  std::optional<DelegationError> delegation;  // Delegation
};

// The node that carries the calls, and the device identity being enrolled.
struct EnrollmentMesh {
  std::shared_ptr<mesh::MeshNode> node;
  std::optional<identity::EntityKeypair> identity;

  // Opens a session to the peer: "invalid configuration: invalid relay
  // address: {}" for an address that does not parse, "adapter error: {}"
  // for a failed connect. An existing session to the node is reused.
  asio::awaitable<Result<void, SdkError>> connect_peer_addr(std::string address, std::array<uint8_t, 32> key,
                                                            uint64_t node_id) const;
};

struct EnrollmentClient {
  static asio::awaitable<Result<identity::DelegationChain, EnrollError>> enroll(EnrollmentMesh mesh,
                                                                                std::string invite, std::string name,
                                                                                std::vector<std::string> tags);
  static asio::awaitable<Result<identity::DelegationChain, EnrollError>> renew(EnrollmentMesh mesh,
                                                                               std::string rendezvous,
                                                                               identity::DelegationChain chain);
};

}  // namespace orv::sdk
