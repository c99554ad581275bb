// Wrap sessions on real nodes over loopback UDP: what the provider
// announces, "mcp.bridge.describe" across nodes, and every refusal of a
// bridged tool's service as a raw RPC caller sees it, with a scripted
// invoker, a scripted hook and a fake payment gate.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/le.h"
#include "identity/delegation_chain.h"
#include "mcp/session.h"
#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"

namespace orv::mcp {
namespace {

using namespace orv::mesh;
using namespace orv::mesh::testing;
using orv::testing::TestRuntime;
using namespace std::chrono_literals;

// Polls every 10 ms for states that the nodes reach in the background. The 60 seconds only bound a
// failure; the last call after the loop catches a condition that came true during the final sleep.
bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Throws on bad JSON, so a mistyped literal in a test ends that test instead of passing an empty
// value on.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error(v.error().to_string());
  return *v;
}

McpTool tool(std::string name, std::string_view schema = "{}") {
  McpTool t;
  t.name = std::move(name);
  t.input_schema = parse(schema);
  return t;
}

// Answers by MCP name: "fail" fails as the transport would, "tool_error"
// reports a tool-level error, anything else echoes its arguments.
class ScriptedInvoker final : public McpToolInvoker {
 public:
  // Atomic because calls run on the runtime's threads while the test thread reads the count.
  std::atomic<int> calls{0};
  asio::awaitable<std::variant<CallToolResult, McpClientError>> call(std::string name, json::Value args) override {
    // Counted before the name is looked at, so calls that end in a transport or tool error count
    // as having reached the tool.
    ++calls;
    if (name == "fail") co_return McpClientError::closed("server exited");
    CallToolResult r;
    if (name == "tool_error") {
      r = call_tool_result_from_error_text("bad city");
      co_return r;
    }
    // The text carries the name the invoker was given. A call to get_weather_13e290 echoes "Get
    // Weather:...", which shows that the channel id was mapped back to the MCP name.
    json::Value item(json::Object{});
    item.set("type", "text");
    item.set("text", name + ":" + json::to_string(args));
    r.content.push_back(std::move(item));
    co_return r;
  }
};

class RefusingHook final : public InvocationHook {
 public:
  asio::awaitable<std::optional<std::string>> check(InvokeCheck c) override {
    // A substring match, so it refuses both "hooked" and "paid_hooked", the second to show that
    // the hook runs ahead of the payment checks.
    if (c.tool.find("hooked") != std::string::npos) co_return std::string("hook says no");
    co_return std::nullopt;
  }
};

class FakeGate final : public McpPaymentGate {
 public:
  std::atomic<int> admits{0};
  asio::awaitable<std::optional<PaymentRefusal>> admit(std::string tool, std::string quote,
                                                       std::optional<std::vector<uint8_t>> sig) override {
    // Refused attempts count too, so a test can tell a refusal by the gate from one made before
    // the gate was asked.
    ++admits;
    // Both parts are needed: the quote "good" without the signature bytes "sig" falls through to
    // the refusal below.
    if (quote == "good" && sig && std::string(sig->begin(), sig->end()) == "sig") co_return std::nullopt;
    FailureSchematic f = FailureSchematic::missing_quote(tool);
    f.reason = "unknown_quote";
    // The 5,000 characters make the failure document too large to travel as a reply header; the
    // caller then gets the refusal text with no headers at all.
    f.message = quote == "huge" ? std::string(5000, 'x') : "quote " + quote + " is unknown";
    co_return PaymentRefusal{"refused: " + quote, f};
  }
};

// Two paired nodes sharing one key: the provider publishes sessions and the consumer calls them.
// The runtime is the first member, so it is destroyed after the nodes that run on it. Tests create
// their sessions after the Bridge, so those end before the nodes shut down.
struct Bridge {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> consumer, provider;
  Bridge() {
    consumer = build(rt, test_config(psk));
    provider = build(rt, test_config(psk));
    pair_up(rt, consumer, provider);
    consumer->start(rt.runtime());
    provider->start(rt.runtime());
  }
  // Runs before any member is destroyed, so the runtime is still there to carry out both
  // shutdowns.
  ~Bridge() {
    rt.block_on(consumer->shutdown());
    rt.block_on(provider->shutdown());
  }
  uint64_t consumer_origin() const { return consumer->identity().origin_hash(); }

