/*
 * Checks the byte layouts and parsing rules that both ends of a call depend on, using hand-written
 * bytes and exact strings. The cases call the encoders, decoders and header lookups directly, with
 * no transport or runtime, and share only a small text-to-bytes helper. Error messages are
 * compared in full, so rewording one fails here.
 */
#include "rpc/frame.h"

#include <gtest/gtest.h>

#include "rpc/request_envelope.h"
#include "rpc/rpc_error.h"

namespace orv::rpc {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RpcFrames, HeaderLayoutAndChannelWord) {
  std::vector<uint8_t> f;
  // Every byte of the three numbers differs, so a swapped field or a wrong byte order shows up in
  // the comparison.
  encode_frame_prefix(f, FrameKind::Request, 0x0102030405060708ULL, 0x1112131415161718ULL, 0xA1A2A3A4A5A6A7A8ULL);
  ASSERT_EQ(f.size(), kFramePayloadOffset);
  std::vector<uint8_t> want{0x10, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0x18, 0x17, 0x16, 0x15,
                            0x14, 0x13, 0x12, 0x11, 0, 0, 0, 0, 0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1};
  EXPECT_EQ(f, want);
  f[1] = 9;  // reserved bytes are carried, not judged
  auto h = RpcFrameHeader::peek(f);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->is(FrameKind::Request));
  EXPECT_EQ(h->origin, 0x0102030405060708ULL);
  EXPECT_EQ(h->call_id, 0x1112131415161718ULL);
  EXPECT_EQ(h->reserved1, 9);
  // One byte short of the 24-byte header.
  EXPECT_FALSE(RpcFrameHeader::peek(std::span<const uint8_t>(f).first(23)));

  // A frame without the channel word: the header and one payload byte. Adding 8 bytes of hash
  // makes 33, with the hash's low byte at 24, its high byte at 31 and the payload moved from 24 to
  // 32.
  std::vector<uint8_t> server(f.begin(), f.begin() + 24);
  server.push_back(0x55);
  auto event = insert_channel_hash(server, 0x0807060504030201ULL);
  ASSERT_EQ(event.size(), 33u);
  EXPECT_EQ(event[24], 0x01);
  EXPECT_EQ(event[31], 0x08);
  EXPECT_EQ(event[32], 0x55);
}

// The decoder takes what follows the header and channel word. Each truncated input stops inside or
// just before a field, and the error must name that field.
TEST(RpcFrames, RequestChunkDecode) {
  auto msg = [](std::vector<uint8_t> b) {
    auto r = decode_request_chunk(b);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(msg({1, 2, 3, 4, 5, 6, 7}), "truncated payload at call_id");
  // The call id is complete but only one of the two flag bytes is there.
  EXPECT_EQ(msg({1, 2, 3, 4, 5, 6, 7, 8, 0}), "truncated payload at flags");
  EXPECT_EQ(msg({1, 2, 3, 4, 5, 6, 7, 8, 0x20, 0}), "truncated payload at headers count");
  // Call id 1 in eight bytes, flags 0x0020 in two, a zero header count in one, then body length 2
  // in four bytes and the body itself.
  std::vector<uint8_t> ok{1, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 2, 0, 0, 0, 'h', 'i'};
  auto chunk = decode_request_chunk(ok);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->call_id, 1u);
  EXPECT_EQ(chunk->flags, FLAG_RPC_END_OF_REQUEST);
  EXPECT_EQ(chunk->body, bytes_of("hi"));
}

TEST(RpcFrames, WindowHeaders) {
  struct Case {
    std::vector<Header> headers;
    std::optional<uint32_t> window;
  };
  // Names match in any letter case and one leading plus is accepted. A sign without digits, a
  // space, a minus or an empty value gives no window. 4294967295 is the largest u32 and passes;
  // one more is refused, not clamped. In the last case a valid second entry does not make up for a
  // bad first one.
  std::vector<Case> cases = {
      {{{"ORVRPC-STREAM-WINDOW-INITIAL", bytes_of("+17")}}, 17},
      {{{"orvrpc-stream-window-initial", bytes_of("4294967295")}}, 4294967295u},
      {{{"orvrpc-stream-window-initial", bytes_of("-1")}}, std::nullopt},
      {{{"orvrpc-stream-window-initial", bytes_of("")}}, std::nullopt},
      {{{"orvrpc-stream-window-initial", bytes_of("+")}}, std::nullopt},
      {{{"orvrpc-stream-window-initial", bytes_of(" 5")}}, std::nullopt},
      {{{"orvrpc-stream-window-initial", bytes_of("4294967296")}}, std::nullopt},
      {{{"orvrpc-stream-window-initial", bytes_of("x")}, {"orvrpc-stream-window-initial", bytes_of("5")}},
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(stream_window_from_headers(c.headers), c.window);
  EXPECT_TRUE(find_request_window_header({{"Orvrpc-Request-Window-Initial", bytes_of("8")}}));
  // Trailing characters spoil the whole value; the leading 8 is not used by itself.
  EXPECT_FALSE(find_request_window_header({{"orvrpc-request-window-initial", bytes_of("8a")}}));
}

TEST(RpcFrames, TraceContext) {
  // With two valid entries the later one wins, whatever the letter case of the names.
  auto t = trace_context_from_headers({{"TraceParent", bytes_of("a")}, {"traceparent", bytes_of("b")}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->traceparent, "b");
  EXPECT_EQ(t->tracestate, "");
  // A tracestate without a traceparent gives no context at all.
  EXPECT_FALSE(trace_context_from_headers({{"tracestate", bytes_of("s")}}));
  // A value that is not UTF-8 is skipped; the earlier valid one stays.
  t = trace_context_from_headers({{"traceparent", bytes_of("a")}, {"traceparent", {0xFF}}, {"TRACESTATE", bytes_of("s")}});
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (TraceContext{"a", "s"}));

  // An empty traceparent is still written, while an empty tracestate is left out, hence one
  // header.
  auto h = trace_context_headers(TraceContext{"", ""});
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].name, "traceparent");
  EXPECT_EQ(trace_context_headers(TraceContext{"p", "s"}).size(), 2u);
}

TEST(RpcErrors, Texts) {
  // Targets print as hex without padding, so 0 is 0x0, whereas statuses are padded to four digits,
  // so 6 becomes 0x0006.
  EXPECT_EQ(RpcError::no_route(0, "x").message, "no route to target 0x0: x");
  EXPECT_EQ(RpcError::no_route(255, "y").message, "no route to target 0xff: y");
  EXPECT_EQ(RpcError::timeout(200).message, "timeout after 200ms");
  EXPECT_EQ(RpcError::server_error(0x8001, "bad").message, "server returned status 0x8001: bad");
  EXPECT_EQ(RpcError::server_error(6, "m").message, "server returned status 0x0006: m");
  EXPECT_EQ(RpcError::transport("adapter is shut down").message, "transport: adapter is shut down");
  EXPECT_EQ(RpcError::codec(CodecDirection::Decode, "bad").message, "codec (Decode): bad");
  EXPECT_EQ(RpcError::codec(CodecDirection::Encode, "big").message, "codec (Encode): big");
  EXPECT_EQ(RpcError::capability_denied(0xabc, "echo").message,
            "capability denied: target 0xabc does not authorize orvrpc:echo");
  EXPECT_EQ(RpcError::cancelled().message, "call cancelled by caller");
}

}  // namespace
}  // namespace orv::rpc
