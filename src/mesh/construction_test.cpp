// Building a node: defaults, the socket count, refusals in their order and
// what a failure leaves behind, the floor store replay, org authority and
// owner-certificate emission.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mesh/test_support.h"
#include "org/test_support.h"
#include "sensing/org_audience.h"
#include "subnet/enrollment_store.h"
#include "subnet/test_support.h"
#include "support/temp_dir.h"
#include "wire/channel_name.h"

namespace orv::mesh {
namespace {

using namespace testing;

// Descriptors of this process that are sockets.
int socket_count() {
  // Counts over the whole process, so callers compare against a number taken earlier. The
  // descriptor opendir itself uses is listed too, but it links to a directory and is not counted.
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    char target[256];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminator, so the returned length bounds the view. It fails with -1 on the
    // "." and ".." entries, which are then skipped.
    ssize_t len = ::readlink(path.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string_view(target, size_t(len)).starts_with("socket:")) ++n;
  }
  ::closedir(d);
  return n;
}

// Each call makes a new identity, so a config tied to one entity, such as a provisioned authority
// directory, meets a stranger here. A config that is accepted yields "built", which matches none
// of the error prefixes.
std::string refusal(TestRuntime& rt, MeshConfig c) {
  auto r = rt.block_on(MeshNode::create(identity::EntityKeypair::generate(), std::move(c)));
  return r ? std::string("built") : r.error().to_string();
}

SubnetExport export_named(std::string name) {
  SubnetExport e;
  e.name = std::move(name);
  return e;
}

TEST(MeshConstruction, DefaultsOnLoopbackOpenTwoSockets) {
  TestRuntime rt;
  // Taken once the runtime exists, so sockets the runtime may have opened are already in the
  // baseline.
  const int before = socket_count();
  // Port 0 lets the system pick a free port; the check for a non-zero port below shows that the
  // node reports the one it really got.
  MeshConfig c(*SocketAddr::parse("127.0.0.1:0"), random_psk());
  auto node = build(rt, c);
  EXPECT_EQ(socket_count() - before, 2);
  EXPECT_NE(node->local_addr().port(), 0);
  EXPECT_EQ(node->router_addr().ip_string(), "127.0.0.1");
  EXPECT_FALSE(node->is_started());
  EXPECT_EQ(node->sessions().peer_count(), 0u);
  EXPECT_EQ(node->traversal().nat_class(), 0);
  EXPECT_FALSE(node->traversal().reflex_addr());
  EXPECT_FALSE(node->org().has_owner_state());
  EXPECT_EQ(node->num_shards(), 4);
  EXPECT_EQ(node->config().heartbeat_interval, 5s);
  EXPECT_EQ(node->config().session_timeout, 30s);
  // A peer refused 16 times within 60 s is blocked for 30 s.
  EXPECT_EQ(node->config().auth_failure_limit, 16);
  EXPECT_EQ(node->config().auth_failure_window, 60s);
  EXPECT_EQ(node->config().auth_block_duration, 30s);
  EXPECT_EQ(node->config().pingwave_spacing, 250ms);
  // 90 s in nanoseconds, three times the 30 s session timeout checked above.
  EXPECT_EQ(node->sessions().routes().lifetime_ns(), 90'000'000'000ULL);
  // With no sensing root configured, the node's own entity id serves as the root.
  EXPECT_EQ(node->sensing_owner_root(), node->identity().entity_id().bytes);
  EXPECT_EQ(node->node_id(), node->identity().node_id());
  node.reset();
  // Polled, because the sockets need not be closed yet when reset returns.
  EXPECT_TRUE(eventually([&] { return socket_count() == before; }));
}

TEST(MeshConstruction, RefusalsLeaveNoSocketBound) {
  TestRuntime rt;
  const SecretKey32 psk = random_psk();
  UdpSocket taken;
  // `taken` is already bound and so part of the baseline; only sockets left over from a refused
  // build can raise the count.
  const int before = socket_count();
  struct Case {
    std::function<void(MeshConfig&)> set;
    std::string expected_prefix;
  };
  const std::vector<Case> cases{
      {[&](MeshConfig& c) { c.bind_addr = taken.addr(); }, "connection error: bind failed: "},
      {[](MeshConfig& c) { c.emit_owner_cert = true; },
       "fatal error: emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted "
       "authority"},
      {[](MeshConfig& c) { c.subnet_exports = {export_named("b"), export_named("b")}; },
       "fatal error: subnet:duplicate_export_name"},
      {[](MeshConfig& c) { c.subnet_exports = {export_named("")}; }, "fatal error: subnet:empty_export_name"},
      {[](MeshConfig& c) { c.heartbeat_interval = 0s; }, "fatal error: invalid config: heartbeat_interval must be > 0"},
      {[](MeshConfig& c) { c.session_timeout = 0s; }, "fatal error: invalid config: session_timeout must be > 0"},
      {[](MeshConfig& c) { c.admission_rate_refill = 0; },
       "fatal error: invalid admission rate-limit config: admission_rate_refill is 0"},
      {[](MeshConfig& c) { c.admission_replay.max_entries_per_caller = c.admission_replay.max_entries; },
       "fatal error: invalid AdmissionReplayConfig: replay max_entries_per_caller (65536) must be < max_entries "
       "(65536)"},
      {[](MeshConfig& c) { c.subnet_control_channel = "/bad"; }, "fatal error: invalid subnet_control_channel: "},
  };
  // Every case starts from a fresh valid config and spoils one setting, so the message can only
  // come from that setting. The socket count is compared at once, without polling: a refused build
  // must have closed what it opened by the time it returns.
  for (size_t i = 0; i < cases.size(); ++i) {
    MeshConfig c(*SocketAddr::parse("127.0.0.1:0"), psk);
    cases[i].set(c);
    EXPECT_TRUE(refusal(rt, c).starts_with(cases[i].expected_prefix)) << i << ": " << refusal(rt, c);
    EXPECT_EQ(socket_count(), before) << i;
  }
}

TEST(MeshConstruction, StaticSecretReflexOverrideAndControlChannel) {
  TestRuntime rt;
  MeshConfig c(*SocketAddr::parse("127.0.0.1:0"), random_psk());
  SecretKey32 secret;
  random::fill(secret.span());
  c.static_secret = secret;
  c.reflex_override = *SocketAddr::parse("203.0.113.7:4000");
  c.subnet_control_channel = "subnet/control";
  // Listed as b, a on purpose: the check on the first export below expects name order, not config
  // order.
  c.subnet_exports = {export_named("b"), export_named("a")};
  auto a = build(rt, c);
  auto b = build(rt, c);
  EXPECT_EQ(a->static_public_key(), b->static_public_key());
  EXPECT_EQ(a->static_public_key(), crypto::x25519_public_from_secret(secret));
  EXPECT_TRUE(a->traversal().reflex_override_active());
  EXPECT_EQ(a->traversal().nat_class(), 1);
  EXPECT_EQ(a->traversal().reflex_addr(), *SocketAddr::parse("203.0.113.7:4000"));
  // The id is the channel hash with bit 48 forced on. A hash of 0x0000123456789ABC would give
  // 0x0001123456789ABC, so comparing against the bare hash can fail.
  EXPECT_EQ(a->subnet_control_channel_id(), wire::channel_hash("subnet/control") | (uint64_t{1} << 48));
  EXPECT_EQ(a->org().exports().begin()->first, "a");
  // The same config and static secret still give two distinct instances.
  EXPECT_NE(a->instance(), b->instance());
}

TEST(MeshConstruction, FloorStoreReplay) {
  TestRuntime rt;
  orv::testing::TempDir tmp;
  subnet::testing::TestKey root;
  const subnet::Key32 id = subnet::testing::key_of(0x41);
  auto authority = subnet::testing::authority_of(id, {&root});
  // A store holding one fact of the authority.
  {
    // The block closes this store before a node opens the same directory.
    auto opened = subnet::AuthorityStore::open(tmp / "floors");
    ASSERT_TRUE(opened);
    subnet::SubnetFloorStore store(std::make_unique<subnet::EnrollmentStorage>(std::move(opened->storage)), {});
    subnet::SubnetFloor f;
    f.head.authority = id;
    f.head.topology_epoch = 1;
    f.sequence = 1;
    f.floor = 5;
    ASSERT_TRUE(store.append(subnet::testing::fact_bytes(subnet::testing::signed_fact(f, root))));
  }
  MeshConfig c(*SocketAddr::parse("127.0.0.1:0"), random_psk());
  c.subnet_floor_dir = (tmp / "floors").string();
  // Without the authority the fact is skipped.
  EXPECT_EQ(refusal(rt, c), "built");
  // The skipped fact is still in the store, so the same directory now replays it once the
  // authority is known.
  c.subnet_authorities = {authority};
  auto node = build(rt, c);
  EXPECT_GT(node->org().subnet_floors().version(), 0u);
  node.reset();
  // Signed by a key the authority does not list: refused, naming the code.
  subnet::testing::TestKey stranger;
  // The authority id is unchanged and only its key differs. A fact of an unknown authority is
  // passed over, but one of a known authority with a bad signature stops the build.
  c.subnet_authorities = {subnet::testing::authority_of(id, {&stranger})};
  EXPECT_TRUE(refusal(rt, c).starts_with("fatal error: subnet floor store replay refused: subnet:")) << refusal(rt, c);
}

TEST(MeshConstruction, FloorStoreThatDoesNotOpen) {
  TestRuntime rt;
  orv::testing::TempDir tmp;
  MeshConfig c(*SocketAddr::parse("127.0.0.1:0"), random_psk());
  // The store's own text, whole, after the construction's prefix.
  {
    // A plain file where the store expects a directory makes the open fail.
    std::FILE* f = std::fopen((tmp / "file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  c.subnet_floor_dir = (tmp / "file").string();
  auto opened = subnet::AuthorityStore::open(tmp / "file");
  ASSERT_FALSE(opened);
  ASSERT_TRUE(opened.error().message.starts_with("subnet floor store: ")) << opened.error().message;
  // The store's message already begins with "subnet floor store: ", so that text appears twice in
  // a row in the full error.
  EXPECT_EQ(refusal(rt, c), "fatal error: subnet floor store: " + opened.error().message);
  // A store file that does not decode.
  ASSERT_TRUE(subnet::AuthorityStore::open(tmp / "bad"));
  {
    // "r+" needs an existing file and does not truncate it, so the single character written
    // overwrites the first byte and leaves the rest in place. It also shows that opening the store
    // above created the snapshot.
    std::FILE* f = std::fopen((tmp / "bad" / "enrollment.snapshot").c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
  }
  c.subnet_floor_dir = (tmp / "bad").string();
  EXPECT_EQ(refusal(rt, c), "fatal error: subnet floor store: subnet floor store is corrupt");
}

TEST(MeshConstruction, OrgAuthorityAndOwnerCertEmission) {
  TestRuntime rt;
  orv::testing::TempDir tmp;
  org::testing::TestOrg org;
  auto id = identity::EntityKeypair::generate();
  org::testing::provision_authority(tmp / "authority", org, id.entity_id());
  MeshConfig c(*SocketAddr::parse("127.0.0.1:0"), random_psk());
  c.node_authority_dir = (tmp / "authority").string();
  c.emit_owner_cert = true;
  // The identity must be the one the directory was provisioned for; the refusal below shows what
  // happens with another.
  auto node = build(rt, c, id);
  EXPECT_TRUE(node->org().has_owner_state());
  EXPECT_TRUE(node->org().owner_cert_emission());
  EXPECT_EQ(node->org().owner_cert_generation(), 1u);
  // Another node's directory: the certificate does not name this entity.
  EXPECT_TRUE(refusal(rt, c).starts_with("fatal error: node authority startup refusal: ")) << refusal(rt, c);

  // A configured sensing root that is the org's own commitment is refused
  // when the authority is installed; another root is not.
  c.sensing_owner_root = sensing::org_audience_root(org.id());
  // Calls create directly with the matching identity. The helper's random one would be refused for
  // its certificate before the sensing root came into play.
  auto r = rt.block_on(MeshNode::create(id, c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "fatal error: node authority install: explicit sensing fleet root collides with the "
                                   "canonical sensing commitment for org " + org.id().to_hex() +
                                   "; installing this authority would let legacy sensing registrations coalesce with "
                                   "organization rows on a shared interest key \u2014 refusing (clear or reconfigure "
                                   "sensing_owner_root before adopting this org)");
  // Sets the first byte to 7 and the rest to zero, simply a root that differs from the org's
  // commitment.
  c.sensing_owner_root = std::array<uint8_t, 32>{7};
  EXPECT_TRUE(build(rt, c, id)->org().has_owner_state());
}

}  // namespace
}  // namespace orv::mesh