  Result<WrapSession, WrapError> publish(std::vector<McpTool> tools, WrapConfig config, LoweringContext ctx = {}) {
    // The lambda captures nothing and takes everything as parameters: those are moved into the
    // coroutine's own frame, while captures would live in the temporary lambda object. block_on
    // returns only when serve has finished, announcement included.
    return rt.block_on([](std::shared_ptr<MeshNode> node, std::vector<McpTool> tools, LoweringContext ctx,
                          WrapConfig config) -> asio::awaitable<Result<WrapSession, WrapError>> {
      co_return co_await WrapSession::serve(std::move(node), std::move(tools), std::move(ctx), std::move(config));
    }(provider, std::move(tools), std::move(ctx), std::move(config)));
  }
  Result<void, WrapError> withdraw(WrapSession& s) {
    // The session is passed by reference, which holds because block_on keeps the caller, and so
    // the session, in place until the coroutine ends.
    return rt.block_on([](WrapSession& s) -> asio::awaitable<Result<void, WrapError>> {
      co_return co_await s.withdraw();
    }(s));
  }
  RpcCallResult call(std::string service, std::string_view body, std::vector<rpc::Header> headers = {}) {
    RpcCallOptions o;
    o.request_headers = std::move(headers);
    // Only so that a fault cannot hang the suite.
    o.deadline = std::chrono::steady_clock::now() + 60s;
    auto shared = std::make_shared<const std::vector<uint8_t>>(body.begin(), body.end());
    // The temporary MeshRpc lives until the end of this statement, and block_on finishes the call
    // within it. A call that is spawned instead needs a named MeshRpc that outlives it.
    return rt.block_on(MeshRpc(consumer).call_unary(provider->node_id(), std::move(service), shared, std::move(o)));
  }
  // Reads the provider's own record of its last announcement, not what the consumer has received.
  // Before the first announcement it yields an empty set, so a check that a tag is absent also
  // passes then.
  behavior::CapabilitySet announced() const {
    auto a = provider->discovery().announcements().last_announcement();
    return a ? a->capabilities : behavior::CapabilitySet{};
  }
};

struct Outcome {
  uint16_t status = 0;
  std::string body;
  std::vector<rpc::Header> headers;
  std::string error;
};
// Brings success and failure into one shape so tests compare them the same way: for a failed call
// the body is the error's detail, which holds the refusal text, and the reply headers are kept
// because payment refusals carry a document there.
Outcome outcome(const RpcCallResult& r) {
  if (!r) {
    Outcome o{r.error().status, r.error().detail, {}, r.error().message};
    for (const auto& [name, value] : r.error().reply_headers) o.headers.push_back(rpc::Header{name, value});
    return o;
  }
  return Outcome{r->status, std::string(r->body.begin(), r->body.end()), r->headers, {}};
}

std::string text_of(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// Compares whole rendered tags. A published tool appears as "alpha" and its service as
// "orvrpc:alpha", so finding or missing one says nothing about the other.
bool has_tag(const behavior::CapabilitySet& s, std::string_view tag) {
  for (const auto& t : s.tags()) {
    if (t.render() == tag) return true;
  }
  return false;
}

TEST(McpWrapSession, AnnouncesDescribesServesAndWithdraws) {
  Bridge b;
  auto invoker = std::make_shared<ScriptedInvoker>();

  // A session that admits only some other caller: describe refuses this one.
  WrapConfig other;
  other.invoker = invoker;
  other.scope.origins = {12345};
  auto private_session = b.publish({tool("private")}, other);
  ASSERT_TRUE(private_session) << private_session.error().message;
  // At this point the private session is the only one, so describe has no session that admits this
  // caller and refuses. Once the second session is up the same service answers, with that
  // session's tools alone.
  auto refused = outcome(b.call("mcp.bridge.describe", "{}"));
  EXPECT_EQ(refused.status, 0x8001) << refused.error;
  EXPECT_EQ(refused.body, "caller root identity does not match owner scope");

  WrapConfig mine;
  mine.invoker = invoker;
  mine.scope.origins = {b.consumer_origin()};
  // Covers the three fates of a name: "Get Weather" is rewritten to an id with a suffix, the blank
  // name gives no id and is skipped without failing the session, and "alpha" stays as it is.
  auto session = b.publish({tool("Get Weather", R"({"type":"object","required":["b","a"]})"), tool("  "),
                            tool("alpha")},
                           mine);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->tools(), (std::vector<std::string>{"alpha", "get_weather_13e290"}));
  EXPECT_EQ(session->skipped_tools(), (std::vector<std::string>{"  "}));

  const auto set = b.announced();
  // One announcement covers the sessions of the node together. "private" is in it too: the scope
  // decides who may describe or call a tool, not whether its name is announced.
  for (std::string_view tag : {"mcp-bridge", "get_weather_13e290", "alpha", "private"}) {
    EXPECT_TRUE(has_tag(set, tag)) << tag;
  }
  EXPECT_EQ(set.metadata().at("tool::get_weather_13e290::schema_hash"), "5db9b1b186356f1b19b9396357c8471b");
  EXPECT_EQ(set.metadata().at("tool::alpha::compat_tier"), "mcp_bridge");

  // The consumer sees only the tools of the session that admits it.
  auto described = outcome(b.call("mcp.bridge.describe", ""));
  ASSERT_EQ(described.status, 0) << described.error;
  auto tools = read_describe_response(described.body);
  ASSERT_TRUE(tools) << described.body;
  ASSERT_EQ(tools->size(), 2u);
  // Describe keeps the order in which the tools were published, unlike tools() on the session,
  // which is sorted and puts "alpha" first.
  EXPECT_EQ((*tools)[0].tool_id, "get_weather_13e290");
  EXPECT_EQ((*tools)[1].tool_id, "alpha");
  // The leading object is valid on its own; the request is still refused because the whole body
  // has to be one JSON value.
  auto trailing = outcome(b.call("mcp.bridge.describe", R"({"tool_id":"alpha"} x)"));
  EXPECT_EQ(trailing.status, 0x8002);
  EXPECT_TRUE(trailing.body.starts_with("invalid describe request: trailing characters")) << trailing.body;

  auto ok = outcome(b.call("get_weather_13e290", R"({"city":"Oslo"})"));
  ASSERT_EQ(ok.status, 0) << ok.error;
  EXPECT_EQ(ok.body, R"({"content":[{"type":"text","text":"Get Weather:{\"city\":\"Oslo\"}"}],"isError":false})");

  // Dropping the private session re-announces without its tool.
  private_session = Result<WrapSession, WrapError>(fail(WrapError{}));
  EXPECT_TRUE(eventually([&] { return !has_tag(b.announced(), "private"); }));
  EXPECT_TRUE(has_tag(b.announced(), "alpha"));

  ASSERT_TRUE(b.withdraw(*session));
  // No polling here: withdraw is awaited and returns after the announcement without the tools is
  // out. The general "mcp-bridge" tag stays even when the last session is gone.
  const auto last = b.announced();
  EXPECT_TRUE(has_tag(last, "mcp-bridge"));
  EXPECT_FALSE(has_tag(last, "alpha"));
  EXPECT_FALSE(last.metadata().contains("tool::alpha::compat_tier"));
  // The describe service and the tool services are released.
  EXPECT_TRUE(eventually([&] {
    // Taken once, so both tags are judged on the same announcement. The service tags may go later
    // than the tool tags, as the services are released after the withdrawal is announced.
    const auto s = b.announced();
    return !has_tag(s, "orvrpc:mcp.bridge.describe") && !has_tag(s, "orvrpc:alpha");
  }));
  EXPECT_TRUE(has_tag(b.announced(), "mcp-bridge"));
}

