// Replication of a persistent channel across three node processes (the C
// program tests/c/redex_repl_peer_c11.c), over UDP on loopback:
// - the leader is stopped (SIGSTOP) past the leader and session timeouts
//   while the others elect another, then resumed with appends waiting on its
//   input: whatever it acknowledges, once the group settles no two nodes
//   hold different payloads under one sequence number;
// - a writer on the leader appends 1 KiB events as fast as it can and the
//   leader is killed: every event a survivor held at the kill survives, the
//   lag at the kill is printed, and the restarted old leader rejoins with
//   the group's log.
// ORV_REPL_PAUSE_ROUNDS sets the rounds of the first (3 by default).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/line_child.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using orv::testing::LineChild;

constexpr int kMeshHeartbeatMs = 100;
// The first test derives the length of its pause from this constant, so the pause still outlasts
// the session if the value changes.
constexpr int kSessionTimeoutMs = 1000;
constexpr int kReplicationHeartbeatMs = 100;  // a leader timeout of 300 ms
const char* kPsk = "5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d";

// The environment variable wins over the path built in at compile time. One that is set but empty
// still counts as set.
std::string peer_program() {
  if (const char* p = std::getenv("ORV_REDEX_REPL_PEER_BIN")) return p;
  return ORV_REDEX_REPL_PEER;
}

// The zeroed address leaves the port at 0, so the kernel picks an unused one and getsockname
// reveals which. The socket is closed so that the child can bind the port itself.
int free_udp_port() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The limit is checked between calls, so a condition that blocks can overrun it. The last call
// after the deadline catches a condition that came true during the final sleep.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// One child process with what it takes to start it again: port, seed and dir outlive the process,
// so a second start() uses the same address, identity seed and directory.
struct Node {
  int port = 0;
  std::string seed, dir;
  std::unique_ptr<LineChild> proc;
  uint64_t id = 0;
  std::string key;

  void start() {
    char doc[512];
    std::snprintf(doc, sizeof doc,
                  "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"%s\",\"heartbeat_ms\":%d,\"session_timeout_ms\":%d,"
                  "\"num_shards\":2,\"identity_seed_hex\":\"%s\"}",
                  port, kPsk, kMeshHeartbeatMs, kSessionTimeoutMs, seed.c_str());
    // The new child is built before the assignment destroys the old LineChild, so on a restart the
    // old process must already be dead or both would want the same port and directory.
    proc = std::make_unique<LineChild>(std::vector<std::string>{peer_program(), doc, dir});
    auto ready = words(proc->answer());
    // This throws because an ASSERT would return only from start(), and the caller would go on
    // with id 0 and no key.
    if (ready.size() != 3 || ready[0] != "ready") throw std::runtime_error("node did not start");
    id = std::stoull(ready[1]);
    key = ready[2];
  }
  std::string ask(const std::string& line) { return proc->ask(line); }
  // (role, diverged, len); role -1 when unknown.
  std::tuple<int, uint64_t, uint64_t> status() {
    auto w = words(ask("status"));
    // Any other word count is taken as unknown and also gives length 0, so a length means
    // something only once the role has been checked.
    if (w.size() != 4) return {-1, 0, 0};
    return {std::stoi(w[1]), std::stoull(w[2]), std::stoull(w[3])};
  }
  uint64_t len() { return std::get<2>(status()); }
  std::string digest(uint64_t to) { return ask("digest 0 " + std::to_string(to)); }
};

// tmp is declared before nodes and so is destroyed after them: the directories outlast the child
// handles.
struct Cluster {
  orv::testing::TempDir tmp;
  std::vector<Node> nodes{3};
  std::string pinned;

