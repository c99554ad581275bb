// The org request path's refusal table, deadlines, byte budgets and
// revocation over UDP between processes: this test's node is the provider
// (an installed authority, services served with core handlers, some of them
// on a manual clock), and members of its org are tests/org_call_peer.cpp
// processes that build their REQUEST frames and admission proofs by hand
// and record every reply as it arrives.
#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/random.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/test_support.h"
#include "org/authority_install.h"
#include "org/org_gate.h"
#include "org/owner_state.h"
#include "org/test_support.h"
#include "rpc/org_call.h"
#include "support/line_child.h"
#include "support/temp_dir.h"

namespace orv::mesh {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using org::testing::TestOrg;

constexpr uint64_t kSec = 1'000'000'000ULL;
constexpr uint64_t kMiB = 1ULL << 20;

std::array<uint8_t, 32> random_seed() {
  std::array<uint8_t, 32> s{};
  random::fill(s);
  return s;
}

TestOrg org_of(const std::array<uint8_t, 32>& seed) {
  TestOrg org;
  org.key = std::make_shared<const identity::EntityKeypair>(
      identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed)));
  return org;
}

// tests/org_call_peer.cpp as a member of an org, driven one line at a time.
class Caller {
 public:
  Caller(const SecretKey32& psk, const std::array<uint8_t, 32>& org_seed, const std::filesystem::path& dir) {
    child_ = std::make_unique<orv::testing::LineChild>(std::vector<std::string>{
        ORV_ORG_CALL_PEER, hex::encode(psk.span()), hex::encode(org_seed), hex::encode(random_seed()), dir.string()});
    std::istringstream ready(child_->answer());
    std::string word, entity_hex;
    ready >> word >> node_id >> key_hex >> port >> entity_hex;
    if (word != "ready") throw std::runtime_error("child did not start: " + ready.str());
    std::array<uint8_t, 32> e{};
    hex::decode_into(entity_hex, e);
    entity = org::EntityId(e);
  }
  ~Caller() { child_->quit(); }
  std::string ask(const std::string& line) { return child_->ask(line); }
  pid_t pid() const { return child_->pid(); }

  uint64_t node_id = 0;
  std::string key_hex;
  uint16_t port = 0;
  org::EntityId entity;

 private:
  std::unique_ptr<orv::testing::LineChild> child_;
};

// Response chunks a running handler is asked to send, and how each went.
struct Pushes {
  std::mutex mu;
  std::deque<size_t> asked;
  std::vector<bool> sent;
  void ask(size_t bytes) {
    std::lock_guard lock(mu);
    asked.push_back(bytes);
  }
  void run(rpc::ResponseSink& sink) {
    std::lock_guard lock(mu);
    while (!asked.empty()) {
      sent.push_back(sink.send(std::vector<uint8_t>(asked.front(), 'r')));
      asked.pop_front();
    }
  }
  size_t done() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  std::vector<bool> results() {
    std::lock_guard lock(mu);
    return sent;
  }
};

class OrgRpcProcess : public ::testing::Test {
 protected:
  // The provider, its penalty buckets holding `burst` tokens refilled by
  // `refill` a second, with one member of its org connected.
  void start(uint32_t burst = 64, uint32_t refill = 8) {
    auto key = identity::EntityKeypair::generate();
    provider_entity = key.entity_id();
    org::testing::provision_authority(dir, provider_org, provider_entity);
    // The callers' proofs are made on the system clock; a skew of 300 s
    // lets the manual clocks below stand still beside it.
    org::testing::write_file(dir / "owner-membership.json",
                             org::testing::membership_json(provider_org.id(), provider_org.cert(provider_entity), 300));
    MeshConfig c = test_config(psk);
    c.node_authority_dir = dir.string();
    c.admission_rate_burst = burst;
    c.admission_rate_refill = refill;
    provider = build(rt, std::move(c), std::move(key));
    member = std::make_unique<Caller>(psk, provider_seed, tmp / "member");
    auto accepted = std::async(std::launch::async, [&] { return rt.block_on(provider->handshakes().accept(member->node_id)); });
    ASSERT_EQ(member->ask("connect 127.0.0.1:" + std::to_string(provider->local_addr().port()) + " " +
                          hex::encode(provider->static_public_key()) + " " + std::to_string(provider->node_id())),
              "connected");
    ASSERT_TRUE(accepted.get());
    provider->start(rt.runtime());
    ASSERT_EQ(member->ask("start"), "started");
    ASSERT_EQ(member->ask("target " + std::to_string(provider->node_id()) + " " + provider_entity.to_hex() + " " +
                          provider_org.id().to_hex()),
              "ok");
    registry = provider->org().org_gate_node()->registry;
  }
  void TearDown() override {
    handles.clear();
    member.reset();
    if (provider) rt.block_on(provider->shutdown());
  }