TEST(McpWrapSession, ConfigurationErrorsTouchNothing) {
  Bridge b;
  auto invoker = std::make_shared<ScriptedInvoker>();
  struct Case {
    std::map<std::string, std::string> config_pricing, context_pricing;
    bool gate;
    std::string error;
  };
  // The rows fail on pricing maps that differ, on a price without a gate, and on a key that
  // matches no tool. In the last row "a" is fine, but the other key is a channel id where the MCP
  // name "Get Weather" is expected, so the whole start is refused.
  for (const Case& c : std::vector<Case>{
           {{{"a", "t"}}, {{"a", "t2"}}, true,
            "pricing maps disagree between LoweringContext.pricing and WrapConfig.pricing — supply one source of "
            "truth (or identical maps)"},
           {{{"a", "t"}}, {}, false,
            "config prices 1 tool(s) but has no payment_admission gate — a priced tool cannot serve without payment "
            "verification"},
           {{{"a", "t"}, {"get_weather_13e290", "t"}}, {}, true,
            "pricing keys matched no discovered tool: [\"get_weather_13e290\"] — price a tool by its wrapped name "
            "(not its sanitized channel id), and check for typos/renames"},
       }) {
    WrapConfig config;
    config.invoker = invoker;
    config.pricing = c.config_pricing;
    if (c.gate) config.payment_admission = std::make_shared<FakeGate>();
    LoweringContext ctx;
    ctx.pricing = c.context_pricing;
    auto r = b.publish({tool("a"), tool("Get Weather")}, config, ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_FALSE(b.provider->discovery().announcements().last_announcement() &&
               has_tag(b.announced(), "mcp-bridge"));

  // A tool id already served on the node fails the start and rolls it back.
  WrapConfig config;
  config.invoker = invoker;
  auto first = b.publish({tool("dup")}, config);
  ASSERT_TRUE(first);
  // "other" clashes with nothing, so its absence afterwards shows that the failed start takes back
  // the whole session and not just the clashing tool. "dup" remains because it belongs to the
  // first session.
  auto second = b.publish({tool("other"), tool("dup")}, config);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "serving tool dup failed: already serving service `dup` on this node");
  EXPECT_FALSE(has_tag(b.announced(), "other"));
  EXPECT_TRUE(has_tag(b.announced(), "dup"));
}

// A tool registration that fails after the announcement, whose
// re-announcement fails too: the error carries both texts; the node's last
// announcement and describe may still name the tool, as the error says, but
// nothing of it is left in what the node adds to its next announcement.
TEST(McpWrapSession, AFailedRollbackReportsBothTextsAndLeavesTheToolToTheNextAnnouncement) {
  Bridge b;
  auto invoker = std::make_shared<ScriptedInvoker>();
  WrapConfig config;
  config.invoker = invoker;
  config.scope.origins = {b.consumer_origin()};
  auto first = b.publish({tool("dup")}, config);
  ASSERT_TRUE(first) << first.error().message;
  auto registry = BridgeRegistry::for_node(b.provider);

  // The announcement after the failed start's own one grows past what a
  // packet carries, so the rollback's re-announcement fails for real.
  struct Switch {
    // Set once an announcement has run with "other" in the registry, which marks the failed
    // start's own announcement as past.
    std::atomic<bool> armed{false};
    std::atomic<bool> oversized{true};
  };
  auto sw = std::make_shared<Switch>();
  auto& svc = b.provider->discovery().announcements();
  // The node's announcement service keeps both callbacks below, so they hold the registry weakly
  // and answer with nothing once it is gone.
  std::weak_ptr<BridgeRegistry> weak = registry;
  // Used only as a point inside the announcement from which to arm the switch; it adds no
  // companions of its own.
  svc.set_companion_source([sw, weak](uint64_t, uint64_t, uint64_t) {
    if (auto reg = weak.lock(); reg && has_tag(reg->capability_set(), "other")) sw->armed = true;
    return std::vector<std::vector<uint8_t>>{};
  });
  // Takes the place of the node's capability source, so it must hand on the registry's set or the
  // bridge's tags would vanish from the announcement. The start's announcement still contains
  // "other" and goes out unpadded; the rollback has removed it, so that one gets 10,000 extra
  // bytes and is refused.
  svc.set_extra_capability_source([sw, weak]() -> behavior::CapabilitySet {
    auto reg = weak.lock();
    if (!reg) return {};
    auto set = reg->capability_set();
    if (sw->armed && sw->oversized && !has_tag(set, "other")) set.metadata()["padding"] = std::string(10'000, 'x');
    return set;
  });

  auto second = b.publish({tool("other"), tool("dup")}, config);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, WrapErrorKind::RollbackFailed);
  const std::string& text = second.error().message;
  // Stops before the sizes in the message, and the end is checked separately, so the test does not
  // depend on exact byte counts.
  const std::string head =
      "serving tool dup failed: already serving service `dup` on this node; ALSO failed to roll back the "
      "announcement (the mesh may still advertise stale tools): capability announce failed: connection error: "
      "announce: the announcement is ";
  EXPECT_TRUE(text.starts_with(head)) << text;
  EXPECT_TRUE(text.ends_with(" bytes one packet carries; nothing was sent")) << text;
  EXPECT_TRUE(sw->armed);

  // Stale in the last announcement, as the failure says; gone from the rest.
  EXPECT_TRUE(has_tag(b.announced(), "other"));
  EXPECT_FALSE(has_tag(registry->capability_set(), "other"));
  EXPECT_TRUE(has_tag(registry->capability_set(), "dup"));
  EXPECT_EQ(registry->session_count(), 1u);
  // Describe keeps the catalog of the last announcement that went out.
  auto described = outcome(b.call("mcp.bridge.describe", ""));
  ASSERT_EQ(described.status, 0) << described.error;
  auto tools = read_describe_response(described.body);
  ASSERT_TRUE(tools) << described.body;
  // The catalog still counts the failed session: one tool from the first session and two from the
  // second, whose own "dup" is listed as well.
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[0].tool_id, "dup");
  EXPECT_EQ((*tools)[1].tool_id, "other");
  // Describe may name the tool, but no service may be left behind that would take a call for it.
  for (const auto& [name, audience] : b.provider->rpc().services().services()) EXPECT_NE(name, "other");
  EXPECT_EQ(invoker->calls.load(), 0);

  // The node's next announcement of its own leaves the tool out.
  sw->oversized = false;
  AnnounceRequest again;
  again.force = true;
  auto announced = b.rt.block_on(svc.announce_with_retry(std::move(again)));
  ASSERT_TRUE(announced) << announced.error().to_string();
  EXPECT_FALSE(has_tag(b.announced(), "other"));
  EXPECT_TRUE(has_tag(b.announced(), "dup"));
  ASSERT_EQ(outcome(b.call("dup", "{}")).status, 0);
  svc.set_companion_source(nullptr);
}