  Cluster() {
    for (size_t i = 0; i < 3; ++i) {
      nodes[i].port = free_udp_port();
      char seed[65];
      // Fills 64 hex digits, a 32-byte seed. With i = 1, k = 2 and rand() giving 5, the sum is 7 +
      // 26 + 5 = 38, and 38 % 16 = 6 picks '6'.
      for (int k = 0; k < 64; ++k) seed[k] = "0123456789abcdef"[(i * 7 + k * 13 + std::rand()) % 16];
      seed[64] = 0;
      nodes[i].seed = seed;
      nodes[i].dir = (tmp.path() / std::string(1, char('a' + i))).string();
      std::filesystem::create_directories(nodes[i].dir);
      nodes[i].start();
    }
    // The ids are known only from the ready lines, so the list can be built only after all three
    // have started. Each node gets the same list.
    for (size_t i = 0; i < 3; ++i) pinned += (i ? "," : "") + std::to_string(nodes[i].id);
    // These two calls link each pair of nodes once: 0-1, 0-2 and 1-2. The links come before
    // join(), which starts the nodes.
    pair(1, {0});
    pair(2, {0, 1});
    for (size_t i = 0; i < 3; ++i) join(i);
  }
  // A failed assertion can leave the leader stopped, and a stopped process cannot act on the quit,
  // so each child is continued first.
  ~Cluster() {
    for (auto& n : nodes) {
      if (n.proc) {
        ::kill(n.proc->pid(), SIGCONT);
        n.proc->quit();
      }
    }
  }
  void pair(size_t acceptor, const std::vector<size_t>& dialers) {
    Node& a = nodes[acceptor];
    for (size_t d : dialers) {
      // This is sent without waiting, because the acceptor answers only after the dialer below has
      // connected; ask() here would block. The short sleep gives the accept time to be in place.
      a.proc->send("accept " + std::to_string(nodes[d].id));
      std::this_thread::sleep_for(50ms);
      const std::string addr = "127.0.0.1:" + std::to_string(a.port);
      ASSERT_EQ(nodes[d].ask("connect " + addr + " " + a.key + " " + std::to_string(a.id)), "connected");
      // The outstanding answer has to be read here, or the next ask() on the acceptor would take
      // it for its own.
      ASSERT_EQ(words(a.proc->answer()).at(0), "accepted");
    }
  }
  void join(size_t i) {
    ASSERT_EQ(nodes[i].ask("start"), "started 0");
    ASSERT_EQ(nodes[i].ask("open " + std::to_string(kReplicationHeartbeatMs) + " " + pinned + " 1.0"), "opened 0");
  }
  // The pinned list is not rebuilt, so this relies on the unchanged seed giving the node its old
  // id. The other two keep running and dial the new process.
  void restart(size_t i) {
    nodes[i].proc->kill();
    nodes[i].start();
    std::vector<size_t> others;
    for (size_t j = 0; j < 3; ++j) {
      if (j != i) others.push_back(j);
    }
    pair(i, others);
    join(i);
  }
  // The single leader among `among` once the others are replicas.
  std::optional<size_t> leader(const std::vector<size_t>& among = {0, 1, 2}) {
    // Role 0 is the leader and 1 a replica. Roles 0,1,1 give the first node; 0,0,1 (two leaders),
    // 1,1,1 (none) or any other role give nullopt. Each status call waits for an answer, so a
    // stopped node must not be in `among`.
    std::optional<size_t> l;
    for (size_t i : among) {
      const int role = std::get<0>(nodes[i].status());
      if (role == 0) {
        if (l) return std::nullopt;
        l = i;
      } else if (role != 1) {
        return std::nullopt;
      }
    }
    return l;
  }
  // Appends `count` tagged events on whichever of `among` leads, retrying
  // refusals while a new leadership is confirmed (or moves on).
  uint64_t put(const std::vector<size_t>& among, uint64_t count, const std::string& tag) {
    // The total is kept across attempts and each attempt asks only for the rest: if 12 of 20 are
    // acknowledged, the next asks for 8. After 20 s the result may be less than count, so callers
    // compare it.
    uint64_t acked = 0;
    eventually(
        [&] {
          auto l = leader(among);
          if (!l) return false;
          auto w = words(nodes[*l].ask("put " + std::to_string(count - acked) + " " + tag));
          acked += std::stoull(w.at(1));
          return acked >= count;
        },
        20s);
    return acked;
  }
  // The lengths are read one after another, so the result is useful only while nobody writes.
  // Equal lengths do not prove equal payloads, which is why the tests compare digests afterwards.
  // leader_out is written only on success.
  bool settled(size_t* leader_out = nullptr) {
    auto l = leader();
    if (!l) return false;
    const uint64_t n = nodes[0].len();
    if (nodes[1].len() != n || nodes[2].len() != n) return false;
    if (leader_out) *leader_out = *l;
    return true;
  }
};

