// Exports without a handle: stream ids from labels and transport keypairs.
#include <gtest/gtest.h>

#include <string>

#include "capi/status.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "common/json.h"
#include "orv/orv.h"

namespace orv::capi {
namespace {

TEST(CapiStreamId, KnownLabels) {
  // Hashes from xxhsum -H3.
  struct Case {
    const char* label;
    uint64_t id;
  };
  for (Case c : {Case{"", 0x2800538D394C2ull}, Case{"orv", 0x29bc1b3a3d04full},
                 Case{"telemetry/gps", 0x2376c4b15de95ull}}) {
    uint64_t id = 0;
    ASSERT_EQ(orv_stream_id_from_label(c.label, &id), kOk) << c.label;
    EXPECT_EQ(id, c.id) << c.label;
    // The range is 2^48 ids wide, 0x2000000000000 to 0x2FFFFFFFFFFFF: bit 49 is set and the low 48
    // bits vary, as in 0x29bc1b3a3d04f, which is 2^49 plus 0x9bc1b3a3d04f.
    EXPECT_GE(id, uint64_t{1} << 49);
    EXPECT_LE(id, (uint64_t{1} << 49) + (uint64_t{1} << 48) - 1);
  }
}

TEST(CapiStreamId, ArgumentChecks) {
  // A value that no refused call may change; the last check reads it back.
  uint64_t id = 5;
  EXPECT_EQ(orv_stream_id_from_label(nullptr, &id), kNullArgument);
  EXPECT_EQ(orv_stream_id_from_label("x", nullptr), kNullArgument);
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte.
  EXPECT_EQ(orv_stream_id_from_label("\xC3\x28", &id), kNotUtf8);
  EXPECT_EQ(id, 5u);
}

TEST(CapiKeypair, JsonWithMatchingLowerCaseHexKeys) {
  char* a = orv_generate_keypair();
  char* b = orv_generate_keypair();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::string text = a;
  EXPECT_NE(text, std::string(b));
  // 33 fixed characters plus two 32-byte keys at 64 hex digits each give 161, which leaves no room
  // for whitespace.
  ASSERT_EQ(text.size(), std::string(R"({"public_key":"","secret_key":""})").size() + 128);
  auto v = json::parse(text);
  ASSERT_TRUE(v.has_value());
  const auto& members = *v->as_object();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "public_key");
  EXPECT_EQ(members[1].key, "secret_key");
  std::string pub = *members[0].value.as_string();
  std::string sec = *members[1].value.as_string();
  for (const std::string* s : {&pub, &sec}) {
    ASSERT_EQ(s->size(), 64u);
    EXPECT_EQ(s->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  SecretKey32 secret;
  ASSERT_TRUE(hex::decode_into(sec, secret.span()).has_value());
  // Deriving the public key from the secret shows that the two belong together and are not swapped
  // under their names.
  EXPECT_EQ(hex::encode(crypto::x25519_public_from_secret(secret)), pub);
  orv_free_string(a);
  orv_free_string(b);
}

}  // namespace
}  // namespace orv::capi

#include "capi/shard_group.h"

namespace orv::capi {
namespace {

TEST(CapiShardGroup, BuildAndFree) {
  // The repeated 7 shows that ids are neither sorted nor merged.
  const uint64_t ids[3] = {7, 3, 7};
  ShardGroup* g = nullptr;
  ASSERT_EQ(orv_shard_group_new(ids, 3, 99, &g), kOk);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->shard_task_ids, (std::vector<uint64_t>{7, 3, 7}));
  EXPECT_EQ(g->reduce_task_id, 99u);
  EXPECT_FALSE(g->parent_task_id.has_value());
  orv_shard_group_free(g);

  ShardGroup* empty = nullptr;
  ASSERT_EQ(orv_shard_group_new(nullptr, 0, 1, &empty), kOk);
  EXPECT_TRUE(empty->shard_task_ids.empty());
  orv_shard_group_free(empty);

  // A marker address that is compared but never dereferenced, so it shows that refused calls do
  // not write `out`.
  ShardGroup* untouched = reinterpret_cast<ShardGroup*>(0x10);
  EXPECT_EQ(orv_shard_group_new(nullptr, 3, 1, &untouched), kNullArgument);
  EXPECT_EQ(untouched, reinterpret_cast<ShardGroup*>(0x10));
  EXPECT_EQ(orv_shard_group_new(ids, 3, 1, nullptr), kNullArgument);
  orv_shard_group_free(nullptr);
  // A count no buffer can hold (a wrapped n - 1, say) is refused, not taken
  // for a crash of the host or an empty group.
  for (const size_t count : {SIZE_MAX, SIZE_MAX / 2, size_t{1} << 61}) {
    // On a 64-bit host the limit is 2^60 - 1 ids; 2^61 times 8 bytes would wrap to 0. `ids` has
    // just three elements, so the refusal must come before any read.
    EXPECT_EQ(orv_shard_group_new(ids, count, 1, &untouched), kNullArgument) << count;
    EXPECT_EQ(untouched, reinterpret_cast<ShardGroup*>(0x10));
  }
}

}  // namespace
}  // namespace orv::capi
