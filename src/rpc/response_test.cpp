/*
 * Pins the byte layout of response records and the sizes at which a reply stops fitting one
 * packet, is cut into fragments, or is replaced by a failure. The numbers build on one another: a
 * record is 7 fixed bytes plus headers and body, a frame puts a header before it, and an event is
 * the frame with an 8-byte channel word. The fragment tests take the decoded form as the reference
 * and require the shortcuts, prebuilt events and in-place peeking, to agree with it.
 */
#include "rpc/response.h"

#include <gtest/gtest.h>

namespace orv::rpc {
namespace {

// The bytes run 7, 38, 69 and so on and repeat only after 256, so a body that lost a byte or was
// shifted by one compares unequal.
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
  // Seven zero bytes: a two-byte status, a one-byte header count and a four-byte body length, with
  // nothing after them.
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
  // One byte is half a status, two bytes leave no header count, and the third input holds half of
  // a body length.
  EXPECT_EQ(msg({0}), "truncated payload at status");
  EXPECT_EQ(msg({0, 0}), "truncated payload at headers count");
  EXPECT_EQ(msg({0, 0, 0, 1, 0}), "truncated payload at body length");
  // The length is little-endian: 01 00 40 00 reads as 0x00400001, or 4,194,305, one over the
  // limit. No body bytes follow, yet the limit is what gets reported, so it is checked before the
  // bytes present are counted.
  EXPECT_EQ(msg({0, 0, 0, 0x01, 0x00, 0x40, 0x00}), "length 4194305 exceeds limit 4194304 for body");
  EXPECT_EQ(msg({0, 0, 0, 3, 0, 0, 0, 1, 2}), "truncated payload at body bytes");
  EXPECT_EQ(msg({0, 0, 33}), "length 33 exceeds limit 32 for headers");
}

TEST(RpcResponses, SinglePacketLimit) {
  // The frame is measured without its channel word: 8096 + 8 is exactly 8104, so this one passes
  // unchanged, and 8097 does not.
  std::vector<uint8_t> fits(8096, 0);
  fits[0] = static_cast<uint8_t>(FrameKind::Response);
  auto same = enforce_single_packet_limit(fits);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, fits);

  std::vector<uint8_t> big(8097, 0);
  big[0] = static_cast<uint8_t>(FrameKind::Response);
  // A marker ahead of the record: the replacement has to keep the original frame header and swap
  // only the record, or the failure would not match the call it belongs to.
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
  // 8065 body bytes plus the 7 fixed ones make a record of 8072, the largest that still travels
  // whole.
  auto whole = encode_response_fragments(body_of(8065));
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_FALSE(has_fragment_header(whole[0]));

  // One byte more gives a record of 8073, cut into 4096 and 3977. The envelope's total counts the
  // encoded record, not the 8066 body bytes.
  auto two = encode_response_fragments(body_of(8066));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].body.size(), 4096u);
  EXPECT_EQ(two[1].body.size(), 3977u);
  auto env = fragment_envelope(two[1]);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->total, 8073u);
  EXPECT_EQ(env->index, 1u);

  // With the 7 fixed bytes the record is exactly 1,048,576 bytes, or 256 pieces of 4096, so the
  // last index is 255.
  auto max = encode_response_fragments(body_of(kMaxFragmentedRecord - 7));
  ASSERT_EQ(max.size(), 256u);
  EXPECT_EQ(fragment_envelope(max.back())->index, 255u);

  // One byte past that yields a single failure reply in place of the pieces; it is not an error
  // return, so a caller can send whatever comes back.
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

  // The reserved name is compared exactly, so the upper-case spelling is an ordinary header and
  // the reply passes unchanged.
  RpcResponse other_case = body_of(3);
  other_case.headers.push_back({"ORVRPC-RESPONSE-FRAGMENT-V1", {}});
  EXPECT_EQ(encode_response_fragments(other_case)[0], other_case);
}

