// Sensing across four processes in a line, C - H - R - P, all members of one
// org whose key is their sensing fleet root: C's interest in P's sensor
// reaches P hop by hop, each hop filing one row; P's signed attestations
// come back through R and H byte for byte; C's withdrawal travels the same
// way and stops P; a cut R - P link breaks C's stream and marks R's key
// lost; P's withdrawal with a period and its restart reach every hop; and
// H files registrations for its owner only from the owner or nodes it
// certifies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "common/random.h"
#include "mesh/test_support.h"
#include "org/test_support.h"
#include "sensing/owner.h"
#include "support/cuttable_link.h"
#include "support/line_child.h"
#include "support/temp_dir.h"

namespace orv::mesh {
namespace {

using namespace testing;

constexpr const char* kPskHex = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
constexpr int kIntervalMs = 300;
constexpr int kLeaseMs = 3000;

// tests/sensing_peer.cpp as a child process, driven one line at a time.
class SensingPeer {
 public:
  // A fresh entity unless `seed` names one (a restart of that node).
  // `fleet_root` is the org's key unless given; `timeout_ms` the session
  // timeout unless empty.
  SensingPeer(const std::filesystem::path& root, const std::string& name, const org::testing::TestOrg& org,
              std::optional<std::array<uint8_t, 32>> given = std::nullopt, const std::string& timeout_ms = "",
              std::optional<std::array<uint8_t, 32>> fleet_root = std::nullopt) {
    if (given) {
      seed_ = *given;
    } else {
      random::fill(seed_);
    }
    const auto& seed = seed_;
    const auto keypair = identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
    const auto dir = root / name;
    org::testing::provision_authority(dir, org, keypair.entity_id());
    std::vector<std::string> args{ORV_SENSING_PEER, kPskHex, dir.string(), hex::encode(seed),
                                  hex::encode(fleet_root ? *fleet_root : org.id().bytes)};
    if (!timeout_ms.empty()) args.push_back(timeout_ms);
    child_ = std::make_unique<orv::testing::LineChild>(args);
    std::istringstream ready(answer());
    std::string word;
    ready >> word >> node_id_ >> key_hex_ >> port_;
    if (word != "ready") throw std::runtime_error("child did not start: " + ready.str());
  }
  ~SensingPeer() { child_->quit(); }
  // Ends the child now (the destructor then has nothing left to do).
  void stop() { child_->quit(); }

  void send(const std::string& line) { child_->send(line); }
  std::string answer() { return child_->answer(); }
  std::string ask(const std::string& line) { return child_->ask(line); }

  uint64_t node_id() const { return node_id_; }
  const std::array<uint8_t, 32>& seed() const { return seed_; }
  std::string id() const { return std::to_string(node_id_); }
  uint16_t port() const { return port_; }
  std::string connect_line(uint16_t port) const {
    return "127.0.0.1:" + std::to_string(port) + " " + key_hex_ + " " + std::to_string(node_id_);
  }

  // The value of one counter.
  uint64_t counter(const std::string& name) {
    std::istringstream in(ask("counters"));
    std::string word;
    in >> word;
    while (in >> word) {
      const auto eq = word.find('=');
      if (word.substr(0, eq) == name) return std::stoull(word.substr(eq + 1));
    }
    throw std::runtime_error("no counter " + name);
  }
  std::vector<std::string> tapped(const SensingPeer& from) {
    std::istringstream in(ask("tapped " + from.id()));
    std::string word;
    in >> word;
    std::vector<std::string> out;
    while (in >> word) out.push_back(word);
    return out;
  }

