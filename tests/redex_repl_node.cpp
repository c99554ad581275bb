// One node of a replication group for the fault runs in separate processes
// (tests/redex_replication_faults.py): a mesh node and a manager with a
// persistent directory, driven line by line over standard input.
//
//   orv_redex_repl_node PORT PSK_HEX SEED_HEX DIR MESH_HEARTBEAT_MS SESSION_TIMEOUT_MS
//
// prints "ready <node id> <public key hex>", then answers each command with
// one line:
//   accept <node id>                   -> "accepted" | "error <text>"
//   connect <addr> <key hex> <node id> -> "connected" | "error <text>"
//   start                              -> "started"
//   open <heartbeat ms> <id,id,id>     -> "opened" | "error <text>": the
//                                         persistent channel "acc", pinned
//   role                               -> "role <leader|replica|candidate|idle|none> <len>"
//   stream <tag>                       -> "streaming": a thread appends 64-byte
//                                         events "<tag>:<seq>:" padded with '.'
//                                         as fast as it can, until "stop" or
//                                         the first refusal
//   stop                               -> "stopped <acked> <acked end> <code text>"
//   len                                -> "len <next seq>"
//   digest                             -> "digest <events> <hex>": a hash over
//                                         every event's seq and payload, in order
//   match <tag> <from> <to>            -> "match <seq>": the first seq of
//                                         [from, to) not holding the event
//                                         "<tag>:<seq>:" wrote (to when all do)
//   quit                               -> exits
// While streaming, the end of what the writer had acknowledged (one past
// its last acknowledged seq) is kept in DIR/acked as 8 bytes, so that a
// driver learns it after killing the process.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.h"
#include "common/hex.h"
#include "common/le.h"
#include "identity/entity_keypair.h"
#include "mesh/mesh_node.h"
#include "redex/manager.h"
#include "support/test_runtime.h"

