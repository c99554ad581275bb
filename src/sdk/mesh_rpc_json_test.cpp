// JSON calls between two real nodes over loopback UDP.
#include "sdk/mesh_rpc_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mesh/test_support.h"

namespace orv::sdk {
namespace {

using namespace orv::mesh::testing;

struct Pair {
  uint64_t id = 0;
  std::string label;
};
// Lets call_json decode a reply as Pair. Both fields are required, which is what turns a reply
// without a label into a decode failure.
void decode_json(const json::Node& n, Pair& out) {
  json::RecordReader r(n, "struct Pair", 2);
  out.id = r.required<uint64_t>("id");
  out.label = r.required<std::string>("label");
}

// Two paired nodes, with the test services registered on the server and calls made from the
// client. The runtime is declared first, so it is destroyed after the nodes that run on it.
struct JsonNodes {
  TestRuntime rt;
  // One key for both configurations; it is declared ahead of the nodes because their initializers
  // read it.
  SecretKey32 psk = random_psk();
  std::shared_ptr<mesh::MeshNode> client = build(rt, test_config(psk));
  std::shared_ptr<mesh::MeshNode> server = build(rt, test_config(psk));
  std::vector<mesh::ServeHandle> handles;
  std::atomic<int> calls{0};

  JsonNodes() {
    pair_up(rt, client, server);
    client->start(rt.runtime());
    server->start(rt.runtime());
    serve("t.echo", [this](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
      // Counts just the echo handler's runs, so a test can tell whether a request reached the
      // server.
      ++calls;
      co_return rpc::RpcResponse{0, {}, ctx.body};
    });
    serve("t.text", [](rpc::HandlerContext&) -> asio::awaitable<rpc::HandlerOutcome> {
      std::string s = "not json";
      co_return rpc::RpcResponse{0, {}, std::vector<uint8_t>(s.begin(), s.end())};
    });
    serve("t.fail", [](rpc::HandlerContext&) -> asio::awaitable<rpc::HandlerOutcome> {
      co_return rpc::HandlerError{"no such pair"};
    });
  }
  // Services are withdrawn while the server still exists, and both nodes are shut down while the
  // runtime can still drive the coroutines. The echo handler uses this object's counter, so it has
  // to be gone before the members are.
  ~JsonNodes() {
    handles.clear();
    rt.block_on(client->shutdown());
    rt.block_on(server->shutdown());
  }
  void serve(std::string name, rpc::RpcHandler h) {
    // The lambda takes its inputs as parameters rather than captures: a coroutine keeps its
    // parameters in its own frame, while captures stay in the lambda object.
    auto made = rt.block_on([](std::shared_ptr<mesh::MeshNode> n, std::string s, rpc::RpcHandler h)
                                -> asio::awaitable<Result<mesh::ServeHandle, rpc::ServeError>> {
      co_return mesh::MeshRpc(n).serve(std::move(s), std::move(h));
    }(server, std::move(name), std::move(h)));
    if (!made) throw std::runtime_error(made.error().message);
    handles.push_back(std::move(*made));
  }
  template <class T>
  Result<T, CallJsonError> call(std::string service, const json::Value& v) {
    // call_json holds the request by reference across its suspension points; block_on waits for
    // the result, so v outlives the call.
    return rt.block_on(call_json<T>(client, server->node_id(), std::move(service), v));
  }
};

TEST(MeshRpcJson, RoundTripsAndItsThreeFailures) {
  JsonNodes m;
  json::Value request;
  request.set("id", 7);
  request.set("label", "seven");
  auto pair = m.call<Pair>("t.echo", request);
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(pair->id, 7u);
  EXPECT_EQ(pair->label, "seven");
  auto value = m.call<json::Value>("t.echo", request);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, request);

  // The reply is JSON but not the caller's type.
  json::Value id_only;
  id_only.set("id", 7);
  // The echoed text is {"id":7}, eight characters long, so the missing field is reported at column
  // 8, the closing brace.
  auto missing = m.call<Pair>("t.echo", id_only);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CallJsonErrorKind::ClientDecode);
  EXPECT_EQ(missing.error().message,
            "client decode: invalid configuration: rpc codec decode: missing field `label` at line 1 column 8");

  // Decoding to json::Value accepts any shape, so this failure comes from the text not being JSON
  // at all.
  auto text = m.call<json::Value>("t.text", request);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, CallJsonErrorKind::ClientDecode);
  EXPECT_TRUE(text.error().message.starts_with("client decode: invalid configuration: rpc codec decode: "))
      << text.error().message;

  // The RPC error is passed on unchanged.
  auto refused = m.call<json::Value>("t.fail", request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CallJsonErrorKind::Call);
  ASSERT_TRUE(refused.error().rpc.has_value());
  EXPECT_EQ(refused.error().message, refused.error().rpc->message);
  // A substring check, because the handler's text may be wrapped in the RPC error's own words.
  EXPECT_NE(refused.error().message.find("no such pair"), std::string::npos) << refused.error().message;

  // What JSON cannot hold is refused before anything is sent.
  const int before = m.calls.load();
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    json::Value v;
    // The bad number sits at index 1 behind a good one, so the expected path $.a[1] checks both
    // the key and the index.
    v.set("a", json::Array{json::Value(1), json::Value(bad)});
    auto r = m.call<json::Value>("t.echo", v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CallJsonErrorKind::ClientEncode);
    EXPECT_EQ(r.error().message,
              "client encode: invalid configuration: rpc codec encode: a NaN or infinite number at $.a[1] cannot be "
              "written as JSON");
  }
  // An unchanged count shows that neither request ran the echo handler, which would have raised
  // it.
  EXPECT_EQ(m.calls.load(), before);
}

}  // namespace
}  // namespace orv::sdk