  void served(Result<ServeHandle, rpc::ServeError> h) {
    ASSERT_TRUE(h) << h.error().message;
    handles.push_back(std::move(*h));
  }
  org::ServiceRegistration same_org(std::function<bool(const org::OrgAdmissionProof&)> policy = nullptr) {
    return org::ServiceRegistration{org::OrgAccess::SameOrg, std::nullopt, std::move(policy)};
  }
  // Unary echo; counts its calls.
  void serve_echo(const std::string& service, std::shared_ptr<Clock> clock = nullptr,
                  std::function<bool(const org::OrgAdmissionProof&)> policy = nullptr) {
    MeshRpc rpc = clock ? MeshRpc(provider, clock) : MeshRpc(provider);
    served(rpc.serve_org(
        service, same_org(std::move(policy)),
        [this](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
          handled++;
          co_return rpc::RpcResponse{0, {}, ctx.body};
        },
        &rt.runtime()));
  }
  // Streams its body back once, then sends what `pushes` asks for until the
  // call ends; records the deadline it was given.
  void serve_stream(const std::string& service, bool duplex, std::shared_ptr<Clock> clock = nullptr) {
    MeshRpc rpc = clock ? MeshRpc(provider, clock) : MeshRpc(provider);
    auto run = [this](rpc::HandlerContext& ctx, rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
      handled++;
      deadline_seen = ctx.deadline_ns;
      if (!ctx.body.empty()) sink.send(ctx.body);
      while (!ctx.state->is_cancelled()) {
        pushes->run(sink);
        co_await sleep_for(5ms);
      }
      co_return rpc::StreamDone{};
    };
    if (!duplex) {
      served(rpc.serve_org_streaming(service, same_org(), run, &rt.runtime()));
      return;
    }
    // The duplex handler reads nothing unless `echo` is set: what the
    // caller sends stays queued.
    served(rpc.serve_org_duplex(
        service, same_org(),
        [this, run](rpc::HandlerContext& ctx, rpc::RequestStream& in,
                    rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
          if (!echo) {
            // Named first: GCC 12 destroys a temporary inside co_await twice.
            auto reads_nothing = run(ctx, sink);
            co_return co_await std::move(reads_nothing);
          }
          handled++;
          while (auto item = co_await in.next()) sink.send(std::move(*item));
          co_return rpc::StreamDone{};
        },
        &rt.runtime()));
  }
  void serve_upload(const std::string& service, std::shared_ptr<Clock> clock) {
    MeshRpc rpc(provider, std::move(clock));
    served(rpc.serve_org_client_stream(
        service, same_org(),
        [this](rpc::HandlerContext&, rpc::RequestStream& in) -> asio::awaitable<rpc::HandlerOutcome> {
          handled++;
          std::vector<uint8_t> all;
          while (auto item = co_await in.next()) all.insert(all.end(), item->begin(), item->end());
          co_return rpc::RpcResponse{0, {}, all};
        },
        &rt.runtime()));
  }

