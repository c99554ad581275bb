// Task states, records, acknowledgements and prepare replies: their exact
// JSON and the reader's texts.
#include <gtest/gtest.h>

#include "a2a/prepare_reply.h"
#include "a2a/task_record.h"

namespace orv::a2a {
namespace {

struct TaskDecodeCase {
  const char* text;
  const char* error;
};

// Sets the two text fields and leaves the rest at their defaults, which is why the status JSON
// further down shows "context_refs" and "tags" as empty arrays.
TaskBrief brief() {
  TaskBrief b;
  b.task_id = "t1";
  b.prompt = "p";
  return b;
}

// The kind decides the name of the payload member: "result_ref" for completed, "error" for failed,
// "detail" for interrupted. The other four kinds write the tag alone.
TEST(A2aTaskState, WritesTagFirstThenPayload) {
  const std::pair<TaskState, const char*> cases[] = {
      {TaskState::requested(), R"({"state":"requested"})"},
      {TaskState::accepted(), R"({"state":"accepted"})"},
      {TaskState::running(), R"({"state":"running"})"},
      {TaskState::completed("blob:1"), R"({"state":"completed","result_ref":"blob:1"})"},
      {TaskState::failed("boom \"x\""), R"({"state":"failed","error":"boom \"x\""})"},
      {TaskState::cancelled(), R"({"state":"cancelled"})"},
      {TaskState::interrupted("outcome_unknown"), R"({"state":"interrupted","detail":"outcome_unknown"})"},
  };
  // Each row is used in both directions, so writer and reader cannot drift apart on a tag or a
  // payload name without one of the two comparisons failing.
  for (const auto& [state, text] : cases) {
    EXPECT_EQ(to_json(state), text);
    auto back = parse_task_state(text);
    // The ASSERT ends the test on a failed parse, so the dereference below it only happens on a
    // result that holds a value. The other tests follow the same order.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, state);
  }
  // terminal() compares the enum value with Completed, so Running and Completed are the two sides
  // of the boundary. Moving an enumerator across that line would change these answers.
  EXPECT_FALSE(TaskState::running().terminal());
  EXPECT_TRUE(TaskState::completed("").terminal());
  EXPECT_TRUE(TaskState::cancelled().terminal());
  EXPECT_TRUE(TaskState::interrupted("x").terminal());
}

// Member order is free. In the first case the payload arrives before the tag that gives it its
// meaning, so the reader cannot settle it while going through the members once from left to right.
TEST(A2aTaskState, ReaderTakesTheTagAnywhere) {
  auto a = parse_task_state(R"({"result_ref":"r","state":"completed"})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, TaskState::completed("r"));
  // An unknown member is skipped together with everything nested in it, and a kind without payload
  // accepts such extras too.
  auto b = parse_task_state(R"({"state":"running","extra":{"deep":[1]}})");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, TaskState::running());
  auto c = parse_task_state(R"({"state":"completed","result_ref":""})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->payload, "");
  auto d = parse_task_state(R"({"detail":"x","state":"interrupted","other":1})");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, TaskState::interrupted("x"));
}

// Errors about the tag carry a position, while those about the payload (the first two rows) carry
// none. A duplicate tag is reported at the end of the second key: in the third row the second
// "state" ends at column 26. A missing tag is reported at the closing brace, column 18 in the
// fourth row.
TEST(A2aTaskState, DecodeErrorsTable) {
  const TaskDecodeCase cases[] = {
      {R"({"state":"completed"})", "missing field `result_ref`"},
      {R"({"state":"failed","error":"a","error":"b"})", "duplicate field `error`"},
      {R"({"state":"running","state":"running"})", "duplicate field `state` at line 1 column 26"},
      {R"({"result_ref":"r"})", "missing field `state` at line 1 column 18"},
      {R"({"state":"paused"})",
       "unknown variant `paused`, expected one of `requested`, `accepted`, `running`, `completed`, `failed`, "
       "`cancelled`, `interrupted` at line 1 column 17"},
      {R"({"state":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 10"},
      {R"(["running"])", "invalid type: sequence, expected internally tagged enum TaskState at line 1 column 0"},
      {R"("running")", "invalid type: string \"running\", expected internally tagged enum TaskState at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = parse_task_state(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(A2aTaskRecord, StatusJsonAndReadBack) {
  TaskRecord r{brief(), TaskState::cancelled(), 1700000000};
  // Text placed in the string beforehand shows that to_status_json appends and does not clear its
  // argument.
  std::string out = "prefix:";
  r.to_status_json(out);
  EXPECT_EQ(out,
            R"(prefix:{"brief":{"task_id":"t1","prompt":"p","context_refs":[],"tags":[]},"state":{"state":"cancelled"},)"
            R"("updated_at":1700000000})");
  // A time of 0 is still written as "updated_at":0. The reader requires the member, so leaving it
  // out would make the record unreadable.
  TaskRecord done{brief(), TaskState::completed("ref"), 0};
  std::string text;
  done.to_status_json(text);
  EXPECT_NE(text.find(R"("state":{"state":"completed","result_ref":"ref"},"updated_at":0})"), std::string::npos);
  // The members come in reverse order with an unknown one in front, and the brief leaves out its
  // two lists. All of that is accepted.
  auto back = parse_task_record(R"({"x":1,"updated_at":5,"state":{"state":"running"},"brief":{"task_id":"a","prompt":"b"}})");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->updated_at, 5u);
  EXPECT_EQ(back->brief.task_id, "a");
}

// The duplicate "brief" is reported at column 45, where the second key ends. Its value {} is not
// looked at first, otherwise the message would be about a field missing from the brief.
TEST(A2aTaskRecord, DecodeErrorsTable) {
  const TaskDecodeCase cases[] = {
      {R"({"brief":"x","state":{"state":"running"},"updated_at":1})",
       "invalid type: string \"x\", expected struct TaskBrief at line 1 column 12"},
      {R"({"brief":{"task_id":"a","prompt":"b"},"state":{"state":"running"}})",
       "missing field `updated_at` at line 1 column 66"},
      {R"({"brief":{"task_id":"a","prompt":"b"},"state":{"state":"running"},"updated_at":"1"})",
       "invalid type: string \"1\", expected u64 at line 1 column 82"},
      {R"({"brief":{"task_id":"a","prompt":"b"},"brief":{},"state":{"state":"running"},"updated_at":1})",
       "duplicate field `brief` at line 1 column 45"},
      // A record is an object; its fields given as an array are refused.
      {R"([{"task_id":"a","prompt":"b"},{"state":"running"},1])",
       "invalid type: sequence, expected struct TaskRecord at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_task_record(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// An acceptance omits "reason" altogether, while a refusal still writes "task_id". On reading, a
// null reason equals an absent one, so the first parsed ack compares equal to accept("t").
TEST(A2aTaskAck, JsonForms) {
  EXPECT_EQ(TaskAck::accept("t1").to_json(), R"({"task_id":"t1","accepted":true})");
  EXPECT_EQ(TaskAck::refuse("no").to_json(), R"({"task_id":"","accepted":false,"reason":"no"})");
  auto a = TaskAck::parse(" \n{\"reason\":null,\"accepted\":true,\"task_id\":\"t\",\"more\":[]}\r\n");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, TaskAck::accept("t"));
  // The reason holds a two-byte UTF-8 character, which has to survive writing and reading
  // unchanged.
  auto b = TaskAck::parse(TaskAck::refuse("r\xC3\xA9").to_json());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->reason, "r\xC3\xA9");
}

// Trailing text is reported at its first character that is not whitespace: the object ends at
// column 31, a space follows, and the second brace is column 33. Input without a value is reported
// at its length, so three spaces give column 3.
TEST(A2aTaskAck, DecodeErrorsTable) {
  const TaskDecodeCase cases[] = {
      {R"({"task_id":"t"})", "missing field `accepted` at line 1 column 15"},
      {R"({"accepted":true})", "missing field `task_id` at line 1 column 17"},
      {R"({"task_id":"t","accepted":true,"accepted":false})", "duplicate field `accepted` at line 1 column 41"},
      {R"({"task_id":"t","accepted":1})", "invalid type: integer `1`, expected a boolean at line 1 column 27"},
      {R"({"task_id":"t","accepted":true} {})", "trailing characters at line 1 column 33"},
      {R"(["t",true])", "invalid type: sequence, expected struct TaskAck at line 1 column 0"},
      {R"(null)", "invalid type: null, expected struct TaskAck at line 1 column 4"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = TaskAck::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// The pricing terms travel as a string that holds JSON, so their quotes are escaped and no nested
// object appears. UINT64_MAX as expiry shows that the number is carried as an integer, since a
// double could not hold it exactly.
TEST(A2aPrepareReply, EveryVariantRoundTrips) {
  AdmissionReservation res{"t1", "adm", std::string(64, 'c'), std::string(64, 'p'), "42/orv.a2a.task/s",
                           R"({"object":"orv.pricing.terms@1"})", UINT64_MAX};
  AdmissionReservation free_res = res;
  // Without pricing terms the member disappears from the JSON instead of being written as null.
  free_res.pricing_terms.reset();
  free_res.admission_id = "";
  const std::pair<PrepareReply, std::string> cases[] = {
      {PrepareReply::reserved(res),
       R"({"reply":"reservation","task_id":"t1","admission_id":"adm","commitment":")" + std::string(64, 'c') +
           R"(","purchase_hash":")" + std::string(64, 'p') +
           R"(","capability":"42/orv.a2a.task/s","pricing_terms":"{\"object\":\"orv.pricing.terms@1\"}",)"
           R"("expires_at":18446744073709551615})"},
      {PrepareReply::reserved(free_res),
       R"({"reply":"reservation","task_id":"t1","admission_id":"","commitment":")" + std::string(64, 'c') +
           R"(","purchase_hash":")" + std::string(64, 'p') + R"(","capability":"42/orv.a2a.task/s","expires_at":18446744073709551615})"},
      {PrepareReply::existing("t1"), R"({"reply":"existing","task_id":"t1"})"},
      {PrepareReply::reconciliation("t1"), R"({"reply":"reconciliation","task_id":"t1"})"},
      {PrepareReply::retired("t1"), R"({"reply":"retired","task_id":"t1"})"},
      {PrepareReply::busy(), R"({"reply":"busy"})"},
      {PrepareReply::rejected("nope"), R"({"reply":"rejected","reason":"nope"})"},
  };
  for (const auto& [reply, text] : cases) {
    EXPECT_EQ(reply.to_json(), text);
    // The added newline checks that whitespace after the reply is accepted.
    auto back = PrepareReply::parse(text + "\n");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, reply) << text;
  }
  // Tag anywhere, unknown members skipped.
  auto moved = PrepareReply::parse(R"({"task_id":"x","extra":true,"reply":"retired"})");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, PrepareReply::retired("x"));
}

