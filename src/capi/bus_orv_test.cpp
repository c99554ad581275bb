// Buses joined by the encrypted UDP peer adapter, built through orv_init
// from "orv" documents on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capi/status.h"
#include "common/json.h"
#include "orv/orv.h"

namespace orv::capi {
namespace {

using namespace std::chrono_literals;

struct Keypair {
  std::string public_key;
  std::string secret_key;
};

Keypair generate_keypair() {
  char* text = orv_generate_keypair();
  if (text == nullptr) throw std::runtime_error("orv_generate_keypair gave NULL");
  auto v = json::parse(text);
  orv_free_string(text);
  if (!v) throw std::runtime_error("keypair text does not parse");
  return {*v->find("public_key")->as_string(), *v->find("secret_key")->as_string()};
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

// A bound UDP socket on 127.0.0.1 with an OS-chosen port, held until destroyed.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Whether some socket of this host has 127.0.0.1:port bound for UDP. Read
// from the kernel's table, so asking does not take the port away.
bool udp_port_bound(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::ostringstream want;
  want << "0100007F:" << std::uppercase << std::hex;
  want.width(4);
  want.fill('0');
  want << port;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(want.str() + " ") != std::string::npos) return true;
  }
  return false;
}

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 20000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

struct PairDocs {
  std::string initiator;
  std::string responder;
};

// An initiator on an OS-chosen port and a responder on `responder_port`,
// sharing a fresh psk and the responder's fresh keypair. `initiator_extra`
// and `responder_extra` go into the sections, `responder_top` beside them.
PairDocs pair_docs(uint16_t responder_port, const std::string& initiator_extra = "",
                   const std::string& responder_extra = "", const std::string& responder_top = "") {
  const Keypair psk_source = generate_keypair();  // 32 random bytes in hex
  const Keypair kp = generate_keypair();
  const std::string responder_addr = "127.0.0.1:" + std::to_string(responder_port);
  PairDocs d;
  d.initiator = R"({"num_shards":4,"orv":{"bind_addr":"127.0.0.1:0","peer_addr":")" + responder_addr +
                R"(","psk":")" + psk_source.secret_key + R"(","role":"initiator","peer_public_key":")" +
                kp.public_key + "\"" + initiator_extra + "}}";
  d.responder = "{\"num_shards\":2," + responder_top + R"("orv":{"bind_addr":")" + responder_addr +
                R"(","peer_addr":"127.0.0.1:9","psk":")" + psk_source.secret_key +
                R"(","role":"responder","secret_key":")" + kp.secret_key + R"(","public_key":")" +
                kp.public_key + "\"" + responder_extra + "}}";
  return d;
}

struct Pair {
  OrvBusHandle* initiator = nullptr;
  OrvBusHandle* responder = nullptr;
};

// The responder's orv_init waits for the initiator's handshake, so it runs on
// a thread of its own; the initiator starts once the responder's port is
// bound.
Pair connect(const PairDocs& docs, uint16_t responder_port) {
  Pair p;
  std::thread t([&] { p.responder = orv_init(docs.responder.c_str()); });
  const bool bound = eventually([&] { return udp_port_bound(responder_port); });
  if (bound) p.initiator = orv_init(docs.initiator.c_str());
  t.join();
  return p;
}

// Polls `h` through cursors, `limit` at a time, until `want` events came
// back or nothing more comes for a long while. Each payload is the decimal
// index of its event; `seen` counts how often each came back.
void poll_counts(OrvBusHandle* h, size_t want, size_t limit, std::vector<uint32_t>& seen, size_t& foreign,
                 std::string& cursor) {
  size_t got = 0;
  auto step = [&] {
    for (;;) {
      PollResult r{};
      const int32_t st = orv_poll_ex(h, limit, cursor.empty() ? nullptr : cursor.c_str(), &r);
      if (st != kOk) throw std::runtime_error("orv_poll_ex " + std::to_string(st));
      for (size_t i = 0; i < r.count; ++i) {
        std::string payload(reinterpret_cast<const char*>(r.events[i].payload), r.events[i].payload_len);
        size_t n = 0;
        auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), n);
        if (ec == std::errc() && end == payload.data() + payload.size() && n < seen.size()) {
          ++seen[n];
        } else {
          ++foreign;
        }
        ++got;
      }
      if (r.next_id != nullptr) cursor = r.next_id;
      const bool more = r.has_more != 0;
      orv_free_poll_result(&r);
      if (!more) break;
    }
    return got >= want;
  };
  eventually(step, 60000ms);
}

