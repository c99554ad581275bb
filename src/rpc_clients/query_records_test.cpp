// The clients' wire records against hand-written bytes, the hostile replies
// a server could send, and the JSON and diagnostic texts.
#include "rpc_clients/query_records.h"

#include <gtest/gtest.h>

namespace orv::rpc {
namespace {

using Bytes = std::vector<uint8_t>;

// A failed encode is reported but not fatal, so the caller's comparison still runs on whatever was
// written to `out`.
template <class T>
Bytes bytes_of(const T& v) {
  Bytes out;
  EXPECT_TRUE(codec::encode(v, out));
  return out;
}

// Success comes back as the word "decoded", so a case that expected a codec text fails with a
// readable mismatch and never asks a successful result for its error.
template <class T>
std::string decode_error(const Bytes& b) {
  auto r = codec::decode<T>(b);
  return r ? std::string("decoded") : r.error().message;
}

TEST(QueryRecords, RequestsHaveTheirExactBytes) {
  EXPECT_EQ(bytes_of(RegistryRequest{RegistryList{}}), (Bytes{0x00}));
  // The first byte is the index in the request variant (unregister is the third alternative, so
  // 2), then the name's length, then its bytes.
  EXPECT_EQ(bytes_of(RegistryRequest{RegistryUnregister{"g1"}}), (Bytes{0x02, 0x02, 'g', '1'}));
  // The two names differ so that swapping them on the wire would show: the template goes first,
  // then the group, then the replica count as one byte.
  EXPECT_EQ(bytes_of(RegistryRequest{RegistrySpawn{"a", "b", 3}}), (Bytes{0x01, 0x01, 'a', 0x01, 'b', 0x03}));
  EXPECT_EQ(bytes_of(FoldQueryRequest{1, FoldQueryMode::QueryLatest}), (Bytes{0x01, 0x00}));
  // 300 needs two varint bytes: its low seven bits, 0x2C, with the continuation bit make 0xAC, and
  // 300 >> 7 leaves 0x02. The mode follows as 0x01.
  EXPECT_EQ(bytes_of(FoldQueryRequest{300, FoldQueryMode::SummarizeNow}), (Bytes{0xAC, 0x02, 0x01}));
}

TEST(QueryRecords, RegistryRepliesDecodeOrFailWithTheCodecText) {
  struct Case {
    Bytes reply;
    std::string error;  // empty: decodes
  };
  const std::string generic(codec::kCustomReadText);
  // The first byte picks one of five reply alternatives, so 0x05 is one past the end; after 0x04
  // the second byte picks one of nine refusals, so 0x09 is too. 0x04, 0x04 is a whole reply
  // because SpawnNotSupported carries no text, while 0x04, 0x01 needs a string, here two bytes
  // whose second is no UTF-8 continuation.
  const Case cases[] = {
      {{0x00, 0x00}, ""},
      {{0x02, 0x01}, ""},
      {{0x02, 0x01, 0xFF, 0xFF}, ""},  // bytes after a whole reply are ignored
      {{0x02, 0x02}, std::string(codec::kBadBoolText)},
      {{}, std::string(codec::kEndOfInputText)},
      {{0x05}, generic},
      {{0x04, 0x09}, generic},
      {{0x04, 0x04}, ""},
      {{0x04, 0x01, 0x02, 0xC3, 0x28}, std::string(codec::kBadUtf8Text)},
      // A list claiming 2^32 groups in a reply of six bytes.
      {{0x00, 0x80, 0x80, 0x80, 0x80, 0x10}, std::string(codec::kEndOfInputText)},
      // A name claiming 2^40 bytes.
      {{0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20}, std::string(codec::kEndOfInputText)},
      // A group whose replica diagnostic marker is 2.
      {{0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x02}, std::string(codec::kBadOptionText)},
  };
  for (const auto& c : cases) {
    // The error is read only where there is one: the message streamed after EXPECT_TRUE is
    // evaluated only on failure, and ASSERT_FALSE leaves the test before the comparison if the
    // bytes decoded.
    auto r = codec::decode<RegistryResponse>(c.reply);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(QueryRecords, FoldRepliesDecodeOrFailWithTheCodecText) {
  // Alternative 0 (summaries), kind 1, and a count of zero.
  auto r = codec::decode<FoldQueryResponse>(Bytes{0x00, 0x01, 0x00});
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::get<FoldSummaries>(r->value).summaries.empty());
  // Two indexes in a row, since the error is a variant inside a variant: 0x01 picks the service
  // error, 0x00 the unknown kind, and 0x1F is the kind itself, small enough for one varint byte.
  auto unknown = codec::decode<FoldQueryResponse>(Bytes{0x01, 0x00, 0x1F});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<FoldUnknownKind>(std::get<FoldQueryServiceError>(unknown->value)).kind, 0x1F);
  // Here the outer index is valid and the inner one is past its two alternatives; the next case
  // puts the outer index itself out of range. Both give the same text.
  EXPECT_EQ(decode_error<FoldQueryResponse>({0x01, 0x02}), codec::kCustomReadText);
  EXPECT_EQ(decode_error<FoldQueryResponse>({0x02}), codec::kCustomReadText);
  // A summary claiming 2^32 buckets.
  EXPECT_EQ(decode_error<FoldQueryResponse>({0x00, 0x01, 0x01, 0x00, 0x01, 0x05, 0x80, 0x80, 0x80, 0x80, 0x10}),
            codec::kEndOfInputText);
  // A 16-bit kind in three bytes whose last one is above 3.
  EXPECT_EQ(decode_error<FoldQueryResponse>({0x00, 0xFF, 0xFF, 0x04, 0x00}), codec::kBadVarintText);
  // A bucket name that is not UTF-8.
  EXPECT_EQ(decode_error<FoldQueryResponse>({0x00, 0x01, 0x01, 0x00, 0x01, 0x05, 0x01, 0x01, 0xFF, 0x02}),
            codec::kBadUtf8Text);
}

TEST(QueryRecords, EveryRecordReadsBackWhatWasWritten) {
  // The two replicas are opposites, so each optional field is written once empty and once filled,
  // and fold kind 300 takes the varint path of more than one byte.
  RegistryGroupSummary g{"g1", {0, 1, 2, 3, 4, 5, 6, 7}, 0x03070000, {1, 300},
                         {{3, true, std::nullopt, 7}, {9, false, "slow \"disk\"", std::nullopt}}};
  for (const RegistryResponse& reply :
       {RegistryResponse{RegistryGroups{{g, g}}}, RegistryResponse{RegistrySpawned{g}},
        RegistryResponse{RegistryScaled{g}}, RegistryResponse{RegistryUnregistered{true}},
        RegistryResponse{RegistryServiceError{RegistryErrorVariant::UnknownGroup, "g"}},
        RegistryResponse{RegistryServiceError{RegistryErrorVariant::Unauthorized, ""}}}) {
    auto bytes = bytes_of(reply);
    auto back = codec::decode<RegistryResponse>(bytes);
    ASSERT_TRUE(back);
    // RegistryResponse has no equality operator, so the decoded reply is encoded again and the
    // bytes compared. That alone would miss a field that both encode and decode skip; comparing
    // the diagnostic text with that of the original catches it for the fields the text prints.
    EXPECT_EQ(bytes_of(*back), bytes);
    EXPECT_EQ(diagnostic_text(*back), diagnostic_text(reply));
  }
  // FoldSummary can be compared directly. The second bucket has an empty name and a zero count,
  // which must survive as a bucket and not be dropped.
  FoldSummary s{0x0A000000, 4, 9, {{"gpu", 2}, {"", 0}}};
  auto bytes = bytes_of(FoldQueryResponse{FoldSummaries{4, {s}}});
  auto back = codec::decode<FoldQueryResponse>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<FoldSummaries>(back->value).summaries, std::vector<FoldSummary>{s});
  // Spawn declares the template before the group and scale the group before the template, so the
  // initialisers are in opposite order on purpose.
  for (auto request : {RegistryRequest{RegistrySpawn{"t", "g", 2}}, RegistryRequest{RegistryScale{"g", "t", 4}}}) {
    auto b = bytes_of(request);
    auto decoded = codec::decode<RegistryRequest>(b);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(bytes_of(*decoded), b);
  }
}

TEST(QueryRecords, DiagnosticTextsReadLikeADebugPrint) {
  RegistryGroupSummary g{"g", {1, 2, 3, 4, 5, 6, 7, 8}, 0, {1, 2}, {{3, true, std::nullopt, 7}}};
  EXPECT_EQ(diagnostic_text(RegistryResponse{RegistryGroups{}}), "Groups([])");
  EXPECT_EQ(diagnostic_text(RegistryResponse{RegistryUnregistered{true}}), "Unregistered { existed: true }");
  EXPECT_EQ(diagnostic_text(RegistryResponse{RegistryServiceError{RegistryErrorVariant::Unauthorized, ""}}),
            "Error(Unauthorized)");
  EXPECT_EQ(diagnostic_text(RegistryResponse{RegistryServiceError{RegistryErrorVariant::UnknownGroup, "g"}}),
            "Error(UnknownGroup(\"g\"))");
  EXPECT_EQ(diagnostic_text(RegistryResponse{RegistrySpawned{g}}),
            "Spawned(RegistryGroupSummary { name: \"g\", group_seed_fingerprint: SeedFingerprint([1, 2, 3, 4, 5, 6, "
            "7, 8]), source_subnet: SubnetId(0), fold_kinds: [1, 2], replicas: [RegistryReplicaSummary { "
            "generation: 3, healthy: true, diagnostic: None, placement_node_id: Some(7) }] })");
  // The quote, the backslash and the newline must each come out as a two-character escape. Only
  // the fragment is searched for, as the full layout is pinned just above.
  g.replicas[0].diagnostic = "a\"b\\c\n";
  EXPECT_NE(diagnostic_text(RegistryResponse{RegistrySpawned{g}}).find("Some(\"a\\\"b\\\\c\\n\")"),
            std::string::npos);
}

TEST(QueryRecords, JsonFormsAreCompactAndOrdered) {
  // The record's first member is the subnet, yet the JSON starts with the fold kind; subnet 0 is
  // written as "global".
  EXPECT_EQ(fold_summaries_json({{0, 1, 5, {{"gpu", 2}}}}),
            R"([{"fold_kind":1,"source_subnet":"global","generation":5,"buckets":[{"name":"gpu","count":2}]}])");
  EXPECT_EQ(fold_summaries_json({}), "[]");
  // The subnet is printed from its high byte down: 0x03 and 0x07 give "3.7", and the two zero
  // bytes below them are left out.
  EXPECT_EQ(fold_summaries_json({{0x03070000, 2, 0, {}}}),
            R"([{"fold_kind":2,"source_subnet":"3.7","generation":0,"buckets":[]}])");
  // The subnet 9 and the fold kind 4 are set but must not appear, because the group's JSON carries
  // just the name, fingerprint and replicas.
  RegistryGroupSummary g{"g1", {0, 1, 2, 3, 4, 5, 6, 7}, 9, {4}, {{3, true, std::nullopt, 7}}};
  EXPECT_EQ(registry_group_json(g),
            R"({"name":"g1","group_seed_fingerprint_hex":"0001020304050607","replicas":[{"generation":3,)"
            R"("healthy":true,"diagnostic":null,"placement_node_id":7}]})");
  g.replicas = {{1, false, "q\"\x01", std::nullopt}};
  // Bytes below 0x10 must keep their leading zero and letters must be lower case, so the text
  // stays at 16 digits for the 8 bytes.
  g.group_seed_fingerprint = {0xAB, 0xCD, 0, 0, 0, 0, 0, 0xFF};
  EXPECT_EQ(registry_groups_json({g}),
            R"([{"name":"g1","group_seed_fingerprint_hex":"abcd0000000000ff","replicas":[{"generation":1,)"
            R"("healthy":false,"diagnostic":"q\"\u0001","placement_node_id":null}]}])");
  EXPECT_EQ(registry_groups_json({}), "[]");
}

TEST(QueryRecords, ANulInsideAnyTextIsFound) {
  using namespace std::string_literals;
  // The vector type is spelled out because holds_nul is overloaded for several record types and a
  // bare brace list would not say which is meant.
  EXPECT_FALSE(holds_nul(std::vector<FoldSummary>{{0, 1, 1, {{"gpu", 1}}}}));
  // The `s` suffix keeps the length of the literal; built from a plain C string, the name would
  // end at the NUL and the test would check just "g".
  EXPECT_TRUE(holds_nul(std::vector<FoldSummary>{{0, 1, 1, {{"gpu", 1}, {"g\0u"s, 1}}}}));
  RegistryGroupSummary g{"g", {}, 0, {}, {{1, true, "ok", 1}}};
  EXPECT_FALSE(holds_nul(g));
  // The NUL sits in the second replica's diagnostic, so a search that stopped at group names or at
  // the first replica would miss it.
  g.replicas.push_back({2, true, "x\0"s, std::nullopt});
  EXPECT_TRUE(holds_nul(std::vector<RegistryGroupSummary>{g}));
  EXPECT_TRUE(holds_nul(RegistryGroupSummary{"\0"s, {}, 0, {}, {}}));
}

}  // namespace
}  // namespace orv::rpc
