#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "capi/bus_test_support.h"
#include "capi/poll_answer.h"
#include "capi/poll_request.h"
#include "capi/status.h"
#include "common/json.h"
#include "orv/orv.h"

namespace orv::capi {
namespace {

using bus::testing::MemoryAdapter;
using testing::bus_over;
using testing::poll_text;

OrvBusHandle* const kPollMisaligned = reinterpret_cast<OrvBusHandle*>(uintptr_t{0x80 + 8});

class CapiBusPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter = std::make_shared<MemoryAdapter>();
    h = bus_over(adapter, 2);
    ASSERT_NE(h, nullptr);
  }
  void TearDown() override { EXPECT_EQ(orv_shutdown(h), kOk); }

  int polls() {
    std::lock_guard g(adapter->mu);
    int n = 0;
    for (auto& [shard, count] : adapter->polls) n += count;
    return n;
  }

  std::shared_ptr<MemoryAdapter> adapter;
  OrvBusHandle* h = nullptr;
};

TEST_F(CapiBusPoll, RequestsThatAreRefused) {
  const char* refused[] = {
      "[]",
      "{\"limit\":",
      R"({"limit":-1})",
      R"({"limit":1.5})",
      R"({"limit":"5"})",
      R"({"limit":18446744073709551616})",
      R"({"Limit":5})",
      R"({"limit":5,"extra":null})",
      R"({"ordering":"NONE"})",
      R"({"ordering":1})",
      R"({"cursor":5})",
      R"({"shards":[65536]})",
      R"({"shards":[-1]})",
      R"({"shards":"0"})",
      R"({"filter":5})",
      R"({"filter":{"$and":5}})",
      R"({"filter":{"path":"a"}})",
      R"({"filter":{"path":1,"value":1}})",
      R"({"filter":["a",1,2]})",
      // A member a form names appears once.
      R"({"filter":{"path":"a","path":"b","value":1}})",
      R"({"filter":{"path":"a","value":1,"value":2}})",
      R"({"filter":{"$eq":{"path":"a","value":1,"value":1}}})",
      R"({"filter":{"$and":[{"path":"a","value":1}],"$and":[]}})",
      R"({"filter":[{"value":1,"path":"a","path":"a"}]})",
  };
  for (const char* r : refused) {
    char buf[512];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(orv_poll(h, r, buf, sizeof buf), kInvalidArgument) << r;
    EXPECT_EQ(buf[0], '#') << r;
  }
  EXPECT_EQ(polls(), 0);
}

TEST_F(CapiBusPoll, RequestsThatAreAccepted) {
  const char* accepted[] = {
      "{}",
      " { } ",
      R"({"limit":0})",
      R"({"limit":18446744073709551615})",
      R"({"limit":null,"cursor":null,"filter":null,"ordering":null,"shards":null})",
      R"({"ordering":"insertion_ts"})",
      R"({"shards":[]})",
      R"({"shards":[1,0,1]})",
      R"({"filter":{"$or":[{"path":"a","value":1}],"$and":[{"$eq":["b",2]}]}})",
      R"({"filter":[[["a",1],{"$not":["b",2]}]]})",
      R"({"filter":{"path":"a","value":{"k":1,"k":2},"other":1,"other":2}})",
      // A repeated request key keeps its last value, a filter too.
      R"({"filter":{"path":"a","path":"b","value":1},"filter":{"path":"a","value":1}})",
  };
  for (const char* r : accepted) {
    auto out = poll_text(h, r);
    EXPECT_GE(out.status, 0) << r;
    EXPECT_EQ(out.text.substr(0, 12), R"({"events":[])") << r;
  }
}

TEST_F(CapiBusPoll, ChecksComeInOrder) {
  char buf[512];
  EXPECT_EQ(orv_poll(h, "{}", nullptr, 512), kNullArgument);
  EXPECT_EQ(orv_poll(nullptr, "{}", buf, 512), kNullArgument);
  EXPECT_EQ(orv_poll(kPollMisaligned, "{}", buf, 512), kNullArgument);
  // UTF-8, then the request, then the capacity, then the poll.
  EXPECT_EQ(orv_poll(h, "{\"cursor\":\"\xFF\"}", buf, 10), kNotUtf8);
  EXPECT_EQ(orv_poll(h, "{\"x\":1}", buf, 10), kInvalidArgument);
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(orv_poll(h, nullptr, buf, 255), kBufferTooSmall);
  EXPECT_EQ(orv_poll(h, R"({"cursor":"!!"})", buf, 255), kBufferTooSmall);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(polls(), 0);
  EXPECT_EQ(orv_poll(h, R"({"cursor":"!!"})", buf, 256), kPollFailed);
  EXPECT_EQ(buf[0], '#');
}

