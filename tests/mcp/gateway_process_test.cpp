// Three processes: this one is the consumer, a provider node runs in a
// process of its own, and the provider runs the pinned reference MCP server
// as its child. The consumer finds the server's tools by search and calls
// them through the gateway.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <thread>

#include "common/hex.h"
#include "mcp/gateway.h"
#include "mcp/describe.h"
#include "mcp/lowering.h"
#include "mesh/discovery/announce.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/test_support.h"
#include "support/line_child.h"

namespace orv::mcp {
namespace {

using namespace orv::mesh;
using namespace orv::mesh::testing;
using orv::testing::LineChild;
using namespace std::chrono_literals;

// The script that node runs as the MCP server; tests using it check first that it exists, so a
// missing install fails with a hint.
const std::string kRealServer =
    std::string(ORV_MCP_TEST_DIR) + "/server-everything/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// A file that cannot be opened gives an empty string, not an error, so the failure shows up later,
// when the caller parses the text.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Looks at the first content block alone. A result without content or without a text string gives
// a placeholder, so a failed comparison prints what was wrong instead of dereferencing null.
std::string first_text(const CallToolResult& r) {
  if (r.content.empty()) return "<none>";
  const auto* t = r.content[0].find("text");
  return t && t->as_string() ? *t->as_string() : "<no text>";
}

// What a node needs to dial the provider: read_ready fills it, and dial uses the port on loopback
// with the key and id for the handshake.
struct Ready {
  uint64_t id = 0;
  crypto::Key32 key{};
  uint16_t port = 0;
};

// The provider's "ready" line.
void read_ready(LineChild& provider, Ready& out) {
  std::istringstream ready(provider.answer());
  std::string word, key_hex;
  ready >> word >> out.id >> key_hex >> out.port;
  // A failed ASSERT returns from this helper alone, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE; without that they would go on with an unusable id and port.
  ASSERT_EQ(word, "ready");
  ASSERT_TRUE(hex::decode_into(key_hex, out.key));
}

// Has `node` dial the provider, which accepts it.
void dial(TestRuntime& rt, MeshNode& node, LineChild& provider, const Ready& ready) {
  // Sent without reading an answer, because the "accepted" line is read after this side has
  // connected. Waiting for it here would hold up the very handshake it reports.
  provider.send("accept " + std::to_string(node.node_id()));
  auto connected = rt.block_on(node.handshakes().connect(SocketAddr::v4({127, 0, 0, 1}, ready.port), ready.key, ready.id));
  ASSERT_TRUE(connected) << connected.error().to_string();
  ASSERT_EQ(provider.answer(), "accepted");
}

// Reads the provider's "ready" line, has this node dial it and starts it;
// `provider_id` is the provider's node id.
void connect_and_start(TestRuntime& rt, MeshNode& consumer, LineChild& provider, uint64_t& provider_id) {
  // The provider is told to start once its handshake with this node is accepted. The test with two
  // nodes dials both before starting, so it calls read_ready and dial itself.
  Ready ready;
  ASSERT_NO_FATAL_FAILURE(read_ready(provider, ready));
  provider_id = ready.id;
  ASSERT_NO_FATAL_FAILURE(dial(rt, consumer, provider, ready));
  ASSERT_EQ(provider.ask("start"), "started");
}

// The path under test runs from the consumer's gateway over the mesh to the provider process and
// on to the server: search, then describe and invoke for text, structured and image results.
TEST(McpGatewayProcesses, ConsumerFindsAndCallsTheReferenceServerThroughAProviderProcess) {
  ASSERT_TRUE(std::filesystem::exists(kRealServer)) << "the MCP reference server is not installed: run scripts/install-deps";
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  auto consumer = build(rt, test_config(psk));
  consumer->start(rt.runtime());

  // Everything after the key is the command line the provider runs as its MCP server.
  LineChild provider({ORV_MCP_PROVIDER_PEER, hex::encode(psk.span()), "node", kRealServer, "stdio"});
  uint64_t provider_id = 0;
  ASSERT_NO_FATAL_FAILURE(connect_and_start(rt, *consumer, provider, provider_id));
  // The consumer's origin hash says who may use the published tools; 13 is the number of tools the
  // server lists.
  ASSERT_EQ(provider.ask("publish " + std::to_string(consumer->identity().origin_hash())), "published 13");

  auto gateway = MeshGateway::create(consumer).value();
  std::vector<CapabilityGroup> groups;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  // Announcements reach the consumer some time after the provider has published, so search is
  // repeated every 50 ms until it gives 13 groups or 90 seconds have passed.
  while (groups.size() < 13 && std::chrono::steady_clock::now() < deadline) {
    groups = rt.block_on(gateway->search(""));
    if (groups.size() < 13) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(groups.size(), 13u);
  for (const auto& g : groups) {
    EXPECT_EQ(g.provider, std::to_string(provider_id)) << g.capability;
    EXPECT_EQ(g.providers, std::vector<uint64_t>{provider_id});
  }

  // Describes the tool first to learn its credential status. ASSERT macros need a function
  // returning void, so this value-returning lambda throws its errors, and gtest reports them as a
  // test failure.
  auto invoke = [&](std::string tool, std::string_view args) {
    auto d = rt.block_on(gateway->describe(std::to_string(provider_id), tool));
    if (!d) throw std::runtime_error(d.error().to_string());
    InvokeRequest r;
    r.provider = std::to_string(provider_id);
    r.capability = std::move(tool);
    r.arguments = json::parse(args).value();
    // Any status but "none" counts as credentialed, so an unfamiliar label sets the flag instead
    // of clearing it.
    r.credentialed = d->credential_status != "none";
    auto out = rt.block_on(gateway->invoke(std::move(r)));
    if (!out) throw std::runtime_error(out.error().to_string());
    return *out;
  };
  EXPECT_EQ(first_text(invoke("echo", R"({"message":"hi"})")), "Echo: hi");
  EXPECT_EQ(first_text(invoke("get-sum", R"({"a":2,"b":3})")), "The sum of 2 and 3 is 5.");
  // This tool returns its data twice, as structured content and as JSON text. Both are compared as
  // parsed values, so spacing in the text makes no difference.
  auto structured = invoke("get-structured-content", R"({"location":"New York"})");
  ASSERT_TRUE(structured.structured_content);
  EXPECT_EQ(*structured.structured_content, json::parse(first_text(structured)).value());
  // The image bytes as a direct call to the server returns them (recorded).
  auto image = invoke("get-tiny-image", "{}");
  auto recorded = read_call_tool_result(read_file(std::string(ORV_MCP_TEST_DIR) + "/fixtures/call-get-tiny-image.json"));
  ASSERT_TRUE(recorded) << recorded.error().to_string();
  EXPECT_EQ(image, *recorded);

  provider.send("quit");
  rt.block_on(consumer->shutdown());
}

// The same consumer against a provider written in Python (publish_tools
// with a callback forwarding tools/call to the same server): the same ids as
// lower_mcp_tool gives, and the same text results as the core provider's.
TEST(McpGatewayProcesses, APythonProviderGivesTheSameResults) {
  ASSERT_TRUE(std::filesystem::exists(kRealServer)) << "the MCP reference server is not installed: run scripts/install-deps";
  ::setenv("PYTHONPATH", ORV_PYTHON_PATH, 1);
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  auto consumer = build(rt, test_config(psk));
  consumer->start(rt.runtime());

  LineChild provider({"/usr/bin/python3", std::string(ORV_MCP_TEST_DIR) + "/python_provider.py",
                      hex::encode(psk.span()), "node", kRealServer, "stdio"});
  uint64_t provider_id = 0;
  ASSERT_NO_FATAL_FAILURE(connect_and_start(rt, *consumer, provider, provider_id));
  const std::string published = provider.ask("publish " + std::to_string(consumer->identity().origin_hash()));
  ASSERT_TRUE(published.starts_with("published [")) << published;
  // "published " is 10 characters long, so substr(10) starts at the opening bracket and leaves the
  // bare JSON array of ids.
  auto ids = json::parse(published.substr(10)).value();
  ASSERT_TRUE(ids.as_array());
  ASSERT_EQ(ids.as_array()->size(), 13u) << published;

  auto gateway = MeshGateway::create(consumer).value();
  std::vector<CapabilityGroup> groups;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (groups.size() < 13 && std::chrono::steady_clock::now() < deadline) {
    groups = rt.block_on(gateway->search(""));
    if (groups.size() < 13) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(groups.size(), 13u);
  // Neither list is assumed to come in a set order, so both are sorted first. Comparing vectors
  // also catches an id that is missing, extra or repeated.
  std::vector<std::string> found;
  for (const auto& g : groups) {
    found.push_back(g.capability);
    EXPECT_EQ(g.provider, std::to_string(provider_id));
    EXPECT_EQ(g.credential_status, "none");
  }
  std::vector<std::string> expected;
  for (const auto& v : *ids.as_array()) expected.push_back(*v.as_string());
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);

  // Skips the describe step of the first test: the groups found above are expected to have
  // credential status "none", so credentialed is simply false.
  auto invoke = [&](std::string tool, std::string_view args) {
    InvokeRequest r;
    r.provider = std::to_string(provider_id);
    r.capability = std::move(tool);
    r.arguments = json::parse(args).value();
    r.credentialed = false;
    auto out = rt.block_on(gateway->invoke(std::move(r)));
    if (!out) throw std::runtime_error(out.error().to_string());
    return *out;
  };
  auto echo = invoke("echo", R"({"message":"hi"})");
  EXPECT_EQ(first_text(echo), "Echo: hi");
  EXPECT_FALSE(echo.is_error);
  EXPECT_EQ(first_text(invoke("get-sum", R"({"a":2,"b":3})")), "The sum of 2 and 3 is 5.");

  provider.send("quit");
  rt.block_on(consumer->shutdown());
}

// The wrap side as another process sees it: the provider runs a scripted
// stand-in server that lists the recorded tools and answers a call with a
// JSON-RPC error. Its announcement carries the bridge tag, a tag per tool
// and each tool's schema hash; describe refuses a bad request and a caller
// outside the owner scope; the server's error reaches the caller as 0x8003.
TEST(McpGatewayProcesses, AnnouncementDescribeAndInvokerErrorsBetweenProcesses) {
  const std::string fixtures = std::string(ORV_MCP_TEST_DIR) + "/fixtures";
  // The process id in the name keeps test runs going on at the same time from overwriting each
  // other's script.
  const auto script = std::filesystem::temp_directory_path() / ("mcp-wrap-" + std::to_string(::getpid()) + ".script");
  // The stream is a temporary, closed at the end of this statement, so the script is written out
  // before the provider starts. It holds one tools/call exchange, enough for a single call.
  std::ofstream(script) << "expect initialize\n"
                        << "reply_result " << fixtures << "/initialize.json\n"
                        << "expect notifications/initialized\n"
                        << "expect tools/list\n"
                        << "reply_result " << fixtures << "/tools-list.json\n"
                        << "expect tools/call\n"
                        << R"(reply {"jsonrpc":"2.0","id":$id,"error":{"code":-32000,"message":"boom"}})" << "\n"
                        << "drain\n";
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  auto consumer = build(rt, test_config(psk));
  // Holds the same psk as the consumer and so can join the mesh; its identity is not the one
  // passed to publish. Its refusals therefore come from the owner check, not from the handshake.
  auto stranger = build(rt, test_config(psk));
  consumer->start(rt.runtime());
  stranger->start(rt.runtime());
  LineChild provider({ORV_MCP_PROVIDER_PEER, hex::encode(psk.span()), ORV_MCP_SCRIPTED_PEER, script.string()});
  Ready ready;
  ASSERT_NO_FATAL_FAILURE(read_ready(provider, ready));
  ASSERT_NO_FATAL_FAILURE(dial(rt, *consumer, provider, ready));
  ASSERT_NO_FATAL_FAILURE(dial(rt, *stranger, provider, ready));
  ASSERT_EQ(provider.ask("start"), "started");
  const uint64_t provider_id = ready.id;
  ASSERT_EQ(provider.ask("publish " + std::to_string(consumer->identity().origin_hash())), "published 13");
  // Removed once the count of 13 shows that the server has answered tools/list from the script.
  std::filesystem::remove(script);

  auto recorded = json::parse(read_file(fixtures + "/tools-list.json")).value();
  std::vector<std::string> ids;
  for (const auto& entry : *recorded.find("tools")->as_array()) {
    ids.push_back(derive_tool_id(*entry.find("name")->as_string()));
  }
  auto announced = json::parse(provider.ask("announced")).value();
  std::vector<std::string> tags;
  for (const auto& t : *announced.find("tags")->as_array()) tags.push_back(*t.as_string());
  EXPECT_NE(std::find(tags.begin(), tags.end(), "mcp-bridge"), tags.end());
  for (const auto& id : ids) EXPECT_NE(std::find(tags.begin(), tags.end(), id), tags.end()) << id;

  // The consumer's index learns the same tags from the announcement.
  behavior::CapabilityFilter filter;
  filter.require_tags = {"mcp-bridge", "echo", "get-tiny-image"};
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  // Polls until the index gives exactly this provider; an empty answer or further nodes keep the
  // loop going until the deadline.
  while (consumer->discovery().announcements().find_nodes(filter) != std::vector<uint64_t>{provider_id} &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(consumer->discovery().announcements().find_nodes(filter), std::vector<uint64_t>{provider_id});

  // Calls the provider's services directly, past the gateway, so that malformed bodies can be sent
  // and the raw status and detail of an error can be read.
  auto raw = [&](MeshNode& from, std::string service, std::string_view body) {
    RpcCallOptions o;
    o.deadline = std::chrono::steady_clock::now() + 60s;  // only so that a fault cannot hang the suite
    auto shared = std::make_shared<const std::vector<uint8_t>>(body.begin(), body.end());
    auto node = from.shared_from_this();
    return rt.block_on(MeshRpc(node).call_unary(provider_id, std::move(service), shared, std::move(o)));
  };
  // Each tool's schema hash, announced, is the one describe gives and the
  // one the recorded schema hashes to.
  auto described = raw(*consumer, "mcp.bridge.describe", "{}");
  ASSERT_TRUE(described) << described.error().message;
  auto tools = read_describe_response(std::string(described->body.begin(), described->body.end()));
  ASSERT_TRUE(tools) << tools.error().to_string();
  ASSERT_EQ(tools->size(), 13u);
  const auto* metadata = announced.find("metadata");
  for (const auto& t : *tools) {
    const auto* hash = metadata->find("tool::" + t.tool_id + "::schema_hash");
    ASSERT_TRUE(hash) << t.tool_id;
    EXPECT_EQ(*hash->as_string(), t.schema_hash) << t.tool_id;
    // Recomputed from the input schema in the describe answer, so hash and schema are shown to
    // belong together.
    EXPECT_EQ(t.schema_hash, bridged_schema_hash(t.input_schema)) << t.tool_id;
  }

  // One refused call and the error expected for it. The detail is matched by its start, as the
  // decode errors end in a column number that the table leaves open.
  struct Refusal {
    std::string service, body;
    bool from_stranger;
    uint16_t status;
    std::string prefix;
  };
  // 0x8002 marks a request that cannot be decoded, 0x8001 a caller outside the owner scope and
  // 0x8003 an error from the MCP server. The stranger's echo comes before the consumer's: if it
  // got through, it would take the single scripted reply and show 0x8003 instead of 0x8001.
  for (const Refusal& c : std::vector<Refusal>{
           {"mcp.bridge.describe", R"({"tool_id":"echo"} x)", false, 0x8002,
            "invalid describe request: trailing characters at line 1 column "},
           {"mcp.bridge.describe", R"({"tool_id":"echo","tool_id":"echo"})", false, 0x8002,
            "invalid describe request: duplicate field `tool_id` at line 1 column "},
           {"mcp.bridge.describe", "{}", true, 0x8001, "caller root identity does not match owner scope"},
           {"echo", R"({"message":"hi"})", true, 0x8001, "caller root identity does not match owner scope"},
           {"echo", R"({"message":"hi"})", false, 0x8003, "MCP protocol error -32000: boom"},
       }) {
    auto r = raw(c.from_stranger ? *stranger : *consumer, c.service, c.body);
    ASSERT_FALSE(r) << c.service << " " << c.body;
    ASSERT_EQ(r.error().kind, rpc::RpcErrorKind::ServerError) << r.error().message;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_TRUE(r.error().detail.starts_with(c.prefix)) << r.error().detail;
    // The owner refusal has no variable part, so here the whole text must match and nothing may
    // follow it.
    if (c.status == 0x8001) {
      EXPECT_EQ(r.error().detail, c.prefix);
    }
  }

  provider.send("quit");
  rt.block_on(consumer->shutdown());
  rt.block_on(stranger->shutdown());
}

}  // namespace
}  // namespace orv::mcp