// Each piece's event, alone or among all of them, is the piece's frame
// with the channel word put in, and its record decodes to the piece
// cut_response's responses give.
TEST(RpcResponses, FragmentEventsAreTheFramesWithTheirChannelWord) {
  RpcResponse reserved = body_of(3);
  reserved.headers.push_back({"orvrpc-response-fragment-v1", {}});
  RpcResponse with_headers = body_of(20000);
  with_headers.headers.push_back({"x-a", {1, 2, 3}});
  // Status and headers alone fill more than a piece: the body starts in
  // the second.
  RpcResponse long_head = body_of(9000);
  long_head.headers.push_back({"x-long", std::vector<uint8_t>(5000, 0x5A)});
  const uint64_t origin = 0x1122334455667788, call_id = 0x0102030405060708, channel = 0xA1B2C3D4E5F60718;
  for (const RpcResponse& r : {body_of(100), body_of(8066), body_of(kMaxFragmentedRecord - 7), with_headers,
                               long_head, reserved, body_of(kMaxFragmentedRecord - 6)}) {
    const ResponseFragments pieces = cut_response(r);
    const std::vector<RpcResponse> expected = cut_response(r).responses();
    ASSERT_EQ(pieces.count(), expected.size());
    // A whole reply, or the failure put in its place, carries no slice of the record, so only
    // replies that were cut can be joined back.
    if (!pieces.whole()) {
      // The pieces, put back together, are the reply's own encoding.
      std::vector<uint8_t> record, joined;
      r.encode(record);
      for (const RpcResponse& piece : expected) joined.insert(joined.end(), piece.body.begin(), piece.body.end());
      ASSERT_EQ(joined, record);
    }
    const std::vector<wire::SharedBytes> all = pieces.fragment_events(origin, call_id, channel);
    ASSERT_EQ(all.size(), pieces.count());
    for (size_t i = 0; i < pieces.count(); ++i) {
      const wire::SharedBytes event = pieces.fragment_event(origin, call_id, i, channel);
      const std::vector<uint8_t> want = insert_channel_hash(pieces.frame(origin, call_id, i), channel);
      ASSERT_EQ(std::vector<uint8_t>(event.span().begin(), event.span().end()), want) << "piece " << i;
      ASSERT_EQ(std::vector<uint8_t>(all[i].span().begin(), all[i].span().end()), want) << "piece " << i;
      // The offset is kFramePayloadOffset, not kFrameHeaderLen, because an event has the channel
      // word between its header and its record.
      auto back = RpcResponse::decode(event.span().subspan(kFramePayloadOffset));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, expected[i]) << "piece " << i;
    }
    // A range of the pieces is the same slice of them, cut short at the end.
    const size_t n = pieces.count();
    // With two pieces, {1, 96} and {n - 1, 5} both give one piece; a start at or past the end
    // gives none.
    for (auto [first, want] : {std::pair<size_t, size_t>{0, 3}, {1, 96}, {n - 1, 5}, {n, 2}, {n + 4, 1}, {0, 0}}) {
      const auto part = pieces.fragment_events(origin, call_id, channel, first, want);
      // The start is tested first because n - first is unsigned: for n + 4 it would wrap to a huge
      // count.
      const size_t expect = first >= n ? 0 : std::min(want, n - first);
      ASSERT_EQ(part.size(), expect) << first << "+" << want;
      for (size_t k = 0; k < part.size(); ++k)
        EXPECT_EQ(std::vector<uint8_t>(part[k].span().begin(), part[k].span().end()),
                  std::vector<uint8_t>(all[first + k].span().begin(), all[first + k].span().end()))
            << first << "+" << k;
    }
  }
}

// A record read in place as a fragment exactly when its decoding is a
// well-formed fragment; anything else is left to the decoding.
TEST(RpcResponses, PeekFragmentAgreesWithTheDecoding) {
  auto encoded = [](const RpcResponse& r) {
    std::vector<uint8_t> b;
    r.encode(b);
    return b;
  };
  const std::vector<uint8_t> piece(300, 9);
  const RpcResponse fragment = make_fragment(FragmentEnvelope{70000, 3}, piece);
  RpcResponse failed = fragment;
  failed.status = status::kInternal;
  RpcResponse two = fragment;
  two.headers.push_back({"x", {}});
  RpcResponse other_name = fragment;
  other_name.headers[0].name = "orvrpc-response-fragment-v2";
  RpcResponse upper = fragment;
  upper.headers[0].name = "ORVRPC-RESPONSE-FRAGMENT-V1";
  RpcResponse short_value = fragment;
  short_value.headers[0].value.pop_back();
  RpcResponse no_headers = RpcResponse::make(status::kOk, "plain");
  std::vector<std::vector<uint8_t>> records;
  for (const RpcResponse* r :
       std::initializer_list<const RpcResponse*>{&fragment, &failed, &two, &other_name, &upper, &short_value, &no_headers})
    records.push_back(encoded(*r));
  std::vector<uint8_t> trailing = encoded(fragment);
  trailing.push_back(0xEE);
  records.push_back(trailing);
  std::vector<uint8_t> truncated = encoded(fragment);
  truncated.pop_back();
  records.push_back(truncated);
  // Twenty bytes end inside the 27-byte header name, so a reader has to stop before it reaches the
  // envelope.
  records.push_back(std::vector<uint8_t>(records[0].begin(), records[0].begin() + 20));
  records.push_back({});

  for (size_t i = 0; i < records.size(); ++i) {
    auto decoded = RpcResponse::decode(records[i]);
    // The expectation comes from the decoder instead of being listed per record, so the two
    // readers cannot drift apart unnoticed.
    const bool is_fragment = decoded && decoded->headers.size() == 1 && has_fragment_header(*decoded) &&
                             fragment_envelope(*decoded).has_value();
    auto peeked = peek_fragment(records[i]);
    ASSERT_EQ(peeked.has_value(), is_fragment) << "record " << i;
    if (!peeked) continue;
    auto env = fragment_envelope(*decoded);
    EXPECT_EQ(peeked->envelope.total, env->total);
    EXPECT_EQ(peeked->envelope.index, env->index);
    EXPECT_EQ(std::vector<uint8_t>(peeked->body.begin(), peeked->body.end()), decoded->body);
  }
  EXPECT_TRUE(peek_fragment(records[0]));  // the case the table is about
  EXPECT_TRUE(peek_fragment(trailing));    // trailing bytes are not examined
}

TEST(RpcResponses, TerminalStreamItemsAndLocalCancel) {
  RpcResponse chunk;
  chunk.headers.push_back({"orvrpc-streaming", {'c', 'o', 'n', 't', 'i', 'n', 'u', 'e'}});
  EXPECT_FALSE(is_terminal_stream_item(chunk));
  // An end marker is terminal with its name in upper case too, and an error status ends the stream
  // with no marker at all.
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
