// The serve-side gateway on real nodes over loopback UDP: search, describe
// and invoke against bridged tools of other nodes, backed by scripted
// invokers (for the failure paths) and by the pinned reference MCP server.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/async.h"
#include "identity/delegation_chain.h"
#include "identity/entity_keypair.h"
#include "identity/invoke_delegation.h"
#include "mcp/gateway.h"
#include "mcp/server_session.h"
#include "mcp/session.h"
#include "mcp/stdio/stdio_invoker.h"
#include "mcp/stdio_tool_invoker.h"
#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"
#include "wire/cached_clock.h"

#ifndef ORV_SOURCE_DIR
#define ORV_SOURCE_DIR "."
#endif

namespace orv::mcp {
namespace {

using namespace orv::mesh;
using namespace orv::mesh::testing;
using orv::testing::TestRuntime;
using namespace std::chrono_literals;

bool eventually_within(const std::function<bool()>& pred, std::chrono::seconds limit = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

json::Value gateway_json(std::string_view text) { return json::parse(text).value(); }

McpTool described_tool(std::string name, std::string_view schema = "{}", std::optional<std::string> description = {}) {
  McpTool t;
  t.name = std::move(name);
  t.input_schema = gateway_json(schema);
  t.description = std::move(description);
  return t;
}

std::string first_text(const CallToolResult& r) {
  if (r.content.empty()) return "<none>";
  const auto* t = r.content[0].find("text");
  return t && t->as_string() ? *t->as_string() : "<no text>";
}

// Answers by MCP name: "fail" fails as a dead server would, "tool_error"
// is a tool-level error, "hang" never answers (until abandoned), anything
// else echoes its label and arguments.
class LabelledScriptedInvoker final : public McpToolInvoker {
 public:
  explicit LabelledScriptedInvoker(std::string label = "p", bool hangs = true)
      : label_(std::move(label)), hangs_(hangs) {}
  std::atomic<int> calls{0};
  std::atomic<int> abandoned{0};
  asio::awaitable<std::variant<CallToolResult, McpClientError>> call(std::string name, json::Value args) override {
    ++calls;
    if (name == "fail") co_return McpClientError::closed("server exited with status 3");
    if (name == "tool_error") co_return call_tool_result_from_error_text("bad city");
    if (name == "hang" && hangs_) {
      struct Counted {
        std::atomic<int>& n;
        ~Counted() { ++n; }
      } counted{abandoned};
      co_await sleep_for(std::chrono::hours(1));
    }
    CallToolResult r;
    json::Value item(json::Object{});
    item.set("type", "text");
    item.set("text", label_ + ":" + name + ":" + json::to_string(args));
    r.content.push_back(std::move(item));
    co_return r;
  }

 private:
  std::string label_;
  bool hangs_;
};

// One consumer paired with every provider.
struct Mesh {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> consumer;
  std::vector<std::shared_ptr<MeshNode>> providers;
  std::vector<WrapSession> sessions;

  explicit Mesh(size_t n) {
    consumer = build(rt, test_config(psk));
    for (size_t i = 0; i < n; ++i) {
      providers.push_back(build(rt, test_config(psk)));
      pair_up(rt, consumer, providers.back());
    }
    consumer->start(rt.runtime());
    for (auto& p : providers) p->start(rt.runtime());
  }
  ~Mesh() {
    sessions.clear();
    rt.block_on(consumer->shutdown());
    for (auto& p : providers) rt.block_on(p->shutdown());
  }
  uint64_t id(size_t i) const { return providers[i]->node_id(); }
  std::string id_text(size_t i) const { return std::to_string(id(i)); }

  // Publishes on provider `i`, admitting the consumer, and waits until the
  // consumer's index has the provider's announcement.
  void publish(size_t i, std::vector<McpTool> tools, std::shared_ptr<McpToolInvoker> invoker,
               LoweringContext ctx = {}, std::optional<AdmissionScope> scope = {}) {
    WrapConfig config;
    config.invoker = std::move(invoker);
    if (scope) {
      config.scope = *scope;
    } else {
      config.scope.origins = {consumer->identity().origin_hash()};
    }
    auto s = rt.block_on([](std::shared_ptr<MeshNode> node, std::vector<McpTool> tools, LoweringContext ctx,
                            WrapConfig config) -> asio::awaitable<Result<WrapSession, WrapError>> {
      co_return co_await WrapSession::serve(std::move(node), std::move(tools), std::move(ctx), std::move(config));
    }(providers[i], std::move(tools), std::move(ctx), std::move(config)));
    ASSERT_TRUE(s) << s.error().message;
    sessions.push_back(std::move(*s));
    const uint64_t node = id(i);
    const std::string last_tool = sessions.back().tools().empty() ? "mcp-bridge" : sessions.back().tools().back();
    ASSERT_TRUE(eventually_within([&] {
      behavior::CapabilityFilter f;
      f.require_tags.push_back(last_tool);
      auto found = consumer->discovery().announcements().find_nodes(f);
      return std::find(found.begin(), found.end(), node) != found.end();
    })) << "the consumer never saw provider " << node << "'s announcement";
  }

  std::shared_ptr<MeshGateway> gateway(GatewayOptions o = {}) {
    auto g = MeshGateway::create(consumer, std::move(o));
    if (!g) throw std::runtime_error(g.error());
    return *g;
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  Result<CallToolResult, OrvDaemonError> invoke(const std::shared_ptr<MeshGateway>& g, std::string provider,
                                                std::string capability, std::string_view args = "{}",
                                                bool credentialed = false, std::optional<PaymentQuote> quote = {}) {
    InvokeRequest r;
    r.provider = std::move(provider);
    r.capability = std::move(capability);
    r.arguments = gateway_json(args);
    r.credentialed = credentialed;
    r.payment_quote = std::move(quote);
    return run(g->invoke(std::move(r)));
  }
};

LoweringContext none_context(bool substitutable = false) {
  LoweringContext c;
  c.server_version = "1.0";
  c.credential_status = CredentialStatus::None;
  c.substitutable = substitutable;
  return c;
}

TEST(McpGateway, SearchDescribeAndInvokeWithScriptedTools) {
  Mesh m(2);
  auto inv0 = std::make_shared<LabelledScriptedInvoker>("p0");
  auto inv1 = std::make_shared<LabelledScriptedInvoker>("p1");
  m.publish(0,
            {described_tool("echo", "{}", "Repeats its input"), described_tool("fail"), described_tool("tool_error"),
             described_tool("ΟΔΟΣ")},
            inv0, none_context());
  m.publish(1, {described_tool("echo", "{}", "GitHub mirror of echo"), described_tool("github_search")}, inv1,
            none_context());
  auto g = m.gateway();

  // Switch clear: one row per (tool, provider), ordered by tool id then node.
  auto all = m.run(g->search(""));
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& r : all) rows.emplace_back(r.capability, r.provider);
  const auto lo = std::min(m.id(0), m.id(1)), hi = std::max(m.id(0), m.id(1));
  const std::string greek_id = derive_tool_id("ΟΔΟΣ");
  std::vector<std::pair<std::string, std::string>> expected{
      {"echo", std::to_string(lo)}, {"echo", std::to_string(hi)}, {"fail", m.id_text(0)},
      {"github_search", m.id_text(1)}, {"tool_error", m.id_text(0)}, {greek_id, m.id_text(0)}};
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : std::stoull(a.second) < std::stoull(b.second);
  });
  EXPECT_EQ(rows, expected);
  for (const auto& r : all) {
    ASSERT_EQ(r.providers.size(), 1u);
    EXPECT_EQ(r.provider, std::to_string(r.providers[0]));
    EXPECT_EQ(r.credential_status, "none");
    EXPECT_EQ(r.compat_tier, "mcp_bridge");
  }
  // Fingerprints are recorded for every tool seen, filtered or not.
  EXPECT_TRUE(g->recorded_fingerprint("fail", m.id(0)));