  std::string open(const std::string& service) { return member->ask("open " + service); }
  std::string send(const std::string& line) { return member->ask("send " + line); }
  // The call's first n replies as "<status>/<body hex>", space-separated.
  std::string replies(uint64_t call_id, size_t n) {
    std::string got = member->ask("replies " + std::to_string(call_id) + " " + std::to_string(n));
    return got.starts_with("replies ") ? got.substr(8) : got;
  }
  std::shared_ptr<rpc::ServiceMetrics> metrics(const std::string& service) {
    return provider->rpc().rpc_host()->metrics().get_or_create(service);
  }
  bool settled() {
    return eventually([&] { return registry->active_calls() == 0; }, 20s);
  }
  void expect_budget_empty() {
    auto budget = registry->budget();
    EXPECT_TRUE(eventually([&] { return budget->node_usage() == 0; }, 20s));
    EXPECT_EQ(budget->caller_entries(), 0u);
    EXPECT_EQ(budget->call_entries(), 0u);
    EXPECT_EQ(budget->forgotten_permits(), 0u);
  }

  orv::testing::TempDir tmp;
  std::filesystem::path dir = tmp / "provider";
  std::array<uint8_t, 32> provider_seed = random_seed();
  TestOrg provider_org = org_of(provider_seed);
  org::EntityId provider_entity;
  SecretKey32 psk = random_psk();
  TestRuntime rt;
  std::shared_ptr<MeshNode> provider;
  std::unique_ptr<Caller> member;
  std::shared_ptr<org::CallRegistry> registry;
  std::vector<ServeHandle> handles;
  std::atomic<int> handled{0};
  std::atomic<uint64_t> deadline_seen{0};
  std::atomic<bool> echo{false};
  std::shared_ptr<Pushes> pushes = std::make_shared<Pushes>();
};