TEST(RedexReplicationProcesses, AResumedLeaderNeverForksTheLog) {
  const char* env = std::getenv("ORV_REPL_PAUSE_ROUNDS");
  // Text that is not a number gives 0, and then no round runs.
  const int rounds = env ? std::atoi(env) : 3;
  Cluster c;
  size_t leader = 0;
  ASSERT_TRUE(eventually([&] { return c.settled(&leader); }, 30s));
  ASSERT_EQ(c.put({0, 1, 2}, 20, "base"), 20u);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(eventually([&] { return c.settled(&leader); }, 30s));
    const pid_t paused = c.nodes[leader].proc->pid();
    ::kill(paused, SIGSTOP);
    std::vector<size_t> others;
    for (size_t j = 0; j < 3; ++j) {
      if (j != leader) others.push_back(j);
    }
    const auto stopped_at = std::chrono::steady_clock::now();
    std::optional<size_t> next;
    ASSERT_TRUE(eventually([&] { return (next = c.leader(others)).has_value(); }, 30s));
    // Sleeps until 200 ms past the session timeout, counted from the stop. An election that took
    // 400 ms leaves 600 + 200 = 800 ms; one that took 1500 ms leaves 200 ms, as min() keeps the
    // difference from going negative.
    std::this_thread::sleep_for(std::chrono::milliseconds(kSessionTimeoutMs) -
                                std::min<std::chrono::steady_clock::duration>(
                                    std::chrono::milliseconds(kSessionTimeoutMs),
                                    std::chrono::steady_clock::now() - stopped_at) +
                                200ms);
    // The new and the old leader write under different tags, so that a fork at one sequence number
    // shows up in the digests.
    const std::string tag = "r" + std::to_string(round);
    ASSERT_EQ(c.put(others, 20, tag + "new"), 20u) << "the new leader takes writes";
    // The appends wait on the stopped leader's input and run the moment it
    // resumes, before it can hear of the new leadership.
    c.nodes[leader].proc->send("put 50 " + tag + "old");
    ::kill(paused, SIGCONT);
    // How many appends were acknowledged is printed but not asserted: any number is allowed, as
    // long as the logs agree afterwards.
    const auto answer = words(c.nodes[leader].proc->answer());
    ASSERT_EQ(answer.at(0), "put");
    std::printf("round %d: the resumed leader acknowledged %s of 50 appends (refusal code %s)\n", round,
                answer.at(1).c_str(), answer.at(3).c_str());
    size_t settled_leader = 0;
    ASSERT_TRUE(eventually([&] { return c.settled(&settled_leader); }, 30s))
        << c.nodes[0].ask("status") << " / " << c.nodes[1].ask("status") << " / " << c.nodes[2].ask("status");
    // All three lengths are equal once settled, so one end serves for every digest.
    const uint64_t n = c.nodes[0].len();
    const std::string d = c.nodes[0].digest(n);
    for (size_t i = 1; i < 3; ++i) EXPECT_EQ(c.nodes[i].digest(n), d) << "node " << i << " holds other payloads";
    leader = settled_leader;
  }
}