TEST(McpWrapInvoke, RefusalsInOrderFromARawCaller) {
  Bridge b;
  auto invoker = std::make_shared<ScriptedInvoker>();
  auto gate = std::make_shared<FakeGate>();
  WrapConfig config;
  config.invoker = invoker;
  config.scope.origins = {b.consumer_origin()};
  config.hook = std::make_shared<RefusingHook>();
  config.payment_admission = gate;
  config.pricing = {{"paid", R"({"object":"orv.pricing.terms@1"})"}, {"paid_hooked", "{}"}};
  auto session = b.publish({tool("echo"), tool("fail"), tool("tool_error"), tool("hooked"), tool("paid"),
                            tool("paid_hooked")},
                           config);
  ASSERT_TRUE(session) << session.error().message;
  WrapConfig foreign;
  foreign.invoker = invoker;
  foreign.scope.origins = {777};
  auto foreign_session = b.publish({tool("private")}, foreign);
  ASSERT_TRUE(foreign_session);

  // Takes the value as raw bytes, so a row can send a quote that is not valid UTF-8.
  auto h = [](std::string name, std::string_view v) { return rpc::Header{std::move(name), {v.begin(), v.end()}}; };
  struct Case {
    std::string service;
    std::string body;
    std::vector<rpc::Header> headers;
    uint16_t status;
    std::string reply;  // prefix of the body
  };
  const std::string missing_quote_doc = *FailureSchematic::missing_quote("paid").to_header_value();
  // The rows fix the order of the checks: the hook's 0x8007 wins even when a priced call has no
  // quote, and the gate's 0x8006 comes before the tool runs. A quote of bytes that are not UTF-8
  // counts as missing and never reaches the gate. An unpriced tool ignores a bad quote, and an
  // empty body stands for empty arguments, so the last row succeeds.
  for (const Case& c : std::vector<Case>{
           {"private", "{}", {}, 0x8001, "caller root identity does not match owner scope"},
           // Without a verifier, delegation headers are ignored.
           {"private", "{}", {h("orv-delegation", "x")}, 0x8001, "caller root identity does not match owner scope"},
           {"echo", "{", {}, 0x8002, "invalid JSON tool arguments: EOF while parsing an object at line 1 column 1"},
           {"echo", "[]", {}, 0x8002, "tool arguments must be a JSON object"},
           {"echo", "{} x", {}, 0x8002, "invalid JSON tool arguments: trailing characters"},
           {"fail", "{}", {}, 0x8003, "MCP transport closed: server exited"},
           {"tool_error", "{}", {}, 0x8004, R"({"content":[{"type":"text","text":"bad city"}],"isError":true})"},
           {"paid", "{}", {}, 0x8006, "paid tool invoked without a payment quote header"},
           {"paid", "{}", {h("orv-payment-quote", "\xFF\xFE")}, 0x8006, "paid tool invoked without a payment quote header"},
           {"paid", "{}", {h("orv-payment-quote", "bad")}, 0x8006, "refused: bad"},
           {"paid", "{}", {h("orv-payment-quote", "huge")}, 0x8006, "refused: huge"},
           {"paid_hooked", "{}", {}, 0x8007, "hook says no"},
           // A call the hook refuses never reaches the gate: its quote stays unspent.
           {"paid_hooked", "{}", {h("orv-payment-quote", "good"), h("orv-payment-quote-sig", "sig")}, 0x8007,
            "hook says no"},
           {"hooked", "{}", {}, 0x8007, "hook says no"},
           {"paid", "{}", {h("orv-payment-quote", "good"), h("orv-payment-quote-sig", "sig")}, 0, R"({"content":[)"},
           {"echo", "", {h("orv-payment-quote", "bad")}, 0, R"({"content":[{"type":"text","text":"echo:{}"}])"},
       }) {
    // The gate and the invoker are shared by all rows, so each row is judged by how far the
    // counters move and not by their totals.
    const int admits_before = gate->admits;
    const int calls_before = invoker->calls;
    auto o = outcome(b.call(c.service, c.body, c.headers));
    SCOPED_TRACE(c.service + " " + c.body + " -> " + o.body + o.error);
    EXPECT_EQ(o.status, c.status);
    EXPECT_TRUE(o.body.starts_with(c.reply));
    // The gate is expected to run for its own refusals and for the paid success. "paid tool
    // invoked without..." is answered before the gate is asked, so it counts as 0.
    const bool gate_ran = c.reply.starts_with("refused") || (c.status == 0 && c.service == "paid");
    EXPECT_EQ(gate->admits - admits_before, gate_ran ? 1 : 0);
    // 0x8003 and 0x8004 come from the tool call itself, so there the invoker was reached; with
    // other refusals its count must not move.
    EXPECT_EQ(invoker->calls - calls_before, c.status == 0 || c.status == 0x8003 || c.status == 0x8004 ? 1 : 0);
    if (c.status == 0x8006) {
      auto doc = a2a::failure_from_headers(o.headers);
      if (c.reply == "refused: huge") {
        EXPECT_TRUE(o.headers.empty());
      } else {
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->tool_id, "paid");
      }
      if (c.reply.starts_with("paid tool")) {
        // When the quote is missing, the reply carries exactly one header, and its value is the
        // standard document for that tool, byte for byte.
        ASSERT_EQ(o.headers.size(), 1u);
        EXPECT_EQ(text_of(o.headers[0].value), missing_quote_doc);
      }
    }
  }
}

