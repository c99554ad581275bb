// The engine state index: a record replaced in place leaves exactly the text
// encode_store writes for the changed state, later spans follow the edit,
// and a file changed by another writer is indexed afresh.
#include <gtest/gtest.h>

#include "payments/engine_index.h"
#include "payments/test_fixtures.h"
#include "support/temp_dir.h"

namespace orv::payments {
namespace {

EngineState sample() {
  EngineState s;
  for (int i = 0; i < 5; ++i) {
    QuoteRecord r;
    r.capability = "7/search";
    r.caller_hex = testing::caller_key().entity_id().to_hex();
    r.input_hash = i % 2 ? std::optional<std::string>(std::string(64, 'a')) : std::nullopt;
    r.billing = BillingEvent{};
    s.quotes.emplace("q" + std::to_string(i), std::move(r));
  }
  s.redemptions["t1"] = RedemptionTombstone{"7/search", "ab", std::nullopt, std::string("for"), std::nullopt, 9};
  s.consumed["h"] = "q0";
  return s;
}

TEST(EngineStateIndex, InPlaceEditsWriteWhatTheWholeEncoderWrites) {
  EngineState state = sample();
  auto index = EngineStateIndex::build("engine.json", encode_store(state));
  ASSERT_TRUE(index) << index.error().to_string();
  ASSERT_TRUE(index->quote("q2"));
  EXPECT_EQ(*index->quote("q2"), state.quotes.at("q2"));
  EXPECT_EQ(*index->tombstone("t1"), state.redemptions.at("t1"));
  EXPECT_FALSE(index->quote("t1"));
  EXPECT_FALSE(index->tombstone("q1"));
  // Edits that grow and shrink a record; the records after it still read.
  for (const std::string id : {"q1", "q3", "q0"}) {
    QuoteRecord r = state.quotes.at(id);
    r.redeemed = true;
    r.redeemed_for = id == "q0" ? std::optional<std::string>(std::string(300, 'x')) : std::nullopt;
    state.quotes[id] = r;
    index->replace_quote(id, r);
    EXPECT_EQ(index->text(), encode_store(state)) << id;
    for (const auto& [k, v] : state.quotes) EXPECT_EQ(*index->quote(k), v) << id << " then " << k;
    EXPECT_EQ(*index->tombstone("t1"), state.redemptions.at("t1"));
  }
  auto empty = EngineStateIndex::build("engine.json", "");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->quote("q1"));
  auto corrupt = EngineStateIndex::build("engine.json", "{\"quotes\":{\"q\":1}}");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind, StoreError::Kind::Corrupt);
}

TEST(EngineStateIndex, AFileChangedByAnotherWriterIsIndexedAfresh) {
  orv::testing::TempDir dir;
  const auto path = dir / "engine.json";
  EngineState state = sample();
  ASSERT_TRUE(save_store(path, state));
  auto first = current_engine_index(path);
  ASSERT_TRUE(first);
  auto again = current_engine_index(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());  // unchanged bytes: the same index
  // The gate's own save keeps its index current.
  auto next = std::make_shared<EngineStateIndex>(**again);
  QuoteRecord r = state.quotes.at("q4");
  r.redeemed = true;
  next->replace_quote("q4", r);
  ASSERT_TRUE(save_engine_index(path, next));
  EXPECT_EQ(current_engine_index(path)->get(), next.get());
  EXPECT_TRUE(load_store<EngineState>(path).value().quotes.at("q4").redeemed);
  // Another writer (the engine) replaces the file: a new index.
  state.quotes.erase("q2");
  ASSERT_TRUE(save_store(path, state));
  auto fresh = current_engine_index(path);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), next.get());
  EXPECT_FALSE((*fresh)->quote("q2"));
  EXPECT_FALSE((*fresh)->quote("q4")->redeemed);
}

}  // namespace
}  // namespace orv::payments
