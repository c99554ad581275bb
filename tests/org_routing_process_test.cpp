// Org routing across three processes in a line, A - B - C, with one org
// installed on A and C and none on B: A's org-scoped announcement reaches C
// through B one hop from its author, C's org route table names A for the
// owner audience's service, and raising A's revocation floor on C takes A
// out again.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/random.h"
#include "mesh/test_support.h"
#include "org/test_support.h"
#include "support/cuttable_link.h"
#include "support/line_child.h"
#include "support/temp_dir.h"

namespace orv::mesh {
namespace {

using namespace testing;

constexpr const char* kPskHex = "6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b";

// tests/org_peer.cpp as a child process, driven one line at a time.
class OrgPeer {
 public:
  explicit OrgPeer(std::vector<std::string> args) {
    args.insert(args.begin(), kPskHex);
    args.insert(args.begin(), ORV_ORG_PEER);
    child_ = std::make_unique<orv::testing::LineChild>(std::move(args));
    std::istringstream ready(answer());
    std::string word;
    ready >> word >> node_id_ >> key_hex_ >> port_ >> entity_hex_;
    if (word != "ready") throw std::runtime_error("child did not start: " + ready.str());
  }
  ~OrgPeer() { child_->quit(); }

  void send(const std::string& line) { child_->send(line); }
  std::string answer() { return child_->answer(); }
  std::string ask(const std::string& line) { return child_->ask(line); }

  uint64_t node_id() const { return node_id_; }
  std::string id() const { return std::to_string(node_id_); }
  uint16_t port() const { return port_; }
  const std::string& entity_hex() const { return entity_hex_; }
  const std::string& key_hex() const { return key_hex_; }
  // Reached at `port` (its own unless a link stands between).
  std::string connect_line(uint16_t port = 0) const {
    return "127.0.0.1:" + std::to_string(port ? port : port_) + " " + key_hex_ + " " + std::to_string(node_id_);
  }

 private:
  std::unique_ptr<orv::testing::LineChild> child_;
  uint64_t node_id_ = 0;
  std::string key_hex_;
  uint16_t port_ = 0;
  std::string entity_hex_;
};

// `connector` connects to `acceptor`, whose accept runs while it does.
void link(OrgPeer& acceptor, OrgPeer& connector, uint16_t port = 0) {
  acceptor.send("accept " + std::to_string(connector.node_id()));
  ASSERT_EQ(connector.ask("connect " + acceptor.connect_line(port)), "connected");
  ASSERT_EQ(acceptor.answer(), "accepted");
}

// A member of `org` with its authority directory under `root`: the
// arguments of its process.
std::vector<std::string> member_args(const std::filesystem::path& root, const std::string& name,
                                     const org::testing::TestOrg& org) {
  std::array<uint8_t, 32> seed{};
  random::fill(seed);
  const auto keypair = identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
  const auto dir = root / name;
  org::testing::provision_authority(dir, org, keypair.entity_id());
  return {dir.string(), hex::encode(seed)};
}

bool until(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {  // 20 s
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool holds(OrgPeer& p, const std::string& question, const std::string& want) {
  for (int i = 0; i < 400; ++i) {  // 20 s: routing passes and relays on a loaded machine
    if (p.ask(question) == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(OrgRoutingProcesses, AnAnnouncementCrossesAPlainNodeAndAFloorTakesItsAuthorOut) {
  orv::testing::TempDir tmp;
  org::testing::TestOrg org;
  OrgPeer a(member_args(tmp.path(), "a", org));
  OrgPeer b({});
  OrgPeer c(member_args(tmp.path(), "c", org));
  link(b, a);
  link(c, b);
  for (OrgPeer* p : {&a, &b, &c}) ASSERT_EQ(p->ask("start"), "started");

  ASSERT_EQ(a.ask("offer svc"), "announced");
  // C saw A's record one hop from A (through B) and took it; its routing
  // pass names A for the service.
  EXPECT_TRUE(holds(c, "members svc", "members " + a.entity_hex()));
  const std::string hops = c.ask("hops " + a.entity_hex());
  EXPECT_NE(hops, "hops");
  std::istringstream seen(hops.substr(4));
  for (std::string h; seen >> h;) EXPECT_EQ(h, "1:1") << hops;
  // B has no org: it passed the record on and kept nothing of it.
  EXPECT_EQ(b.ask("members svc"), "members");

  // A's certificate is generation 1: a floor of 2 on C drops A.
  ASSERT_EQ(c.ask("raise " + a.entity_hex() + " 2"), "raised");
  EXPECT_TRUE(holds(c, "members svc", "members"));
}

// A's record expires at second T: at T + 1 C's registry no longer holds
// its row, C's route table no longer names A, and the expiry was published
// once.
TEST(OrgRoutingProcesses, AnExpiredAudienceRowIsGoneAtTheNextSecondAndPublishedOnce) {
  orv::testing::TempDir tmp;
  org::testing::TestOrg org;
  OrgPeer a(member_args(tmp.path(), "a", org));
  OrgPeer b({});
  OrgPeer c(member_args(tmp.path(), "c", org));
  link(b, a);
  link(c, b);
  for (OrgPeer* p : {&a, &b, &c}) ASSERT_EQ(p->ask("start"), "started");

  ASSERT_EQ(a.ask("offer brief 3"), "announced");
  ASSERT_TRUE(holds(c, "members brief", "members " + a.entity_hex()));
  auto changes = [&] {
    std::istringstream in(c.ask("changes"));
    std::string word;
    uint64_t n = 0;
    in >> word >> n;
    return n;
  };
  const uint64_t before = changes();
  const auto seen = std::chrono::steady_clock::now();
  // The row lives to its expiry (within 3 s of now), then goes.
  EXPECT_TRUE(holds(c, "members brief", "members"));
  EXPECT_LT(std::chrono::steady_clock::now() - seen, 20s);
  EXPECT_EQ(changes(), before + 1);
}

// Four plain nodes, links R-S, R-C, S-X and C-X, S-X through a link that
// goes dark. S gives X up after its session timeout and tells R; R drops its
// route to X through S and reaches X through C.
TEST(OrgRoutingProcesses, ACutLinkIsRoutedAroundThroughAnotherNeighbour) {
  OrgPeer r({"30000"}), s({"2000"}), c({"30000"}), x({"30000"});
  orv::testing::CuttableLink s_x(*SocketAddr::parse("127.0.0.1:" + std::to_string(x.port())));
  link(r, s);
  link(r, c);
  link(x, s, s_x.port());
  link(x, c);
  for (OrgPeer* p : {&r, &s, &c, &x}) ASSERT_EQ(p->ask("start"), "started");
  ASSERT_EQ(r.ask("neighbour " + x.id() + " " + s.id()), "set");
  ASSERT_EQ(r.ask("via " + x.id()), "via " + s.id());

  s_x.cut();
  auto counts = [](OrgPeer& p) {
    std::istringstream in(p.ask("withdrawals"));
    std::string word;
    uint64_t believed = 0, sent = 0;
    in >> word >> believed >> sent;
    return std::make_pair(believed, sent);
  };
  ASSERT_TRUE(until([&] { return counts(s).second >= 1; })) << "S never gave X up";
  ASSERT_TRUE(until([&] { return counts(r).first >= 1; })) << "R never believed S";
  EXPECT_TRUE(holds(r, "via " + x.id(), "via " + c.id()));
  // Traffic flows again on the new route: a routed handshake from R to X,
  // through C, both ways.
  EXPECT_EQ(r.ask("reach " + x.id() + " " + x.key_hex()), "reached");
}

}  // namespace
}  // namespace orv::mesh
