/*
 * Drives RedisAdapter through its whole life against two kinds of peer: a real server from
 * RedisServer, to see what ends up stored, and FakeRespServer, whose handler picks a canned reply
 * per command, to pin exact command lines, error kinds and timeouts. A test builds a configuration
 * with config_for, creates the adapter with adapter_for and runs its coroutines to completion
 * through IoThreads. A successful init has to come before a write of events or a poll, which
 * otherwise end in a Shutdown error. Batches carry fixed nonces, sequences and timestamps, so the
 * expected records and dedup ids can be written out as literals.
 */
#include "redis/redis_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "redis/event_record.h"
#include "redis/test_io.h"
#include "support/redis_server.h"

namespace orv::redis {
namespace {

using namespace std::chrono_literals;
using bus::AdapterError;
using orv::testing::FakeRespServer;
using orv::testing::RedisServer;
using orv::testing::RedisServerOptions;
using testing::IoThreads;
using Kind = bus::AdapterError::Kind;

// Event i gets the timestamp ts0 + i. With shard 7, nonce 0x1f, sequence 0, three payloads and ts0
// = 5, the timestamps are 5, 6 and 7, and the adapter derives the dedup ids 1f:7:0:0 to 1f:7:0:2.
std::shared_ptr<const bus::Batch> make_batch(uint16_t shard, uint64_t nonce, uint64_t seq,
                                             const std::vector<std::string>& payloads, uint64_t ts0 = 100) {
  auto b = std::make_shared<bus::Batch>();
  b->shard_id = shard;
  b->producer_nonce = nonce;
  b->sequence_start = seq;
  for (size_t i = 0; i < payloads.size(); ++i)
    b->events.push_back(bus::QueuedEvent{bus::SharedBytes::copy_of(std::string_view(payloads[i])), ts0 + i, shard});
  return b;
}

RedisAdapterConfig config_for(std::string url) {
  RedisAdapterConfig c;
  c.url = std::move(url);
  return c;
}

// Creates the adapter without connecting it; the caller still has to run init. ASSERT macros need
// a function returning void, so a failed creation is recorded with EXPECT and comes back as null.
std::shared_ptr<RedisAdapter> adapter_for(RedisAdapterConfig c) {
  auto a = RedisAdapter::create(std::move(c));
  EXPECT_TRUE(a) << (a ? "" : a.error().to_string());
  return a ? *a : nullptr;
}

// A newline at the end of the text adds no empty element, so the size equals the number of printed
// lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

// A fake server that takes transactions of XADDs: every XADD is queued and
// EXEC answers one id per XADD, or whatever `exec_reply` says.
struct FakeStreams {
  // The handler captures this, so the object must stay where it was built. The atomic member sees
  // to that, as it makes the struct neither copyable nor movable.
  explicit FakeStreams(std::function<std::optional<std::string>(size_t queued)> exec_reply = {})
      : server([this, exec_reply](const std::vector<std::string>& c) -> std::optional<std::string> {
          if (c[0] == "PING") return "+PONG\r\n";
          if (c[0] == "MULTI") {
            // Each transaction starts its own count, so EXEC answers for the XADDs since the
            // latest MULTI and not for those of earlier batches.
            queued = 0;
            return "+OK\r\n";
          }
          if (c[0] == "XADD") {
            ++queued;
            return "+QUEUED\r\n";
          }
          if (c[0] == "EXEC") {
            if (exec_reply) return exec_reply(queued);
            std::string r = "*" + std::to_string(queued) + "\r\n";
            // Two queued XADDs give "*2", then "$3" with 1-0 and "$3" with 1-1. The fixed length 3
            // fits one-digit indices, so a transaction sent to this fake may hold at most ten
            // XADDs.
            for (size_t i = 0; i < queued; ++i) r += "$3\r\n1-" + std::to_string(i) + "\r\n";
            return r;
          }
          // The CONFIG GET that init sends ends up here. Init still succeeds, because a server
          // that refuses to tell its limit is accepted.
          return "-ERR unknown command\r\n";
        }) {}
  // Declared before the server, so it exists before the handler can run and outlives the server on
  // destruction.
  std::atomic<size_t> queued{0};
  FakeRespServer server;
};

// Several rules are broken at the same time, so each text shows which check comes first. Repairing
// one field uncovers the next rule.
TEST(RedisAdapter, ConfigValidationTextsInOrder) {
  RedisAdapterConfig c;
  c.pipeline_size = 0;
  c.command_timeout = 0s;
  EXPECT_EQ(c.validate().error(), "redis url must be non-empty");
  c.url = "redis://h";
  EXPECT_EQ(c.validate().error(), "redis pipeline_size must be > 0");
  c.pipeline_size = 1;
  // Broken only now, while command_timeout is still zero from the start, to show that
  // connect_timeout is reported ahead of it.
  c.connect_timeout = 0s;
  EXPECT_EQ(c.validate().error(), "redis connect_timeout must be > 0");
  c.connect_timeout = 1s;
  EXPECT_EQ(c.validate().error(), "redis command_timeout must be > 0");
  c.command_timeout = 1ms;
  EXPECT_TRUE(c.validate());
  RedisAdapterConfig d;
  EXPECT_EQ(d.prefix, "orv");
  EXPECT_EQ(d.connect_timeout, 5s);
  EXPECT_EQ(d.command_timeout, 1s);
  EXPECT_EQ(d.pipeline_size, 1000u);
  EXPECT_FALSE(d.max_stream_len);
  EXPECT_FALSE(d.pool_size);
}

TEST(RedisAdapter, KeysAndDedupIds) {
  // Nothing has to listen on this port: creation, the name and the keys need no connection.
  auto a = adapter_for(config_for("redis://127.0.0.1:1"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name(), "redis");
  EXPECT_EQ(*a->shard_key(0), "orv:shard:0");
  EXPECT_EQ(*a->shard_key(12), "orv:shard:12");
  // Compares addresses, not texts: both calls must hand out the same string object instead of
  // building the key anew.
  EXPECT_EQ(a->shard_key(12).get(), a->shard_key(12).get());
  RedisAdapterConfig empty = config_for("redis://127.0.0.1:1");
  // An empty prefix drops the prefix text but keeps the colon after it, hence ":shard:7".
  empty.prefix = "";
  EXPECT_EQ(*adapter_for(empty)->shard_key(7), ":shard:7");
  // The nonce is written in lower-case hex without padding and the other three parts in decimal:
  // 0x2a becomes 2a, while 1000 stays 1000.
  EXPECT_EQ(dedup_id(0x2a, 3, 1000, 5), "2a:3:1000:5");
  EXPECT_EQ(dedup_id(0xffffffffffffffffull, 65535, 0, 0), "ffffffffffffffff:65535:0:0");
}

TEST(RedisAdapter, RefusedUrlFailsCreationWithoutThePassword) {
  // The URL is parsed during creation, so the bad port is reported here and not by init, yet with
  // the kind Connection.
  auto a = RedisAdapter::create(config_for("redis://:Secret-pw-1@host:badport"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, Kind::Connection);
  EXPECT_EQ(a.error().detail, "invalid redis URL: invalid port");
  EXPECT_EQ(a.error().to_string().find("Secret-pw-1"), std::string::npos);
}

// A batch delivered and then handed over again is written again: only a
// retry of a batch whose delivery failed skips what an earlier attempt stored.
TEST(RedisAdapter, ABatchDeliveredAndWrittenAgainIsWrittenAgain) {
  RedisServer server;
  IoThreads io;
  auto a = adapter_for(config_for(server.url()));
  ASSERT_TRUE(io.run(a->init()));
  auto batch = make_batch(7, 0x1f, 0, {"1", "2", "3"}, 5);
  ASSERT_TRUE(io.run(a->on_batch(batch)));
  // Handing over the same object sends the same three dedup ids again, and the stream grows from 3
  // to 6 entries. Dropping such repeats is up to a reader that filters on the dedup id.
  ASSERT_TRUE(io.run(a->on_batch(batch)));
  EXPECT_EQ(server.cli({"XLEN", "orv:shard:7"}), "6");
}

TEST(RedisAdapter, BatchLayoutOnTheServer) {
  RedisServer server;
  IoThreads io;
  auto a = adapter_for(config_for(server.url()));
  ASSERT_TRUE(io.run(a->init()));
  // Clears the server's counters after init, so the command statistics read below cover just the
  // two batches.
  server.cli({"CONFIG", "RESETSTAT"});

  ASSERT_TRUE(io.run(a->on_batch(make_batch(7, 0x1f, 0, {R"({"k":1})", "[2]", "3"}, 5))));
  // The id's last part is the position within the batch, so it restarts at 0 here. The sequence
  // start of 3 is what keeps 1f:7:3:0 apart from the first batch's 1f:7:0:0.
  ASSERT_TRUE(io.run(a->on_batch(make_batch(7, 0x1f, 3, {"\"x\""}, 9))));

  auto l = lines(server.cli({"XRANGE", "orv:shard:7", "-", "+"}));
  // The client prints five lines per entry: the id, "d", the record, "dedup_id" and its value.
  // Four entries make 20 lines, and entry i starts at line i * 5.
  ASSERT_EQ(l.size(), 20u) << server.cli({"XRANGE", "orv:shard:7", "-", "+"});
  const std::vector<std::pair<std::string, std::string>> expected = {
      {R"({"r":{"k":1},"t":5,"s":7})", "1f:7:0:0"},
      {R"({"r":[2],"t":6,"s":7})", "1f:7:0:1"},
      {R"({"r":3,"t":7,"s":7})", "1f:7:0:2"},
      {R"({"r":"x","t":9,"s":7})", "1f:7:3:0"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(l[i * 5].find('-'), std::string::npos);  // a server-chosen id
    EXPECT_EQ(l[i * 5 + 1], "d");
    EXPECT_EQ(l[i * 5 + 2], expected[i].first);
    EXPECT_EQ(l[i * 5 + 3], "dedup_id");
    EXPECT_EQ(l[i * 5 + 4], expected[i].second);
  }
  // One transaction per batch.
  const std::string stats = server.cli({"INFO", "commandstats"});
  // Two batches of three events and one event need 2 MULTI, 2 EXEC and 3 + 1 = 4 XADD calls. The
  // comma in the searched text keeps calls=2 from matching calls=20.
  EXPECT_NE(stats.find("cmdstat_multi:calls=2,"), std::string::npos) << stats;
  EXPECT_NE(stats.find("cmdstat_exec:calls=2,"), std::string::npos) << stats;
  EXPECT_NE(stats.find("cmdstat_xadd:calls=4,"), std::string::npos) << stats;

  RedisAdapterConfig no_prefix = config_for(server.url());
  no_prefix.prefix = "";
  auto b = adapter_for(no_prefix);
  ASSERT_TRUE(io.run(b->init()));
  ASSERT_TRUE(io.run(b->on_batch(make_batch(7, 1, 0, {"1"}))));
  EXPECT_EQ(server.cli({"XLEN", ":shard:7"}), "1");
}

TEST(RedisAdapter, TrimmingArgumentsOnlyWhenConfigured) {
  IoThreads io;
  for (std::optional<size_t> max : {std::optional<size_t>(1000), std::optional<size_t>()}) {
    // A fresh fake per round starts with an empty command log, so the positions checked below hold
    // in both rounds.
    FakeStreams fake;
    RedisAdapterConfig c = config_for(fake.server.url());
    c.max_stream_len = max;
    auto a = adapter_for(c);
    ASSERT_TRUE(io.run(a->init()));
    ASSERT_TRUE(io.run(a->on_batch(make_batch(2, 0x1f, 0, {"1", "2"}, 5))));
    std::vector<std::vector<std::string>> xadds;
    for (auto& cmd : fake.server.commands())
      if (cmd[0] == "XADD") xadds.push_back(cmd);
    ASSERT_EQ(xadds.size(), 2u);
    // Redis takes the trimming option between the key and the id, so the whole argument list is
    // compared, order included. Without a limit the id "*" follows the key directly.
    if (max) {
      EXPECT_EQ(xadds[1], (std::vector<std::string>{"XADD", "orv:shard:2", "MAXLEN", "~", "1000", "*", "d",
                                                    R"({"r":2,"t":6,"s":2})", "dedup_id", "1f:2:0:1"}));
    } else {
      EXPECT_EQ(xadds[0], (std::vector<std::string>{"XADD", "orv:shard:2", "*", "d", R"({"r":1,"t":5,"s":2})",
                                                    "dedup_id", "1f:2:0:0"}));
    }
    auto all = fake.server.commands();
    // One opening command, CONFIG GET, MULTI, two XADDs and EXEC make six. The exact count would
    // reveal an additional command on the write path.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[1], (std::vector<std::string>{"CONFIG", "GET", "proto-max-bulk-len"}));
    EXPECT_EQ(all[2][0], "MULTI");
    EXPECT_EQ(all.back()[0], "EXEC");
  }
}

TEST(RedisAdapter, EveryPayloadPollsBackByteForByte) {
  RedisServer server;
  IoThreads io;
  auto a = adapter_for(config_for(server.url()));
  ASSERT_TRUE(io.run(a->init()));
  // Mixes JSON with bytes that cannot stand in a JSON record as they are: nothing at all, plain
  // text, two values in a row, a NUL and invalid UTF-8. The padded object must keep its outer
  // spaces. The explicit length 3 is needed because a C string would end at the NUL.
  const std::vector<std::string> payloads = {
      R"({"user":"ann","n":[1,2.5,null]})", "", "  {\"padded\":true}  ", "not json", std::string("\0\xff\n", 3),
      "[1] [2]", std::string(130, '[') + std::string(130, ']'), "\"\xc3\xa9\""};
  ASSERT_TRUE(io.run(a->on_batch(make_batch(3, 0xab, 40, payloads, 1000))));
  auto r = io.run(a->poll_shard(3, std::nullopt, 100));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->events.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    const auto& ev = r->events[i];
    EXPECT_EQ(std::string(ev.payload.view()), payloads[i]) << i;
    EXPECT_EQ(ev.insertion_ts, 1000 + i);
    EXPECT_EQ(ev.shard_id, 3u);
    EXPECT_EQ(ev.dedup_id, dedup_id(0xab, 3, 40, i));
  }
  EXPECT_EQ(r->next_id, r->events.back().id);
  // All eight entries fit under the limit of 100, so no further page is announced.
  EXPECT_FALSE(r->has_more);
}

// A record longer than the server takes in one bulk string would make it
// drop the connection, failing the whole batch and everything else in flight
// on that connection. Such events alone are left out and counted.
TEST(RedisAdapter, RecordsBeyondTheServersBulkLimitAreLeftOutAndCounted) {
  RedisServerOptions options;
  options.extra_args = {"--proto-max-bulk-len", "1mb"};
  RedisServer server(options);
  IoThreads io;
  auto a = adapter_for(config_for(server.url()));
  ASSERT_TRUE(io.run(a->init()));
  constexpr size_t kLimit = 1024 * 1024;
  // Redis reads "1mb" as 1024 * 1024 bytes. The adapter learned this number from the server during
  // init and takes it as its record limit.
  EXPECT_EQ(a->max_record_len(), kLimit);

  // Payloads whose records are the limit and one byte more.
  auto payload_with_record_len = [](size_t len) {
    // Measures the record of an empty JSON string and fills the rest with letters, each of which
    // adds one byte. The measured timestamp 7 has one digit, so the length is exact only for
    // one-digit timestamps: at_limit, third in the batch, gets 9 and fits exactly. The last
    // payload gets 11, which makes its record one byte longer still, so it stays beyond the limit.
    std::string record;
    append_event_record(record, "\"\"", 7, 0);
    return "\"" + std::string(len - record.size(), 'a') + "\"";
  };
  const std::string at_limit = payload_with_record_len(kLimit);
  const std::string beyond = payload_with_record_len(kLimit + 1);
  auto batch = make_batch(0, 0x5, 10, {"1", beyond, at_limit, "4", beyond}, 7);
  ASSERT_TRUE(io.run(a->on_batch(batch)));
  // Leaving events out does not fail the batch, so this counter on the batch is how the caller
  // learns of the loss. Here it counts positions 1 and 4.
  EXPECT_EQ(batch->oversized.load(), 2u);

  auto r = io.run(a->poll_shard(0, std::nullopt, 10));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->events.size(), 3u);
  // The second number is the event's position in the original batch. Events left out still use up
  // their position, so the ids end in 0, 2 and 3 and are not renumbered.
  const std::vector<std::pair<std::string, size_t>> kept = {{"1", 0}, {at_limit, 2}, {"4", 3}};
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(std::string(r->events[i].payload.view()), kept[i].first) << i;
    EXPECT_EQ(r->events[i].dedup_id, dedup_id(0x5, 0, 10, kept[i].second)) << i;
  }

  // A batch of nothing but such events sends nothing and still succeeds.
  auto only = make_batch(1, 0x5, 0, {beyond}, 7);
  ASSERT_TRUE(io.run(a->on_batch(only)));
  EXPECT_EQ(only->oversized.load(), 1u);
  // Redis creates a stream with its first XADD, so a missing key shows that nothing was written.
  EXPECT_EQ(server.cli({"EXISTS", "orv:shard:1"}), "0");
}

// A server that does not say its limit leaves the client's own.
TEST(RedisAdapter, UnknownBulkLimitKeepsTheDefault) {
  RedisServerOptions options;
  // Renaming a command to an empty name disables it in Redis, so the question for the limit gets
  // an error. Init has to go on regardless.
  options.extra_args = {"--rename-command", "CONFIG", ""};
  RedisServer server(options);
  IoThreads io;
  auto a = adapter_for(config_for(server.url()));
  ASSERT_TRUE(io.run(a->init()));
  EXPECT_EQ(a->max_record_len(), RespLimits{}.max_bulk_len);
  ASSERT_TRUE(io.run(a->on_batch(make_batch(0, 1, 0, {"1"}))));
}

TEST(RedisAdapter, PollPagesAndPositions) {
  RedisServer server;
  IoThreads io;
  auto a = adapter_for(config_for(server.url()));
  ASSERT_TRUE(io.run(a->init()));
  ASSERT_TRUE(io.run(a->on_batch(make_batch(1, 1, 0, {"1", "2", "3", "4", "5"}))));
  ASSERT_TRUE(io.run(a->on_batch(make_batch(4, 1, 0, {"1", "2"}))));

  // Two of five events are read, so more are announced, and next_id names the last event returned,
  // not the first one still to come.
  auto p = io.run(a->poll_shard(1, std::nullopt, 2));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->events.size(), 2u);
  EXPECT_EQ(p->next_id, p->events[1].id);
  EXPECT_TRUE(p->has_more);
  // The given position is exclusive: reading from the id of "2" starts at "3". A caller can
  // therefore pass next_id back unchanged without seeing an event twice.
  auto rest = io.run(a->poll_shard(1, p->next_id, 10));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->events.size(), 3u);
  EXPECT_EQ(std::string(rest->events[0].payload.view()), "3");
  EXPECT_FALSE(rest->has_more);
  auto after_last = io.run(a->poll_shard(1, rest->next_id, 10));
  ASSERT_TRUE(after_last);
  EXPECT_TRUE(after_last->events.empty());
  // A poll that reads no entries gives no position. A caller that polls on must keep its previous
  // one, or it would start again from the beginning.
  EXPECT_FALSE(after_last->next_id);
  EXPECT_FALSE(after_last->has_more);