// A manual clock standing at a whole second of the system's wall clock.
std::shared_ptr<ManualClock> clock_at_now() {
  const uint64_t now = unix_now_ns() / kSec * kSec;
  return std::make_shared<ManualClock>(1'000 * kSec, now);
}

// What reaches the wire of each refusal: an admitted call, a replayed proof
// (0x00), streaming flags on the unary path (0x01), no proof and another
// origin (0x00); no refused request reaches the handler.
TEST_F(OrgRpcProcess, RefusalsOverTheWire) {
  start();
  serve_echo("rsvc");
  ASSERT_EQ(open("rsvc"), "opened");
  ASSERT_EQ(send("rsvc request 1 body=hi"), "sent");
  EXPECT_EQ(replies(1, 1), "0/6869");
  // The same frame again, after its call ended: the proof is spent.
  ASSERT_EQ(member->ask("again 1"), "sent");
  EXPECT_EQ(replies(1, 2), "0/6869 9/00");
  ASSERT_EQ(send("rsvc request 2 flags=2"), "sent");
  EXPECT_EQ(replies(2, 1), "9/01");
  ASSERT_EQ(send("rsvc request 3 noproof"), "sent");
  EXPECT_EQ(replies(3, 1), "9/00");
  // A frame naming another origin than its sender's pinned identity is
  // nobody's: dropped and counted before it reaches the org path, so it
  // gets no answer (the next call's answer comes, and that one's does not).
  ASSERT_EQ(send("rsvc request 4 origin=12345"), "sent");
  ASSERT_EQ(send("rsvc request 5 noproof"), "sent");
  EXPECT_EQ(replies(5, 1), "9/00");
  EXPECT_EQ(member->ask("order"), "order 1,1,2,3,5");
  EXPECT_EQ(metrics("rsvc")->origin_mismatch_total.load(), 1u);
  EXPECT_EQ(handled.load(), 1);
  EXPECT_TRUE(settled());
  EXPECT_EQ(metrics("rsvc")->admission_refusals_total.load(), 4u);
}

// Three refusals empty the caller's bucket: its next call, with a good
// proof, is throttled (0x02, counted as a denial of the gate and not
// charged) until a whole second has refilled one token.
TEST_F(OrgRpcProcess, AnEmptiedBucketIsThrottledUntilWholeSecondsRefillIt) {
  start(3, 1);
  auto clock = clock_at_now();
  serve_echo("lsvc", clock);
  ASSERT_EQ(open("lsvc"), "opened");
  for (int id = 1; id <= 3; ++id) {
    ASSERT_EQ(send("lsvc request " + std::to_string(id) + " noproof"), "sent");
    EXPECT_EQ(replies(id, 1), "9/00");
  }
  auto m = metrics("lsvc");
  EXPECT_EQ(m->capability_denied_total.load(), 0u);
  ASSERT_EQ(send("lsvc request 4 body=x"), "sent");
  EXPECT_EQ(replies(4, 1), "9/02");
  EXPECT_EQ(m->capability_denied_total.load(), 1u);
  clock->advance_ns(kSec - 1);
  ASSERT_EQ(send("lsvc request 5 body=x"), "sent");
  EXPECT_EQ(replies(5, 1), "9/02");
  EXPECT_EQ(m->capability_denied_total.load(), 2u);
  // One whole second: one token back, which the throttled calls never took.
  clock->advance_ns(1);
  ASSERT_EQ(send("lsvc request 6 body=x"), "sent");
  EXPECT_EQ(replies(6, 1), "0/78");
  EXPECT_EQ(handled.load(), 1);
}

// A caller that stops reading while its refusals are made: the request loop
// makes every refusal while the caller is stopped (the responder's sends to
// it wait for its acknowledgements), and once it runs again they arrive in
// the order they were made; none was dropped.
TEST_F(OrgRpcProcess, RefusalsOfAStalledSenderLeaveInOrder) {
  start();
  serve_echo("ssvc");
  ASSERT_EQ(open("ssvc"), "opened");
  constexpr int kRefused = 300;
  ASSERT_EQ(member->ask("flood ssvc 1 " + std::to_string(kRefused)), "sent");
  ASSERT_EQ(::kill(member->pid(), SIGSTOP), 0);
  auto m = metrics("ssvc");
  const bool made = eventually([&] { return m->admission_refusals_total.load() == kRefused; }, 30s);
  ASSERT_EQ(::kill(member->pid(), SIGCONT), 0);
  EXPECT_TRUE(made) << m->admission_refusals_total.load();
  EXPECT_TRUE(replies(kRefused, 1).starts_with("9/0"));
  std::string want = "order ";
  for (int id = 1; id <= kRefused; ++id) want += (id > 1 ? "," : "") + std::to_string(id);
  EXPECT_EQ(member->ask("order"), want);
  EXPECT_EQ(m->admission_refusals_dropped_total.load(), 0u);
  EXPECT_EQ(handled.load(), 0);
}

// The deadline policy of each streaming shape on a clock standing still:
// now + 3600 s admits, one nanosecond more and "now" itself are refused with
// class 0.
TEST_F(OrgRpcProcess, DeadlinesWithinTheHorizonOnly) {
  start();
  auto clock = clock_at_now();
  const uint64_t now = clock->wall_ns();
  serve_stream("dsvc", false, clock);
  serve_stream("dboth", true, clock);
  serve_upload("dup", clock);
  struct Shape {
    std::string service;
    int shape;
  } shapes[] = {{"dsvc", 1}, {"dboth", 3}, {"dup", 2}};
  uint64_t id = 0;
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.service);
    ASSERT_EQ(open(s.service), "opened");
    const std::string base = s.service + " request ";
    const std::string opts = " shape=" + std::to_string(s.shape) + " body=a deadline=";
    const int before = handled.load();
    ASSERT_EQ(send(base + std::to_string(++id) + opts + std::to_string(now + 3600 * kSec)), "sent");
    const uint64_t admitted = id;
    ASSERT_EQ(send(base + std::to_string(++id) + opts + std::to_string(now + 3600 * kSec + 1)), "sent");
    EXPECT_EQ(replies(id, 1), "9/00");
    ASSERT_EQ(send(base + std::to_string(++id) + opts + std::to_string(now)), "sent");
    EXPECT_EQ(replies(id, 1), "9/00");
    EXPECT_TRUE(eventually([&] { return handled.load() == before + 1; }, 20s));
    if (s.shape == 2) {
      ASSERT_EQ(send(s.service + " end " + std::to_string(admitted)), "sent");
      EXPECT_EQ(replies(admitted, 1), "0/61");
    } else {
      // A duplex call's first body is the first item of its upload, which
      // this handler leaves unread.
      if (s.shape == 1) {
        EXPECT_EQ(replies(admitted, 1), "0/61");
      }
      EXPECT_EQ(deadline_seen.load(), now + 3600 * kSec);
    }
  }
}