 private:
  std::array<uint8_t, 32> seed_{};
  std::unique_ptr<orv::testing::LineChild> child_;
  uint64_t node_id_ = 0;
  std::string key_hex_;
  uint16_t port_ = 0;
};

using orv::testing::CuttableLink;

// `connector` connects to `acceptor` (at `port`), whose accept runs while
// it does.
void link(SensingPeer& acceptor, SensingPeer& connector, uint16_t port) {
  acceptor.send("accept " + connector.id());
  ASSERT_EQ(connector.ask("connect " + acceptor.connect_line(port)), "connected");
  ASSERT_EQ(acceptor.answer(), "accepted");
}

// Asks until the answer is `want`; 30 s for a loaded machine.
bool holds(SensingPeer& p, const std::string& question, const std::string& want) {
  for (int i = 0; i < 600; ++i) {
    if (p.ask(question) == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool until(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

size_t readings(SensingPeer& c, const SensingPeer& p, bool* ok = nullptr) {
  std::istringstream in(c.ask("readings " + p.id()));
  std::string word;
  size_t count = 0;
  int good = 0, epochs = 0;
  in >> word >> count >> good >> epochs;
  if (ok) *ok = good == 1 && epochs <= 1;
  return count;
}

// Every short digest of `inner` is among those of `outer`.
void expect_within(const std::vector<std::string>& inner, const std::vector<std::string>& outer, const char* what) {
  const std::set<std::string> have(outer.begin(), outer.end());
  for (const auto& h : inner) EXPECT_TRUE(have.contains(h)) << what << ": " << h;
}

// The four processes linked in a line, C - H and R - P through links the
// test can cut, each knowing its route toward P.
struct Line {
  // R's session timeout unless empty; the org's key from `org_seed` when
  // given.
  explicit Line(const std::string& r_timeout_ms = "", std::optional<std::array<uint8_t, 32>> org_seed = std::nullopt)
      : org(org_of(org_seed)), r(tmp.path(), "r", org, std::nullopt, r_timeout_ms) {}
  static org::testing::TestOrg org_of(std::optional<std::array<uint8_t, 32>> seed) {
    org::testing::TestOrg o;
    if (seed)
      o.key = std::make_shared<const identity::EntityKeypair>(
          identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(*seed)));
    return o;
  }

  orv::testing::TempDir tmp;
  org::testing::TestOrg org;
  SensingPeer c{tmp.path(), "c", org}, h{tmp.path(), "h", org}, r, p{tmp.path(), "p", org};
  CuttableLink r_p{*SocketAddr::parse("127.0.0.1:" + std::to_string(p.port()))};
  CuttableLink c_h{*SocketAddr::parse("127.0.0.1:" + std::to_string(h.port()))};
  std::string interest = p.id() + " " + std::to_string(kIntervalMs);

  // C installs its interest in P's sensor and every hop files its row.
  void sense() {
    link(h, c, c_h.port());
    link(r, h, r.port());
    link(p, r, r_p.port());
    for (SensingPeer* n : {&c, &h, &r, &p}) ASSERT_EQ(n->ask("start"), "started");
    for (SensingPeer* n : {&c, &h, &r, &p}) ASSERT_EQ(n->ask("announce"), "announced");
    // Announcements carry the owner certificates and the routes: each node
    // sends sensing for P to its neighbour on the way.
    ASSERT_TRUE(holds(c, "route " + p.id(), "route " + h.id()));
    ASSERT_TRUE(holds(h, "route " + p.id(), "route " + r.id()));
    ASSERT_EQ(r.ask("route " + p.id()), "route " + p.id());

    ASSERT_EQ(p.ask("sensor"), "sensor");
    ASSERT_EQ(c.ask("interest " + interest + " " + std::to_string(kLeaseMs)), "installed");

    // Hop by hop: H files C's row, R files H's, P files R's and serves it.
    for (SensingPeer* n : {&h, &r, &p}) EXPECT_TRUE(holds(*n, "rows " + interest, "rows 1")) << n->ask("counters");
    EXPECT_TRUE(holds(p, "served", "served 1"));
  }
};

// One run: C's interest crosses two relays and P's signed bytes come back
// unchanged; C's withdrawal travels hop by hop and stops P; installed again,
// the R - P link goes dark: C's stream breaks after three silent intervals
// and R, giving P up, marks its key lost with one change signal (H too, on
// R's peer-loss notice); P restarts with the same entity and its larger
// epoch is taken at every hop; then P
// says it serves the interest no faster than 1 s: R and H drop their 300 ms
// rows and pass P's signed bytes on unchanged, down to C.
TEST(SensingProcesses, AnInterestsAttestationsWithdrawalsLossAndARestartInOneRun) {
  Line line("2000");
  line.sense();
  if (HasFatalFailure()) return;
  auto& [tmp, org, c, h, r, p, r_p, c_h, interest] = line;
  for (SensingPeer* n : {&h, &r, &p}) EXPECT_GE(n->counter("registrations"), 1u);

  // P's attestations reach C in order, from one epoch, sampled at least
  // twice per requested interval, on the continuous stream.
  ASSERT_TRUE(until([&] { return readings(c, p) >= 6; }));
  bool ok = false;
  readings(c, p, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(holds(c, "phase " + interest, "phase confirmed"));

  // What C took from H is what H took from R, what R took from P and what
  // P signed: the relays pass the signed bytes on unchanged.
  const auto at_c = c.tapped(h);
  const auto at_h = h.tapped(r);
  const auto at_r = r.tapped(p);
  const auto signed_at_p = p.tapped(p);
  ASSERT_FALSE(at_c.empty());
  expect_within(at_c, at_h, "C from H");
  expect_within(at_h, at_r, "H from R");
  expect_within(at_r, signed_at_p, "R from P");
  for (SensingPeer* n : {&c, &h, &r, &p}) {
    EXPECT_EQ(n->counter("rejected"), 0u);
    EXPECT_EQ(n->counter("owner_mismatches"), 0u);
    EXPECT_EQ(n->counter("out_of_order"), 0u);
  }

  // C withdraws: one Withdraw per hop takes every row down and P stops.
  ASSERT_EQ(c.ask("remove " + interest), "removed");
  for (SensingPeer* n : {&h, &r, &p}) EXPECT_TRUE(holds(*n, "rows " + interest, "rows 0"));
  EXPECT_TRUE(holds(p, "served", "served 0"));
  for (SensingPeer* n : {&h, &r, &p}) EXPECT_EQ(n->counter("withdrawals"), 1u) << n->ask("counters");
  const uint64_t signed_after = p.counter("signed");
  std::this_thread::sleep_for(1s);  // a few sampling periods: nothing more is signed
  EXPECT_EQ(p.counter("signed"), signed_after);

  // Again, then the R - P link goes dark: C's stream breaks once its
  // window (three intervals) passes in silence, and R, once its session
  // with P times out, marks its key for P lost.
  const size_t before = readings(c, p);
  ASSERT_EQ(c.ask("interest " + interest + " " + std::to_string(kLeaseMs)), "installed");
  ASSERT_TRUE(until([&] { return readings(c, p) >= before + 4; }));
  EXPECT_TRUE(holds(c, "phase " + interest, "phase confirmed"));
  EXPECT_EQ(r.ask("lost " + interest), "lost 0");
  const uint64_t changes = r.counter("changes");
  r_p.cut();
  EXPECT_TRUE(holds(c, "phase " + interest, "phase broken"));
  EXPECT_GE(c.counter("breaks"), 1u);
  EXPECT_TRUE(holds(r, "lost " + interest, "lost 1")) << r.ask("counters");
  EXPECT_EQ(r.counter("keys_lost"), 1u);
  EXPECT_EQ(r.counter("changes"), changes + 1);
  // H's subscriber row stays at R (H still renews it). R's peer-loss notice
  // takes H's only route to P, so H marks its key lost as well.
  EXPECT_EQ(r.ask("rows " + interest), "rows 1");
  EXPECT_TRUE(holds(h, "lost " + interest, "lost 1")) << h.ask("counters");

  // P restarts with the same entity: R passes H's registration on to it,
  // and its readings reach C from a second epoch, none out of order.
  const auto seed = p.seed();
  p.stop();
  SensingPeer p2(tmp.path(), "p2", org, seed);
  ASSERT_EQ(p2.node_id(), p.node_id());
  CuttableLink r_p2(*SocketAddr::parse("127.0.0.1:" + std::to_string(p2.port())));
  link(p2, r, r_p2.port());
  ASSERT_EQ(p2.ask("start"), "started");
  ASSERT_EQ(p2.ask("sensor"), "sensor");
  ASSERT_EQ(p2.ask("announce"), "announced");
  EXPECT_TRUE(holds(p2, "served", "served 1")) << p2.ask("counters");
  ASSERT_TRUE(until([&] {
    std::istringstream in(c.ask("readings " + p.id()));
    std::string word;
    size_t count = 0;
    int good = 0, epochs = 0;
    in >> word >> count >> good >> epochs;
    return epochs == 2;
  })) << c.ask("counters") << " / " << r.ask("counters");
  for (SensingPeer* n : {&c, &h, &r}) EXPECT_EQ(n->counter("out_of_order"), 0u) << n->ask("counters");
  for (SensingPeer* n : {&r, &h}) EXPECT_TRUE(holds(*n, "lost " + interest, "lost 0")) << n->ask("counters");

  // P withdraws every interval below 1 s: R and H drop their 300 ms rows
  // and the same signed bytes reach C.
  std::istringstream said(p2.ask("withdraw " + r.id() + " " + std::to_string(kIntervalMs) + " 1000"));
  std::string word, hash;
  said >> word >> hash;
  ASSERT_EQ(word, "withdrew");
  for (SensingPeer* n : {&r, &h}) EXPECT_TRUE(holds(*n, "rows " + interest, "rows 0")) << n->ask("counters");
  auto tapped_has = [&](SensingPeer& at, const SensingPeer& from) {
    const auto seen = at.tapped(from);
    return std::find(seen.begin(), seen.end(), hash) != seen.end();
  };
  EXPECT_TRUE(until([&] { return tapped_has(r, p2); }));
  EXPECT_TRUE(until([&] { return tapped_has(h, r); }));
  EXPECT_TRUE(until([&] { return tapped_has(c, h); }));
  for (SensingPeer* n : {&c, &h, &r}) {
    EXPECT_EQ(n->counter("rejected"), 0u);
    EXPECT_EQ(n->counter("out_of_order"), 0u);
  }
}

// The C - H link goes dark: C no longer renews its registration, so H's row
// lapses with its lease and H sends one withdrawal towards P; R, whose row
// lapses too or goes with H's withdrawal, sends one on to P, which stops
// serving the interest.
TEST(SensingProcesses, ALapsedRegistrationSendsOneWithdrawalPerHop) {
  Line line;
  line.sense();
  if (HasFatalFailure()) return;
  auto& [tmp, org, c, h, r, p, r_p, c_h, interest] = line;
  ASSERT_TRUE(until([&] { return readings(c, p) >= 2; }));
  c_h.cut();
  for (SensingPeer* n : {&h, &r, &p}) EXPECT_TRUE(holds(*n, "rows " + interest, "rows 0")) << n->ask("counters");
  EXPECT_TRUE(holds(p, "served", "served 0"));
  // A row reads as gone once its lease has passed; the heartbeat's pass
  // then takes it out and sends the withdrawal.
  for (SensingPeer* n : {&h, &r})
    EXPECT_TRUE(until([&] { return n->counter("withdrawals_sent") >= 1; })) << n->ask("counters");
  const uint64_t signed_after = p.counter("signed");
  std::this_thread::sleep_for(1s);  // a few sampling periods: nothing more is signed or withdrawn
  EXPECT_EQ(p.counter("signed"), signed_after);
  for (SensingPeer* n : {&h, &r}) EXPECT_EQ(n->counter("withdrawals_sent"), 1u) << n->ask("counters");
  EXPECT_EQ(p.counter("withdrawals_sent"), 0u);
}

// H takes the org's key K as its sensing owner. A registration naming K is
// filed from K itself and from a member whose announcement carries K's
// owner certificate; from a node owned by another org it is refused
// (owner_mismatches, no row, no attestation reaches it); a member never
// sends one naming the installed org's commitment.
TEST(SensingProcesses, OnlyTheOwnerOrNodesItCertifiesRegisterForIt) {
  std::array<uint8_t, 32> org_seed{};
  random::fill(org_seed);
  Line line("", org_seed);
  line.sense();
  if (HasFatalFailure()) return;
  auto& [tmp, org, c, h, r, p, r_p, c_h, interest] = line;
  const auto k_root = org.id().bytes;
  SensingPeer k(tmp.path(), "k", org, org_seed);
  ASSERT_EQ(hex::encode(identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(org_seed)).entity_id().bytes),
            hex::encode(k_root));
  org::testing::TestOrg other;
  SensingPeer f(tmp.path(), "f", other, std::nullopt, "", k_root);
  // H is started already: it connects to them.
  link(k, h, k.port());
  link(f, h, f.port());
  for (SensingPeer* n : {&k, &f}) ASSERT_EQ(n->ask("start"), "started");
  for (SensingPeer* n : {&p, &r, &h, &k, &f}) ASSERT_EQ(n->ask("announce"), "announced");
  for (SensingPeer* n : {&k, &f}) ASSERT_TRUE(holds(*n, "route " + p.id(), "route " + h.id()));
  const uint64_t mismatches = h.counter("owner_mismatches");
  const uint64_t rejected = h.counter("rejected");

  // From K itself (interval 500 ms) and from F, owned by another org
  // (400 ms).
  ASSERT_EQ(k.ask("interest " + p.id() + " 500 " + std::to_string(kLeaseMs)), "installed");
  ASSERT_EQ(f.ask("interest " + p.id() + " 400 " + std::to_string(kLeaseMs)), "installed");
  EXPECT_TRUE(holds(h, "rows " + p.id() + " 500", "rows 1"));
  ASSERT_TRUE(until([&] { return readings(k, p) >= 2; })) << h.ask("counters");
  ASSERT_TRUE(until([&] { return h.counter("owner_mismatches") > mismatches; })) << h.ask("counters");
  EXPECT_GT(h.counter("rejected"), rejected);
  EXPECT_EQ(h.ask("rows " + p.id() + " 400"), "rows 0");
  EXPECT_EQ(readings(f, p), 0u);
  EXPECT_EQ(f.counter("accepted"), 0u);

  // F stops asking, so that its refreshes, refused at H each time, do not
  // count in what follows.
  ASSERT_EQ(f.ask("remove " + p.id() + " 400"), "removed");
  std::this_thread::sleep_for(300ms);

  // C, a member, names the org's commitment instead of K: C never sends a
  // registration for an owner it does not speak for.
  const std::string commitment = hex::encode(sensing::org_audience_digest(k_root));
  const uint64_t c_mismatches = c.counter("owner_mismatches");
  const uint64_t h_rejected = h.counter("rejected");
  ASSERT_EQ(c.ask("interest " + p.id() + " 600 " + std::to_string(kLeaseMs) + " " + commitment), "refused");
  EXPECT_EQ(c.counter("owner_mismatches"), c_mismatches + 1);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(h.counter("rejected"), h_rejected) << h.ask("counters");
  EXPECT_EQ(h.ask("rows " + p.id() + " 600 " + commitment), "rows 0");
  // The member's own registration naming K still stands.
  EXPECT_EQ(h.ask("rows " + interest), "rows 1");
}

}  // namespace
}  // namespace orv::mesh