  // The stream holds exactly as many entries as the limit. A full page alone must not be taken as
  // a sign that more follow.
  auto exactly = io.run(a->poll_shard(4, std::nullopt, 2));
  ASSERT_TRUE(exactly);
  EXPECT_EQ(exactly->events.size(), 2u);
  EXPECT_FALSE(exactly->has_more);
  // Nothing was written to shard 9, and a stream that does not exist reads as empty, not as an
  // error.
  auto none = io.run(a->poll_shard(9, std::nullopt, 10));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->events.empty());
  EXPECT_FALSE(none->next_id);

  // "(" alone is not a position the server accepts.
  auto empty_from = io.run(a->poll_shard(1, std::string(), 10));
  ASSERT_FALSE(empty_from);
  EXPECT_EQ(empty_from.error().kind, Kind::Transient);
}

TEST(RedisAdapter, DamagedEntriesAreSkippedButMoveThePosition) {
  RedisServer server;
  IoThreads io;
  auto a = adapter_for(config_for(server.url()));
  ASSERT_TRUE(io.run(a->init()));
  ASSERT_TRUE(io.run(a->on_batch(make_batch(0, 1, 0, {"1"}))));
  server.cli({"XADD", "orv:shard:0", "*", "other", "x"});
  // This record has no "s" and is unusable as a whole, despite its valid payload and dedup id.
  server.cli({"XADD", "orv:shard:0", "*", "d", "{\"r\":1,\"t\":1}", "dedup_id", "z"});
  server.cli({"XADD", "orv:shard:0", "*", "d", "{\"r\":2,\"t\":1,\"s\":0}", "d", "{\"r\":3,\"t\":2,\"s\":0}"});
  const std::string last = server.cli({"XADD", "orv:shard:0", "*", "d", "garbage"});
  auto r = io.run(a->poll_shard(0, std::nullopt, 10));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->events.size(), 2u);
  EXPECT_EQ(std::string(r->events[1].payload.view()), "3");  // a later "d" replaces an earlier one
  EXPECT_FALSE(r->events[1].dedup_id);
  // The last entry yields no event, yet its id becomes the position. If it did not, a reader would
  // fetch the same damaged entries again on each poll.
  EXPECT_EQ(r->next_id, last);
}