// Without a deadline of its own a call runs to the earliest expiry of the
// credentials it was admitted on: ten seconds of membership left give the
// handler a deadline ten seconds ahead; one second left ends the call a
// second later with status 9 body 0x00.
TEST_F(OrgRpcProcess, AnAdmissionBoundEndsTheCall) {
  start();
  auto clock = clock_at_now();
  const uint64_t now = clock->wall_ns();
  serve_stream("asvc", false, clock);
  ASSERT_EQ(open("asvc"), "opened");
  ASSERT_EQ(member->ask("creds until=" + std::to_string(now / kSec + 10)), "ok");
  ASSERT_EQ(send("asvc request 1 shape=1 body=a"), "sent");
  EXPECT_EQ(replies(1, 1), "0/61");
  EXPECT_EQ(deadline_seen.load(), now + 10 * kSec);
  ASSERT_EQ(member->ask("creds until=" + std::to_string(now / kSec + 1)), "ok");
  ASSERT_EQ(send("asvc request 2 shape=1 body=b"), "sent");
  EXPECT_EQ(replies(2, 2), "0/62 9/00");
  EXPECT_EQ(deadline_seen.load(), now + kSec);
}

// The registration window bounds admission's own time: a call whose
// admission completes 30 s after it was reserved is admitted, one
// completing 30 s + 1 ns after is refused (code 28, class 2) and leaves
// nothing registered.
TEST_F(OrgRpcProcess, AnAdmissionCompletedPastItsWindowIsRefused) {
  start();
  auto clock = clock_at_now();
  auto step = std::make_shared<std::atomic<uint64_t>>(0);
  // The service's own policy, asked just before the call is committed,
  // takes as long as the test says.
  serve_echo("slow", clock, [clock, step](const org::OrgAdmissionProof&) {
    clock->advance_ns(step->load());
    return true;
  });
  ASSERT_EQ(open("slow"), "opened");
  *step = 30 * kSec;
  ASSERT_EQ(send("slow request 1 body=x"), "sent");
  EXPECT_EQ(replies(1, 1), "0/78");
  *step = 30 * kSec + 1;
  ASSERT_EQ(send("slow request 2 body=x"), "sent");
  EXPECT_EQ(replies(2, 1), "9/02");
  EXPECT_EQ(handled.load(), 1);
  EXPECT_TRUE(settled());
  EXPECT_EQ(registry->active_calls_of(member->entity), 0u);
}