void ingest_numbers(OrvBusHandle* h, size_t from, size_t to) {
  std::vector<std::string> texts;
  for (size_t i = from; i < to; ++i) texts.push_back(std::to_string(i));
  std::vector<const uint8_t*> ptrs;
  std::vector<ptrdiff_t> lens;
  for (const auto& s : texts) {
    ptrs.push_back(reinterpret_cast<const uint8_t*>(s.data()));
    lens.push_back(static_cast<ptrdiff_t>(s.size()));
  }
  ASSERT_EQ(orv_ingest_raw_batch(h, ptrs.data(), lens.data(), ptrs.size()), int32_t(to - from));
}

// A connected pair whose short heartbeats keep the session visibly alive
// during a long poll on a loaded machine.
Pair connect_lively() {
  HeldPort port;
  const uint16_t p = port.port();
  port.close();
  constexpr const char* kLively = R"(,"heartbeat_interval_ms":100,"session_timeout_ms":5000)";
  return connect(pair_docs(p, kLively, kLively), p);
}

TEST(CapiBusOrv, HundredThousandEventsFromInitiatorArrivePolledExactlyOnce) {
  Pair pair = connect_lively();
  ASSERT_NE(pair.responder, nullptr);
  ASSERT_NE(pair.initiator, nullptr);

  constexpr size_t kEvents = 100'000, kChunk = 2000;
  for (size_t base = 0; base < kEvents; base += kChunk) {
    ingest_numbers(pair.initiator, base, base + kChunk);
    // A failed flush says only that something went wrong: the counts tell
    // a batch that failed (dropped) from one that stalled.
    char counts[512] = {};
    ASSERT_EQ(orv_flush(pair.initiator), kOk)
        << "at event " << base << ": "
        << (orv_stats(pair.initiator, counts, sizeof counts) == kOk ? counts : "no stats");
  }
  Stats sent{};
  ASSERT_EQ(orv_stats_ex(pair.initiator, &sent), kOk);
  EXPECT_EQ(sent.events_ingested, kEvents);
  ASSERT_EQ(orv_shutdown(pair.initiator), kOk);

  // Pages smaller than a shard's read, so the merge cuts pages.
  std::vector<uint32_t> seen(kEvents, 0);
  size_t foreign = 0;
  std::string cursor;
  poll_counts(pair.responder, kEvents, 777, seen, foreign, cursor);
  EXPECT_EQ(foreign, 0u);
  size_t missing = 0, repeated = 0;
  for (uint32_t c : seen) {
    missing += c == 0;
    repeated += c > 1;
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(repeated, 0u);
  // Nothing is offered again after the last cursor.
  PollResult again{};
  ASSERT_EQ(orv_poll_ex(pair.responder, 1000, cursor.c_str(), &again), kOk);
  EXPECT_EQ(again.count, 0u);
  EXPECT_EQ(again.has_more, 0u);
  orv_free_poll_result(&again);
  EXPECT_EQ(orv_shutdown(pair.responder), kOk);
}

// An event too large for one packet is not sent: it counts as dropped where
// the sender reads its counters, and the flush that waited for it fails
// instead of hiding it. The events around it arrive.
TEST(CapiBusOrv, EventTooLargeForAPacketIsDroppedAndFailsTheFlush) {
  Pair pair = connect_lively();
  ASSERT_NE(pair.responder, nullptr);
  ASSERT_NE(pair.initiator, nullptr);
  ingest_numbers(pair.initiator, 0, 10);
  ASSERT_EQ(orv_flush(pair.initiator), kOk);
  const std::string huge(9000, '7');
  ASSERT_EQ(orv_ingest_raw(pair.initiator, reinterpret_cast<const uint8_t*>(huge.data()),
                           static_cast<ptrdiff_t>(huge.size())),
            kOk);
  EXPECT_EQ(orv_flush(pair.initiator), kInternal);
  Stats s{};
  ASSERT_EQ(orv_stats_ex(pair.initiator, &s), kOk);
  EXPECT_EQ(s.events_ingested, 11u);
  EXPECT_EQ(s.events_dropped, 1u);
  ingest_numbers(pair.initiator, 10, 20);
  ASSERT_EQ(orv_flush(pair.initiator), kOk);

  std::vector<uint32_t> seen(20, 0);
  size_t foreign = 0;
  std::string cursor;
  poll_counts(pair.responder, 20, 100, seen, foreign, cursor);
  EXPECT_EQ(foreign, 0u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1u), 20);
  EXPECT_EQ(orv_shutdown(pair.initiator), kOk);
  EXPECT_EQ(orv_shutdown(pair.responder), kOk);
}