// RESP building blocks for canned stream replies.
std::string bulk(std::string_view s) { return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n"; }
// Writes just the array header; the caller must append exactly n encoded elements after it.
std::string arr(size_t n) { return "*" + std::to_string(n) + "\r\n"; }
// One XRANGE entry: an array of the id and a flat list of names and values. The fields must
// already be RESP encoded, which lets a row put integers, nils or arrays where strings belong.
std::string entry(std::string_view id, const std::vector<std::string>& fields) {
  std::string out = arr(2) + bulk(id) + arr(fields.size());
  for (const auto& f : fields) out += f;
  return out;
}

// Whatever another writer (or a broken proxy) puts into the reply, a poll
// never fails or crashes on it: unusable entries are skipped, and those with
// an id still move the position.
TEST(RedisAdapter, ForeignReplyShapesAreSkippedNotFatal) {
  const std::string rec = bulk(R"({"r":7,"t":9,"s":1})");
  struct Row {
    const char* what;
    std::string reply;
    std::vector<std::string> payloads;
    std::vector<std::optional<std::string>> dedup_ids;
    // Empty when no entry of the reply has a usable id, so the position stays where it was.
    std::optional<std::string> next_id;
  };
  // An id may be a bulk or a status string, but an integer id discards its entry even if the
  // fields are good. Invalid UTF-8 in ids becomes the replacement character EF BF BD, and a name
  // without a value at the end is ignored. Shard 65536 is one more than a uint16_t can hold.
  const std::vector<Row> rows = {
      {"not an array", ":3\r\n", {}, {}, std::nullopt},
      {"nil", "*-1\r\n", {}, {}, std::nullopt},
      {"entry not an array", arr(1) + bulk("1-0"), {}, {}, std::nullopt},
      {"entry of one element", arr(1) + arr(1) + bulk("1-0"), {}, {}, std::nullopt},
      {"integer id", arr(1) + arr(2) + ":5\r\n" + arr(2) + bulk("d") + rec, {}, {}, std::nullopt},
      {"nil fields", arr(1) + arr(2) + bulk("1-0") + "$-1\r\n", {}, {}, "1-0"},
      {"status id", arr(1) + arr(2) + "+2-0\r\n" + arr(2) + bulk("d") + rec, {"7"}, {std::nullopt}, "2-0"},
      {"id not UTF-8", arr(1) + entry("3-\xff", {bulk("d"), rec}), {"7"}, {std::nullopt}, "3-\xEF\xBF\xBD"},
      {"odd field list", arr(1) + entry("4-0", {bulk("d"), rec, bulk("dedup_id")}), {"7"}, {std::nullopt}, "4-0"},
      {"status names, dedup id as status",
       arr(1) + entry("5-0", {"+d\r\n", rec, "+dedup_id\r\n", "+a:1:0:0\r\n"}),
       {"7"},
       {"a:1:0:0"},
       "5-0"},
      {"dedup id not UTF-8", arr(1) + entry("6-0", {bulk("d"), rec, bulk("dedup_id"), bulk("x\xc3")}), {"7"},
       {"x\xEF\xBF\xBD"}, "6-0"},
      {"d of other types", arr(1) + entry("7-0", {bulk("d"), ":1\r\n", bulk("d"), arr(1) + rec, bulk("d"), "$-1\r\n"}),
       {}, {}, "7-0"},
      {"names of other types", arr(1) + entry("8-0", {":1\r\n", rec, arr(0), rec, "$-1\r\n", rec}), {}, {}, "8-0"},
      {"garbage d", arr(1) + entry("9-0", {bulk("d"), bulk(std::string("\xff\0{", 3))}), {}, {}, "9-0"},
      {"shard out of range", arr(1) + entry("10-0", {bulk("d"), bulk(R"({"r":1,"t":1,"s":65536})")}), {}, {}, "10-0"},
      {"negative time", arr(1) + entry("11-0", {bulk("d"), bulk(R"({"r":1,"t":-1,"s":1})")}), {}, {}, "11-0"},
      {"time as a float", arr(1) + entry("12-0", {bulk("d"), bulk(R"({"r":1,"t":1.0,"s":1})")}), {}, {}, "12-0"},
      {"bad base64", arr(1) + entry("13-0", {bulk("d"), bulk(R"({"b":"%%%","t":1,"s":1})")}), {}, {}, "13-0"},
      {"b not a string", arr(1) + entry("14-0", {bulk("d"), bulk(R"({"b":12,"t":1,"s":1})")}), {}, {}, "14-0"},
      {"neither r nor b", arr(1) + entry("15-0", {bulk("d"), bulk(R"({"t":1,"s":1})")}), {}, {}, "15-0"},
      {"a damaged entry between good ones",
       arr(3) + entry("16-0", {bulk("d"), rec}) + entry("16-1", {bulk("d"), bulk("{")}) +
           entry("16-2", {bulk("dedup_id"), bulk("q"), bulk("d"), bulk(R"({"r":[1],"t":2,"s":3})")}),
       {"7", "[1]"},
       {std::nullopt, "q"},
       "16-2"},
  };
  IoThreads io;
  for (const auto& row : rows) {
    FakeRespServer fake([&](const std::vector<std::string>& c) -> std::optional<std::string> {
      if (c[0] == "XRANGE") return row.reply;
      // Also answers the CONFIG GET of init, which therefore has to cope with a status where an
      // array is expected.
      return "+PONG\r\n";
    });
    auto a = adapter_for(config_for(fake.url()));
    ASSERT_TRUE(io.run(a->init())) << row.what;
    auto r = io.run(a->poll_shard(1, std::nullopt, 10));
    ASSERT_TRUE(r) << row.what << ": " << r.error().to_string();
    std::vector<std::string> payloads;
    std::vector<std::optional<std::string>> dedup_ids;
    for (const auto& ev : r->events) {
      payloads.emplace_back(ev.payload.view());
      dedup_ids.push_back(ev.dedup_id);
    }
    EXPECT_EQ(payloads, row.payloads) << row.what;
    EXPECT_EQ(dedup_ids, row.dedup_ids) << row.what;
    EXPECT_EQ(r->next_id, row.next_id) << row.what;
    EXPECT_FALSE(r->has_more) << row.what;
    // The link survives every shape: the next call goes over the same one.
    EXPECT_TRUE(io.run(a->is_healthy())) << row.what;
    // Still one connection after init, the poll and the health check, so the odd reply did not
    // make the client drop the link and reconnect.
    EXPECT_EQ(fake.connections(), 1u) << row.what;
  }
}

TEST(RedisAdapter, LifecycleStates) {
  RedisServer server;
  IoThreads io;
  auto a = adapter_for(config_for(server.url()));
  EXPECT_FALSE(io.run(a->is_healthy()));
  // An empty batch has nothing to send and succeeds even before init; a single event is enough to
  // need the connection.
  EXPECT_TRUE(io.run(a->on_batch(make_batch(0, 1, 0, {}))));
  auto early = io.run(a->on_batch(make_batch(0, 1, 0, {"1"})));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().to_string(), "adapter is shut down");
  EXPECT_EQ(io.run(a->poll_shard(0, std::nullopt, 1)).error().kind, Kind::Shutdown);

  ASSERT_TRUE(io.run(a->init()));
  // A repeated init on a running adapter succeeds and leaves it usable.
  ASSERT_TRUE(io.run(a->init()));
  EXPECT_TRUE(io.run(a->is_healthy()));
  EXPECT_TRUE(io.run(a->flush()));
  ASSERT_TRUE(io.run(a->on_batch(make_batch(0, 1, 0, {"1"}))));

  ASSERT_TRUE(io.run(a->shutdown()));
  EXPECT_FALSE(io.run(a->is_healthy()));
  EXPECT_EQ(io.run(a->on_batch(make_batch(0, 1, 1, {"2"}))).error().kind, Kind::Shutdown);
  EXPECT_EQ(io.run(a->poll_shard(0, std::nullopt, 1)).error().kind, Kind::Shutdown);

  // Shutdown is not final: another init brings the same adapter back.
  ASSERT_TRUE(io.run(a->init()));
  ASSERT_TRUE(io.run(a->on_batch(make_batch(0, 1, 1, {"2"}))));
  // One entry from before the shutdown and one from after it. The batch refused in between left
  // nothing behind.
  EXPECT_EQ(server.cli({"XLEN", "orv:shard:0"}), "2");
}