TEST_F(CapiBusPoll, PayloadsBecomeElements) {
  adapter->add(0, " {\"x\": 1}\r\n", 1);
  adapter->add(0, "plain words", 2);
  adapter->add(0, "\xFF\xFE", 3);
  adapter->add(0, "", 4);
  adapter->add(0, "[true,null]", 5);
  auto out = poll_text(h, R"({"shards":[0]})");
  ASSERT_GE(out.status, 0);
  EXPECT_EQ(static_cast<size_t>(out.status), out.text.size());
  auto doc = json::parse(out.text);
  ASSERT_TRUE(doc.has_value()) << out.text;
  EXPECT_EQ(out.text.substr(0, out.text.find(",\"next_id\"")),
            R"({"events":[{"x": 1},"plain words","",[true,null]])");
  EXPECT_EQ(*doc->find("count")->as_u64(), 4u);
  EXPECT_EQ(*doc->find("parse_errors")->as_u64(), 3u);
  EXPECT_EQ(doc->find("has_more")->as_bool(), false);
  EXPECT_TRUE(doc->find("next_id")->is_string());
}

TEST_F(CapiBusPoll, PagesWithTheCursorAndAFilterUntilEverythingIsBack) {
  std::set<std::string> want;
  for (int i = 0; i < 9; ++i) {
    std::string p = "{\"i\":" + std::to_string(i) + ",\"kind\":\"" + (i % 3 == 0 ? "a" : "b") + "\"}";
    adapter->add(static_cast<uint16_t>(i % 2), p, 10 + i);
    if (i % 3 == 0) want.insert(p);
  }
  std::set<std::string> got;
  std::string cursor;
  for (int page = 0; page < 20; ++page) {
    std::string req = R"({"limit":1,"filter":["kind","a"])" + (cursor.empty() ? "" : ",\"cursor\":\"" + cursor + "\"") + "}";
    auto out = poll_text(h, req.c_str());
    ASSERT_GE(out.status, 0) << out.text;
    auto doc = json::parse(out.text);
    ASSERT_TRUE(doc.has_value());
    for (const auto& e : *doc->find("events")->as_array()) got.insert(json::to_string(e));
    if (!*doc->find("has_more")->as_bool()) break;
    cursor = *doc->find("next_id")->as_string();
  }
  EXPECT_EQ(got, want);
}

TEST_F(CapiBusPoll, AnAnswerThatDoesNotFitLeavesANote) {
  for (int i = 0; i < 20; ++i) adapter->add(0, "{\"payload\":\"" + std::string(20, 'x') + "\"}", i);
  auto full = poll_text(h, R"({"cursor":"e30="})");
  ASSERT_GE(full.status, 0);
  const size_t len = full.text.size();
  ASSERT_GT(len, 256u);

  std::string buf(len, '#');
  EXPECT_EQ(orv_poll(h, R"({"cursor":"e30="})", buf.data(), len), kBufferTooSmall);
  EXPECT_EQ(std::string(buf.c_str()),
            R"({"buffer_too_small":true,"count":0,"events":[],"events_dropped":20,"has_more":true,"next_id":"e30=","parse_errors":0})");
  std::string exact(len + 1, '#');
  EXPECT_EQ(orv_poll(h, R"({"cursor":"e30="})", exact.data(), len + 1), static_cast<int32_t>(len));
  EXPECT_EQ(exact.substr(0, len), full.text);
  EXPECT_EQ(exact[len], '\0');
}

TEST_F(CapiBusPoll, PollExCopiesEveryField) {
  adapter->add(1, "abc", 42);
  adapter->add(1, "", 43);
  PollResult r{};
  ASSERT_EQ(orv_poll_ex(h, 10, nullptr, &r), kOk);
  ASSERT_EQ(r.count, 2u);
  ASSERT_NE(r.events, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.events[0].id), r.events[0].id_len), "1-0");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.events[0].payload), r.events[0].payload_len), "abc");
  EXPECT_EQ(r.events[0].insertion_ts, 42u);
  EXPECT_EQ(r.events[0].shard_id, 1);
  EXPECT_EQ(r.events[1].payload_len, 0u);
  EXPECT_NE(r.events[1].payload, nullptr);
  EXPECT_EQ(r.has_more, 0u);
  ASSERT_NE(r.next_id, nullptr);
  std::string cursor = r.next_id;
  orv_free_poll_result(&r);

  // From the cursor: nothing new.
  ASSERT_EQ(orv_poll_ex(h, 10, cursor.c_str(), &r), kOk);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.events, nullptr);
  orv_free_poll_result(&r);
  // An empty cursor starts from the beginning.
  ASSERT_EQ(orv_poll_ex(h, 1, "", &r), kOk);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.has_more, 1u);
  orv_free_poll_result(&r);
}

