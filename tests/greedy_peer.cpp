// A mesh node in its own process for the greedy-cache process test, driven
// one line at a time on stdin; every command answers one line on stdout.
//   accept <id> / joined     answer a handshake (before start), then report it
//   start                    start the node
//   prove <id>               prove this node's identity to <id>
//   announce <tag>...        announce exactly these tags
//   channel <name>           open <name> to subscribers
//   publish <name> <size> <count> <char>   reliable publishes
//   blob <size>              store random bytes, serve them over blob transfer,
//                            answer "blob <encoded BlobRef hex> <hash hex>"
//   publish_hex <name> <hex> one reliable publish of those bytes
//   origin                   this node's origin hash as 16 hex digits
//   has <id> <tag>           whether <id>'s indexed tags hold <tag>: yes/no
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "behavior/capability_filter.h"
#include "blob/blob_ref.h"
#include "blob/mesh_blob_adapter.h"
#include "common/hash.h"
#include "common/hex.h"
#include "common/random.h"
#include "mesh/discovery/announce.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/test_support.h"
#include "redex/manager.h"
#include "transfer/blob_transfer.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace orv;
using namespace orv::mesh;
using namespace orv::mesh::testing;
using namespace std::chrono_literals;

namespace {

std::string field(const std::string& doc, const std::string& key) {
  auto at = doc.find("\"" + key + "\":");
  if (at == std::string::npos) return {};
  at += key.size() + 3;
  if (doc[at] == '"') ++at;
  auto end = doc.find_first_of("\",}", at);
  return doc.substr(at, end - at);
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    say("error usage: greedy_peer <document>");
    return 2;
  }
  const std::string doc = argv[1];
  SecretKey32 psk;
  auto psk_bytes = hex::decode(field(doc, "psk_hex"));
  if (!psk_bytes || psk_bytes->size() != 32) {
    say("error psk_hex is not 32 bytes of hex");
    return 2;
  }
  std::copy(psk_bytes->begin(), psk_bytes->end(), psk.data());
  auto bind = SocketAddr::parse(field(doc, "bind_addr"));
  if (!bind) {
    say("error bind_addr `" + field(doc, "bind_addr") + "` is not a socket address");
    return 2;
  }
  TestRuntime rt;
  MeshConfig config = test_config(psk, *bind);
  config.announce_min_interval = 100ms;
  auto made = rt.block_on(MeshNode::create(identity::EntityKeypair::generate(), std::move(config)));
  if (!made) {
    // The starter chose the port by binding 0 and letting it go, so another
    // socket may hold it now: that failure gets a line of its own, on which
    // the starter tries a fresh port.
    const bus::AdapterError& e = made.error();
    constexpr std::string_view kBindFailed = "bind failed: ";
    if (e.kind == bus::AdapterError::Kind::Connection && e.detail.starts_with(kBindFailed)) {
      say("error bind " + bind->to_string() + ": " + e.detail.substr(kBindFailed.size()));
    } else {
      say("error build: " + e.to_string());
    }
    return 1;
  }
  std::shared_ptr<MeshNode> node = std::move(*made);
  blob::MeshBlobAdapterOptions o;
  o.id = "peer";
  auto blobs = *blob::MeshBlobAdapter::create(std::make_shared<redex::Redex>(), o);
  std::string key_hex = hex::encode(node->static_public_key());
  say("ready " + std::to_string(node->node_id()) + " " + key_hex);

  std::thread accepting;
  bool accepted = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "accept") {
      uint64_t id = 0;
      in >> id;
      accepting = std::thread([&, id] { accepted = bool(rt.block_on(node->handshakes().accept(id))); });
      say("accepting");
    } else if (cmd == "joined") {
      if (accepting.joinable()) accepting.join();
      say(accepted ? "accepted" : "refused");
    } else if (cmd == "start") {
      node->start(rt.runtime());
      say("started");
    } else if (cmd == "prove") {
      uint64_t id = 0;
      in >> id;
      auto r = rt.block_on(node->proofs().identity_proof_exchange(id));
      say(r ? "proved" : "error " + r.error());
    } else if (cmd == "announce") {
      behavior::CapabilitySet set;
      std::string tag;
      while (in >> tag) set.insert_parsed(tag);
      auto r = rt.block_on(node->discovery().announcements().announce_capabilities(std::move(set)));
      say(r ? "announced" : "error " + r.error().to_string());
    } else if (cmd == "channel") {
      std::string name;
      in >> name;
      ChannelConfig cc;
      cc.name = *wire::ChannelName::parse(name);
      node->channels().channel_guard().ensure_registry().register_exact(std::move(cc));
      say("ok");
    } else if (cmd == "publish" || cmd == "publish_hex") {
      std::string name;
      in >> name;
      std::vector<uint8_t> payload;
      uint64_t count = 1;
      if (cmd == "publish") {
        uint64_t size = 0;
        char fill = 'x';
        in >> size >> count >> fill;
        payload.assign(size, uint8_t(fill));
      } else {
        std::string h;
        in >> h;
        payload = *hex::decode(h);
      }
      PublishConfig pc;
      pc.channel = *wire::ChannelName::parse(name);
      pc.reliable = true;
      bool ok = true;
      for (uint64_t i = 0; i < count && ok; ++i) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        for (;;) {
          auto r = rt.block_on(publish(node, pc, wire::SharedBytes::copy_of(std::span<const uint8_t>(payload))));
          if (r && r->delivered == 1) break;
          if (std::chrono::steady_clock::now() > end) {
            ok = false;
            break;
          }
          std::this_thread::sleep_for(5ms);
        }
      }
      say(ok ? "published" : "error publish");
    } else if (cmd == "blob") {
      uint64_t size = 0;
      in >> size;
      std::vector<uint8_t> data(size);
      random::fill(std::span<uint8_t>(data));
      const blob::Hash h = hash::blake3(data);
      bool stored = bool(rt.block_on(blobs->store_chunk(h, data)));
      rt.block_on([](std::shared_ptr<MeshNode> n, std::shared_ptr<blob::MeshBlobAdapter> a) -> asio::awaitable<void> {
        transfer::serve_blob_transfer(*n, a);
        co_return;
      }(node, blobs));
      auto ref = blob::BlobRef::small("mesh://" + blob::hash_hex(h), h, size).encode();
      say(stored ? "blob " + hex::encode(ref) + " " + blob::hash_hex(h) : "error store");
    } else if (cmd == "origin") {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(node->identity().origin_hash()));
      say(buf);
    } else if (cmd == "has") {
      uint64_t id = 0;
      std::string tag;
      in >> id >> tag;
      auto set = behavior::node_tag_set(node->islands().folds().capability, id);
      bool found = false;
      if (set)
        for (auto t : set->sorted_texts()) found = found || t == tag;
      say(found ? "yes" : "no");
    } else if (cmd == "quit") {
      break;
    } else {
      say("error unknown command");
    }
  }
  if (accepting.joinable()) accepting.join();
  rt.block_on(node->shutdown());
  return 0;
}
