// The caller's queue of a streaming call: chunks then exactly one end, and
// local ends.
#include "rpc/call_stream.h"

#include <gtest/gtest.h>

namespace orv::rpc {
namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

bool has_local_header(const RpcResponse& r) {
  for (const auto& h : r.headers)
    if (h.name == kLocalCancelHeader) return true;
  return false;
}

TEST(RpcCallStreamQueue, ChunksThenTheEndThenTheEndAgain) {
  CallStreamQueue q;
  EXPECT_FALSE(q.try_next());
  EXPECT_FALSE(route_stream_response(
      q, RpcResponse{0, {Header{"orvrpc-streaming", {'c', 'o', 'n', 't', 'i', 'n', 'u', 'e'}}}, bytes(3, 1)}, true));
  auto end = route_stream_response(q, RpcResponse::make(0x8001, "no"), true);
  ASSERT_TRUE(end);
  // A chunk after the end is never handed out.
  q.push_chunk(bytes(2, 9));
  auto first = q.try_next();
  ASSERT_TRUE(first && first->chunk);
  EXPECT_EQ(first->response.body, bytes(3, 1));
  for (int i = 0; i < 2; ++i) {
    auto last = q.try_next();
    ASSERT_TRUE(last && !last->chunk);
    EXPECT_EQ(last->response.status, 0x8001);
  }
  // An upload's one response ends it whatever its headers say.
  CallStreamQueue up;
  EXPECT_TRUE(route_stream_response(up, RpcResponse::make(0, "sum"), false));
}

// A server answering in one piece (a client-streaming service taking a
// duplex call) marks its reply neither "continue" nor "end": the reply is
// the stream's one chunk, and the stream ends after it.
TEST(RpcCallStreamQueue, AnUnmarkedReplyIsTheOnlyChunkThenTheEnd) {
  CallStreamQueue q;
  auto end = route_stream_response(q, RpcResponse::make(0, "got q"), true);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, 0);
  EXPECT_TRUE(is_terminal_stream_item(*end));
  auto only = q.try_next();
  ASSERT_TRUE(only && only->chunk);
  EXPECT_EQ(std::string(only->response.body.begin(), only->response.body.end()), "got q");
  auto last = q.try_next();
  ASSERT_TRUE(last && !last->chunk);
  EXPECT_EQ(last->response.status, 0);
  EXPECT_FALSE(has_local_header(last->response));
}

// What one Ok reply of a stream gives the consumer: only the server's own
// lower-case "continue" keeps the stream open; any other mark, or none,
// gives the reply's body (when there is one) and then the end.
TEST(RpcCallStreamQueue, AnOkReplyIsAChunkOrItsBodyThenTheEnd) {
  auto header = [](std::string name, std::string_view value) {
    return Header{std::move(name), std::vector<uint8_t>(value.begin(), value.end())};
  };
  struct Case {
    const char* name;
    std::vector<Header> headers;
    std::string body;
    bool open;        // the stream goes on
    bool chunk;       // a chunk is handed out first
  } cases[] = {
      {"continue with a body", {header("orvrpc-streaming", "continue")}, "ab", true, true},
      {"continue with no body", {header("orvrpc-streaming", "continue")}, "", true, true},
      {"end with a body", {header("orvrpc-streaming", "end")}, "ab", false, true},
      {"end with no body", {header("orvrpc-streaming", "end")}, "", false, false},
      {"another value", {header("orvrpc-streaming", "more")}, "ab", false, true},
      {"the name in capitals", {header("ORVRPC-STREAMING", "continue")}, "ab", false, true},
      {"no mark and no body", {}, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallStreamQueue q;
    auto end = route_stream_response(q, RpcResponse{0, c.headers, {c.body.begin(), c.body.end()}}, true);
    EXPECT_EQ(end.has_value(), !c.open);
    if (c.chunk) {
      auto got = q.try_next();
      ASSERT_TRUE(got && got->chunk);
      EXPECT_EQ(std::string(got->response.body.begin(), got->response.body.end()), c.body);
    }
    auto after = q.try_next();
    if (c.open) {
      EXPECT_FALSE(after);
    } else {
      ASSERT_TRUE(after && !after->chunk);
      EXPECT_EQ(after->response.status, status::kOk);
      EXPECT_TRUE(is_terminal_stream_item(after->response));
    }
  }
}

TEST(RpcCallStreamQueue, ALocalEndComesAfterTheQueuedChunksAndTheFirstEndWins) {
  CallStreamQueue q;
  q.push_chunk(bytes(1, 1));
  q.end_local(local_cancel_response());
  q.end_local(RpcResponse::make(6, "later"));
  EXPECT_TRUE(q.try_next()->chunk);
  auto end = q.try_next();
  ASSERT_TRUE(end && !end->chunk);
  EXPECT_EQ(end->response, local_cancel_response());
}

}  // namespace
}  // namespace orv::rpc