// Byte budgets on a duplex call whose handler reads nothing and whose
// caller grants no response credit: a chunk over 4 MiB cannot even leave
// the caller (a mesh event holds at most one packet); 16 MiB of response
// chunks in flight on lane 1 are accepted while lane 0 still reserves the
// caller's chunks; the next response byte ends the call with status 9 body
// 0x02, and afterwards every usage map reads zero.
TEST_F(OrgRpcProcess, ByteBudgetsOfADuplexCall) {
  start();
  serve_stream("bboth", true);
  ASSERT_EQ(open("bboth"), "opened");
  auto budget = registry->budget();
  ASSERT_EQ(send("bboth request 1 shape=3 window=0 body=a"), "sent");
  ASSERT_TRUE(eventually([&] { return handled.load() == 1; }, 20s));
  // Its first body (one byte, not taken) and nothing else are charged.
  EXPECT_TRUE(eventually([&] { return budget->node_usage() == 1; }, 20s));
  EXPECT_TRUE(send("bboth chunk 1 size=" + std::to_string(org::ByteLimits::kMaxChunk + 1)).starts_with("error "));
  for (int i = 0; i < 4; ++i) pushes->ask(org::ByteLimits::kMaxChunk);
  ASSERT_TRUE(eventually([&] { return pushes->done() == 4; }, 20s));
  EXPECT_EQ(pushes->results(), std::vector<bool>(4, true));
  EXPECT_EQ(budget->node_usage(), 16 * kMiB + 1);
  ASSERT_EQ(send("bboth chunk 1 size=8000"), "sent");
  EXPECT_TRUE(eventually([&] { return budget->node_usage() == 16 * kMiB + 8001; }, 20s));
  pushes->ask(1);
  ASSERT_TRUE(eventually([&] { return pushes->done() == 5; }, 20s));
  EXPECT_FALSE(pushes->results().back());
  EXPECT_EQ(replies(1, 1), "9/02");
  EXPECT_TRUE(settled());
  expect_budget_empty();
}

// Revocation while a duplex call is open: a newer authority of the same
// identity keeps the call; a floor above the caller's generation, made
// durable in the installed store, ends it at its next chunk with status 9
// body 0x00 and its counts return to 0; an authority of another identity
// ends the next call the same way.
TEST_F(OrgRpcProcess, RevocationDuringADuplexCall) {
  start();
  echo = true;
  serve_stream("vboth", true);
  ASSERT_EQ(open("vboth"), "opened");
  ASSERT_EQ(send("vboth request 1 shape=3 body=a"), "sent");
  EXPECT_EQ(replies(1, 1), "0/61");
  auto reloaded = org::OrgOwnerState::load(dir.string(), provider_entity);
  ASSERT_TRUE(reloaded) << reloaded.error().message;
  ASSERT_TRUE(provider->org().install_org_authority(*reloaded));
  ASSERT_EQ(send("vboth chunk 1 body=b"), "sent");
  EXPECT_EQ(replies(1, 2), "0/61 0/62");
  auto view = provider->org().org_slots().revocation_view.load();
  org::FloorRaise raise{provider_org.id(), member->entity, 2};
  auto raised = view->core->raise_floors(std::span<const org::FloorRaise>(&raise, 1));
  ASSERT_TRUE(raised) << raised.error().message;
  ASSERT_EQ(send("vboth chunk 1 body=c"), "sent");
  EXPECT_EQ(replies(1, 3), "0/61 0/62 9/00");
  EXPECT_TRUE(settled());
  EXPECT_EQ(registry->active_calls_of(member->entity), 0u);
  EXPECT_EQ(registry->active_calls_of(provider_org.id()), 0u);

  // A member of generation 2 is above the floor; then the node is handed
  // another org's authority.
  ASSERT_EQ(member->ask("creds gen=2"), "ok");
  ASSERT_EQ(send("vboth request 2 shape=3 body=a"), "sent");
  EXPECT_EQ(replies(2, 1), "0/61");
  TestOrg other;
  // It keeps the floor raised above: floors are never lowered.
  org::testing::provision_authority(tmp / "other", other, provider_entity, 1,
                                    "[" + org::testing::floor_entry(provider_org.id(), member->entity, 2) + "]");
  auto foreign = org::OrgOwnerState::load((tmp / "other").string(), provider_entity);
  ASSERT_TRUE(foreign) << foreign.error().message;
  auto gate = provider->org().org_gate_node();
  auto installed = org::install_org_authority(*gate->slots, *gate->registry, *foreign);
  ASSERT_TRUE(installed) << installed.error().message;
  ASSERT_EQ(send("vboth chunk 2 body=b"), "sent");
  EXPECT_EQ(replies(2, 2), "0/61 9/00");
  EXPECT_TRUE(settled());
}

}  // namespace
}  // namespace orv::mesh
