#include "rpc/request_envelope.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "identity/test_python.h"

namespace orv::rpc {
namespace {

RpcRequestEnvelope sample() {
  RpcRequestEnvelope r;
  r.service = "inventory";
  r.deadline_ns = 0x1122334455667788ULL;
  r.flags = FLAG_RPC_ACCEPTS_FRAGMENTS;
  r.headers = {{"a", {1}}, {"traceparent", {'x'}}};
  r.body = {9, 8, 7};
  return r;
}

TEST(RpcRequestEnvelopes, RoundTripAndSize) {
  auto r = sample();
  std::vector<uint8_t> bytes;
  r.encode(bytes);
  EXPECT_EQ(bytes.size(), r.encoded_size());
  EXPECT_EQ(bytes.size(), 16 + 9 + 3 + (1 + 1 + 3) + (11 + 1 + 3));
  bytes.push_back(0xFF);  // bytes after the body are ignored
  auto back = decode_request_envelope(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->service, r.service);
  EXPECT_EQ(back->deadline_ns, r.deadline_ns);
  EXPECT_EQ(back->flags, r.flags);
  EXPECT_EQ(back->headers.size(), 2u);
  EXPECT_EQ(back->headers[1].name, "traceparent");
  EXPECT_EQ(back->body, r.body);
  EXPECT_EQ(back->call_shape(), 0);
  back->flags = 0x12;
  EXPECT_EQ(back->call_shape(), 3);
}

TEST(RpcRequestEnvelopes, DecodeErrors) {
  auto msg = [](std::vector<uint8_t> b) {
    auto r = decode_request_envelope(b);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(msg({}), "truncated payload at service length");
  EXPECT_EQ(msg({0}), "truncated payload at empty service name");
  EXPECT_EQ(msg({2, 'a'}), "truncated payload at service bytes");
  EXPECT_EQ(msg({1, 0xFF}), "non-utf8 string in service");
  EXPECT_EQ(msg({1, 'a', 0, 0}), "truncated payload at deadline_ns");
  std::vector<uint8_t> head{1, 'a', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(msg(head), "truncated payload at flags");
  head.insert(head.end(), {0, 0});
  EXPECT_EQ(msg(head), "truncated payload at headers count");
  auto with = [&](std::vector<uint8_t> rest) {
    auto b = head;
    b.insert(b.end(), rest.begin(), rest.end());
    return msg(b);
  };
  EXPECT_EQ(with({33}), "length 33 exceeds limit 32 for headers");
  EXPECT_EQ(with({1}), "truncated payload at header name length");
  EXPECT_EQ(with({1, 0}), "truncated payload at empty header name");
  EXPECT_EQ(with({1, 65}), "length 65 exceeds limit 64 for header name");
  EXPECT_EQ(with({1, 2, 'a'}), "truncated payload at header name bytes");
  EXPECT_EQ(with({1, 1, 0xC0}), "non-utf8 string in header name");
  EXPECT_EQ(with({1, 1, 'a', 0}), "truncated payload at header value length");
  EXPECT_EQ(with({1, 1, 'a', 0x01, 0x10}), "length 4097 exceeds limit 4096 for header value");
  EXPECT_EQ(with({1, 1, 'a', 2, 0, 1}), "truncated payload at header value bytes");
  EXPECT_EQ(with({0, 1, 0}), "truncated payload at body length");
  EXPECT_EQ(with({0, 0x01, 0x00, 0x40, 0x00}), "length 4194305 exceeds limit 4194304 for body");
  EXPECT_EQ(with({0, 2, 0, 0, 0, 1}), "truncated payload at body bytes");
  EXPECT_EQ(with({0, 0, 0, 0, 0}), "ok");
}

// Every limit is inclusive: the largest header count, name, value and body
// decode; the digest accepts the same request.
TEST(RpcRequestEnvelopes, LimitsAreInclusive) {
  RpcRequestEnvelope r;
  r.service.assign(255, 's');
  for (size_t i = 0; i < kMaxHeaders; ++i) {
    r.headers.push_back(Header{std::string(kMaxHeaderName - 2, 'h') + char('a' + i / 26) + char('a' + i % 26),
                               std::vector<uint8_t>(i == 0 ? kMaxHeaderValue : 1, 'v')});
  }
  r.body.assign(kMaxBody, 0x5A);
  std::vector<uint8_t> bytes;
  r.encode(bytes);
  auto back = decode_request_envelope(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->service.size(), 255u);
  EXPECT_EQ(back->headers.size(), kMaxHeaders);
  EXPECT_EQ(back->headers[0].value.size(), kMaxHeaderValue);
  EXPECT_EQ(back->body.size(), kMaxBody);
  EXPECT_TRUE(org_request_digest(r));
}

TEST(RpcRequestEnvelopes, OrgDigestLeavesOutTheAdmissionHeaderOnly) {
  auto plain = sample();
  auto with_proof = sample();
  with_proof.headers.insert(with_proof.headers.begin() + 1, Header{"orv-org-admission", {1, 2, 3}});
  with_proof.headers.push_back(Header{"orv-org-admission", {4}});
  EXPECT_EQ(*org_request_digest(plain), *org_request_digest(with_proof));
  auto other_case = sample();
  other_case.headers.push_back(Header{"Orv-Org-Admission", {1}});
  EXPECT_NE(*org_request_digest(plain), *org_request_digest(other_case));
  std::vector<uint8_t> encoded;
  plain.encode(encoded);
  std::string want = identity::testing::run_python(
      "import subprocess, sys\n"
      "r = subprocess.run(['b3sum', '--derive-key', '" + std::string(org_request_label()) +
      "', '--no-names'], input=bytes.fromhex('" + hex::encode(encoded) + "'), capture_output=True, check=True)\n"
      "sys.stdout.write(r.stdout.decode().split()[0])\n");
  EXPECT_EQ(hex::encode(*org_request_digest(plain)), want);
  auto long_service = sample();
  long_service.service.assign(256, 's');
  EXPECT_EQ(org_request_digest(long_service).error().message, "length 256 exceeds limit 255 for service");
  auto big_value = sample();
  big_value.headers[0].value.resize(4097);
  EXPECT_EQ(org_request_digest(big_value).error().message, "length 4097 exceeds limit 4096 for header value");
}

}  // namespace
}  // namespace orv::rpc