  auto names = [](const std::vector<CapabilityGroup>& groups) {
    std::vector<std::string> out;
    for (const auto& gr : groups) out.push_back(gr.capability + "@" + gr.provider);
    return out;
  };
  // By id, by name, by description, case-insensitively, in any script.
  EXPECT_EQ(names(m.run(g->search("GitHub"))),
            (std::vector<std::string>{"echo@" + m.id_text(1), "github_search@" + m.id_text(1)}));
  EXPECT_EQ(names(m.run(g->search("οδος"))), (std::vector<std::string>{greek_id + "@" + m.id_text(0)}));
  EXPECT_EQ(names(m.run(g->search("REPEATS"))), (std::vector<std::string>{"echo@" + m.id_text(0)}));
  EXPECT_TRUE(m.run(g->search("nothing matches this")).empty());

  // Describe one capability, written with blanks and in hexadecimal.
  char hex[32];
  std::snprintf(hex, sizeof hex, " 0x%llX ", static_cast<unsigned long long>(m.id(0)));
  auto d = m.run(g->describe(hex, "echo"));
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->provider, hex);
  EXPECT_EQ(d->capability, "echo");
  EXPECT_EQ(d->name, "echo");
  EXPECT_EQ(d->description, "Repeats its input");
  EXPECT_EQ(d->credential_status, "none");
  EXPECT_EQ(d->substitutability, "provider_local");
  EXPECT_EQ(d->version, "1.0");
  EXPECT_EQ(d->input_schema, gateway_json("{}"));
  auto missing = m.run(g->describe(m.id_text(0), "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "no capability found for `" + m.id_text(0) + "/nope`");
  auto bad_id = m.run(g->describe("31a", "echo"));
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().to_string(), "provider `31a` is not a node id");

  // Invoke: a result, a tool error, an invoker failure.
  auto ok = m.invoke(g, m.id_text(1), "echo", R"({"message":"hi"})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(first_text(*ok), R"(p1:echo:{"message":"hi"})");
  auto tool_error = m.invoke(g, m.id_text(0), "tool_error");
  ASSERT_TRUE(tool_error) << tool_error.error().to_string();
  EXPECT_TRUE(tool_error->is_error);
  EXPECT_EQ(first_text(*tool_error), "bad city");
  auto failed = m.invoke(g, m.id_text(0), "fail");
  ASSERT_TRUE(failed) << failed.error().to_string();
  EXPECT_TRUE(failed->is_error);
  EXPECT_EQ(first_text(*failed), "MCP transport closed: server exited with status 3");
}

TEST(McpGateway, RefusalsAndUnreadableProviders) {
  Mesh m(2);
  auto inv = std::make_shared<LabelledScriptedInvoker>();
  AdmissionScope someone_else;
  someone_else.origins = {12345};
  m.publish(0, {described_tool("private")}, inv, none_context(), someone_else);
  auto g = m.gateway();

  auto described = m.run(g->describe(m.id_text(0), "private"));
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error().kind, OrvDaemonErrorKind::Denied);
  EXPECT_EQ(described.error().to_string(), "caller root identity does not match owner scope");
  auto invoked = m.invoke(g, m.id_text(0), "private");
  ASSERT_FALSE(invoked);
  EXPECT_EQ(invoked.error().kind, OrvDaemonErrorKind::Denied);
  EXPECT_EQ(invoked.error().to_string(), "caller root identity does not match owner scope");
  // A refusing provider contributes nothing to a search, and no error.
  EXPECT_TRUE(m.run(g->search("")).empty());
  EXPECT_EQ(inv->calls.load(), 0);

  // Provider texts that are not node ids end before any call.
  const auto before = g->stats().attempts;
  for (std::string bad : {"-31", "+", "0x", "31a", ""}) {
    auto r = m.invoke(g, bad, "private");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, OrvDaemonErrorKind::Other);
    EXPECT_EQ(r.error().to_string(), "provider `" + bad + "` is not a node id");
  }
  EXPECT_EQ(g->stats().attempts, before);
}