TEST(RedisAdapter, InitFailsWithConnection) {
  IoThreads io;
  // The port was free a moment ago, so the connection attempt is expected to fail. The URL carries
  // a password to check that the error text does not repeat it.
  auto a = adapter_for(config_for("redis://:Pw-canary-5@127.0.0.1:" + std::to_string(orv::testing::free_tcp_port())));
  auto r = io.run(a->init());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Connection);
  EXPECT_EQ(r.error().to_string().find("Pw-canary-5"), std::string::npos);
  EXPECT_FALSE(io.run(a->is_healthy()));

  RedisServerOptions locked_options;
  locked_options.requirepass = "Right-pw-2";
  RedisServer locked(locked_options);
  // The URL leaves out the password the server demands. During init a NOAUTH answer counts as
  // Connection, whereas the same answer to a batch is Fatal, as the next test shows.
  auto b = adapter_for(config_for("redis://127.0.0.1:" + std::to_string(locked.port())));
  auto nb = io.run(b->init());
  ASSERT_FALSE(nb);
  EXPECT_EQ(nb.error().kind, Kind::Connection);
  EXPECT_NE(nb.error().to_string().find("NOAUTH"), std::string::npos) << nb.error().to_string();
}

TEST(RedisAdapter, WriteFailuresAreClassified) {
  IoThreads io;
  struct Row {
    std::string exec_reply;
    Kind kind;
  };
  // The error code is compared as a whole word, also after a leading ERR: "ERR BUSY" can be
  // retried, but BUSYGROUP, which merely starts with the same letters, cannot.
  const std::vector<Row> rows = {
      {"-LOADING Redis is loading the dataset in memory\r\n", Kind::Transient},
      {"-NOAUTH Authentication required.\r\n", Kind::Fatal},
      {"-ERR BUSY something\r\n", Kind::Transient},
      {"-BUSYGROUP Consumer Group name already exists\r\n", Kind::Fatal},
      {"-EXECABORT Transaction discarded because of previous errors.\r\n", Kind::Fatal},
      // Per-command failure lists: the first failure decides.
      {"*2\r\n-MOVED 1 127.0.0.1:7000\r\n$3\r\n1-1\r\n", Kind::Transient},
      {"*2\r\n$3\r\n1-0\r\n-WRONGTYPE Operation against a key\r\n", Kind::Fatal},
      // EXEC that does not confirm every XADD: never taken for success.
      {"*-1\r\n", Kind::Fatal},
      {"*1\r\n$3\r\n1-0\r\n", Kind::Fatal},
      {"*2\r\n$3\r\n1-0\r\n*0\r\n", Kind::Fatal},
      {"+OK\r\n", Kind::Fatal},
  };
  for (const auto& row : rows) {
    FakeStreams fake([&](size_t) { return row.exec_reply; });
    auto a = adapter_for(config_for(fake.server.url()));
    ASSERT_TRUE(io.run(a->init()));
    // Two events, so a complete answer is an array of two ids. The rows with one id, with an empty
    // array in place of an id, or with no array at all each fall short of that.
    auto r = io.run(a->on_batch(make_batch(0, 1, 0, {"1", "2"})));
    ASSERT_FALSE(r) << row.exec_reply;
    EXPECT_EQ(r.error().kind, row.kind) << row.exec_reply << " -> " << r.error().to_string();
  }
}