// Both directions, over a pair whose documents also hold what is read
// leniently: upper-case keys, a "role" that is not a text (initiator), and a
// Redis section that the "orv" section replaces (its server does not exist,
// so a Redis adapter could not have started).
TEST(CapiBusOrv, EventsCrossBothWaysAndTheOrvSectionReplacesRedis) {
  HeldPort dead_redis;  // a UDP port: nothing listens on TCP there
  HeldPort port;
  const uint16_t p = port.port();
  port.close();
  PairDocs docs = pair_docs(p, R"(,"reliability":"light","batched_io":true,"packet_pool_size":8)",
                            R"(,"reliability":"full")",
                            R"("redis":{"url":"redis://)" + dead_redis.addr() + R"("},)");
  // The initiator's "role" becomes a number, its keys upper case.
  const auto role = docs.initiator.find(R"("role":"initiator")");
  ASSERT_NE(role, std::string::npos);
  docs.initiator.replace(role, std::string(R"("role":"initiator")").size(), R"("role":7)");
  const auto key_at = docs.initiator.find("\"peer_public_key\":\"") + std::string("\"peer_public_key\":\"").size();
  docs.initiator.replace(key_at, 64, upper(docs.initiator.substr(key_at, 64)));

  Pair pair = connect(docs, p);
  ASSERT_NE(pair.responder, nullptr);
  ASSERT_NE(pair.initiator, nullptr);

  ingest_numbers(pair.initiator, 0, 50);
  ingest_numbers(pair.responder, 1000, 1030);
  ASSERT_EQ(orv_flush(pair.initiator), kOk);
  ASSERT_EQ(orv_flush(pair.responder), kOk);

  struct Side {
    OrvBusHandle* h;
    size_t first, count;
  };
  for (const Side& s : {Side{pair.responder, 0, 50}, Side{pair.initiator, 1000, 30}}) {
    std::vector<uint32_t> seen(s.first + s.count, 0);
    size_t foreign = 0;
    std::string cursor;
    poll_counts(s.h, s.count, 16, seen, foreign, cursor);
    EXPECT_EQ(foreign, 0u);
    // The peer's events, each once, and none of the side's own.
    EXPECT_EQ(std::count(seen.begin() + long(s.first), seen.end(), 1u), long(s.count)) << "first " << s.first;
    EXPECT_EQ(std::accumulate(seen.begin(), seen.end(), size_t(0)), s.count) << "first " << s.first;
  }
  EXPECT_EQ(orv_shutdown(pair.initiator), kOk);
  EXPECT_EQ(orv_shutdown(pair.responder), kOk);
}

// Refusals that end orv_init before any handshake: the document's own, the
// adapter's rules for values the document reads without complaint, and a
// socket that cannot be bound.
TEST(CapiBusOrv, SectionsThatCannotStartAnAdapterGiveNull) {
  HeldPort taken;
  const std::string hex(64, 'c');
  auto section = [&](const std::string& bind, const std::string& extra) {
    return R"({"redis":{"url":"redis://127.0.0.1:1"},"orv":{"bind_addr":")" + bind +
           R"(","peer_addr":"127.0.0.1:9","psk":")" + hex + R"(","peer_public_key":")" + hex + "\"" + extra +
           "}}";
  };
  struct Case {
    const char* name;
    std::string doc;
  };
  const Case cases[] = {
      {"bind address taken", section(taken.addr(), "")},
      {"responder bind address taken",
       R"({"orv":{"bind_addr":")" + taken.addr() + R"(","peer_addr":"127.0.0.1:9","psk":")" + hex +
           R"(","role":"responder","secret_key":")" + hex + R"(","public_key":")" + hex + "\"}}"},
      {"bind address not local", section("192.0.2.1:4000", "")},
      {"heartbeat below minimum", section("127.0.0.1:0", R"(,"heartbeat_interval_ms":9)")},
      {"timeout equal to heartbeat", section("127.0.0.1:0", R"(,"heartbeat_interval_ms":50,"session_timeout_ms":50)")},
      // Both beyond what a duration holds: the timeout is no longer longer.
      {"durations beyond range",
       section("127.0.0.1:0", R"(,"heartbeat_interval_ms":10000000000000,"session_timeout_ms":20000000000000)")},
      {"orv wrong psk length", R"({"orv":{"bind_addr":"127.0.0.1:0","peer_addr":"127.0.0.1:9","psk":")" +
                                   hex.substr(2) + R"(","peer_public_key":")" + hex + "\"}}"},
  };
  for (const Case& c : cases) {
    OrvBusHandle* h = orv_init(c.doc.c_str());
    EXPECT_EQ(h, nullptr) << c.name;
    if (h != nullptr) orv_shutdown(h);
  }
}

}  // namespace
}  // namespace orv::capi