TEST(McpGateway, SilentProvidersAreRetriedPerRuleAndAbandonedAttemptsCancelled) {
  Mesh m(1);
  auto inv = std::make_shared<LabelledScriptedInvoker>();
  m.publish(0, {described_tool("hang")}, inv, none_context());
  GatewayOptions o;
  o.call_timeout = 400ms;
  auto g = m.gateway(o);

  // Credential-free: four attempts, each abandoned on its timer and
  // cancelled on the provider, so the tool never runs twice at once.
  const auto started = std::chrono::steady_clock::now();
  auto r = m.invoke(g, m.id_text(0), "hang", "{}", /*credentialed=*/false);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  // Each attempt ran out its whole budget and the next one began only after
  // the 120 ms pause (timers never fire early, so this bound holds however
  // slow the machine).
  EXPECT_GE(elapsed, 4 * o.call_timeout + 3 * std::chrono::milliseconds(120));
  EXPECT_EQ(r.error().kind, OrvDaemonErrorKind::Transport);
  const std::string prefix = "transport error: all providers for `" + m.id_text(0) + "/hang` are unreachable (primary: timeout after ";
  EXPECT_TRUE(r.error().to_string().starts_with(prefix)) << r.error().to_string();
  EXPECT_TRUE(r.error().to_string().ends_with("ms)")) << r.error().to_string();
  EXPECT_EQ(g->stats().attempts, 4u);
  EXPECT_EQ(g->stats().abandoned_retries, 3u);
  EXPECT_TRUE(eventually_within([&] { return inv->calls.load() == 4 && inv->abandoned.load() == 4; }))
      << inv->calls.load() << " calls, " << inv->abandoned.load() << " abandoned";

  // Credentialed: one attempt only.
  auto once = m.invoke(g, m.id_text(0), "hang", "{}", /*credentialed=*/true);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().kind, OrvDaemonErrorKind::Transport);
  EXPECT_EQ(g->stats().attempts, 5u);
  EXPECT_TRUE(eventually_within([&] { return inv->calls.load() == 5 && inv->abandoned.load() == 5; }));
  // The host face's gateway has no substitution: no describe was made.
  EXPECT_EQ(g->stats().describes_started, 0u);
}