// An XADD refused while the transaction is being queued (the server then
// answers EXEC with EXECABORT): the refusal of the first refused command, not
// EXECABORT, decides the kind and is what the error shows.
TEST(RedisAdapter, CommandsRefusedWhileQueuingAreClassifiedByTheFirstRefusal) {
  struct Row {
    std::string second_xadd;  // the reply to the second XADD of the batch
    Kind kind;
    const char* shown;
  };
  const std::vector<Row> rows = {
      {"-TRYAGAIN Multiple keys request during rehashing of slot\r\n", Kind::Transient, "TRYAGAIN"},
      {"-ERR LOADING Redis is loading\r\n", Kind::Transient, "LOADING"},
      {"-NOPERM this user has no permissions to run the 'xadd' command\r\n", Kind::Fatal, "NOPERM"},
      {"-OOM command not allowed when used memory > 'maxmemory'.\r\n", Kind::Fatal, "OOM"},
  };
  IoThreads io;
  for (const auto& row : rows) {
    std::atomic<int> xadds{0};
    FakeRespServer fake([&](const std::vector<std::string>& c) -> std::optional<std::string> {
      // The first and third XADD are queued normally, so the refusal has to be picked out from
      // among good replies.
      if (c[0] == "XADD") return ++xadds == 2 ? row.second_xadd : std::string("+QUEUED\r\n");
      if (c[0] == "EXEC") return "-EXECABORT Transaction discarded because of previous errors.\r\n";
      // Restarts the count, so in any transaction it is the second XADD that gets refused.
      if (c[0] == "MULTI") xadds = 0;
      return "+OK\r\n";
    });
    auto a = adapter_for(config_for(fake.url()));
    ASSERT_TRUE(io.run(a->init()));
    auto r = io.run(a->on_batch(make_batch(0, 1, 0, {"1", "2", "3"})));
    ASSERT_FALSE(r) << row.second_xadd;
    EXPECT_EQ(r.error().kind, row.kind) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(row.shown), std::string::npos) << r.error().to_string();
    EXPECT_EQ(r.error().to_string().find("EXECABORT"), std::string::npos) << r.error().to_string();
  }
}