// A hook and a gate that hold a call until it is abandoned: `entered` counts
// the calls that reached them, `left` the ones whose wait was unwound.
struct Holding {
  std::atomic<int> entered{0}, left{0}, passed{0};
  asio::awaitable<void> hold() {
    ++entered;
    // A local whose destructor counts, because destroying a suspended coroutine runs no code after
    // the co_await, only destructors. An abandoned wait raises `left` alone; one that ran its hour
    // would raise `passed` as well.
    struct Leave {
      std::atomic<int>& left;
      ~Leave() { ++left; }
    } leave{left};
    co_await sleep_for(std::chrono::hours(1));
    ++passed;
  }
};
class HoldingHook final : public InvocationHook {
 public:
  explicit HoldingHook(std::shared_ptr<Holding> h) : h_(std::move(h)) {}
  asio::awaitable<std::optional<std::string>> check(InvokeCheck c) override {
    // Copied into the coroutine frame: ending the session may release the hook while this call is
    // suspended, and the counters must still exist when the frame is unwound.
    auto h = h_;
    // Calls to the other tool pass through at once, so that they get as far as the gate and are
    // held there.
    if (c.tool == "held_by_hook") co_await h->hold();
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<Holding> h_;
};
class HoldingGate final : public McpPaymentGate {
 public:
  explicit HoldingGate(std::shared_ptr<Holding> h) : h_(std::move(h)) {}
  asio::awaitable<std::optional<PaymentRefusal>> admit(std::string, std::string,
                                                       std::optional<std::vector<uint8_t>>) override {
    // Copied for the same reason as in the hook: the wait must not depend on the gate object
    // staying alive.
    auto h = h_;
    co_await h->hold();
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<Holding> h_;
};

// A call still waiting on the session's hook or payment gate when the
// session ends: its caller, whose deadline lies far beyond the test, is
// answered at once, the wait is abandoned and the tool never runs.
TEST(McpWrapInvoke, EndingTheSessionAnswersTheCallsWaitingOnItsHookOrGate) {
  enum class End { Withdraw, Stop, Drop };
  for (const std::string held : {"held_by_hook", "held_by_gate"}) {
    for (End end : {End::Withdraw, End::Stop, End::Drop}) {
      SCOPED_TRACE(held + (end == End::Withdraw ? " withdraw" : end == End::Stop ? " stop" : " drop"));
      Bridge b;
      auto holding = std::make_shared<Holding>();
      auto invoker = std::make_shared<ScriptedInvoker>();
      WrapConfig config;
      config.invoker = invoker;
      config.scope.origins = {b.consumer_origin()};
      config.hook = std::make_shared<HoldingHook>(holding);
      config.payment_admission = std::make_shared<HoldingGate>(holding);
      // Only this tool is priced, so the gate is asked for it alone and "held_by_hook" waits in
      // one place only.
      config.pricing = {{"held_by_gate", "{}"}};
      auto session = b.publish({tool("held_by_hook"), tool("held_by_gate")}, config);
      ASSERT_TRUE(session) << session.error().message;

      RpcCallOptions o;
      // Needed for the gate case: without a quote the call would be refused before the gate and
      // never wait. The unpriced tool ignores it.
      o.request_headers = {rpc::Header{"orv-payment-quote", {'q'}}};
      // Far beyond the 120 seconds the test waits for an answer, so an answer in time cannot come
      // from the deadline.
      o.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30);
      auto body = std::make_shared<const std::vector<uint8_t>>();
      MeshRpc rpc(b.consumer);  // outlives the call, which runs on it
      // Spawned and not blocked on, as this thread has to end the session while the call is
      // waiting.
      auto pending = b.rt.spawn(rpc.call_unary(b.provider->node_id(), held, body, std::move(o)));
      // Without this wait the session could end before the call reached the hook or gate, and the
      // test would check a different refusal.
      ASSERT_TRUE(eventually([&] { return holding->entered.load() == 1; }));

      if (end == End::Withdraw) {
        ASSERT_TRUE(b.withdraw(*session));
      } else if (end == End::Stop) {
        session->stop();
      } else {
        session = Result<WrapSession, WrapError>(fail(WrapError{}));
      }
      ASSERT_EQ(pending.wait_for(120s), std::future_status::ready) << "the caller is still waiting";
      auto answer = outcome(pending.get());
      EXPECT_EQ(answer.status, 0x8003) << answer.error;
      EXPECT_EQ(answer.body, "local tool `" + held + "`: the publication ended before the call completed");
      // Polled because the wait may be unwound shortly after the caller has its answer.
      EXPECT_TRUE(eventually([&] { return holding->left.load() == 1; })) << "the wait was not abandoned";
      EXPECT_EQ(holding->passed.load(), 0);
      EXPECT_EQ(invoker->calls.load(), 0);
    }
  }
}

// A delegation chain root -> leaf and the leaf's signature over one call.
struct Delegate {
  identity::EntityKeypair root = identity::EntityKeypair::generate();
  identity::EntityKeypair leaf = identity::EntityKeypair::generate();
  std::vector<uint8_t> chain;
  explicit Delegate(uint64_t now) {
    auto c = identity::DelegationChain::issue_gateway_grant(root, 0, leaf.entity_id(), 3600, 1, now - 10);
    if (!c) throw std::runtime_error("chain");
    chain = c->to_bytes();
  }
  // Builds the signature header: bytes 0 to 7 hold the timestamp and 8 to 15 the nonce, both
  // little-endian, then the signature, 80 bytes in all. The signature covers the tool name, the
  // body, the timestamp and the nonce, so changing one of them after signing makes it fail.
  std::vector<uint8_t> envelope(std::string_view tool, std::string_view body, uint64_t ts, uint64_t nonce) const {
    auto payload = identity::invoke_delegation_signing_payload(
        tool, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()), ts, nonce);
    auto sig = leaf.sign(payload);
    std::vector<uint8_t> env(16);
    le::put64(env.data(), ts);
    le::put64(env.data() + 8, nonce);
    env.insert(env.end(), sig.begin(), sig.end());
    return env;
  }
};