TEST(McpGateway, DescribeOfASilentOrNonBridgeNode) {
  Mesh m(2);
  // Provider 0 serves a describe service that never answers.
  auto silent = MeshRpc(m.providers[0])
                    .serve(std::string(kDescribeService),
                           [](rpc::HandlerContext&) -> asio::awaitable<rpc::HandlerOutcome> {
                             co_await sleep_for(std::chrono::hours(1));
                             co_return rpc::RpcResponse{};
                           },
                           &m.rt.runtime());
  ASSERT_TRUE(silent) << silent.error().to_string();
  GatewayOptions o;
  o.describe_timeout = 300ms;
  auto g = m.gateway(o);
  auto timed_out = m.run(g->describe_provider(m.id(0), std::nullopt));
  ASSERT_FALSE(timed_out);
  const std::string text = timed_out.error().to_string();
  EXPECT_TRUE(text.starts_with("transport error: describe on node " + m.id_text(0) + " timed out after ")) << text;
  EXPECT_EQ(g->stats().attempts, 4u);  // describes retry timeouts

  // Provider 1 serves nothing: the describe names it as no bridge.
  auto none = m.run(g->describe(m.id_text(1), "x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, OrvDaemonErrorKind::Transport) << none.error().to_string();
  EXPECT_TRUE(none.error().to_string().starts_with("transport error: no reachable provider for `" + m.id_text(1) +
                                                   "/x` ("))
      << none.error().to_string();
}

TEST(McpGateway, SearchOverTenProvidersKeepsAtMostEightDescribesOpen) {
  Mesh m(10);
  for (size_t i = 0; i < 10; ++i) {
    m.publish(i, {described_tool("shared"), described_tool("own" + std::to_string(i))},
              std::make_shared<LabelledScriptedInvoker>(), none_context(/*substitutable=*/true));
  }
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < 10; ++i) ids.push_back(m.id(i));
  std::sort(ids.begin(), ids.end());

  auto per_provider = m.gateway();
  auto rows = m.run(per_provider->search("shared"));
  ASSERT_EQ(rows.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(rows[i].providers, std::vector<uint64_t>{ids[i]});
  EXPECT_EQ(per_provider->stats().describes_started, 10u);
  EXPECT_LE(per_provider->stats().max_describes_in_flight, 8u);
  EXPECT_GE(per_provider->stats().max_describes_in_flight, 1u);

  // Switch set: equivalent credential-free tools share one row, ahead of
  // every per-provider row.
  GatewayOptions o;
  o.allow_equivalent_substitution = true;
  auto merged = m.gateway(o);
  auto all = m.run(merged->search(""));
  // Every tool here is credential-free and equivalent: own0..own9, then
  // "shared" with all ten providers.
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all[10].capability, "shared");
  EXPECT_EQ(all[10].providers, ids);
  EXPECT_EQ(all[10].provider, std::to_string(ids[0]));
  EXPECT_EQ(all[0].capability, "own0");
  EXPECT_LE(merged->stats().max_describes_in_flight, 8u);
}

TEST(McpGateway, EquivalentFailoverInNodeOrder) {
  Mesh m(4);
  std::vector<std::shared_ptr<LabelledScriptedInvoker>> invokers;
  for (size_t i = 0; i < 4; ++i) {
    invokers.push_back(std::make_shared<LabelledScriptedInvoker>("p" + std::to_string(i), i == 0));
  }
  // Provider 0 is the primary and never answers; 1 and 2 are equivalent; 3
  // offers the same id with another schema, so another interface.
  m.publish(0, {described_tool("hang")}, invokers[0], none_context(true));
  m.publish(1, {described_tool("hang")}, invokers[1], none_context(true));
  m.publish(2, {described_tool("hang")}, invokers[2], none_context(true));
  m.publish(3, {described_tool("hang", R"({"type":"object"})")}, invokers[3], none_context(true));
  GatewayOptions o;
  o.allow_equivalent_substitution = true;
  o.call_timeout = 300ms;
  o.describe_timeout = 1000ms;
  auto g = m.gateway(o);

  // Without a fingerprint recorded for the primary there is no failover.
  auto unknown = m.invoke(g, m.id_text(0), "hang");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, OrvDaemonErrorKind::Transport);
  EXPECT_EQ(g->stats().describes_started, 0u);

  // A search records it; the next invoke fails over to the smallest
  // equivalent node, and only to it.
  auto rows = m.run(g->search("hang"));
  ASSERT_EQ(rows.size(), 2u);  // the equivalent three, and provider 3 apart
  const uint64_t first_alt = std::min(m.id(1), m.id(2));
  const size_t first_alt_index = first_alt == m.id(1) ? 1 : 2;
  auto r = m.invoke(g, m.id_text(0), "hang", R"({"x":1})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(first_text(*r), "p" + std::to_string(first_alt_index) + R"(:hang:{"x":1})");
  EXPECT_EQ(invokers[3 - first_alt_index]->calls.load(), 0);
  EXPECT_EQ(invokers[3]->calls.load(), 0);

  // Once the primary stops serving, a describe of it is answered from the
  // alternative, under the name the caller used.
  m.sessions[0].stop();
  auto d = m.run(g->describe(m.id_text(0), "hang"));
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->provider, m.id_text(0));
  EXPECT_EQ(d->capability, "hang");
  EXPECT_EQ(d->substitutability, "provider_equivalent");
}