namespace {

using namespace orv;

constexpr size_t kPayload = 64;

void say(const std::string& line) {
  std::cout << line << "\n" << std::flush;
}

std::vector<uint8_t> payload_of(const std::string& tag, uint64_t seq) {
  std::string head = tag + ":" + std::to_string(seq) + ":";
  head.resize(kPayload, '.');
  return std::vector<uint8_t>(head.begin(), head.end());
}

struct Writer {
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> acked{0};
  std::atomic<uint64_t> end{0};
  std::string failure;
  volatile uint64_t* shared = nullptr;  // DIR/acked, mapped
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PORT PSK_HEX SEED_HEX DIR MESH_HEARTBEAT_MS SESSION_TIMEOUT_MS\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[4];
  SecretKey32 psk;
  std::array<uint8_t, 32> seed{};
  if (!hex::decode_into(argv[2], psk.span()) || !hex::decode_into(argv[3], seed)) {
    std::fprintf(stderr, "bad key or seed\n");
    return 2;
  }
  orv::testing::TestRuntime rt{4, "repl-node"};
  mesh::MeshConfig config(*SocketAddr::parse(std::string("127.0.0.1:") + argv[1]), psk);
  config.heartbeat_interval = std::chrono::milliseconds(std::stoi(argv[5]));
  config.session_timeout = std::chrono::milliseconds(std::stoi(argv[6]));
  config.handshake_timeout = std::chrono::seconds(2);
  auto made = rt.block_on(
      mesh::MeshNode::create(identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed)), config));
  if (!made) {
    std::fprintf(stderr, "mesh: %s\n", made.error().to_string().c_str());
    return 1;
  }
  std::shared_ptr<mesh::MeshNode> node = *made;
  redex::RedexOptions options;
  options.persistent_dir = dir;
  options.runtime = [&rt]() -> Runtime& { return rt.runtime(); };
  auto manager = std::make_unique<redex::Redex>(std::move(options));
  std::shared_ptr<redex::RedexFile> file;

  const int fd = ::open((dir + "/acked").c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0 || ::ftruncate(fd, 8) != 0) return 1;
  void* map = ::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 1;
  Writer writer;
  writer.shared = static_cast<volatile uint64_t*>(map);

  say("ready " + std::to_string(node->node_id()) + " " + hex::encode(node->static_public_key()));
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "accept") {
      uint64_t id;
      in >> id;
      auto r = rt.block_on(node->handshakes().accept(id));
      say(r ? "accepted" : "error " + r.error().to_string());
    } else if (cmd == "connect") {
      std::string addr, key_hex;
      uint64_t id;
      in >> addr >> key_hex >> id;
      crypto::Key32 key;
      auto a = SocketAddr::parse(addr);
      if (!a || !hex::decode_into(key_hex, key)) {
        say("error bad address or key");
        continue;
      }
      auto r = rt.block_on(node->handshakes().connect(*a, key, id));
      say(r ? "connected" : "error " + r.error().to_string());
    } else if (cmd == "start") {
      node->start(rt.runtime());
      say("started");
    } else if (cmd == "open") {
      uint32_t heartbeat_ms;
      std::string ids;
      in >> heartbeat_ms >> ids;
      std::vector<uint64_t> pinned;
      for (std::istringstream list(ids); std::getline(list, line, ',');) pinned.push_back(std::stoull(line));
      manager->enable_replication(node);
      redex::RedexFileConfig fc;
      fc.persistent = true;
      redex::RedexReplicationConfig rc;
      rc.heartbeat_ms = heartbeat_ms;
      rc.placement = redex::PlacementPinned{pinned};
      fc.replication = rc;
      auto f = manager->open_file(*wire::ChannelName::parse("acc"), fc);
      if (!f) {
        say("error " + f.error().to_string());
        continue;
      }
      file = *f;
      say("opened");
    } else if (cmd == "role") {
      auto st = manager->replication_status("acc");
      static const char* const kRoles[] = {"leader", "replica", "candidate", "idle"};
      say(std::string("role ") + (st && st->role < 4 ? kRoles[st->role] : "none") + " " +
          std::to_string(file ? file->next_seq_unlocked() : 0));
    } else if (cmd == "stream" && file && !writer.thread.joinable()) {
      std::string tag;
      in >> tag;
      writer.stop = false;
      writer.acked = 0;
      writer.failure = "none";
      writer.end = file->next_seq();
      *writer.shared = writer.end;
      writer.thread = std::thread([&writer, f = file, tag] {
        while (!writer.stop.load(std::memory_order_relaxed)) {
          const uint64_t seq = f->next_seq_unlocked();
          auto got = f->append(payload_of(tag, seq));
          if (!got) {
            writer.failure = got.error().to_string();
            break;
          }
          // The payload names the seq it was meant for: an append that raced
          // none gets it, which the checks rely on.
          if (*got != seq) {
            writer.failure = "seq " + std::to_string(*got) + " given for " + std::to_string(seq);
            break;
          }
          writer.acked.fetch_add(1, std::memory_order_relaxed);
          writer.end.store(*got + 1, std::memory_order_relaxed);
          *writer.shared = *got + 1;
        }
      });
      say("streaming");
    } else if (cmd == "stop") {
      writer.stop = true;
      if (writer.thread.joinable()) writer.thread.join();
      std::string text = writer.failure;
      for (auto& ch : text) {
        if (ch == '\n') ch = ' ';
      }
      say("stopped " + std::to_string(writer.acked.load()) + " " + std::to_string(writer.end.load()) + " " + text);
    } else if (cmd == "len") {
      say("len " + std::to_string(file ? file->next_seq() : 0));
    } else if (cmd == "digest" && file) {
      const uint64_t n = file->next_seq();
      uint64_t h = 0, count = 0;
      uint8_t buf[16];
      for (uint64_t at = 0; at < n; at += 65536) {
        for (const auto& e : file->read_range(at, std::min(n, at + 65536))) {
          le::put64(buf, e.seq());
          le::put64(buf + 8, hash::xxh3_64(e.payload.span()));
          h = hash::xxh3_64(std::span<const uint8_t>(buf, 16), h);
          ++count;
        }
      }
      char hex_h[17];
      std::snprintf(hex_h, sizeof hex_h, "%016llx", static_cast<unsigned long long>(h));
      say("digest " + std::to_string(count) + " " + hex_h + " " + std::to_string(n));
    } else if (cmd == "match" && file) {
      std::string tag;
      uint64_t from, to;
      in >> tag >> from >> to;
      uint64_t at = from;
      for (; at < to; at += 4096) {
        const uint64_t end = std::min(to, at + 4096);
        const auto events = file->read_range(at, end);
        uint64_t want = at;
        bool bad = false;
        for (const auto& e : events) {
          const auto p = payload_of(tag, want);
          if (e.seq() != want || e.payload.size() != p.size() ||
              std::memcmp(e.payload.span().data(), p.data(), p.size()) != 0) {
            bad = true;
            break;
          }
          ++want;
        }
        if (bad || want != end) {
          at = want;
          break;
        }
      }
      say("match " + std::to_string(std::min(at, to)));
    } else if (cmd == "quit") {
      break;
    } else {
      say("unknown " + cmd);
    }
  }
  writer.stop = true;
  if (writer.thread.joinable()) writer.thread.join();
  file.reset();
  manager.reset();
  rt.block_on(node->shutdown());
  return 0;
}