TEST(McpWrapInvoke, DelegatedCalls) {
  Bridge b;
  const uint64_t now = 1'900'000'000;
  Delegate d(now);
  const auto dir = std::filesystem::temp_directory_path() / ("mcp-revocations-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "store");  // a directory: unreadable as the store file
  identity::InvokeDelegationSettings settings;
  settings.root = d.root.entity_id();
  settings.signature_window_secs = 30;
  settings.revocation_store = dir / "store";
  // The verifier judges timestamps by this fixed second, so the edges of the 30-second window can
  // be tested exactly.
  settings.clock = [now] { return now; };
  WrapConfig config;
  config.invoker = std::make_shared<ScriptedInvoker>();
  config.scope.origins = {777};  // not the consumer: only a delegation admits it
  // The session gets a copy of the config, but the pointer still leads to the same verifier, which
  // lets the test read its nonce count at the end.
  config.delegation = std::make_shared<identity::InvokeDelegationVerifier>(settings);
  auto session = b.publish({tool("deleg"), tool("other")}, config);
  ASSERT_TRUE(session) << session.error().message;

  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  auto call = [&](std::string tool, std::string_view body, std::vector<uint8_t> chain, std::vector<uint8_t> env) {
    std::vector<rpc::Header> headers{{"orv-delegation", std::move(chain)}, {"orv-delegation-sig", std::move(env)}};
    return outcome(b.call(std::move(tool), body, std::move(headers)));
  };
  // Until the revocation store has been read once, chains are refused.
  auto early = call("deleg", "{}", d.chain, d.envelope("deleg", "{}", now, 1));
  EXPECT_EQ(early.status, 0x8005);
  EXPECT_TRUE(early.body.starts_with("delegation chain does not verify: ")) << early.body;
  std::filesystem::remove_all(dir);  // a missing store reads as empty

  // One byte short and one byte long of the 80 an envelope must have.
  auto env79 = d.envelope("deleg", "{}", now, 2);
  env79.pop_back();
  auto env81 = d.envelope("deleg", "{}", now, 2);
  env81.push_back(0);
  // Signed over {"a":1} but sent with {"a":2}, so the signature itself is intact and only the body
  // differs.
  auto flipped = d.envelope("deleg", "{\"a\":1}", now, 3);
  struct Case {
    std::string tool;
    std::string body;
    std::vector<uint8_t> chain, env;
    uint16_t status;
    std::string reply;
  };
  // The order of the rows matters, since they share the verifier's memory of nonces: 7 is accepted
  // once and refused as a replay right after. An offset of 30 seconds passes in both directions
  // and 31 does not. Nonce 4 appears twice and gets the timestamp refusal both times, so a refused
  // call leaves its nonce unspent.
  for (const Case& c : std::vector<Case>{
           {"deleg", "{}", bytes("x"), d.envelope("deleg", "{}", now, 1), 0x8005, "malformed delegation chain"},
           {"deleg", "{}", d.chain, env79, 0x8005, "malformed delegation signature envelope"},
           {"deleg", "{}", d.chain, env81, 0x8005, "malformed delegation signature envelope"},
           {"deleg", "{}", d.chain, d.envelope("deleg", "{}", now - 31, 4), 0x8005,
            "delegation signature timestamp outside the accepted window"},
           {"deleg", "{}", d.chain, d.envelope("deleg", "{}", now + 31, 4), 0x8005,
            "delegation signature timestamp outside the accepted window"},
           {"deleg", "{\"a\":2}", d.chain, flipped, 0x8005,
            "delegation signature does not verify against the chain leaf"},
           {"other", "{}", d.chain, d.envelope("deleg", "{}", now, 5), 0x8005,
            "delegation signature does not verify against the chain leaf"},
           {"deleg", "{}", d.chain, d.envelope("deleg", "{}", now - 30, 6), 0, R"({"content")"},
           {"deleg", "{}", d.chain, d.envelope("deleg", "{}", now + 30, 7), 0, R"({"content")"},
           {"deleg", "{}", d.chain, d.envelope("deleg", "{}", now + 30, 7), 0x8005, "delegation nonce already seen (replay)"},
       }) {
    auto o = call(c.tool, c.body, c.chain, c.env);
    EXPECT_EQ(o.status, c.status) << c.reply << ": " << o.body << o.error;
    EXPECT_TRUE(o.body.starts_with(c.reply)) << o.body;
  }
  // A chain without its signature header.
  std::vector<rpc::Header> only_chain{{"orv-delegation", d.chain}};
  auto o = outcome(b.call("deleg", "{}", only_chain));
  EXPECT_EQ(o.status, 0x8005);
  EXPECT_EQ(o.body, "delegation chain present but signature header missing");
  // A chain from another root is refused and its nonce is not spent.
  Delegate stranger(now);
  EXPECT_EQ(call("deleg", "{}", stranger.chain, stranger.envelope("deleg", "{}", now, 9)).status, 0x8005);
  // Just 6 and 7, the nonces of the two accepted calls; the refused ones, 9 among them, were not
  // recorded.
  EXPECT_EQ(config.delegation->seen_nonces(), 2u);
}

}  // namespace
}  // namespace orv::mcp