TEST(McpGateway, ThroughALinkThatGoesSilent) {
  TestRuntime rt;
  auto pp = proxied_pair(rt, std::chrono::seconds(3600));
  auto inv = std::make_shared<LabelledScriptedInvoker>("p", false);
  WrapConfig config;
  config.invoker = inv;
  config.scope.origins = {pp.caller->identity().origin_hash()};
  auto session = rt.block_on([](std::shared_ptr<MeshNode> node, std::vector<McpTool> tools, WrapConfig config)
                                 -> asio::awaitable<Result<WrapSession, WrapError>> {
    co_return co_await WrapSession::serve(std::move(node), std::move(tools), none_context(), std::move(config));
  }(pp.server, std::vector<McpTool>{described_tool("echo")}, config));
  ASSERT_TRUE(session) << session.error().message;
  GatewayOptions o;
  o.call_timeout = 300ms;
  o.describe_timeout = 300ms;
  auto g = MeshGateway::create(pp.caller, o).value();
  const std::string provider = std::to_string(pp.server->node_id());
  auto invoke = [&](bool credentialed) {
    InvokeRequest r;
    r.provider = provider;
    r.capability = "echo";
    r.arguments = gateway_json("{}");
    r.credentialed = credentialed;
    return rt.block_on(g->invoke(std::move(r)));
  };
  ASSERT_TRUE(eventually_within([&] { return invoke(false).has_value(); }));
  const int calls_before = inv->calls.load();

  // Nothing gets through: every attempt times out.
  pp.proxy->set_plan([](uint64_t, std::vector<uint8_t>) { return std::vector<std::vector<uint8_t>>{}; });
  auto attempts = g->stats().attempts;
  auto none = invoke(false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().to_string().starts_with("transport error: all providers for `" + provider +
                                                   "/echo` are unreachable (primary: timeout after "))
      << none.error().to_string();
  EXPECT_EQ(g->stats().attempts - attempts, 4u);
  attempts = g->stats().attempts;
  auto credentialed = invoke(true);
  ASSERT_FALSE(credentialed);
  EXPECT_EQ(g->stats().attempts - attempts, 1u);
  auto described = rt.block_on(g->describe(provider, "echo"));
  ASSERT_FALSE(described);
  EXPECT_TRUE(described.error().to_string().starts_with("transport error: no reachable provider for `" + provider +
                                                        "/echo` (describe on node " + provider + " timed out after "))
      << described.error().to_string();
  EXPECT_LT(inv->calls.load() - calls_before, 5);  // the requests mostly never arrived

  // The link comes back: so do the calls.
  pp.proxy->set_plan([](uint64_t, std::vector<uint8_t> d) { return std::vector<std::vector<uint8_t>>{std::move(d)}; });
  ASSERT_TRUE(eventually_within([&] { return invoke(true).has_value(); }));
  rt.block_on(pp.caller->shutdown());
  rt.block_on(pp.server->shutdown());
}

