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
#include "mesh/announce.h"
#include "mesh/test_support.h"
#include "support/line_child.h"

namespace orv::mcp {
namespace {

using namespace orv::mesh;
using namespace orv::mesh::testing;
using orv::testing::LineChild;
using namespace std::chrono_literals;

const std::string kRealServer =
    std::string(ORV_MCP_TEST_DIR) + "/server-everything/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string first_text(const CallToolResult& r) {
  if (r.content.empty()) return "<none>";
  const auto* t = r.content[0].find("text");
  return t && t->as_string() ? *t->as_string() : "<no text>";
}

// Reads the provider's "ready" line, has this node dial it and starts it;
// `provider_id` is the provider's node id.
void connect_and_start(TestRuntime& rt, MeshNode& consumer, LineChild& provider, uint64_t& provider_id) {
  std::istringstream ready(provider.answer());
  std::string word, key_hex;
  uint16_t port = 0;
  ready >> word >> provider_id >> key_hex >> port;
  ASSERT_EQ(word, "ready");
  provider.send("accept " + std::to_string(consumer.node_id()));
  crypto::Key32 key{};
  ASSERT_TRUE(hex::decode_into(key_hex, key));
  auto connected = rt.block_on(consumer.connect(SocketAddr::v4({127, 0, 0, 1}, port), key, provider_id));
  ASSERT_TRUE(connected) << connected.error().to_string();
  ASSERT_EQ(provider.answer(), "accepted");
  ASSERT_EQ(provider.ask("start"), "started");
}

TEST(McpGatewayProcesses, ConsumerFindsAndCallsTheReferenceServerThroughAProviderProcess) {
  ASSERT_TRUE(std::filesystem::exists(kRealServer)) << "the MCP reference server is not installed: run scripts/install-deps";
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  auto consumer = build(rt, test_config(psk));
  consumer->start(rt.runtime());

  LineChild provider({ORV_MCP_PROVIDER_PEER, hex::encode(psk.span()), "node", kRealServer, "stdio"});
  uint64_t provider_id = 0;
  ASSERT_NO_FATAL_FAILURE(connect_and_start(rt, *consumer, provider, provider_id));
  ASSERT_EQ(provider.ask("publish " + std::to_string(consumer->identity().origin_hash())), "published 13");

  auto gateway = MeshGateway::create(consumer).value();
  std::vector<CapabilityGroup> groups;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (groups.size() < 13 && std::chrono::steady_clock::now() < deadline) {
    groups = rt.block_on(gateway->search(""));
    if (groups.size() < 13) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(groups.size(), 13u);
  for (const auto& g : groups) {
    EXPECT_EQ(g.provider, std::to_string(provider_id)) << g.capability;
    EXPECT_EQ(g.providers, std::vector<uint64_t>{provider_id});
  }

  auto invoke = [&](std::string tool, std::string_view args) {
    auto d = rt.block_on(gateway->describe(std::to_string(provider_id), tool));
    if (!d) throw std::runtime_error(d.error().to_string());
    InvokeRequest r;
    r.provider = std::to_string(provider_id);
    r.capability = std::move(tool);
    r.arguments = json::parse(args).value();
    r.credentialed = d->credential_status != "none";
    auto out = rt.block_on(gateway->invoke(std::move(r)));
    if (!out) throw std::runtime_error(out.error().to_string());
    return *out;
  };
  EXPECT_EQ(first_text(invoke("echo", R"({"message":"hi"})")), "Echo: hi");
  EXPECT_EQ(first_text(invoke("get-sum", R"({"a":2,"b":3})")), "The sum of 2 and 3 is 5.");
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

}  // namespace
}  // namespace orv::mcp
