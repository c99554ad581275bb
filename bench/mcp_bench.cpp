// The bridge's pure hot paths: lowering a tools/list entry (id, descriptor,
// labels) with its schema hash beside raw BLAKE2s over the same canonical
// bytes, and the describe answer's write and read for a server's worth of
// tools. Then the serve side on real loopback nodes: one bridged invoke
// (consumer -> provider -> the reference MCP server) beside a raw unary echo
// RPC of the same body and a direct tools/call to the same server; a search
// over ten providers beside one describe.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/async.h"
#include "common/hash.h"
#include "mcp/describe.h"
#include "mcp/gateway.h"
#include "mcp/lowering.h"
#include "mcp/session.h"
#include "mcp/stdio/stdio_invoker.h"
#include "mcp/stdio_tool_invoker.h"
#include "mesh/test_support.h"

namespace {

using namespace orv::mcp;

// The adjacent raw literals join into one line of JSON with no breaks between the pieces.
constexpr std::string_view kEntry =
    R"({"name":"Get Weather","title":"Weather","description":"Current weather for a city",)"
    R"("inputSchema":{"type":"object","properties":{"city":{"type":"string","description":"City name"},)"
    R"("units":{"type":"string","enum":["metric","imperial"]},"days":{"type":"integer","minimum":1,"maximum":14}},)"
    R"("required":["units","city"]}})";

McpTool entry() { return *read_mcp_tool(kEntry); }

void BM_LowerWithSchemaHash(benchmark::State& state) {
  const McpTool tool = entry();
  const LoweringContext ctx;
  for (auto _ : state) {
    LoweredTool l = lower_tool_descriptor(tool, ctx);
    // The hash is taken separately from the lowering, and both are timed. Subtracting
    // BM_SchemaHashOnly leaves roughly the cost of the lowering.
    std::string h = bridged_schema_hash(tool.input_schema);
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_LowerWithSchemaHash);

void BM_SchemaHashOnly(benchmark::State& state) {
  const McpTool tool = entry();
  for (auto _ : state) benchmark::DoNotOptimize(bridged_schema_hash(tool.input_schema));
}
BENCHMARK(BM_SchemaHashOnly);

void BM_RawBlake2sSameBytes(benchmark::State& state) {
  // The schema text is produced once, outside the loop, so the gap to BM_SchemaHashOnly is the
  // cost of producing it each time. `bytes` is made from this string's pointer and length, so the
  // string must stay alive and unchanged.
  const std::string text = schema_text(entry().input_schema);
  const orv::hash::Bytes bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  for (auto _ : state) benchmark::DoNotOptimize(orv::hash::blake2s(bytes));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_RawBlake2sSameBytes);

void BM_DescribeAnswer13Tools(benchmark::State& state) {
  std::vector<BridgedToolInfo> tools;
  for (int i = 0; i < 13; ++i) {
    McpTool t = entry();
    // The suffix keeps the 13 names distinct, from "Get Weather0" to "Get Weather12".
    t.name += std::to_string(i);
    tools.push_back(*BridgedToolInfo::from_lowered(lower_tool_descriptor(t, {})));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = write_describe_response(tools);
    auto back = read_describe_response(text);
    // The size is known only once an answer has been written. It is the same on every pass, since
    // the tools do not change, so the last value stands for all.
    bytes = text.size();
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_DescribeAnswer13Tools);

// ---- the serve side on real nodes ----

using namespace orv::mesh::testing;
using orv::testing::TestRuntime;

// Going up twice from this source file gives the directory that holds bench and tests. The result
// depends on how the compiler was given the path: a relative one is resolved against the working
// directory at run time.
const std::string kServer = (std::filesystem::path(__FILE__).parent_path().parent_path() /
                             "tests/mcp/server-everything/node_modules/@modelcontextprotocol/server-everything/"
                             "dist/index.js")
                                .string();

// A consumer, a provider that bridges the reference server, and nine more
// providers of one scripted tool each; built once for every case below.
struct Bench {
  // First member, so destroyed last: the nodes, the server process and the sessions below all
  // depend on it.
  TestRuntime rt{2, "mcp-gw-bench"};
  orv::SecretKey32 psk = random_psk();
  std::shared_ptr<orv::mesh::MeshNode> consumer;
  std::vector<std::shared_ptr<orv::mesh::MeshNode>> providers;
  std::shared_ptr<McpStdioInvoker> server;
  std::vector<WrapSession> sessions;
  std::optional<orv::mesh::ServeHandle> echo;
  std::shared_ptr<MeshGateway> gateway;
  // Empty means the setup succeeded. Each failure handled in the constructor sets it and returns
  // early, leaving later members empty, so it has to be checked before anything else is used.
  std::string error;

  // Stands in for a server on the nine extra providers. Their tools exist to be found by a search;
  // no benchmark here calls them, so a fixed answer is enough.
  class Fixed final : public McpToolInvoker {
    asio::awaitable<std::variant<CallToolResult, McpClientError>> call(std::string, orv::json::Value) override {
      co_return call_tool_result_from_error_text("x");
    }
  };

  Bench() {
    if (!std::filesystem::exists(kServer)) {
      error = "the MCP reference server is not installed: run scripts/install-deps";
      return;
    }
    consumer = build(rt, test_config(psk));
    for (int i = 0; i < 10; ++i) {
      providers.push_back(build(rt, test_config(psk)));
      // Every provider is linked to the consumer alone, and all the links are made before any node
      // starts.
      pair_up(rt, consumer, providers.back());
    }
    consumer->start(rt.runtime());
    for (auto& p : providers) p->start(rt.runtime());
    McpServerCommand cmd;
    cmd.program = "node";
    cmd.args = {kServer, "stdio"};
    auto started = rt.block_on(McpStdioInvoker::start(rt.runtime(), cmd));
    if (!started) {
      error = started.error().to_string();
      return;
    }
    server = *started;
    auto listed = rt.block_on(server->list_tools());
    std::vector<McpTool> tools;
    // The server lists its tools as JSON values while read_mcp_tool is given text here, so each
    // entry is written out and read back.
    for (const auto& e : *listed) tools.push_back(*read_mcp_tool(orv::json::to_string(e)));
    for (size_t i = 0; i < providers.size(); ++i) {
      WrapConfig config;
      // Only the consumer's origin is in scope, and it is the node that sends every request below.
      config.scope.origins = {consumer->identity().origin_hash()};
      LoweringContext ctx;
      // Matches the request in BM_GatewayInvokeEcho, which sets `credentialed` to false.
      ctx.credential_status = CredentialStatus::None;
      std::vector<McpTool> own = tools;
      // Provider 0 bridges the real server with its whole tool list. Providers 1 to 9 each replace
      // that list with a single tool, "tool1" to "tool9", whose schema is an empty object.
      if (i == 0) {
        config.invoker = std::make_shared<StdioToolInvoker>(server);
      } else {
        config.invoker = std::make_shared<Fixed>();
        own = {McpTool{"tool" + std::to_string(i), {}, {}, orv::json::Value(orv::json::Object{}), {}}};
      }
      // The lambda captures nothing and takes its arguments by value, so the coroutine's own frame
      // owns them for as long as it runs.
      auto s = rt.block_on([](std::shared_ptr<orv::mesh::MeshNode> n, std::vector<McpTool> t, LoweringContext c,
                              WrapConfig w) -> asio::awaitable<orv::Result<WrapSession, WrapError>> {
        co_return co_await WrapSession::serve(std::move(n), std::move(t), std::move(c), std::move(w));
      }(providers[i], std::move(own), std::move(ctx), std::move(config)));
      if (!s) {
        error = s.error().message;
        return;
      }
      // Sessions are kept here for the life of the fixture and dropped first in the destructor.
      sessions.push_back(std::move(*s));
    }
    // Registered on provider 0, the node that bridges the server, so the raw and the bridged calls
    // cross the same link. The handler moves the request body into the response instead of copying
    // it.
    auto served = orv::mesh::MeshRpc(providers[0])
                      .serve("raw.echo",
                             [](orv::rpc::HandlerContext& ctx) -> asio::awaitable<orv::rpc::HandlerOutcome> {
                               co_return orv::rpc::RpcResponse{orv::rpc::status::kOk, {}, std::move(ctx.body)};
                             },
                             &rt.runtime());
    if (!served) {
      error = served.error().to_string();
      return;
    }
    echo.emplace(std::move(*served));
    gateway = *MeshGateway::create(consumer);
    // Until every provider's announcement has reached the consumer.
    for (int tries = 0; tries < 2000; ++tries) {
      // 13 tools from the reference server plus one from each of the nine others, so a server
      // release with another tool count would change this sum. With 2,000 tries 10 ms apart, the
      // wait lasts at least 20 seconds before it gives up.
      if (rt.block_on(gateway->search("")).size() == 13 + 9) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error = "the consumer never saw every provider";
  }
  // Sessions, the echo handler and the server go before the nodes they work with are shut down.
  // The consumer is null if the constructor stopped at the missing server, and then there are no
  // providers either.
  ~Bench() {
    sessions.clear();
    echo.reset();
    server.reset();
    if (consumer) rt.block_on(consumer->shutdown());
    for (auto& p : providers) rt.block_on(p->shutdown());
  }
};

// The first caller pays for the whole setup. A failure is remembered in the static, so every later
// case is skipped with the same message, and the null result tells the caller to return at once.
Bench* bench(benchmark::State& state) {
  static Bench b;
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return nullptr;
  }
  return &b;
}

// Wall time of each iteration, reported as p50 and p99 counters.
struct Percentiles {
  std::vector<double> us;
  // Overwritten by each start(), so calls must come in start and stop pairs. An iteration that
  // fails returns before stop() and adds no sample.
  std::chrono::steady_clock::time_point t0;
  void start() { t0 = std::chrono::steady_clock::now(); }
  void stop() { us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count()); }
  void report(benchmark::State& state) {
    // With no samples, size() - 1 would wrap around and the indexing below would leave the vector.
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    // Indexes into the sorted samples: 200 of them give us[100] for p50 and us[198] for p99, while
    // a single sample serves as both.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
};

orv::json::Value echo_args() {
  orv::json::Value args(orv::json::Object{});
  args.set("message", "hi");
  return args;
}

void BM_GatewayInvokeEcho(benchmark::State& state) {
  Bench* b = bench(state);
  if (!b) return;
  const std::string provider = std::to_string(b->providers[0]->node_id());
  Percentiles p;
  for (auto _ : state) {
    p.start();
    // Built anew on each pass because invoke is given the request by move. Building it therefore
    // counts towards the sample.
    InvokeRequest r;
    r.provider = provider;
    r.capability = "echo";
    r.arguments = echo_args();
    r.credentialed = false;
    auto out = b->rt.block_on(b->gateway->invoke(std::move(r)));
    if (!out) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    p.stop();
  }
  p.report(state);
}
BENCHMARK(BM_GatewayInvokeEcho)->UseRealTime();

void BM_RawUnaryEchoSameBody(benchmark::State& state) {
  Bench* b = bench(state);
  if (!b) return;
  const std::string body = orv::json::to_string(echo_args());
  // The bytes are the same arguments the tool call sends, serialised once before timing. Every
  // call shares the one buffer through its pointer.
  auto shared = std::make_shared<const std::vector<uint8_t>>(body.begin(), body.end());
  const orv::mesh::MeshRpc rpc(b->consumer);
  const uint64_t target = b->providers[0]->node_id();
  Percentiles p;
  for (auto _ : state) {
    p.start();
    auto out = b->rt.block_on(rpc.call_unary(target, "raw.echo", shared));
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    p.stop();
  }
  p.report(state);
}
BENCHMARK(BM_RawUnaryEchoSameBody)->UseRealTime();

void BM_DirectToolsCallEcho(benchmark::State& state) {
  Bench* b = bench(state);
  if (!b) return;
  Percentiles p;
  for (auto _ : state) {
    p.start();
    // Uses the very invoker that provider 0 bridges, without any node in between. The gap to
    // BM_GatewayInvokeEcho is what the mesh and the bridge add.
    auto out = b->rt.block_on(b->server->call_tool("echo", echo_args()));
    if (!out) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    p.stop();
  }
  p.report(state);
}
BENCHMARK(BM_DirectToolsCallEcho)->UseRealTime();

void BM_SearchTenProviders(benchmark::State& state) {
  Bench* b = bench(state);
  if (!b) return;
  // The constructor waited until this same empty query returned 22 tools, so each iteration covers
  // all ten providers.
  for (auto _ : state) benchmark::DoNotOptimize(b->rt.block_on(b->gateway->search("")));
}
BENCHMARK(BM_SearchTenProviders)->UseRealTime();

void BM_DescribeOneProvider(benchmark::State& state) {
  Bench* b = bench(state);
  if (!b) return;
  const uint64_t target = b->providers[0]->node_id();
  for (auto _ : state) benchmark::DoNotOptimize(b->rt.block_on(b->gateway->describe_provider(target, std::nullopt)));
}
BENCHMARK(BM_DescribeOneProvider)->UseRealTime();

}  // namespace