// A provider that restarts (same identity, keys and port) while a third
// node keeps announcing: the gateway node relays those announcements into
// the provider's dead session. Only what comes back from the provider may
// count as the session being alive, or the gateway never dials the
// restarted provider and every call goes into the dead session.
TEST(McpGateway, ReconnectsToARestartedProviderWhileRelayingAnnouncementsToIt) {
  TestRuntime rt;
  auto c = test_config(random_psk());
  c.session_timeout = 2s;
  c.heartbeat_interval = 200ms;
  c.announce_min_interval = 100ms;
  c.announce_noise_pubkey = true;  // what the gateway dials a provider with
  auto gw = build(rt, c);
  auto announcer = build(rt, c);
  std::array<uint8_t, 32> seed{};
  seed[0] = 0x76;
  const auto identity = [&] { return identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed)); };
  auto pc = c;
  pc.static_secret = random_psk();
  auto provider = build(rt, pc, identity());
  const uint16_t port = provider->local_addr().port();
  pair_up(rt, gw, provider);
  pair_up(rt, gw, announcer);
  gw->start(rt.runtime());
  announcer->start(rt.runtime());
  provider->start(rt.runtime());
  const uint64_t pid = provider->node_id();

  auto serve = [&](std::shared_ptr<MeshNode> node, std::string label) {
    WrapConfig config;
    config.invoker = std::make_shared<LabelledScriptedInvoker>(std::move(label), false);
    config.scope.origins = {gw->identity().origin_hash()};
    auto s = rt.block_on([](std::shared_ptr<MeshNode> node, std::vector<McpTool> tools, WrapConfig config)
                             -> asio::awaitable<Result<WrapSession, WrapError>> {
      co_return co_await WrapSession::serve(std::move(node), std::move(tools), none_context(), std::move(config));
    }(std::move(node), std::vector<McpTool>{described_tool("echo")}, std::move(config)));
    if (!s) throw std::runtime_error(s.error().message);
    return std::move(*s);
  };
  std::optional<WrapSession> session = serve(provider, "old");
  GatewayOptions o;
  o.call_timeout = 1500ms;
  o.describe_timeout = 1500ms;
  auto g = MeshGateway::create(gw, o).value();
  auto invoke = [&] {
    InvokeRequest r;
    r.provider = std::to_string(pid);
    r.capability = "echo";
    r.arguments = gateway_json("{}");
    r.credentialed = true;  // one attempt
    return rt.block_on(g->invoke(std::move(r)));
  };
  ASSERT_TRUE(eventually_within([&] { return invoke().has_value(); }, 30s));

  // The announcer changes its announcement every 100 ms; each change is
  // relayed by the gateway node to its other peer, the provider.
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    for (int i = 0; !stop.load(); ++i) {
      behavior::CapabilitySet caps;
      caps.insert_parsed("model:tick" + std::to_string(i));
      (void)rt.block_on(announcer->discovery().announcements().announce_capabilities(caps));
      std::this_thread::sleep_for(100ms);
    }
  });
  struct Joined {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joined() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joined{stop, ticker};

  const auto stale = gw->sessions().session_of(pid);
  ASSERT_TRUE(stale);
  session.reset();
  rt.block_on(provider->shutdown());
  provider.reset();
  auto rc = pc;
  rc.bind_addr = SocketAddr::v4({127, 0, 0, 1}, port);
  // The old socket closes once the node's last tasks have let go of it.
  std::shared_ptr<MeshNode> restarted;
  ASSERT_TRUE(eventually_within([&] {
    try {
      restarted = build(rt, rc, identity());
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }, 10s));
  ASSERT_EQ(restarted->node_id(), pid);
  restarted->start(rt.runtime());
  session = serve(restarted, "new");

  // The provider has been silent for longer than the session timeout, the
  // gateway node still holds the old session and still relays into it.
  ASSERT_TRUE(eventually_within([&] {
    const uint64_t heard = stale->last_received.load();
    const uint64_t now = wire::cached_unix_nanos();
    return now > heard && now - heard > uint64_t(std::chrono::nanoseconds(2200ms).count());
  }, 10s));
  ASSERT_EQ(gw->sessions().session_of(pid), stale);
  const uint64_t relays = gw->discovery().announcements().counters().relays_spawned.load();
  ASSERT_TRUE(eventually_within(
      [&] { return gw->discovery().announcements().counters().relays_spawned.load() > relays; }, 5s));

  auto answer = invoke();
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(first_text(*answer), "new:echo:{}");
  EXPECT_NE(gw->sessions().session_of(pid), stale);
  session.reset();
  rt.block_on(restarted->shutdown());
  rt.block_on(announcer->shutdown());
  rt.block_on(gw->shutdown());
}

// Accepts quote "good" with signature "sig"; records every admission.
class FakeQuoteGate final : public McpPaymentGate {
 public:
  std::atomic<int> admits{0};
  asio::awaitable<std::optional<PaymentRefusal>> admit(std::string tool, std::string quote,
                                                       std::optional<std::vector<uint8_t>> sig) override {
    ++admits;
    if (quote == "good" && sig && std::string(sig->begin(), sig->end()) == "sig") co_return std::nullopt;
    auto record = FailureSchematic::missing_quote(tool);
    record.reason = "unknown_quote";
    co_return PaymentRefusal{"quote " + quote + " refused", record};
  }
};

TEST(McpGateway, PaymentQuotesReachTheProvider) {
  Mesh m(1);
  auto inv = std::make_shared<LabelledScriptedInvoker>();
  auto gate = std::make_shared<FakeQuoteGate>();
  WrapConfig config;
  config.invoker = inv;
  config.payment_admission = gate;
  config.pricing = {{"paid", R"({"amount":"1"})"}};
  config.scope.origins = {m.consumer->identity().origin_hash()};
  auto session = m.run([](std::shared_ptr<MeshNode> node, std::vector<McpTool> tools, WrapConfig config)
                           -> asio::awaitable<Result<WrapSession, WrapError>> {
    co_return co_await WrapSession::serve(std::move(node), std::move(tools), none_context(), std::move(config));
  }(m.providers[0], std::vector<McpTool>{described_tool("paid")}, config));
  ASSERT_TRUE(session) << session.error().message;
  auto g = m.gateway();
  ASSERT_TRUE(eventually_within([&] {
    auto d = m.run(g->describe(m.id_text(0), "paid"));
    return d && d->pricing_terms == R"({"amount":"1"})";
  }));

  auto ok = m.invoke(g, m.id_text(0), "paid", "{}", false, PaymentQuote{"good", "sig"});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(first_text(*ok), "p:paid:{}");
  // No signature: the gate refuses, and its record comes back with the error.
  auto refused = m.invoke(g, m.id_text(0), "paid", "{}", false, PaymentQuote{"good", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OrvDaemonErrorKind::Denied);
  EXPECT_EQ(refused.error().to_string(), "quote good refused");
  ASSERT_TRUE(refused.error().record);
  EXPECT_EQ(refused.error().record->reason, "unknown_quote");
  auto missing = m.invoke(g, m.id_text(0), "paid");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().record);
  EXPECT_EQ(missing.error().record->to_json(), FailureSchematic::missing_quote("paid").to_json());
  EXPECT_EQ(gate->admits.load(), 2);
  EXPECT_EQ(inv->calls.load(), 1);
}

TEST(McpGateway, DelegatedInvokesAreAcceptedByAProviderThatOnlyTrustsTheRoot) {
  Mesh m(1);
  const auto root = identity::EntityKeypair::generate();
  auto leaf = std::make_shared<identity::EntityKeypair>(identity::EntityKeypair::generate());
  const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  auto chain = identity::DelegationChain::issue_gateway_grant(root, 0, leaf->entity_id(), 3600, 1, now - 10);
  ASSERT_TRUE(chain);
  identity::InvokeDelegationSettings settings;
  settings.root = root.entity_id();
  settings.revocation_store = std::filesystem::temp_directory_path() /
                              ("mcp-gateway-no-store-" + std::to_string(::getpid()));  // missing: reads as empty
  WrapConfig config;
  auto inv = std::make_shared<LabelledScriptedInvoker>();
  config.invoker = inv;
  config.scope.origins = {777};  // not the consumer: only the delegation admits it
  config.delegation = std::make_shared<identity::InvokeDelegationVerifier>(settings);
  auto session = m.run([](std::shared_ptr<MeshNode> node, std::vector<McpTool> tools, WrapConfig config)
                           -> asio::awaitable<Result<WrapSession, WrapError>> {
    co_return co_await WrapSession::serve(std::move(node), std::move(tools), none_context(), std::move(config));
  }(m.providers[0], std::vector<McpTool>{described_tool("deleg")}, config));
  ASSERT_TRUE(session) << session.error().message;

  // Without the delegation the consumer is refused.
  auto plain = m.gateway();
  ASSERT_TRUE(eventually_within([&] {
    auto r = m.invoke(plain, m.id_text(0), "deleg");
    return !r && r.error().to_string() == "caller root identity does not match owner scope";
  }));
  GatewayOptions o;
  o.delegation = GatewayDelegation{chain->to_bytes(), leaf, 1000};
  auto delegated = m.gateway(o);
  // Every call signs afresh: the provider's replay cache never refuses one.
  for (int i = 0; i < 3; ++i) {
    auto r = m.invoke(delegated, m.id_text(0), "deleg", R"({"n":1})");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(first_text(*r), R"(p:deleg:{"n":1})");
  }
  // Another root's chain is refused as a delegation failure.
  const auto stranger = identity::EntityKeypair::generate();
  auto foreign = identity::DelegationChain::issue_gateway_grant(stranger, 0, leaf->entity_id(), 3600, 1, now - 10);
  ASSERT_TRUE(foreign);
  o.delegation = GatewayDelegation{foreign->to_bytes(), leaf, 0};
  auto r = m.invoke(m.gateway(o), m.id_text(0), "deleg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OrvDaemonErrorKind::Denied);
  EXPECT_EQ(inv->calls.load(), 3);
}

// The pinned reference server behind a provider node; a missing install is
// a failure, not a skip.
const std::string kRealServer = std::string(ORV_SOURCE_DIR) +
                                "/tests/mcp/server-everything/node_modules/@modelcontextprotocol/server-everything/"
                                "dist/index.js";

// Starts the reference server on `m`'s runtime into `server` and reads the
// tools it lists that `keep` takes into `tools`.
void start_reference_server(Mesh& m, std::shared_ptr<McpStdioInvoker>& server, std::vector<McpTool>& tools,
                            const std::function<bool(const McpTool&)>& keep) {
  McpServerCommand cmd;
  cmd.program = "node";
  cmd.args = {kRealServer, "stdio"};
  auto started = m.run(McpStdioInvoker::start(m.rt.runtime(), cmd));
  ASSERT_TRUE(started) << started.error().to_string();
  server = std::move(*started);
  auto listed = m.run(server->list_tools());
  ASSERT_TRUE(listed) << listed.error().to_string();
  for (const auto& entry : *listed) {
    auto t = read_mcp_tool(json::to_string(entry));
    ASSERT_TRUE(t) << t.error().to_string();
    if (keep(*t)) tools.push_back(std::move(*t));
  }
}

// A wrapped server's own failures end the session's start with its errors;
// a working one has every tool it lists served.
TEST(McpWrappedServer, ClassifiesStartsListsAndServesTheServer) {
  ASSERT_TRUE(std::filesystem::exists(kRealServer)) << "the MCP reference server is not installed: run scripts/install-deps";
  Mesh m(1);
  auto start = [&](WrappedServer server) {
    WrapConfig config;
    config.scope.origins = {m.consumer->identity().origin_hash()};
    return m.rt.block_on([](std::shared_ptr<MeshNode> node, WrappedServer server, WrapConfig config,
                            Runtime* rt) -> asio::awaitable<Result<WrapSession, WrapError>> {
      LoweringContext context;  // named: a braced temporary in co_await is destroyed twice (GCC 12)
      co_return co_await serve_wrapped_server(std::move(node), std::move(server), std::move(context),
                                              std::move(config), *rt);
    }(m.providers[0], std::move(server), std::move(config), &m.rt.runtime()));
  };
  WrappedServer lowered;
  lowered.command.program = "node";
  lowered.command.args = {kRealServer, "stdio"};
  lowered.credential_override = CredentialOverride::NoCredentials;
  auto refused = start(lowered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WrapErrorKind::CredentialClassification);
  EXPECT_EQ(refused.error().message,
            "credential classification: --no-credentials lowers the credential status; pass --force to confirm");

  WrappedServer missing;
  missing.command.program = "/nonexistent/orv-no-such-mcp-server";
  auto gone = start(missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, WrapErrorKind::WrappedServer);
  EXPECT_TRUE(gone.error().message.starts_with("wrapped MCP server error: failed to spawn MCP server: "))
      << gone.error().message;

  lowered.force = true;
  auto served = start(lowered);
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->tools().size(), 13u);
  m.sessions.push_back(std::move(*served));
  ASSERT_TRUE(eventually_within([&] {
    behavior::CapabilityFilter f;
    f.require_tags.push_back("echo");
    auto found = m.consumer->discovery().announcements().find_nodes(f);
    return std::find(found.begin(), found.end(), m.id(0)) != found.end();
  }));
  auto g = m.gateway();
  auto described = m.run(g->describe(m.id_text(0), "echo"));
  ASSERT_TRUE(described) << described.error().to_string();
  EXPECT_EQ(described->credential_status, "none");
  auto echoed = m.invoke(g, m.id_text(0), "echo", R"({"message":"hi"})", false);
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ(first_text(*echoed), "Echo: hi");
}

// Counts the calls that reached the wrapped server.
class EnteringInvoker final : public McpToolInvoker {
 public:
  explicit EnteringInvoker(std::shared_ptr<McpToolInvoker> inner) : inner_(std::move(inner)) {}
  std::atomic<int> entered{0};
  asio::awaitable<std::variant<CallToolResult, McpClientError>> call(std::string name, json::Value args) override {
    auto inner = inner_;
    ++entered;
    co_return co_await inner->call(std::move(name), std::move(args));
  }

 private:
  std::shared_ptr<McpToolInvoker> inner_;
};

// A call the wrapped server is still working on when its session ends: the
// caller, whose deadline lies far beyond the test, is answered at once, and
// the server is told the call was cancelled.
TEST(McpWrappedServer, EndingTheSessionDropsTheCallsInFlight) {
  ASSERT_TRUE(std::filesystem::exists(kRealServer)) << "the MCP reference server is not installed: run scripts/install-deps";
  const std::string kTool = "trigger-long-running-operation";
  enum class End { Withdraw, Stop, Drop };
  for (End end : {End::Withdraw, End::Stop, End::Drop}) {
    SCOPED_TRACE(end == End::Withdraw ? "withdraw" : end == End::Stop ? "stop" : "drop");
    Mesh m(1);
    std::shared_ptr<McpStdioInvoker> server;
    std::vector<McpTool> tools;
    ASSERT_NO_FATAL_FAILURE(
        start_reference_server(m, server, tools, [&](const McpTool& t) { return t.name == kTool; }));
    ASSERT_EQ(tools.size(), 1u);
    auto inv = std::make_shared<EnteringInvoker>(std::make_shared<StdioToolInvoker>(server));
    m.publish(0, tools, inv, none_context());
    GatewayOptions o;
    o.call_timeout = std::chrono::minutes(30);
    auto g = m.gateway(o);
    InvokeRequest r;
    r.provider = m.id_text(0);
    r.capability = kTool;
    r.arguments = gateway_json(R"({"duration":3600,"steps":1})");
    r.credentialed = true;  // one attempt, no retries
    auto pending = m.rt.spawn(g->invoke(std::move(r)));
    ASSERT_TRUE(eventually_within([&] { return inv->entered.load() == 1; }));

    WrapSession session = std::move(m.sessions.back());
    m.sessions.pop_back();
    if (end == End::Withdraw) {
      auto w = m.run(session.withdraw());
      ASSERT_TRUE(w) << w.error().message;
    } else if (end == End::Stop) {
      session.stop();
    } else {
      WrapSession dropped = std::move(session);
    }
    ASSERT_EQ(pending.wait_for(120s), std::future_status::ready) << "the caller is still waiting";
    // The provider's invoker failure reaches the gateway's caller as a tool error.
    auto answer = pending.get();
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_TRUE(answer->is_error);
    EXPECT_EQ(first_text(*answer), "local tool `" + kTool + "`: the publication ended before the call completed");
    EXPECT_TRUE(eventually_within([&] { return server->cancelled_calls() == 1; }))
        << server->cancelled_calls() << " calls cancelled on the server";
  }
}

TEST(McpGateway, ReferenceServerBehindAProvider) {
  ASSERT_TRUE(std::filesystem::exists(kRealServer)) << "the MCP reference server is not installed: run scripts/install-deps";
  Mesh m(1);
  std::shared_ptr<McpStdioInvoker> server;
  std::vector<McpTool> tools;
  ASSERT_NO_FATAL_FAILURE(start_reference_server(m, server, tools, [](const McpTool&) { return true; }));
  ASSERT_EQ(tools.size(), 13u);
  m.publish(0, tools, std::make_shared<StdioToolInvoker>(server), none_context());
  auto g = m.gateway();

  auto rows = m.run(g->search(""));
  ASSERT_EQ(rows.size(), 13u);
  for (const auto& r : rows) EXPECT_EQ(r.provider, m.id_text(0)) << r.capability;

  auto call = [&](std::string tool, std::string_view args) {
    auto d = m.run(g->describe(m.id_text(0), tool));
    if (!d) throw std::runtime_error(d.error().to_string());
    auto r = m.invoke(g, m.id_text(0), tool, args, d->credential_status != "none");
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
  };
  EXPECT_EQ(first_text(call("echo", R"({"message":"hi"})")), "Echo: hi");
  EXPECT_EQ(first_text(call("get-sum", R"({"a":2,"b":3})")), "The sum of 2 and 3 is 5.");
  auto structured = call("get-structured-content", R"({"location":"New York"})");
  ASSERT_TRUE(structured.structured_content);
  EXPECT_EQ(*structured.structured_content, gateway_json(first_text(structured)));
  // The image arrives as the server sent it to a direct caller.
  auto direct = m.run(server->call_tool("get-tiny-image", json::Value(json::Object{})));
  ASSERT_TRUE(direct) << direct.error().to_string();
  auto image = call("get-tiny-image", "{}");
  EXPECT_EQ(image, read_call_tool_result(json::to_string(*direct)).value());
  // Arguments the server refuses come back as a tool error, not a failure.
  auto refused = call("get-sum", R"({"a":"two"})");
  EXPECT_TRUE(refused.is_error) << first_text(refused);
}

}  // namespace
}  // namespace orv::mcp
