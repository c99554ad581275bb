// A mesh node of the core with sensing on, in a process of its own, driven
// one line at a time over standard input: one of the processes of the
// sensing line test. It is a member of one org (its authority directory),
// announces the owner certificate it holds, and takes the org's key as its
// sensing fleet root. argv: the PSK in hex, the authority directory, the
// entity seed in hex and the fleet root (the org key) in hex, then
// optionally the session timeout in ms (how soon a silent peer fails). On
// start it
// prints "ready <node_id> <public key hex> <port> <entity hex>", then
// answers each command with one line:
//   accept <node id> | connect <addr> <key hex> <node id> | start
//   announce                          -> "announced" | "error <text>"
//   route <node id>                   -> "route <next hop node id>"
//       the neighbour sensing messages for that node go to
//   sensor                            -> "sensor": sensor "t" answers readings
//   interest <producer> <interval ms> <lease ms> [owner root hex]
//                                     -> "installed" | "refused"
//       the owner root is the fleet root unless given
//   remove <producer> <interval ms>   -> "removed" | "none"
//   rows <producer> <interval ms> [owner root hex]
//                                     -> "rows <live peer rows of the key>"
//   served                            -> "served <interests this node serves>"
//   readings <producer>               -> "readings <count> <ok 0|1> <epochs>"
//       ok: every reading is sensor "t" of that interest, signed by the
//       producer for the fleet root, on the continuous stream, sequences
//       strictly increasing within an epoch, sampled at half the interval
//       or faster
//   phase <producer> <interval ms>    -> "phase none|unconfirmed|confirmed|broken"
//   lost <producer> <interval ms>     -> "lost 0|1": the key is marked lost
//       (the peer its producer was reached through failed)
//   tapped <from>                     -> "tapped <hash> ..."
//       short digests of the attestation bytes signed here (from = own
//       id) or accepted from peer <from>, in order
//   withdraw <to> <interval ms> <period ms>
//                                     -> "withdrew <hash>" | "none"
//       as producer, says to neighbour <to> that it serves the interest of
//       that interval at <period> at the fastest (a signed withdrawal next
//       in its own sequence); <hash> is the short digest of those bytes
//   counters                          -> "counters <name>=<value> ...
//   quit                              -> shuts the node down and exits 0
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/hex.h"
#include "mesh/discovery/announce.h"
#include "mesh/session/peer_send.h"
#include "sensing/attestation.h"
#include "sensing/host.h"
#include "mesh/sensing/sensing_node.h"
#include "mesh/test_support.h"
#include "support/node_commands.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {
namespace {

using namespace testing;
using sensing::Duration;

constexpr size_t kMaxTapped = 2000;

class Sensor final : public sensing::SensingProvider {
 public:
  sensing::ProviderAnswer sample(const sensing::SensingInterest&) override {
    return {sensing::ProviderAnswer::Kind::kReading, Duration::from_secs(5), 0};
  }
};

sensing::SensingInterest interest_for(uint64_t producer, uint64_t interval_ms, const sensing::Digest32& root) {
  sensing::SensingInterest i;
  i.name = "t";
  i.interval = Duration::from_millis(interval_ms);
  i.selector = sensing::TargetSelector::single(producer);
  i.owner_root = root;
  return i;
}

struct Seen {
  std::mutex mu;
  std::vector<SensingReading> readings;
  std::map<uint64_t, std::vector<std::string>> tapped;
  std::vector<uint8_t> last_signed;  // the latest attestation this node signed
};

int run(char** argv) {
  SecretKey32 psk;
  std::array<uint8_t, 32> seed{};
  sensing::Digest32 root{};
  if (!hex::decode_into(argv[1], psk.span()) || !hex::decode_into(argv[3], seed) || !hex::decode_into(argv[4], root))
    return 2;
  auto keypair = identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
  TestRuntime rt;
  MeshConfig config = test_config(psk);
  config.heartbeat_interval = 250ms;
  if (argv[5]) config.session_timeout = std::chrono::milliseconds(std::stoul(argv[5]));
  config.node_authority_dir = argv[2];
  config.emit_owner_cert = true;
  config.sensing_enabled = true;
  config.sensing_owner_root = root;
  // Holders keep a registration 3 s: a cut link shows as a lapsed row soon.
  config.sensing_refresh_period = 3s;
  auto node = build(rt, config, keypair);
  const uint64_t own_id = node->node_id();
  NodeSensing& sensing = *node->sensing();
  auto seen = std::make_shared<Seen>();
  std::map<uint64_t, uint64_t> intervals;  // producer -> interval of the installed interest, ms
  sensing.set_delivery([seen](const SensingReading& r) {
    std::lock_guard lock(seen->mu);
    seen->readings.push_back(r);
  });
  sensing.set_attestation_tap([seen, own_id](uint64_t from, std::span<const uint8_t> bytes) {
    const auto digest = hash::blake3(bytes);
    std::lock_guard lock(seen->mu);
    if (from == own_id) seen->last_signed.assign(bytes.begin(), bytes.end());
    auto& list = seen->tapped[from];
    if (list.size() < kMaxTapped) list.push_back(hex::encode(std::span<const uint8_t>(digest.data(), 8)));
  });

  std::cout << orv::testing::ready_words(*node) << " " << node->identity().entity_id().to_hex() << std::endl;
  orv::testing::serve_lines(*node, rt, [&](const std::string& cmd, std::istringstream& in) -> std::optional<std::string> {
    std::string out;
    uint64_t producer = 0, interval_ms = 0, lease_ms = 0;
    if (cmd == "announce") {
      AnnounceRequest request;
      request.force = true;
      auto r = rt.block_on(node->discovery().announcements().announce(request));
      out = r ? "announced" : "error " + r.error().to_string();
    } else if (cmd == "route") {
      in >> producer;
      out = "route " + std::to_string(sensing_next_hop(*node, producer));
    } else if (cmd == "sensor") {
      sensing.set_provider(std::make_shared<Sensor>());
      out = "sensor";
    } else if (cmd == "interest") {
      in >> producer >> interval_ms >> lease_ms;
      sensing::Digest32 owner = root;
      if (std::string given; in >> given && !hex::decode_into(given, owner)) return "error bad owner root";
      intervals[producer] = interval_ms;
      const bool ok = sensing.install_interest(producer, interest_for(producer, interval_ms, owner),
                                               Duration::from_millis(interval_ms), Duration::from_millis(lease_ms));
      out = ok ? "installed" : "refused";
    } else if (cmd == "remove") {
      in >> producer >> interval_ms;
      out = sensing.remove_interest(producer, interest_for(producer, interval_ms, root).digest()) ? "removed" : "none";
    } else if (cmd == "rows") {
      in >> producer >> interval_ms;
      sensing::Digest32 owner = root;
      if (std::string given; in >> given && !hex::decode_into(given, owner)) return "error bad owner root";
      const sensing::SensingRowKey key{"t", interest_for(producer, interval_ms, owner).digest(), producer};
      out = "rows " + std::to_string(sensing.live_peer_rows(key));
    } else if (cmd == "served") {
      out = "served " + std::to_string(sensing.served_interests());
    } else if (cmd == "readings") {
      in >> producer;
      const uint64_t interval = intervals[producer];
      const auto digest = interest_for(producer, interval, root).digest();
      std::lock_guard lock(seen->mu);
      size_t count = 0;
      bool ok = true;
      std::map<uint64_t, uint64_t> last_by_epoch;
      for (const auto& r : seen->readings) {
        const auto& a = r.attestation;
        if (a.producer != producer) continue;
        ++count;
        if (a.name != "t" || a.interest_digest != digest || a.owner_root != root || !r.continuous) ok = false;
        if (Duration::from_millis(interval / 2) < a.interval) ok = false;
        auto [it, first] = last_by_epoch.try_emplace(a.epoch, a.sequence);
        if (!first) {
          if (a.sequence <= it->second) ok = false;
          it->second = a.sequence;
        }
      }
      out = "readings " + std::to_string(count) + " " + (ok ? "1" : "0") + " " + std::to_string(last_by_epoch.size());
    } else if (cmd == "phase") {
      in >> producer >> interval_ms;
      const sensing::SensingRowKey key{"t", interest_for(producer, interval_ms, root).digest(), producer};
      const auto phase = sensing.continuity_of(key);
      out = "phase ";
      if (!phase) out += "none";
      else if (*phase == sensing::ContinuityPhase::kUnconfirmed) out += "unconfirmed";
      else if (*phase == sensing::ContinuityPhase::kConfirmed) out += "confirmed";
      else out += "broken";
    } else if (cmd == "lost") {
      in >> producer >> interval_ms;
      const sensing::SensingRowKey key{"t", interest_for(producer, interval_ms, root).digest(), producer};
      out = std::string("lost ") + (sensing.key_lost(key) ? "1" : "0");
    } else if (cmd == "tapped") {
      uint64_t from = 0;
      in >> from;
      std::lock_guard lock(seen->mu);
      out = "tapped";
      for (const auto& h : seen->tapped[from]) out += " " + h;
    } else if (cmd == "withdraw") {
      uint64_t to = 0, period_ms = 0;
      in >> to >> interval_ms >> period_ms;
      std::optional<sensing::SignedSensingAttestation> last;
      {
        std::lock_guard lock(seen->mu);
        if (!seen->last_signed.empty()) {
          if (auto d = sensing::SignedSensingAttestation::decode(seen->last_signed)) last = *d;
        }
      }
      const auto digest = interest_for(own_id, interval_ms, root).digest();
      if (!last || last->attestation.interest_digest != digest) return "none";
      // Next in the producer's own order, so every hop takes it as fresh.
      sensing::SensingAttestation a = last->attestation;
      a.status = sensing::AttestationStatus{sensing::AttestationStatus::kWithdrawal, 0};
      a.validity.reset();
      a.sequence += 1000;
      a.interval = Duration::from_millis(period_ms);
      auto signed_a = sensing::sign_attestation(a, own_id, keypair);
      if (!signed_a) return "none";
      auto bytes = signed_a->encode();
      if (!bytes) return "none";
      const auto hash = hash::blake3(std::span<const uint8_t>(*bytes));
      rt.block_on([](MeshNode& n, uint64_t to, std::vector<uint8_t> b) -> asio::awaitable<void> {
        spawn_peer_send(n, to, sensing::kContinuousStreamId, sensing::kSensingAttestationSubprotocol,
                        wire::SharedBytes::copy_of(std::span<const uint8_t>(b)));
        co_return;
      }(*node, to, std::move(*bytes)));
      out = "withdrew " + hex::encode(std::span<const uint8_t>(hash.data(), 8));
    } else if (cmd == "counters") {
      const auto& c = sensing.counters();
      std::ostringstream o;
      o << "counters signed=" << c.attestations_signed.load() << " accepted=" << c.attestations_accepted.load()
        << " relayed=" << c.relayed.load() << " delivered=" << c.delivered.load()
        << " registrations=" << c.registrations_applied.load() << " withdrawals=" << c.withdrawals_applied.load()
        << " withdrawals_sent=" << c.withdrawals_sent.load()
        << " rejected=" << c.rejected.load() << " stale=" << c.stale.load()
        << " out_of_order=" << c.out_of_order.load() << " owner_mismatches=" << c.owner_mismatches.load()
        << " breaks=" << sensing.continuity_breaks()
        << " changes=" << sensing.changes() << " keys_lost=" << c.keys_lost.load() << " paced=" << c.paced.load()
        << " redelivered=" << c.redelivered.load();
      out = o.str();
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
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s <psk hex> <authority dir> <entity seed hex> <fleet root hex> [session timeout ms]\n",
                 argv[0]);
    return 2;
  }
  return orv::mesh::run(argv);
}