TEST(RedisAdapter, SilentServerGivesTheTimeoutTexts) {
  // Flipped after init, which needs answers to succeed. It is declared before the fake because the
  // handler refers to it.
  std::atomic<bool> silent{false};
  FakeRespServer fake([&](const std::vector<std::string>&) -> std::optional<std::string> {
    // No value means that nothing is sent: the connection stays open and the client waits until
    // its own deadline.
    if (silent) return std::nullopt;
    return "+PONG\r\n";
  });
  IoThreads io;
  RedisAdapterConfig c = config_for(fake.url());
  c.command_timeout = 50ms;
  auto a = adapter_for(c);
  ASSERT_TRUE(io.run(a->init()));
  silent = true;
  auto w = io.run(a->on_batch(make_batch(0, 1, 0, {"1"})));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "transient error: Redis command timeout");
  auto p = io.run(a->poll_shard(0, std::nullopt, 10));
  ASSERT_FALSE(p);
  // Reads and writes share the 50 ms deadline but name the timeout differently, so a log shows
  // which of the two was stuck.
  EXPECT_EQ(p.error().to_string(), "transient error: Redis XRANGE timeout");
  EXPECT_FALSE(io.run(a->is_healthy()));
}

TEST(RedisAdapter, NoauthAfterReconnectIsFatalAndBusyIsTransient) {
  RedisServerOptions busy_options;
  // The threshold is in milliseconds: after 10 ms of a running script, the server begins to answer
  // other clients with BUSY.
  busy_options.extra_args = {"--busy-reply-threshold", "10"};
  RedisServer server(busy_options);
  IoThreads io(3);
  auto a = adapter_for(config_for(server.url()));
  ASSERT_TRUE(io.run(a->init()));

  // A script that runs until killed makes the server answer BUSY.
  auto runner = io.run(Client::open(server.url())->connect());
  ASSERT_TRUE(runner);
  // Spawned and not awaited, since EVAL returns only once the script is killed further down.
  auto script = io.spawn((*runner)->command(std::move(Command("EVAL").arg("while true do end").arg(int64_t{0}))));
  bus::AdapterResult<void> w;
  // The script may not have started yet, so early batches can still succeed. The loop writes until
  // one fails, pausing 10 ms after each success, for at most 500 tries.
  for (int i = 0; i < 500 && w; ++i) {
    w = io.run(a->on_batch(make_batch(0, 1, static_cast<uint64_t>(i), {"1"})));
    if (w) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, Kind::Transient) << w.error().to_string();
  EXPECT_NE(w.error().to_string().find("BUSY"), std::string::npos);
  // Redis can kill a script that has not written anything, which holds for this empty loop. The
  // kill also ends the pending EVAL, whose result is then collected.
  server.cli({"SCRIPT", "KILL"});
  (void)script.get();

  // The server starts to require a password; the adapter's link is dropped
  // and comes back unauthenticated.
  server.cli({"CONFIG", "SET", "requirepass", "Later-pw-3"});
  // Client calls from here on need the new password, so the helper has to know it before the
  // CLIENT KILL below.
  server.set_password("Later-pw-3");
  server.cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  bus::AdapterResult<void> n;
  // The first batch may still meet the dropped link and fail as Transient. A few attempts give the
  // client room to reconnect and meet the password check.
  for (int i = 0; i < 3; ++i) {
    n = io.run(a->on_batch(make_batch(0, 1, 1000, {"1"})));
    if (!n && n.error().kind == Kind::Fatal) break;
  }
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, Kind::Fatal);
  EXPECT_NE(n.error().to_string().find("NOAUTH"), std::string::npos) << n.error().to_string();
}

TEST(RedisAdapter, HealthFollowsTheServerThroughARestart) {
  RedisServer server;
  IoThreads io;
  auto a = adapter_for(config_for(server.url()));
  ASSERT_TRUE(io.run(a->init()));
  ASSERT_TRUE(io.run(a->is_healthy()));
  server.kill();
  EXPECT_FALSE(io.run(a->is_healthy()));
  auto w = io.run(a->on_batch(make_batch(0, 1, 0, {"1"})));
  ASSERT_FALSE(w);
  // A lost connection is worth a retry, so the kind must not be Fatal, or the batch would be given
  // up while the server restarts.
  EXPECT_EQ(w.error().kind, Kind::Transient) << w.error().to_string();
  server.start();
  // No new init and no waiting: the health check itself has to bring back the connection, and the
  // write after it uses the same adapter.
  EXPECT_TRUE(io.run(a->is_healthy()));
  EXPECT_TRUE(io.run(a->on_batch(make_batch(0, 1, 0, {"1"}))));
}

}  // namespace
}  // namespace orv::redis
