#include "rpc/response.h"

#include <gtest/gtest.h>

namespace orv::rpc {
namespace {

RpcResponse body_of(size_t n, uint16_t code = status::kOk) {
  RpcResponse r;
  r.status = code;
  r.body.resize(n);
  for (size_t i = 0; i < n; ++i) r.body[i] = static_cast<uint8_t>(i * 31 + 7);
  return r;
}

TEST(RpcResponses, RecordLayoutAndStatuses) {
  RpcResponse empty;
  std::vector<uint8_t> b;
  empty.encode(b);
  EXPECT_EQ(b, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0}));
  for (uint16_t code : {0, 3, 9, 10, 0x8000, 0xFFFF}) {
    RpcResponse r = RpcResponse::make(code, "hi");
    r.headers.push_back({"k", {1, 2}});
    std::vector<uint8_t> enc;
    r.encode(enc);
    EXPECT_EQ(enc.size(), r.encoded_size());
    enc.push_back(0xEE);  // trailing bytes are not examined
    auto back = RpcResponse::decode(enc);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
  }
  EXPECT_TRUE(status::is_application(10));
  EXPECT_FALSE(status::is_application(9));
}

TEST(RpcResponses, DecodeErrors) {
  auto msg = [](std::vector<uint8_t> b) {
    auto r = RpcResponse::decode(b);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(msg({0}), "truncated payload at status");
  EXPECT_EQ(msg({0, 0}), "truncated payload at headers count");
  EXPECT_EQ(msg({0, 0, 0, 1, 0}), "truncated payload at body length");
  EXPECT_EQ(msg({0, 0, 0, 0x01, 0x00, 0x40, 0x00}), "length 4194305 exceeds limit 4194304 for body");
  EXPECT_EQ(msg({0, 0, 0, 3, 0, 0, 0, 1, 2}), "truncated payload at body bytes");
  EXPECT_EQ(msg({0, 0, 33}), "length 33 exceeds limit 32 for headers");
}

TEST(RpcResponses, SinglePacketLimit) {
  std::vector<uint8_t> fits(8096, 0);
  fits[0] = static_cast<uint8_t>(FrameKind::Response);
  auto same = enforce_single_packet_limit(fits);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, fits);

  std::vector<uint8_t> big(8097, 0);
  big[0] = static_cast<uint8_t>(FrameKind::Response);
  big[12] = 42;
  auto replaced = enforce_single_packet_limit(big);
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)[12], 42);
  auto rec = RpcResponse::decode(std::span<const uint8_t>(*replaced).subspan(kFrameHeaderLen));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, status::kInternal);
  EXPECT_EQ(std::string(rec->body.begin(), rec->body.end()),
            "RPC response event of 8105 bytes exceeds the 8104-byte single-packet limit; large-response transport is "
            "not supported on this path. The handler may have completed; do not automatically retry.");

  std::vector<uint8_t> control(8097, 0);
  control[0] = static_cast<uint8_t>(FrameKind::Cancel);
  auto refused = enforce_single_packet_limit(control);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "transport: RPC control event of 8105 bytes exceeds the 8104-byte single-packet limit; nothing was sent");
}

TEST(RpcResponses, FragmentCutting) {
  auto whole = encode_response_fragments(body_of(8065));
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_FALSE(has_fragment_header(whole[0]));

  auto two = encode_response_fragments(body_of(8066));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].body.size(), 4096u);
  EXPECT_EQ(two[1].body.size(), 3977u);
  auto env = fragment_envelope(two[1]);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->total, 8073u);
  EXPECT_EQ(env->index, 1u);

  auto max = encode_response_fragments(body_of(kMaxFragmentedRecord - 7));
  ASSERT_EQ(max.size(), 256u);
  EXPECT_EQ(fragment_envelope(max.back())->index, 255u);

  auto over = encode_response_fragments(body_of(kMaxFragmentedRecord - 6));
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0], large_response_failure(status::kInternal, "encoded response exceeds 1048576-byte limit"));
  EXPECT_EQ(std::string(over[0].body.begin(), over[0].body.end()),
            "large RPC response: encoded response exceeds 1048576-byte limit; handler may have completed; do not "
            "automatically retry");

  RpcResponse reserved = body_of(3);
  reserved.headers.push_back({"orvrpc-response-fragment-v1", {}});
  auto refused = encode_response_fragments(reserved);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], large_response_failure(status::kInternal, "reserved fragment header in handler response"));

  RpcResponse other_case = body_of(3);
  other_case.headers.push_back({"ORVRPC-RESPONSE-FRAGMENT-V1", {}});
  EXPECT_EQ(encode_response_fragments(other_case)[0], other_case);
}

TEST(RpcResponses, TerminalStreamItemsAndLocalCancel) {
  RpcResponse chunk;
  chunk.headers.push_back({"orvrpc-streaming", {'c', 'o', 'n', 't', 'i', 'n', 'u', 'e'}});
  EXPECT_FALSE(is_terminal_stream_item(chunk));
  RpcResponse end;
  end.headers.push_back({"ORVRPC-STREAMING", {'e', 'n', 'd'}});
  EXPECT_TRUE(is_terminal_stream_item(end));
  EXPECT_TRUE(is_terminal_stream_item(RpcResponse::make(status::kInternal, "")));

  RpcResponse c = local_cancel_response();
  EXPECT_EQ(c.status, status::kCancelled);
  ASSERT_EQ(c.headers.size(), 1u);
  EXPECT_EQ(c.headers[0].name, "orvrpc-local-cancel");
  EXPECT_EQ(c.headers[0].value, std::vector<uint8_t>{0x31});
  EXPECT_EQ(std::string(c.body.begin(), c.body.end()), "call cancelled by caller");
}

}  // namespace
}  // namespace orv::rpc
