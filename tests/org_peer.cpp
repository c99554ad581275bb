// A mesh node of the core with (or without) an installed org, in a process
// of its own, driven one line at a time over standard input: one of the
// processes of the org routing acceptance tests. argv: the PSK in hex, then
// either the node authority directory and the entity seed in hex, or a
// session timeout in ms (a plain node with 200 ms heartbeats), or nothing. On
// start it prints "ready <node_id> <public key hex> <port> <entity hex>",
// then answers each command with one line:
//   accept <node id>                    -> "accepted" | "error <text>"
//   connect <addr> <key hex> <node id>  -> "connected" | "error <text>"
//   start                               -> "started"
//   offer <service> [ttl s]             -> "announced" | "error <text>"
//       registers <service> as a same-org service and announces the node,
//       its records expiring after the ttl (300 s unless given)
//   changes                             -> "changes <n>"
//       how often this node published its audience registry's changes
//   members <service>                   -> "members <entity hex> ..."
//       who the org route table names for the owner audience's <service>
//   hops <entity hex>                   -> "hops <hop>:<applied> ..."
//       the org-scoped records of that signer this node has seen
//   raise <entity hex> <floor>          -> "raised" | "error <text>"
//       raises that member's revocation floor in this node's own org
//   neighbour <x> <s>                   -> "set"
//       routes to node <x> through neighbour <s>
//   via <x>                             -> "via <neighbour id>" | "via 0"
//       the neighbour the best route to <x> leaves through
//   withdrawals                         -> "withdrawals <believed> <sent>"
//       0x0C01 withdrawals believed, and this node's own sequence
//   reach <x> <key hex>                 -> "reached" | "error <text>"
//       a routed connect to <x> through the next hop of its best route
//   quit                                -> shuts the node down and exits 0
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "common/hex.h"
#include "mesh/discovery/announce.h"
#include "mesh/org/org_scoped_branch.h"
#include "mesh/test_support.h"
#include "support/node_commands.h"
#include "org/authority_install.h"
#include "org/org_grants.h"
#include "org/owner_state.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {
namespace {

using namespace testing;

std::optional<identity::EntityId> entity_of(const std::string& text) {
  std::array<uint8_t, 32> b{};
  if (!hex::decode_into(text, b)) return std::nullopt;
  return identity::EntityId(b);
}

int run(int argc, char** argv) {
  SecretKey32 psk;
  if (!hex::decode_into(argv[1], psk.span())) return 2;
  std::optional<identity::EntityKeypair> keypair;
  std::string dir;
  if (argc == 4) {
    dir = argv[2];
    std::array<uint8_t, 32> seed{};
    if (!hex::decode_into(argv[3], seed)) return 2;
    keypair = identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
  } else {
    keypair = identity::EntityKeypair::generate();
  }
  const auto self = keypair->entity_id();
  TestRuntime rt;
  MeshConfig config = test_config(psk);
  config.heartbeat_interval = 500ms;  // roomy: a loaded machine must not fake a death
  if (argc == 3) {
    const auto timeout_ms = std::strtoull(argv[2], nullptr, 10);
    if (timeout_ms == 0) return 2;
    config.heartbeat_interval = 200ms;
    config.session_timeout = std::chrono::milliseconds(timeout_ms);
  }
  std::shared_ptr<const org::OrgOwnerState> owner;
  org::OrgAuthoritySlots slots;
  auto calls = org::call_registry_for_node(0x7500);
  if (!dir.empty()) {
    config.node_authority_dir = dir;
    config.emit_owner_cert = true;
    auto loaded = org::OrgOwnerState::load(dir, self);
    if (!loaded) {
      std::cout << "error " << loaded.error().message << std::endl;
      return 1;
    }
    owner = *loaded;
    if (!org::install_org_authority(slots, *calls, owner)) return 1;
  }
  auto node = build(rt, config, std::move(*keypair));
  // A branch this program can read, on the same authority (one revocation
  // store per directory in a process, so the node's floors are these).
  std::shared_ptr<OrgScopedBranch> branch;
  if (owner) {
    branch = std::make_shared<OrgScopedBranch>(node, Clock::system());
    branch->host_routing(std::make_shared<OrgRoutingHost>(self, &slots, Clock::system()));
    node->receive().set_subprotocol_handler(kOrgAnnouncement, branch);
  }
  std::cout << orv::testing::ready_words(*node) << " " << self.to_hex() << std::endl;
  orv::testing::serve_lines(*node, rt, [&](const std::string& cmd, std::istringstream& in) -> std::optional<std::string> {
    std::string out;
    if (cmd == "offer") {
      std::string service;
      uint64_t ttl_secs = 0;
      in >> service;
      node->rpc().services().register_service(service, 1, 1);
      AnnounceRequest request;
      request.force = true;
      if (in >> ttl_secs) request.ttl = std::chrono::seconds(ttl_secs);
      auto r = rt.block_on(node->discovery().announcements().announce(request));
      out = r ? "announced" : "error " + r.error().to_string();
    } else if (cmd == "members") {
      std::string service;
      in >> service;
      out = "members";
      if (branch) {
        const auto row = org::org_audience_row(1, owner->owner_org().span(), owner->audience.discovery_id,
                                               org::capability_id(service));
        if (auto route = branch->routing()->table().route(row)) {
          for (const auto& m : route->members) out += " " + m.member.to_hex();
        }
      }
    } else if (cmd == "changes") {
      out = "changes " + std::to_string(branch ? branch->routing()->audience_changes_published() : 0);
    } else if (cmd == "hops") {
      std::string who;
      in >> who;
      out = "hops";
      auto signer = entity_of(who);
      if (branch && signer) {
        for (const auto& s : branch->replay().seen_from(signer->bytes))
          out += " " + std::to_string(s.hop) + ":" + (s.applied ? "1" : "0");
      }
    } else if (cmd == "raise") {
      std::string who;
      uint32_t floor = 0;
      in >> who >> floor;
      auto member = entity_of(who);
      if (!owner || !member) {
        out = "error no org or bad entity";
      } else {
        const std::vector<org::FloorRaise> raises{{owner->owner_org(), *member, floor}};
        auto r = owner->revocation->raise_floors(raises);
        out = r ? "raised" : "error " + r.error().message;
      }
    } else if (cmd == "neighbour") {
      uint64_t x = 0, via = 0;
      in >> x >> via;
      auto entry = node->sessions().peer(via);
      if (!entry) return "error no such neighbour";
      node->sessions().routes().set_neighbour_route(x, entry->path.endpoint, via);
      out = "set";
    } else if (cmd == "via") {
      uint64_t x = 0;
      in >> x;
      uint64_t through = 0;
      if (auto best = node->sessions().routes().best(x)) {
        for (uint64_t id : node->sessions().peer_ids()) {
          auto entry = node->sessions().peer(id);
          if (entry && entry->path.endpoint == best->next_hop) through = id;
        }
      }
      out = "via " + std::to_string(through);
    } else if (cmd == "reach") {
      uint64_t x = 0;
      std::string key_hex;
      in >> x >> key_hex;
      crypto::Key32 key{};
      auto best = node->sessions().routes().best(x);
      if (!hex::decode_into(key_hex, key)) {
        out = "error bad key";
      } else if (!best || !best->next_hop.is_direct()) {
        out = "error no direct next hop to " + std::to_string(x);
      } else {
        auto r = rt.block_on(node->handshakes().connect_via(best->next_hop.direct_addr(), key, x));
        out = r ? "reached" : "error " + r.error().to_string();
      }
    } else if (cmd == "withdrawals") {
      out = "withdrawals " + std::to_string(node->counters().withdrawals_accepted.load()) + " " +
            std::to_string(node->relays().next_withdrawal_sequence());
    } else {
      return std::nullopt;
    }
    return out;
  });
  rt.block_on(node->shutdown());
  return 0;
}

}  // namespace
}  // namespace orv::mesh

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s <psk hex> [<authority dir> <entity seed hex> | <session timeout ms>]\n", argv[0]);
    return 2;
  }
  return orv::mesh::run(argc, argv);
}