// The cut happens in rejected() itself, before any JSON is written. Of 300 bytes the first 256
// stay, followed by an ellipsis and the number dropped, 300 - 256 = 44.
TEST(A2aPrepareReply, RejectedReasonIsCut) {
  PrepareReply r = PrepareReply::rejected(std::string(300, 'a'));
  EXPECT_EQ(r.reason, std::string(256, 'a') + "\xE2\x80\xA6 [44 more bytes dropped]");
}

// As with task states, errors about the tag have a position and errors about the other members
// have none. When several members are missing, the first in the reader's order is named: the
// fourth row lacks everything after "task_id" and reports "admission_id".
TEST(A2aPrepareReply, DecodeErrorsTable) {
  const TaskDecodeCase cases[] = {
      {R"({"reply":"later"})",
       "unknown variant `later`, expected one of `reservation`, `existing`, `reconciliation`, `retired`, `busy`, "
       "`rejected` at line 1 column 16"},
      {R"({"task_id":"t"})", "missing field `reply` at line 1 column 15"},
      {R"({"reply":"existing"})", "missing field `task_id`"},
      {R"({"reply":"reservation","task_id":"t"})", "missing field `admission_id`"},
      {R"({"reply":"reservation","task_id":"t","admission_id":"a","commitment":"c","purchase_hash":"p",)"
       R"("capability":"c","expires_at":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"reply":"busy"} x)", "trailing characters at line 1 column 18"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum PrepareReply at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = PrepareReply::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace orv::a2a