TEST_F(CapiBusPoll, PollExFailuresLeaveTheResultAlone) {
  PollResult r{reinterpret_cast<PollResultEvent*>(0x10), 3, nullptr, 7};
  EXPECT_EQ(orv_poll_ex(nullptr, 1, nullptr, &r), kNullArgument);
  EXPECT_EQ(orv_poll_ex(kPollMisaligned, 1, nullptr, &r), kNullArgument);
  EXPECT_EQ(orv_poll_ex(h, 1, nullptr, nullptr), kNullArgument);
  EXPECT_EQ(orv_poll_ex(h, SIZE_MAX, nullptr, &r), kTooLarge);
  EXPECT_EQ(orv_poll_ex(h, static_cast<size_t>(PTRDIFF_MAX) / 48 + 1, nullptr, &r), kTooLarge);
  EXPECT_EQ(orv_poll_ex(h, 1, "not a cursor", &r), kPollFailed);
  EXPECT_EQ(r.events, reinterpret_cast<PollResultEvent*>(0x10));
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.has_more, 7u);
}

TEST(CapiPollFilter, ArrayFormsBecomeObjectForms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: fits no form
  };
  const Case cases[] = {
      {R"({"path":"a","value":1,"x":0})", R"({"path":"a","value":1})"},
      {R"(["a",1])", R"({"path":"a","value":1})"},
      {R"([["a",1]])", R"({"$not":{"path":"a","value":1}})"},
      {R"([[["a",1]]])", R"({"$and":[{"path":"a","value":1}]})"},
      {R"([{"path":"a","value":1}])", R"({"$not":{"path":"a","value":1}})"},
      {R"({"$eq":["a",1]})", R"({"$eq":{"path":"a","value":1}})"},
      {R"({"$or":[["a",1]],"$and":[["b",2]]})", R"({"$and":[{"path":"b","value":2}]})"},
      {R"({"$and":5,"$or":[]})", R"({"$or":[]})"},
      {R"({"$not":[["a",null]]})", R"({"$not":{"$not":{"path":"a","value":null}}})"},
      {R"({"$and":5,"path":"p","value":[1]})", R"({"path":"p","value":[1]})"},
      {R"([])", nullptr},
      {R"([1,2])", nullptr},
      {R"(["a"])", nullptr},
      {R"("a")", nullptr},
      {R"({"$eq":{"path":"a"}})", nullptr},
  };
  for (const Case& c : cases) {
    auto doc = json::parse(c.in);
    ASSERT_TRUE(doc.has_value()) << c.in;
    auto f = canonical_filter(*doc);
    if (c.out == nullptr) {
      EXPECT_FALSE(f.has_value()) << c.in;
    } else {
      ASSERT_TRUE(f.has_value()) << c.in;
      EXPECT_EQ(json::to_string(*f), c.out) << c.in;
    }
  }
}

// The array forms make the reader try one sub-document in several ways. A
// document of one-element arrays nested to the depth limit must still be read
// once per node: trying every way afresh at every level takes exponentially
// long and leaves orv_poll hanging on a short request.
TEST_F(CapiBusPoll, DeeplyNestedArrayFiltersAreAnsweredPromptly) {
  auto nested = [](size_t depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  char buf[512];
  // Fits no form at any level.
  std::string refused = R"({"filter":)" + nested(120, "5") + "}";
  EXPECT_EQ(orv_poll(h, refused.c_str(), buf, sizeof buf), kInvalidArgument);
  // Fits at every level: the innermost pair is a condition.
  std::string accepted = R"({"filter":)" + nested(120, R"("a",1)") + "}";
  EXPECT_GE(orv_poll(h, accepted.c_str(), buf, sizeof buf), 0);
}

TEST(CapiPollAnswer, RenderedTexts) {
  bus::PollResponse resp;
  EXPECT_EQ(render_poll_answer(resp), R"({"events":[],"next_id":null,"has_more":false,"count":0,"parse_errors":0})");
  bus::StoredEvent e;
  e.payload = bus::SharedBytes::copy_of(std::string_view("\t\"q\\\"\" "));
  resp.events.push_back(e);
  e.payload = bus::SharedBytes::copy_of(std::string_view("a\"b\n"));
  resp.events.push_back(e);
  resp.next_id = "Y3Vy";
  resp.has_more = true;
  EXPECT_EQ(render_poll_answer(resp),
            R"({"events":["q\"","a\"b\n"],"next_id":"Y3Vy","has_more":true,"count":2,"parse_errors":1})");
  EXPECT_EQ(render_buffer_too_small(5, std::nullopt),
            R"({"buffer_too_small":true,"count":0,"events":[],"events_dropped":5,"has_more":true,"next_id":null,"parse_errors":0})");
}

}  // namespace
}  // namespace orv::capi