TEST(RedexReplicationProcesses, AKilledLeaderLosesNothingItsReplicasHeld) {
  Cluster c;
  size_t leader = 0;
  ASSERT_TRUE(eventually([&] { return c.settled(&leader); }, 30s));
  std::vector<size_t> survivors;
  for (size_t j = 0; j < 3; ++j) {
    if (j != leader) survivors.push_back(j);
  }
  ASSERT_EQ(c.nodes[leader].ask("stream"), "streaming");
  // Sample how far behind the replicas run while the writer goes flat out.
  std::vector<uint64_t> behind;
  const auto start = std::chrono::steady_clock::now();
  uint64_t last = 0;
  while (std::chrono::steady_clock::now() - start < 3s) {
    last = c.nodes[leader].len();
    const uint64_t r = std::min(c.nodes[survivors[0]].len(), c.nodes[survivors[1]].len());
    // The leader is read first, so a replica may have passed that value by now; the check keeps
    // the unsigned subtraction from wrapping.
    behind.push_back(last > r ? last - r : 0);
    std::this_thread::sleep_for(50ms);
  }
  const double rate = double(last) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t at_kill = c.nodes[leader].len();
  ::kill(c.nodes[leader].proc->pid(), SIGKILL);
  // The wait lets survivors take in what was already on its way, yet is shorter than the 300 ms
  // leader timeout, so they are measured before an election is due.
  std::this_thread::sleep_for(200ms);
  // The longer of the two logs is the bar: the new group must keep even what just one survivor
  // held.
  const uint64_t held = std::max(c.nodes[survivors[0]].len(), c.nodes[survivors[1]].len());
  std::sort(behind.begin(), behind.end());
  // Turns a count of events into time at the measured rate: 500 events at 10000 per second are 50
  // ms.
  auto ms = [&](uint64_t events) { return rate > 0 ? 1000.0 * double(events) / rate : 0.0; };
  std::printf("writer: %.0f events/s of 1 KiB; replicas behind (slower one): median %.1f ms, p99 %.1f ms, max %.1f ms\n",
              rate, ms(behind[behind.size() / 2]), ms(behind[behind.size() * 99 / 100]), ms(behind.back()));
  std::printf("at the kill: the leader had acknowledged %llu events, a replica held %llu: %llu behind (%.1f ms)\n",
              (unsigned long long)at_kill, (unsigned long long)held, (unsigned long long)(at_kill - held),
              ms(at_kill - held));

  size_t next = 0;
  // Besides a leader, the survivors must reach equal lengths, so that `group` below is a length
  // both hold.
  ASSERT_TRUE(eventually(
      [&] {
        auto l = c.leader(survivors);
        if (!l) return false;
        next = *l;
        return c.nodes[survivors[0]].len() == c.nodes[survivors[1]].len();
      },
      30s));
  const uint64_t group = c.nodes[next].len();
  EXPECT_GE(group, held) << "events a survivor held were given up";
  for (size_t s : survivors) {
    EXPECT_EQ(c.nodes[s].ask("verifyk 0 " + std::to_string(group)), "verified " + std::to_string(group));
  }

  // The old leader comes back with events nobody else took; it rejoins and
  // ends with the group's log.
  c.restart(leader);
  // The old leader's log may differ from the group's at its end, so this waits for all three
  // lengths to agree before comparing contents.
  ASSERT_TRUE(eventually([&] { return c.settled(); }, 60s))
      << c.nodes[0].ask("status") << " / " << c.nodes[1].ask("status") << " / " << c.nodes[2].ask("status");
  const uint64_t n = c.nodes[0].len();
  EXPECT_GE(n, group);
  const std::string d = c.nodes[0].digest(n);
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(c.nodes[i].digest(n), d);
  EXPECT_EQ(c.nodes[leader].ask("verifyk 0 " + std::to_string(n)), "verified " + std::to_string(n));
  std::printf("the restarted old leader repaired %llu divergence(s) and holds the group's %llu events\n",
              (unsigned long long)std::get<1>(c.nodes[leader].status()), (unsigned long long)n);
}

}  // namespace
