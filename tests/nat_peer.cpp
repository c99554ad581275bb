// A mesh node in a process of its own, run inside a network namespace of the
// NAT lab and driven one line at a time over standard input. argv: the PSK in
// hex, the address to bind ("10.0.0.2:0") and any of the flags "announce-key"
// (the node puts its Noise key in its announcements), "no-upgrade" (routed
// sessions are never moved to a direct path) and "lead=<ms>" (the lead a
// coordinator gives both ends of a punch). On start it prints
// "ready <node_id> <public key hex> <port>", then answers each command with
// one line (the common ones of node_commands.h, and):
//   classify                        -> "nat <class> <reflex|->" after a sweep
//   nat                             -> "nat <class> <reflex|->" as it stands
//   c_nat                           -> the same, read through the C face
//   override <addr> | clear         -> "nat <class> <reflex|->" afterwards
//   announce [tag ...]              -> "announced" | "error <text>"
//   peer_nat <node id>              -> "nat <class> <reflex|->" as announced
//   direct <node id> <key hex> <coordinator id> -> "connected" | "error <text>"
//   auto <node id> <key hex>        -> "connected" | "error <text>"
//   via <addr> <key hex> <node id>  -> "connected" | "error <text>": a routed
//       connect to <node id> through the node at <addr>
//   has_tag <node id> <tag>         -> "yes" | "no": the peer announced it
//   path <node id>                  -> "path <endpoint>" | "path -"
//   route <node id>                 -> "route <endpoint>" | "route -": the next
//       hop of the best live route to the node
//   stats                           -> "stats <name>=<n> ..."
//   c_stats                         -> the same, read through the C face
//   c_peer_nat <node id>            -> "nat <class>" as the C face reads it
//   open <node id> <stream id>      -> "opened" | "error <text>": holds one
//       stream to the peer open (decimal ids)
//   close                           -> "closed" | "error <text>": closes it
//   send <node id> <word>           -> "sent" | "error <text>"
//   recv                            -> "got [<word> ...]": everything queued
//   pid                             -> "pid <process id>"
//   quit                            -> shuts the node down and exits 0
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "capi/mesh_handle.h"
#include "common/hex.h"
#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"
#include "orv/orv.h"
#include "support/node_commands.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {
namespace {

using namespace testing;

std::string nat_line(NatClass cls, const std::optional<SocketAddr>& reflex) {
  return "nat " + std::string(nat_class_name(cls)) + " " + (reflex ? reflex->to_string() : std::string("-"));
}

// One line from the core's snapshot or the C face's record: both carry the
// counters under the same names.
template <class Stats>
std::string stats_line(const Stats& s) {
  std::ostringstream o;
  o << "stats attempted=" << s.punches_attempted << " succeeded=" << s.punches_succeeded
    << " failed=" << s.punches_failed << " relay_fallbacks=" << s.relay_fallbacks
    << " punch_timeouts=" << s.punch_timeouts << " punch_rejections=" << s.punch_rejections
    << " rendezvous_no_relay=" << s.rendezvous_no_relay << " upgrades_attempted=" << s.upgrades_attempted
    << " upgrades_succeeded=" << s.upgrades_succeeded << " upgrades_deferred_busy=" << s.upgrades_deferred_busy;
  return o.str();
}

// A text the C face hands out, or "<status>" when the call fails.
template <class F>
std::string c_text(F&& call) {
  char* t = nullptr;
  size_t n = 0;
  const int32_t status = call(&t, &n);
  if (status != 0) return "<" + std::to_string(status) + ">";
  std::string out(t, n);
  orv_free_string(t);
  return out;
}

int run(int argc, char** argv) {
  SecretKey32 psk;
  if (!hex::decode_into(argv[1], psk.span())) return 2;
  auto bind = SocketAddr::parse(argv[2]);
  if (!bind) return 2;
  TestRuntime rt;
  auto config = test_config(psk, *bind);
  config.handshake_timeout = 5s;
  for (int i = 3; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "announce-key") {
      config.announce_noise_pubkey = true;
    } else if (flag == "no-upgrade") {
      config.auto_direct_upgrade = false;
    } else if (flag.rfind("lead=", 0) == 0) {
      config.traversal.rendezvous_lead = std::chrono::milliseconds(std::stoul(flag.substr(5)));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  auto node = build(rt, config);
  std::cout << orv::testing::ready_words(*node) << std::endl;

  // The same node as a C host holds it, for the reads of the C face: a
  // record the C face made, so its exports take it as a mesh handle.
  OrvMeshHandle& handle = *orv::capi::new_record<OrvMeshHandle>();
  handle.node = node;

  auto read_peer = [](std::istringstream& in, uint64_t& id, crypto::Key32& key) {
    std::string key_hex;
    in >> id >> key_hex;
    return bool(in) && hex::decode_into(key_hex, key);
  };

  std::optional<MeshStream> stream;  // the one "open" made, until "close"
  auto own = [&](const std::string& cmd, std::istringstream& in) -> std::optional<std::string> {
    if (cmd == "classify") {
      rt.block_on(node->traversal().reclassify_nat());
      return nat_line(node->traversal().nat_type(), node->traversal().reflex_addr());
    }
    if (cmd == "nat") return nat_line(node->traversal().nat_type(), node->traversal().reflex_addr());
    if (cmd == "c_nat") {
      const std::string cls = c_text([&](char** t, size_t* n) { return orv_mesh_nat_type(&handle, t, n); });
      const std::string at = c_text([&](char** t, size_t* n) { return orv_mesh_reflex_addr(&handle, t, n); });
      return "nat " + cls + " " + (at.empty() ? std::string("-") : at);
    }
    if (cmd == "c_peer_nat") {
      uint64_t id = 0;
      in >> id;
      return "nat " + c_text([&](char** t, size_t* n) { return orv_mesh_peer_nat_type(&handle, id, t, n); });
    }
    if (cmd == "c_stats") {
      OrvTraversalStatsV2 s{};
      const int32_t status = orv_mesh_traversal_stats_v2(&handle, &s);
      if (status != 0) return "error " + std::to_string(status);
      return stats_line(s);
    }
    if (cmd == "override") {
      std::string text;
      in >> text;
      auto a = SocketAddr::parse(text);
      if (!a) return "error bad address";
      node->traversal().set_reflex_override(*a);
      return nat_line(node->traversal().nat_type(), node->traversal().reflex_addr());
    }
    if (cmd == "clear") {
      node->traversal().clear_reflex_override();
      return nat_line(node->traversal().nat_type(), node->traversal().reflex_addr());
    }
    if (cmd == "announce") {
      behavior::CapabilitySet set;
      std::string tag;
      while (in >> tag) set.insert_parsed(tag);
      AnnounceRequest request;
      request.capabilities = std::move(set);
      request.force = true;
      auto r = rt.block_on(node->discovery().announcements().announce_with_retry(std::move(request)));
      return r ? "announced" : "error " + r.error().to_string();
    }
    if (cmd == "peer_nat") {
      uint64_t id = 0;
      in >> id;
      return nat_line(node->traversal().peer_nat_type(id), node->traversal().peer_reflex_addr(id));
    }
    if (cmd == "direct" || cmd == "auto") {
      uint64_t id = 0, coordinator = 0;
      crypto::Key32 key{};
      if (!read_peer(in, id, key)) return "error bad node id or key";
      if (cmd == "direct") in >> coordinator;
      auto r = cmd == "direct" ? rt.block_on(node->traversal().connect_direct(id, key, coordinator))
                               : rt.block_on(node->traversal().connect_direct_auto(id, key));
      if (!r) return "error " + r.error().to_string() + " (" + std::to_string(r.error().c_status()) + ")";
      return "connected";
    }
    if (cmd == "via") {
      std::string addr, key_hex;
      uint64_t id = 0;
      in >> addr >> key_hex >> id;
      crypto::Key32 key{};
      auto a = SocketAddr::parse(addr);
      if (!a || !hex::decode_into(key_hex, key)) return "error bad address or key";
      auto r = rt.block_on(node->handshakes().connect_via(*a, key, id));
      return r ? "connected" : "error " + r.error().to_string();
    }
    if (cmd == "has_tag") {
      uint64_t id = 0;
      std::string tag;
      in >> id >> tag;
      return node->traversal().peer_has_tag(id, tag) ? "yes" : "no";
    }
    if (cmd == "path") {
      uint64_t id = 0;
      in >> id;
      auto e = node->sessions().peer(id);
      return e ? "path " + e->path.endpoint.to_string() : std::string("path -");
    }
    if (cmd == "route") {
      uint64_t id = 0;
      in >> id;
      auto hop = node->sessions().routes().best(id);
      return hop ? "route " + hop->next_hop.to_string() : std::string("route -");
    }
    if (cmd == "open") {
      uint64_t id = 0, stream_id = 0;
      in >> id >> stream_id;
      if (!in) return "error bad node or stream id";
      auto r = node->streams().open_stream(id, stream_id, {});
      if (!r) return "error " + r.error().to_string();
      stream = std::move(*r);
      return "opened";
    }
    if (cmd == "close") {
      if (!stream) return "error no open stream";
      node->streams().close_stream(*stream);
      stream.reset();
      return "closed";
    }
    if (cmd == "stats") return stats_line(node->traversal().stats());
    if (cmd == "pid") return "pid " + std::to_string(::getpid());
    if (cmd == "send") {
      uint64_t id = 0;
      std::string word;
      in >> id >> word;
      auto r = rt.block_on(node->sessions().send_to_peer(id, kStreamData, wire::SharedBytes::copy_of(word)));
      return r ? "sent" : "error " + r.error().to_string();
    }
    if (cmd == "recv") {
      std::string out = "got";
      for (uint16_t s = 0; s < node->num_shards(); ++s) {
        for (auto& e : node->receive().poll_shard(s, 1000).events) {
          auto b = e.payload.span();
          out += " " + std::string(reinterpret_cast<const char*>(b.data()), b.size());
        }
      }
      return out;
    }
    return std::nullopt;
  };
  orv::testing::serve_lines(*node, rt, own);
  handle.node.reset();
  rt.block_on(node->shutdown());
  return 0;
}

}  // namespace
}  // namespace orv::mesh

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <psk hex> <bind address> [announce-key] [no-upgrade] [lead=<ms>]\n", argv[0]);
    return 2;
  }
  return orv::mesh::run(argc, argv);
}
