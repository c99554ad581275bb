// The A2A task service on real nodes over loopback UDP: catalog pages,
// prepare, submit, status and cancel from callers on other nodes, start-up
// refusals, the free path's caps, outcome writes the journal refused, a
// paid service behind a scripted gate, and a service restarted on the
// journal a dead one left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "a2a/body.h"
#include "a2a/journal/journal_backend.h"
#include "a2a/service/client.h"
#include "a2a/service/service.h"
#include "mesh/test_support.h"
#include "support/temp_dir.h"

namespace orv::a2a {
namespace {

using namespace orv::mesh;
using namespace orv::mesh::testing;
using orv::testing::TestRuntime;
using namespace std::chrono_literals;
namespace j = journal;

// Polls every 10 ms for up to 60 s, because a run, its table state and its journal write finish on
// the runtime's threads some time after the acknowledgement. The predicate is tried once more
// after the deadline, so a condition that came true during the last sleep still counts.
bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// By prompt: "hold…" runs until cancelled, "fail" fails, "long:N" answers a
// result reference of N bytes, anything else answers "ref:<prompt>".
class ScriptedExecutor final : public TaskExecutor {
 public:
  // Counted on entry, before the prompt is looked at, so failed and held runs are included. A test
  // that expects 0 here proves that nothing was launched at all.
  std::atomic<int> runs{0};
  // Guards `runs_by_id`, which the executor's coroutines write while the test thread reads it.
  std::mutex mu;
  // Keyed by the bare task id, although ids belong to a submitter. Two nodes that submit "t1"
  // share one count, so a check for exactly one run has to come before the second node submits.
  std::map<std::string, int> runs_by_id;

  asio::awaitable<Result<std::string, std::string>> run(TaskBrief brief, CancellationToken) override {
    ++runs;
    {
      // The lock lives in its own block so that it is released before the `co_await` below. A
      // coroutine may resume on another thread, and a `std::mutex` must be unlocked by the thread
      // that locked it.
      std::lock_guard lock(mu);
      ++runs_by_id[brief.task_id];
    }
    if (brief.prompt.starts_with("hold")) {
      // The token parameter is unnamed, so this run does not watch for a cancel itself; whoever
      // awaits it has to end the sleep. The hour is far beyond the 60 s of `eventually`, so a
      // cancel that did not arrive shows as a timeout in the test.
      co_await sleep_for(std::chrono::hours(1));
      co_return fail(std::string("woke without a cancel"));
    }
    if (brief.prompt == "fail") co_return fail(std::string("boom"));
    // `substr(5)` skips the five characters of "long:", so "long:6000" answers 6000 times 'r'.
    // `std::stoul` throws when no number follows the colon.
    if (brief.prompt.starts_with("long:")) co_return std::string(std::stoul(brief.prompt.substr(5)), 'r');
    co_return "ref:" + brief.prompt;
  }
  // Indexing the map inserts a zero for an id that has not run, so asking about a refused task
  // answers 0. It also means that reading changes the map and needs the lock.
  int runs_of(const std::string& id) {
    std::lock_guard lock(mu);
    return runs_by_id[id];
  }
};

// Builds an offer whose numbers the tests rely on. A prompt of 200 bytes is accepted and one of
// 201 refused, and the 600 s reservation time turns a payment at 1000 into an expiry of 1600. The
// revision "r1" is the one `brief` names. Passing no pricing makes the offer fit a free catalog
// entry.
A2aOffer offer(std::string id, std::optional<std::string> pricing = std::nullopt) {
  A2aOffer o;
  o.service_id = std::move(id);
  o.revision = "r1";
  o.pricing_terms = std::move(pricing);
  o.bounds = {200, 4, 4, 32, 16};
  o.reservation_ttl_secs = 600;
  o.reservation_retention_secs = 3600;
  o.retention_secs = 3600;
  return o;
}

// Files each offer under its own service id with one `paid` flag for the whole list. Tests that
// need a key unlike its offer, or paid and free services side by side, call `emplace` on the
// catalog themselves.
A2aCatalog catalog_of(std::vector<A2aOffer> offers, bool paid = false) {
  A2aCatalog c;
  for (auto& o : offers) {
    // The key is copied out first because the offer is moved in the `emplace` call. Reading
    // `o.service_id` inside that call could see the moved-from string, as the order in which
    // arguments are evaluated is not fixed.
    std::string key = o.service_id;
    c.emplace(std::move(key), CatalogEntry{paid, std::move(o)});
  }
  return c;
}

// A brief for the service and revision that `offer("echo")` announces. Two calls with the same
// arguments give equal briefs, which the resubmission tests need: the same id with another prompt
// is a clash, not a repeat.
TaskBrief brief(std::string id, std::string prompt, std::string service = "echo") {
  TaskBrief b;
  b.task_id = std::move(id);
  b.prompt = std::move(prompt);
  b.service = std::move(service);
  b.revision = "r1";
  return b;
}

// Three nodes under one pre-shared key, with `caller` and `other` each paired to `provider` and
// not to one another. The second caller shows that task ids are scoped by submitter. Member order
// matters on destruction: the runtime is declared first and so outlives the nodes and the handle.
struct Mesh {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> caller, other, provider;
  std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
  Mesh() {
    caller = build(rt, test_config(psk));
    other = build(rt, test_config(psk));
    provider = build(rt, test_config(psk));
    pair_up(rt, caller, provider);
    pair_up(rt, other, provider);
    caller->start(rt.runtime());
    other->start(rt.runtime());
    provider->start(rt.runtime());
  }
  ~Mesh() {
    // Stopped by hand because members are destroyed after this body has run. Without it the
    // services would still be registered while the provider shuts down.
    handle.stop();
    rt.block_on(caller->shutdown());
    rt.block_on(other->shutdown());
    rt.block_on(provider->shutdown());
  }
  // The service currently running on `provider`. Tests stop it and serve again to imitate a
  // restart, while the nodes and the executor with its run counts stay the same.
  A2aServeHandle handle;

  // Hands the result back without storing it, so a test can look at a refusal while `handle` keeps
  // the service already running. With no table given a fresh one is made, so a restarted service
  // knows earlier tasks only through its journal.
  Result<A2aServeHandle, A2aConfigError> serve(A2aServiceConfig config,
                                               std::shared_ptr<A2aTaskTable> table = nullptr) {
    return A2aService::serve(provider, table ? table : std::make_shared<A2aTaskTable>(), executor, std::move(config),
                             &rt.runtime());
  }
  void serve_ok(A2aServiceConfig config, std::shared_ptr<A2aTaskTable> table = nullptr) {
    // The new service is started before the assignment below would stop the old one. A test that
    // restarts has to call `handle.stop()` first, or this start is refused because the service
    // names are already taken on the node.
    auto h = serve(std::move(config), std::move(table));
    // In a helper a failed ASSERT returns from the helper alone, and the calling test goes on with
    // `handle` unchanged.
    ASSERT_TRUE(h) << h.error().to_string();
    handle = std::move(*h);
  }
  // Needs a service started by `serve_ok`, since the pointer is dereferenced unchecked.
  A2aService& service() { return *handle.service(); }
  uint64_t target() const { return provider->node_id(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  A2aClient client(const std::shared_ptr<MeshNode>& n) const { return A2aClient(n); }

  // A refusal is an ordinary answer and comes back as an acknowledgement with `accepted` false. A
  // failed call or an unreadable reply throws, which gtest reports as a test failure. Without
  // `from` the submitter is `caller`.
  TaskAck submit(const TaskBrief& b, const std::shared_ptr<MeshNode>& from = nullptr) {
    auto r = run(client(from ? from : caller).submit_task(target(), b));
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  // An empty result stands for the service's null answer, given for an unknown id, for another
  // node's task and when the journal cannot be read. A reply refused for its size is an error and
  // throws here, so the test for that asks the client directly.
  std::optional<TaskRecord> status(const std::string& id, const std::shared_ptr<MeshNode>& from = nullptr) {
    auto r = run(client(from ? from : caller).status(target(), id));
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  // False is a normal answer: the id is unknown to this submitter, or the task has already ended.
  bool cancel(const std::string& id, const std::shared_ptr<MeshNode>& from = nullptr) {
    auto r = run(client(from ? from : caller).cancel(target(), id));
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  PrepareReply prepare(const TaskBrief& b) {
    auto r = run(client(caller).prepare(target(), b));
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  // Sends the body exactly as given, which lets tests send malformed requests and leave out
  // payment headers that the client would add. Task, status and cancel expect the byte-array form
  // made by `encode_body_bytes`, while describe takes plain JSON.
  RpcCallResult raw(std::string service, std::string_view body, std::vector<rpc::Header> headers = {}) {
    RpcCallOptions o;
    o.request_headers = std::move(headers);
    o.deadline = std::chrono::steady_clock::now() + 60s;
    // The view's bytes are copied into a shared buffer, so the request does not depend on the
    // caller's string.
    auto shared = std::make_shared<const std::vector<uint8_t>>(body.begin(), body.end());
    return rt.block_on(MeshRpc(caller).call_unary(target(), std::move(service), shared, std::move(o)));
  }
  // Folds a status into one string for comparing: the tag "completed" with payload "ref:hello"
  // gives "completed:ref:hello", an empty payload leaves the bare tag as in "running", and no
  // record gives "null".
  std::string state_of(const std::string& id) {
    auto s = status(id);
    return s ? std::string(s->state.tag()) + (s->state.payload.empty() ? "" : ":" + s->state.payload) : "null";
  }
};

// A call answered with a failing status arrives as an error, with the service's text in `detail`.
// Reading both sides here lets a test compare the text without caring which way the call ended.
std::string body_text(const RpcCallResult& r) {
  if (!r) return r.error().detail;
  return {r->body.begin(), r->body.end()};
}
// Takes the status from whichever side of the result holds it, so an answered call and a refused
// one can be compared alike.
uint16_t status_of(const RpcCallResult& r) { return r ? r->status : r.error().status; }

// ---------------------------------------------------------------------------

TEST(A2aServiceStartup, RefusesCatalogsThatCannotBeServedHonestly) {
  const std::string key_text =
      "paid A2A service is misconfigured and must not degrade to free: catalog key Echo holds an offer for service "
      "echo; a commitment is computed against the offer, so a caller would be admitted under terms it never saw — "
      "fix the configuration, or publish the service as free";
  // An empty `text` means that the full wording is not compared. For those cases the loop below
  // picks its extra checks by how `name` starts, so renaming such a case silently drops its check.
  struct Case {
    std::string name;
    std::function<void(A2aServiceConfig&)> setup;
    std::string text;
  };
  // Room for the prompt of a brief naming service "echo" revision "r1":
  // 1387 minus the probe's 195 bytes.
  const uint64_t room = 1387 - to_json(TaskBrief{std::string(128, 't'), "", {}, {}, "echo", "r1"}).size();
  std::vector<Case> cases = {
      {"key differs by case",
       [](A2aServiceConfig& c) {
         // Emplaced directly because `catalog_of` would file the offer under "echo" and the two
         // names could not differ.
         c.catalog.emplace("Echo", CatalogEntry{false, offer("echo")});
       },
       key_text},
      {"free with pricing",
       [](A2aServiceConfig& c) { c.catalog = catalog_of({offer("echo", "{}")}, false); },
       "tool `echo` announces pricing_terms but this serve path cannot enforce payment — serve paid tools via "
       "Zivo::serve_tool_paid, or publish via ServerPublisher::publish_tools with payment_admission"},
      {"paid without pricing",
       [](A2aServiceConfig& c) { c.catalog = catalog_of({offer("echo")}, true); },
       "tool `echo` is served through the payment gate but announces no pricing_terms — attach terms to the "
       "descriptor, or serve it free via Zivo::serve_tool"},
      {"paid, no gate and no journal: the gate is named first",
       [](A2aServiceConfig& c) { c.catalog = catalog_of({offer("echo", "{}")}, true); },
       "paid A2A service is misconfigured and must not degrade to free: the catalog prices at least one service but "
       "no TaskAdmissionGate is configured; a paid service is never served free — fix the configuration, or publish "
       "the service as free"},
      {"prompt bound one over the room",
       [room](A2aServiceConfig& c) {
         // The room is 1387 - 195 = 1192 bytes. A bound of 1193 makes the longest brief 195 + 1193
         // = 1388 bytes, one over the limit, and the message has to name 1192 as the largest bound
         // that could be announced.
         auto o = offer("echo");
         o.bounds.max_prompt_bytes = room + 1;
         c.catalog = catalog_of({o});
       },
       "a2a service bounds cannot be honored by the wire: service echo cannot be served: it announces "
       "max_prompt_bytes " + std::to_string(room + 1) + " but a brief carrying a prompt that long encodes to 1388 "
       "bytes, over the 1387-byte wire limit — the task id, the service and revision names and the JSON structure "
       "come out of the same budget, so the advertised ceiling could never be used and a caller sizing real work "
       "against it would send a request that is never delivered rather than one that is refused; announce at most " +
       std::to_string(room)},
      {"a huge prompt bound is reported, not built",
       [](A2aServiceConfig& c) {
         auto o = offer("echo");
         // The reported size has to stop at the largest 64-bit value. Plain addition would wrap,
         // as 195 more than this bound is 194, which would pass the 1387-byte check. A probe
         // prompt of this length could not be built either, so the size must be calculated.
         o.bounds.max_prompt_bytes = UINT64_MAX;
         c.catalog = catalog_of({o});
       },
       ""},
      {"service name leaves no room",
       [](A2aServiceConfig& c) {
         // The probe's 195 bytes include the four of "echo", so this name brings the fixed part to
         // 195 - 4 + 1300 = 1491 bytes, already over 1387 with an empty prompt. The room left must
         // be given as 0; an unsigned 1387 - 1491 would wrap to a huge number.
         auto o = offer(std::string(1300, 's'));
         o.bounds.max_prompt_bytes = 1;
         c.catalog = catalog_of({o});
       },
       ""},
  };
  // `check_config` is static and needs no node, so these cases run without a mesh.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    A2aServiceConfig config;
    c.setup(config);
    auto r = A2aService::check_config(config);
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
    if (c.name.starts_with("a huge")) {
      EXPECT_NE(text.find("encodes to 18446744073709551615 bytes"), std::string::npos) << text;
    }
    if (c.name.starts_with("service name")) {
      EXPECT_TRUE(text.ends_with("announce at most 0")) << text;
    }
  }

  // The limit is inclusive: a bound of exactly 1192 fills the 1387 bytes and is accepted, where
  // 1193 was refused above.
  A2aServiceConfig exact;
  auto o = offer("echo");
  o.bounds.max_prompt_bytes = room;
  exact.catalog = catalog_of({o});
  EXPECT_TRUE(A2aService::check_config(exact));

  A2aServiceConfig no_journal;
  no_journal.catalog = catalog_of({offer("echo", "{}")}, true);
  // A gate has to be present to reach the journal check, because a configuration lacking both is
  // refused for the gate first. What it would answer does not matter, as the check does not run a
  // submission.
  struct NoGate final : TaskAdmissionGate {
    asio::awaitable<std::variant<GateRedeemed, GateFailure>> admit(std::string, std::string, std::vector<uint8_t>,
                                                                   std::string) override {
      co_return GateRedeemed{};
    }
  };
  no_journal.gate = std::make_shared<NoGate>();
  EXPECT_EQ(A2aService::check_config(no_journal).error().to_string(),
            "paid A2A service is misconfigured and must not degrade to free: the catalog prices at least one service "
            "but no admission journal is configured; a paid launch must be claimed durably before it runs — fix the "
            "configuration, or publish the service as free");

  A2aServiceConfig big_page;
  auto fat = offer("echo");
  // A single offer has to fit into one reply. The description alone is 7100 bytes, over the
  // 7084-byte packet limit quoted by the status test below, so no split into pages could deliver
  // it.
  fat.description = std::string(7100, 'd');
  big_page.catalog = catalog_of({fat});
  EXPECT_TRUE(A2aService::check_config(big_page).error().to_string().starts_with(
      "a2a service bounds cannot be honored by the wire: service echo cannot be served: its offer is "));
}

// Start-up is all or nothing in both directions: a refused configuration leaves no service behind,
// and a refused second start does not disturb the first.
TEST(A2aServiceStartup, ARefusedStartRegistersNothingAndASecondServeIsRefused) {
  Mesh m;
  A2aServiceConfig bad;
  bad.catalog = catalog_of({offer("echo", "{}")}, false);
  ASSERT_FALSE(m.serve(std::move(bad)));
  // Describe needs no catalog entry or admission to answer, so a failed call here shows that the
  // service itself was not registered.
  auto call = m.raw(std::string(kDescribeService), "{}");
  EXPECT_FALSE(call) << "nothing may be served after a refused start";

  A2aServiceConfig good;
  good.catalog = catalog_of({offer("echo")});
  // Passed by copy, so that the very same configuration can be tried again on the next line. The
  // refusal is then due to the names being taken, not to the settings.
  m.serve_ok(good);
  auto again = m.serve(good);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "already serving service `orv.a2a.task` on this node");
  // The first service is still served whole.
  EXPECT_EQ(m.submit(brief("t1", "hi")).accepted, true);
}

TEST(A2aServiceDescribe, PagesTheCatalogAcrossNodes) {
  Mesh m;
  {
    A2aServiceConfig empty;
    // An empty catalog is a valid configuration. It is served and answers an empty page with a
    // count of zero instead of being refused at start.
    m.serve_ok(empty);
    auto r = m.raw(std::string(kDescribeService), "{}");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(body_text(r), R"({"offers":[],"services":0})");
    // Frees the five service names, which the second `serve_ok` of this test needs.
    m.handle.stop();
  }
  std::vector<A2aOffer> offers;
  for (std::string id : {"a", "b", "c"}) {
    auto o = offer(id);
    // The size sets the page break: two offers take at least 5800 bytes and fit under the
    // 7084-byte packet limit, a third would bring the page to at least 8700 and has to wait for
    // the next one.
    o.description = std::string(2900, 'x');
    offers.push_back(o);
  }
  A2aServiceConfig config;
  config.catalog = catalog_of(offers);
  m.serve_ok(config);

  auto first = parse_catalog_page(body_text(m.raw(std::string(kDescribeService), "{}")));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->offers.size(), 2u);
  // `next` is the last id on this page, not the first of the following one. It is passed back as
  // `after`, which excludes it, so the second page starts with "c".
  EXPECT_EQ(first->next, std::optional<std::string>("b"));
  EXPECT_EQ(first->services, 3u);
  auto second = parse_catalog_page(body_text(m.raw(std::string(kDescribeService), R"({"after":"b"})")));
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->offers.size(), 1u);
  EXPECT_EQ(second->offers[0].service_id, "c");
  EXPECT_FALSE(second->next);
  // A cursor past the last id gives an empty page without `next`, not an error. `services` still
  // counts the whole catalog.
  auto past = m.raw(std::string(kDescribeService), R"({"after":"zz"})");
  EXPECT_EQ(body_text(past), R"({"offers":[],"services":3})");

  // The client follows the pages itself and returns one joined list. Comparing the last offer
  // whole checks both the second page and that the fields survive the encoding.
  auto all = m.run(m.client(m.caller).catalog(m.target()));
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2], offers[2]);

  // The request must be an object, with `after` a string given at most once. A repeated key is
  // refused as a bad request instead of letting one of the two values win.
  for (std::string_view bad : {"null", "[]", R"({"after":1})", R"({"after":"a","after":"b"})"}) {
    auto r = m.raw(std::string(kDescribeService), bad);
    EXPECT_EQ(status_of(r), kStatusBadRequest) << bad;
    EXPECT_TRUE(body_text(r).starts_with("orv.a2a.describe request is not an A2aCatalogRequest: a2a decode error: "))
        << body_text(r);
  }
}

// Sets no journal, so the service keeps admissions in memory. That is allowed for a free catalog;
// a priced one is refused at start without a journal.
A2aServiceConfig free_echo() {
  A2aServiceConfig c;
  c.catalog = catalog_of({offer("echo")});
  return c;
}

TEST(A2aServiceFree, SubmitStatusCancelAcrossNodes) {
  Mesh m;
  m.serve_ok(free_echo());

  // The acknowledgement reports the admission, not the result, so the finished state has to be
  // waited for.
  auto ack = m.submit(brief("t1", "hello"));
  EXPECT_EQ(ack, TaskAck::accept("t1"));
  ASSERT_TRUE(eventually([&] { return m.state_of("t1") == "completed:ref:hello"; })) << m.state_of("t1");
  // The same brief again is acknowledged and does not run again.
  EXPECT_EQ(m.submit(brief("t1", "hello")), TaskAck::accept("t1"));
  // Has to stay ahead of the submission from `other` below, which also uses the id "t1" and would
  // raise this count to 2.
  EXPECT_EQ(m.executor->runs_of("t1"), 1);
  // Another prompt under that id is refused; another node has its own ids.
  auto clash = m.submit(brief("t1", "other"));
  EXPECT_EQ(clash, TaskAck::refuse("task id t1 already names a different brief for this submitter; re-submitting "
                                   "an id is idempotent only for an identical brief"));
  // Ids are kept per submitter. To `other` the task does not exist: its status is null, its cancel
  // answers false, and it may submit a different prompt under the same id without a clash.
  EXPECT_EQ(m.status("t1", m.other), std::nullopt);
  EXPECT_FALSE(m.cancel("t1", m.other));
  EXPECT_EQ(m.submit(brief("t1", "other"), m.other), TaskAck::accept("t1"));

  // A failing executor, then a cancelled run.
  m.submit(brief("f", "fail"));
  ASSERT_TRUE(eventually([&] { return m.state_of("f") == "failed:boom"; }));
  EXPECT_EQ(m.submit(brief("h", "hold")), TaskAck::accept("h"));
  // Waits for the run to begin, so that the cancel meets a running task and not one still on its
  // way to launch.
  ASSERT_TRUE(eventually([&] { return m.state_of("h") == "running"; })) << m.state_of("h");
  EXPECT_TRUE(m.cancel("h"));
  ASSERT_TRUE(eventually([&] { return m.state_of("h") == "cancelled"; })) << m.state_of("h");
  // The task has ended by now, so a second cancel has nothing to stop and answers false, just as
  // for an unknown id.
  EXPECT_FALSE(m.cancel("h"));
  EXPECT_FALSE(m.cancel("nobody"));
  EXPECT_EQ(m.status("nobody"), std::nullopt);

  // The finished states reach the journal.
  ASSERT_TRUE(eventually([&] {
    // The state seen through status can be ahead of the journal, as the outcome is written
    // separately, so this is polled too. `r && *r` tells a failed read from a missing record
    // before the record is used.
    auto r = m.run(m.service().journal()->get(AdmissionOwner::peer(m.caller->node_id()), "h"));
    return r && *r && (*r)->state.kind == j::AdmissionKind::Terminal;
  }));
}

TEST(A2aServiceFree, BadInputsAreAnsweredNotFailed) {
  Mesh m;
  m.serve_ok(free_echo());
  // Unwraps two layers: the reply body is a JSON array of byte values, and those bytes are the
  // acknowledgement's own JSON. Failing at either layer throws, so a broken reply cannot pass for
  // a refusal.
  auto ack_of = [](const RpcCallResult& r) {
    auto bytes = read_body_bytes(body_text(r));
    if (!bytes) throw std::runtime_error(bytes.error());
    auto ack = TaskAck::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!ack) throw std::runtime_error(ack.error());
    return *ack;
  };
  // The brief's JSON itself instead of its byte array.
  auto plain = ack_of(m.raw(std::string(kTaskService), to_json(brief("t", "x"))));
  EXPECT_FALSE(plain.accepted);
  EXPECT_EQ(plain.task_id, "");
  EXPECT_TRUE(plain.reason->starts_with("a2a decode error: ")) << *plain.reason;

  struct Case {
    TaskBrief brief;
    std::string reason_start;
  };
  // Both refusals use the id "t", and the brief accepted afterwards uses it again. This shows that
  // a refused submission does not occupy its id. The accepted prompt has exactly 200 bytes, the
  // limit itself.
  std::vector<Case> cases = {
      {brief("t", "x", "nope"), "no service named nope is served here"},
      {brief("t", std::string(201, 'p')), "brief exceeds the offered limit for prompt_bytes: at most 200"},
  };
  for (const auto& c : cases) {
    auto ack = m.submit(c.brief);
    EXPECT_FALSE(ack.accepted);
    EXPECT_TRUE(ack.reason->find(c.reason_start) != std::string::npos) << *ack.reason;
  }
  EXPECT_EQ(m.submit(brief("t", std::string(200, 'p'))).accepted, true);

  // Status and cancel bodies that name no task.
  for (std::string_view body : {"[49]", "5", "[34,116,34,32,120]"}) {
    // A body that does not read as a task id gets the answer an unknown task would get, null from
    // status and false from cancel, and the call itself succeeds.
    auto st = m.raw(std::string(kStatusService), body);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(body_text(st), encode_body_bytes(std::string_view("null")));
    auto ca = m.raw(std::string(kCancelService), body);
    EXPECT_EQ(body_text(ca), "[102,97,108,115,101]");
  }

  // A status record over one packet is refused with its size.
  m.submit(brief("big", "long:6000"));
  // The reply is written as decimal byte values, so a 6000-byte reference grows to about 24000
  // bytes, as each 'r' takes "114,". That is far over 7084. Polling is needed because the record
  // is still small until the run has finished.
  ASSERT_TRUE(eventually([&] {
    auto r = m.run(m.client(m.caller).status(m.target(), "big"));
    return !r && r.error().kind == A2aClientErrorKind::ReplyTooLarge;
  }));
  auto raw = m.raw(std::string(kStatusService), encode_body_bytes(task_id_request_json("big")));
  EXPECT_EQ(status_of(raw), kStatusReplyTooLarge);
  EXPECT_TRUE(body_text(raw).starts_with("status record is ")) << body_text(raw);
  EXPECT_TRUE(body_text(raw).ends_with(" bytes on the wire, over the 7084-byte per-packet limit; a reply that large is "
                                       "never delivered, so it is refused instead"));
}

// Once stuck, never answers: a submission behind it is pending until its
// call goes away.
class StuckPreflight final : public TaskPreflight {
 public:
  // Off at first, because the preflight also runs at prepare and the reservation has to succeed
  // before the submission is made to hang.
  std::atomic<bool> stuck{false};
  // Tells the test that the submission has reached the preflight. A cancel sent earlier might end
  // the call before there was anything to release.
  std::atomic<bool> entered{false};
  asio::awaitable<std::optional<std::string>> check(AdmissionOwner, A2aOffer, TaskBrief) override {
    if (!stuck) co_return std::nullopt;
    entered = true;
    co_await sleep_for(std::chrono::hours(1));
    co_return std::nullopt;
  }
};

TEST(A2aServiceFree, AnAbandonedSubmissionReleasesItsEntryAndItsDecision) {
  Mesh m;
  auto config = free_echo();
  // Made here and kept by the test, so that the record's `deciding` mark can be read straight from
  // the journal.
  auto journal = std::make_shared<j::MemoryJournalBackend>();
  config.journal = journal;
  auto preflight = std::make_shared<StuckPreflight>();
  config.preflight = preflight;
  m.serve_ok(config);
  const auto b = brief("gone", "hi");
  ASSERT_EQ(m.prepare(b).kind, PrepareReply::Kind::Reservation);
  preflight->stuck = true;
  const auto owner = AdmissionOwner::peer(m.caller->node_id());

  // The handler is called directly with a context built by hand, which lets the test cancel its
  // coroutine as a vanished caller would. The caller fields have to name the node that prepared,
  // or the submission would belong to another owner and miss the reservation.
  rpc::HandlerContext ctx;
  ctx.service = std::string(kTaskService);
  const std::string body = encode_body_bytes(to_json(b));
  ctx.body.assign(body.begin(), body.end());
  ctx.caller_origin = m.caller->identity().origin_hash();
  ctx.caller_node = m.caller->node_id();
  CancellationSource abandon;
  auto service = m.handle.service();
  // The lambda captures nothing and takes its values as parameters, because parameters live in the
  // coroutine's frame while captures would die with the temporary lambda. `ctx` goes in by
  // reference and has to outlive the job, which is joined below.
  auto job = spawn(m.rt.runtime(), [](std::shared_ptr<A2aService> service, rpc::HandlerContext& ctx,
                                      CancellationToken token) -> asio::awaitable<void> {
    (void)co_await with_cancel(token, service->handle_task(ctx));
  }(service, ctx, abandon.token()));
  ASSERT_TRUE(eventually([&] { return preflight->entered.load(); }));
  // True while the journal holds a decision open on this record. An abandoned submission that left
  // it set would leave the admission marked as being decided with nobody left to decide it.
  auto deciding = [&] {
    auto r = m.run(journal->get(owner, "gone"));
    return r && *r && (*r)->deciding;
  };
  EXPECT_TRUE(deciding());
  abandon.cancel();
  ASSERT_TRUE(job.join_blocking());
  // Checked at once, since the table entry has to be gone when the handler's coroutine has ended.
  // The journal is polled on the next line instead, because its decision may be closed a little
  // later.
  EXPECT_FALSE(service->table()->find(owner, "gone"));
  ASSERT_TRUE(eventually([&] { return !deciding(); }));
  EXPECT_EQ(m.executor->runs_of("gone"), 0);
}

// Slow on purpose, so identical submissions meet while the first is pending.
class SlowPreflight final : public TaskPreflight {
 public:
  // Counts the preflight's runs, which shows how many of the concurrent submissions went through
  // an admission of their own.
  std::atomic<int> checks{0};
  asio::awaitable<std::optional<std::string>> check(AdmissionOwner, A2aOffer, TaskBrief b) override {
    ++checks;
    co_await sleep_for(200ms);
    if (b.prompt == "refuse") co_return std::string("not today");
    co_return std::nullopt;
  }
};

// Sends six identical submissions at once, first with a prompt the preflight lets through and then
// with one it refuses. The callers have to get the same answer in both rounds, so a refusal is
// shared just as an acceptance is.
TEST(A2aServiceFree, IdenticalConcurrentSubmissionsShareOneAdmission) {
  Mesh m;
  auto config = free_echo();
  auto preflight = std::make_shared<SlowPreflight>();
  config.preflight = preflight;
  m.serve_ok(config);
  for (std::string prompt : {"hi", "refuse"}) {
    SCOPED_TRACE(prompt);
    const auto b = brief("same-" + prompt, prompt);
    constexpr int kCallers = 6;
    // Sized once and not resized afterwards, because each job holds a reference to its own slot.
    // The slots are read after the joins below.
    std::vector<std::optional<Result<TaskAck, A2aClientError>>> acks(kCallers);
    std::vector<JoinHandle> jobs;
    const int checks_before = preflight->checks.load();
    for (int i = 0; i < kCallers; ++i) {
      jobs.push_back(spawn(m.rt.runtime(), [](A2aClient c, uint64_t target, TaskBrief b,
                                              std::optional<Result<TaskAck, A2aClientError>>& out)
                                               -> asio::awaitable<void> {
        out = co_await c.submit_task(target, b);
      }(m.client(m.caller), m.target(), b, acks[i])));
    }
    for (auto& j : jobs) ASSERT_TRUE(j.join_blocking());
    const TaskAck expected = prompt == "hi" ? TaskAck::accept(b.task_id) : TaskAck::refuse("not today");
    for (auto& a : acks) {
      ASSERT_TRUE(a && *a) << (a ? (*a).error().message : "no answer");
      EXPECT_EQ(**a, expected);
    }
    // Later identical submissions waited on the first one's admission: the
    // preflight ran once for all those that met it pending.
    EXPECT_LT(preflight->checks.load() - checks_before, kCallers);
  }
  ASSERT_TRUE(eventually([&] { return m.state_of("same-hi") == "completed:ref:hi"; }));
  EXPECT_EQ(m.executor->runs_of("same-hi"), 1);
  EXPECT_EQ(m.executor->runs_of("same-refuse"), 0);
}

// Follows one id through prepare: a new reservation, the same one again, a clash, then a finished
// task.
TEST(A2aServicePrepare, ReservesOnceAndReportsWhatExists) {
  Mesh m;
  m.serve_ok(free_echo());
  auto one = m.prepare(brief("p1", "hi"));
  ASSERT_EQ(one.kind, PrepareReply::Kind::Reservation) << one.to_json();
  EXPECT_EQ(one.reservation.admission_id.size(), 32u);
  // The capability joins the provider's node id, the task service and the offered service, in the
  // form "<node id>/orv.a2a.task/echo".
  EXPECT_EQ(one.reservation.capability, std::to_string(m.target()) + "/orv.a2a.task/echo");
  EXPECT_FALSE(one.reservation.pricing_terms);
  auto two = m.prepare(brief("p1", "hi"));
  // Compares the whole reply, expiry included. Asking again returns the reservation that exists
  // and neither makes a second one nor extends the first.
  EXPECT_EQ(one, two);
  auto clash = m.prepare(brief("p1", "changed"));
  EXPECT_EQ(clash, PrepareReply::rejected("task id p1 already names a different brief for this submitter; "
                                          "re-submitting an id is idempotent only for an identical brief"));
  EXPECT_EQ(m.prepare(brief("p1", "x", "nope")).kind, PrepareReply::Kind::Rejected);
  EXPECT_EQ(m.state_of("p1"), "null");  // a reservation alone reports nothing

  EXPECT_EQ(m.submit(brief("p1", "hi")), TaskAck::accept("p1"));
  ASSERT_TRUE(eventually([&] { return m.state_of("p1") == "completed:ref:hi"; }));
  // Once the task has run, the same brief is answered with its id as an existing task and no
  // longer with a reservation.
  EXPECT_EQ(m.prepare(brief("p1", "hi")), PrepareReply::existing("p1"));
}

// A memory journal whose outcome writes and reads fail while told to.
class FlakyJournal final : public j::JournalBackend {
 public:
  // How many outcome writes still have to fail. `fetch_sub` returns the old value, so 3 fails the
  // writes that see 3, 2 and 1 and lets through the one that sees 0. The counter then goes below
  // zero, where later writes keep succeeding.
  std::atomic<int> outcome_failures_left{0};
  std::atomic<bool> reads_fail{false};
  std::atomic<bool> launches_fail{false};
  // The store behind the faults. Tests read it directly when they have to see what was really
  // written while the wrapper's reads are failing.
  j::MemoryJournalBackend inner;
  j::JournalError io() const { return j::JournalError::io("/j", "disk on fire"); }

  Op<std::optional<j::AdmissionRecord>> get(AdmissionOwner o, std::string t) override {
    if (reads_fail) co_return fail(io());
    co_return co_await inner.get(std::move(o), std::move(t));
  }
  Op<std::optional<j::AdmissionRecord>> insert(j::AdmissionRecord r) override { return inner.insert(std::move(r)); }
  Op<j::AdmitOutcome> admit(j::AdmissionRecord r, uint64_t l, j::Time n) override {
    return inner.admit(std::move(r), l, n);
  }
  Op<std::optional<j::AdmissionRecord>> open_decision(j::AdmissionRecord r, uint64_t l, j::Time n) override {
    auto opened = co_await inner.open_decision(std::move(r), l, n);
    // Changes the copy being returned, not the record stored in `inner`. The service therefore
    // sees a state that the store itself does not hold.
    if (opened && *opened && opens_as) (*opened)->state.kind = *opens_as;
    co_return opened;
  }
  // Answers a decision opened on a record in this state (a journal that let
  // the record move on while the decision opened).
  std::optional<j::AdmissionKind> opens_as;
  Op<void> close_decision(j::AdmissionRecord r) override { return inner.close_decision(std::move(r)); }
  Op<void> redeem(j::AdmissionRecord r, std::string q, j::Payer p, j::Time n) override {
    return inner.redeem(std::move(r), std::move(q), p, n);
  }
  Op<uint64_t> in_flight(std::string s, j::Time n) override { return inner.in_flight(std::move(s), n); }
  Op<void> transition(AdmissionOwner o, std::string t, std::vector<j::AdmissionKind> a, j::AdmissionState s,
                      j::Time n) override {
    return inner.transition(std::move(o), std::move(t), std::move(a), std::move(s), n);
  }
  Op<void> note_attempt(AdmissionOwner o, std::string t, j::AttemptNote note) override {
    return inner.note_attempt(std::move(o), std::move(t), std::move(note));
  }
  Op<void> delete_reservation(j::AdmissionRecord r) override { return inner.delete_reservation(std::move(r)); }
  Op<j::LaunchLedgerEntry> claim_launch(j::AdmissionRecord r, j::Time n) override {
    // The failure comes before `inner` is touched, so a refused launch leaves no trace in the
    // store and the same brief can be submitted again later.
    if (launches_fail) co_return fail(io());
    // The hook gets `inner` and not this wrapper, so a hook that claims the launch itself does not
    // come back through here. It runs before `r` is moved into the real claim, which then meets
    // the changed admission.
    if (before_claim) co_await before_claim(inner, r);
    co_return co_await inner.claim_launch(std::move(r), n);
  }
  // Changes the stored admission just before the launch is claimed.
  std::function<asio::awaitable<void>(j::MemoryJournalBackend&, const j::AdmissionRecord&)> before_claim;
  Op<j::LaunchLedgerEntry> launch_by_key(AdmissionOwner o, std::string t, j::Time n) override {
    return inner.launch_by_key(std::move(o), std::move(t), n);
  }
  Op<void> record_outcome(AdmissionOwner o, std::string t, TaskState s, j::Time n) override {
    if (outcome_failures_left.fetch_sub(1) > 0) co_return fail(io());
    co_return co_await inner.record_outcome(std::move(o), std::move(t), std::move(s), n);
  }
  Op<void> resolve(AdmissionOwner o, std::string t, TaskState s, j::Time n) override {
    return inner.resolve(std::move(o), std::move(t), std::move(s), n);
  }
  Op<void> resolve_incarnation(j::AdmissionTicket t, TaskState s, j::Time n) override {
    return inner.resolve_incarnation(std::move(t), std::move(s), n);
  }
  Op<bool> has_launched(AdmissionOwner o, std::string t) override { return inner.has_launched(std::move(o), std::move(t)); }
  Op<std::vector<j::AdmissionRecord>> unresolved() override { return inner.unresolved(); }
  Op<bool> forget(AdmissionOwner o, std::string t) override { return inner.forget(std::move(o), std::move(t)); }
  Op<uint64_t> prune(j::Time n) override { return inner.prune(n); }
};

TEST(A2aServiceJournal, RefusedOutcomeWritesAreRetriedAndFailedReadsCounted) {
  Mesh m;
  auto journal = std::make_shared<FlakyJournal>();
  // Three refused writes followed by one that succeeds. The failure counter is expected to read
  // exactly 3 and the abandoned one 0.
  journal->outcome_failures_left = 3;
  auto config = free_echo();
  config.journal = journal;
  m.serve_ok(config);
  // The default back-off starts at 50 ms and may grow to 5 s. The short one keeps the three
  // retries quick, and it is set before the submission so that the first retry already uses it.
  m.service().set_retry_policy({1ms, 20ms});
  const auto owner = AdmissionOwner::peer(m.caller->node_id());

  EXPECT_TRUE(m.submit(brief("t", "hi")).accepted);
  ASSERT_TRUE(eventually([&] {
    auto r = m.run(journal->inner.get(owner, "t"));
    return r && *r && (*r)->state.kind == j::AdmissionKind::Terminal;
  }));
  EXPECT_EQ(m.service().outcome_write_failures(), 3u);
  EXPECT_EQ(m.service().outcome_writes_abandoned(), 0u);
  auto stored = *m.run(journal->inner.get(owner, "t"));
  EXPECT_EQ(stored->state.state, TaskState::completed("ref:hi"));

  // A status the table cannot answer falls back to the journal; a failing
  // journal answers null and is counted.
  m.handle.stop();
  m.serve_ok(config);
  journal->reads_fail = true;
  EXPECT_EQ(m.status("t"), std::nullopt);
  // Exactly one status request is made while reads fail. Another one in between would raise this
  // count.
  EXPECT_EQ(m.service().status_journal_errors(), 1u);
  journal->reads_fail = false;
  EXPECT_EQ(m.state_of("t"), "completed:ref:hi");

  // A launch the journal cannot record is never run.
  journal->launches_fail = true;
  // The service is free, yet the refusal uses the payment-failure status: a journal that cannot
  // record the launch is reported the same way on both paths.
  auto refused = m.raw(std::string(kTaskService), encode_body_bytes(to_json(brief("u", "hi"))));
  EXPECT_EQ(status_of(refused), kStatusPaymentFailure);
  EXPECT_EQ(body_text(refused),
            "the admission store refused a write, so nothing was started: admission journal I/O error at /j: disk on fire");
  EXPECT_EQ(m.executor->runs_of("u"), 0);
  EXPECT_EQ(m.status("u"), std::nullopt);
  journal->launches_fail = false;
  // The failed launch did not use up the id, so the same brief goes through once the journal takes
  // writes.
  EXPECT_EQ(m.submit(brief("u", "hi")), TaskAck::accept("u"));
}

TEST(A2aServiceJournal, ARestartedServiceAnswersFromTheJournalItWasLeft) {
  Mesh m;
  // The process id keeps test processes running side by side apart. Anything left in that
  // directory by an earlier process with the same id is removed before the journal is opened.
  const auto dir = std::filesystem::path(std::getenv("ORV_TEST_TMP") ? std::getenv("ORV_TEST_TMP") : "/tmp") /
                   ("a2a-restart-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "journal.json";
  const auto owner = AdmissionOwner::peer(m.caller->node_id());
  auto open = [&] {
    auto j = m.run(j::AdmissionJournal::open(path));
    if (!j) throw std::runtime_error(j.error().to_string());
    return *j;
  };
  // A weak reference sees when the last holder lets go of the first journal without keeping it
  // alive itself.
  std::weak_ptr<const void> first;
  {
    // A service that finished one task and died after launching another.
    auto journal = open();
    first = journal;
    auto config = free_echo();
    config.journal = journal;
    m.serve_ok(config);
    EXPECT_TRUE(m.submit(brief("done", "hi")).accepted);
    ASSERT_TRUE(eventually([&] {
      auto r = m.run(journal->get(owner, "done"));
      return r && *r && (*r)->state.kind == j::AdmissionKind::Terminal;
    }));
    m.handle.stop();
    const auto b = brief("lost", "hi");
    // Writes by hand what a process leaves when it dies in the middle of a run: an admission that
    // is reserved and then claimed for launch, with no outcome. The executor has no part in it, so
    // its run count stays untouched.
    j::AdmissionRecord lost;
    lost.owner = owner;
    lost.task_id = "lost";
    lost.service_id = "echo";
    lost.revision = "r1";
    // Has to be computed from the same offer and brief that are submitted after the restart. With
    // another commitment the later submission would be taken for a different brief under the same
    // id and be refused.
    lost.commitment = compute_commitment(offer("echo"), b);
    lost.brief = b;
    lost.state = j::AdmissionState::reserved(unix_seconds_now() + 600);
    lost.updated_at = unix_seconds_now();
    auto admitted = m.run(journal->admit(lost, 16, unix_seconds_now()));
    ASSERT_TRUE(admitted && admitted->kind == j::AdmitOutcome::Kind::Admitted);
    // The claim is made with the record that `admit` handed back, not with the one filled in
    // above.
    ASSERT_TRUE(m.run(journal->claim_launch(admitted->record, unix_seconds_now())));
  }
  // The stopped service's last tasks may hold the journal a moment longer;
  // it is the one holder while they do.
  ASSERT_TRUE(eventually([&] { return first.expired(); }));
  auto journal = open();
  // Just "lost" is unresolved: "done" had its outcome written before the service was stopped.
  ASSERT_EQ(journal->unresolved_at_open().size(), 1u);
  auto config = free_echo();
  config.journal = journal;
  const int runs_before = m.executor->runs.load();
  m.serve_ok(config);
  EXPECT_EQ(m.state_of("done"), "completed:ref:hi");
  // Nobody can tell how far the lost run got, so it is reported as interrupted with an unknown
  // outcome and is not started again.
  EXPECT_EQ(m.state_of("lost"), "interrupted:outcome_unknown");
  // Re-submitting launches nothing that was launched before.
  EXPECT_EQ(m.submit(brief("lost", "hi")), TaskAck::accept("lost"));
  EXPECT_EQ(m.submit(brief("done", "hi")), TaskAck::accept("done"));
  EXPECT_EQ(m.executor->runs.load(), runs_before);
  // A second service cannot take the same journal.
  auto second = m.run(j::AdmissionJournal::open(path));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().to_string().find("is owned by another live holder"), std::string::npos);
  m.handle.stop();
  std::filesystem::remove_all(dir);
}

// Redeems "good" for payer 7…7 and refuses everything else.
class ScriptedGate final : public TaskAdmissionGate {
 public:
  std::atomic<int> calls{0};
  // The admission hash of the latest call, kept so that a test can compare it with the
  // reservation's. It is read after the submission has returned.
  std::string last_input;
  asio::awaitable<std::variant<GateRedeemed, GateFailure>> admit(std::string capability, std::string quote,
                                                                 std::vector<uint8_t>, std::string input) override {
    ++calls;
    last_input = input;
    if (quote == "good") {
      GateRedeemed r;
      r.quote_id = quote;
      r.payer.fill(7);
      co_return r;
    }
    auto f = FailureSchematic::gate_refusal(GateRefusal::UnknownQuote, "unknown quote " + quote, quote, capability);
    co_return GateFailure{f.message, f};
  }
};

// An admission that moved on or vanished between its decision and the launch
// claim is named as such in the journal_unavailable refusal; nothing runs.
TEST(A2aServiceJournal, AnAdmissionChangedBeforeTheLaunchClaimIsNamed) {
  using Change = std::function<asio::awaitable<void>(j::MemoryJournalBackend&, const j::AdmissionRecord&)>;
  const std::string prefix = "the admission store refused a write, so nothing was started: ";
  // A free admission is still a mere reservation when its launch is claimed, so it can simply be
  // deleted.
  const Change vanish_free = [](j::MemoryJournalBackend& jn, const j::AdmissionRecord& r) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await jn.delete_reservation(r));
  };
  const Change launch = [](j::MemoryJournalBackend& jn, const j::AdmissionRecord& r) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await jn.claim_launch(r, unix_seconds_now()));
  };
  const Change finish = [](j::MemoryJournalBackend& jn, const j::AdmissionRecord& r) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await jn.claim_launch(r, unix_seconds_now()));
    EXPECT_TRUE(co_await jn.record_outcome(r.owner, r.task_id, TaskState::completed("x"), unix_seconds_now()));
  };
  // By the time of the claim a paid admission is no longer a plain reservation. To make it vanish,
  // the hook launches it, records an outcome and then forgets the record.
  const Change vanish_paid = [](j::MemoryJournalBackend& jn, const j::AdmissionRecord& r) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await jn.claim_launch(r, unix_seconds_now()));
    EXPECT_TRUE(co_await jn.record_outcome(r.owner, r.task_id, TaskState::completed("x"), unix_seconds_now()));
    auto gone = co_await jn.forget(r.owner, r.task_id);
    EXPECT_TRUE(gone && *gone);
  };
  const Change reconcile = [](j::MemoryJournalBackend& jn, const j::AdmissionRecord& r) -> asio::awaitable<void> {
    std::vector<j::AdmissionKind> from(1, j::AdmissionKind::Paid);
    // The stored record supplies the quote and payer, so the held admission keeps its link to the
    // payment. `held` points into `got`, which stays alive in the coroutine across the `co_await`.
    auto got = co_await jn.get(r.owner, r.task_id);
    EXPECT_TRUE(got && *got);
    const auto& held = (*got)->state;
    EXPECT_TRUE(co_await jn.transition(r.owner, r.task_id, std::move(from),
                                       j::AdmissionState::reconcile("operator hold", held.quote_id, held.payer),
                                       unix_seconds_now()));
  };
  // A case interferes in one of two ways: `change` alters the store just before the claim, or
  // `opens_as` alters what the decision reports. A null `change` becomes an empty hook, which the
  // journal skips.
  struct Case {
    const char* name;
    bool paid;
    Change change;
    std::string detail;
    std::optional<j::AdmissionKind> opens_as = std::nullopt;
    bool preflight_refuses = false;
  };
  struct Refusing final : TaskPreflight {
    asio::awaitable<std::optional<std::string>> check(AdmissionOwner, A2aOffer, TaskBrief) override {
      co_return std::optional<std::string>("not now");
    }
  };
  const std::vector<Case> cases = {
      {"free, vanished", false, vanish_free, "no admission to claim a launch against"},
      {"paid, vanished", true, vanish_paid, "no admission to claim a launch against"},
      {"paid, launched", true, launch, "admission is launched"},
      {"paid, terminal", true, finish, "admission is terminal"},
      {"paid, reconcile", true, reconcile, "admission is reconcile"},
      {"paid, opened as launched", true, nullptr, "admission is launched", j::AdmissionKind::Launched},
      {"paid, opened as reconcile", true, nullptr, "admission is reconcile", j::AdmissionKind::Reconcile},
      {"paid, opened as terminal, preflight refuses", true, nullptr, "admission is terminal",
       j::AdmissionKind::Terminal, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mesh, journal and executor for each case, so the check for zero runs at the end covers
    // this case alone.
    Mesh m;
    auto journal = std::make_shared<FlakyJournal>();
    A2aServiceConfig config = free_echo();
    config.journal = journal;
    if (c.paid) {
      config.catalog = catalog_of({offer("echo", R"({"price":"1"})")}, true);
      config.gate = std::make_shared<ScriptedGate>();
    }
    m.serve_ok(config);
    const auto b = brief("c" + std::to_string(n++), "hi");
    // Set once the reservation is made: the preflight runs at prepare too.
    auto with_preflight = [&] {
      if (!c.preflight_refuses) return;
      config.preflight = std::make_shared<Refusing>();
      // The restart keeps the same journal, so the reservation made before it is still there when
      // the refusing preflight is asked at submit.
      m.handle.stop();
      m.serve_ok(config);
    };
    journal->before_claim = c.change;
    journal->opens_as = c.opens_as;
    std::optional<FailureSchematic> doc;
    std::string text;
    if (c.paid) {
      ASSERT_EQ(m.prepare(b).kind, PrepareReply::Kind::Reservation);
      with_preflight();
      auto refused = m.run(m.client(m.caller).submit_paid_task(m.target(), b, {"good", {1}}));
      ASSERT_FALSE(refused);
      ASSERT_EQ(refused.error().kind, A2aClientErrorKind::PaymentRefused) << refused.error().message;
      doc = refused.error().failure;
      text = refused.error().text;
    } else {
      auto refused = m.raw(std::string(kTaskService), encode_body_bytes(to_json(b)));
      EXPECT_EQ(status_of(refused), kStatusPaymentFailure);
      text = body_text(refused);
      std::vector<rpc::Header> headers;
      // The reply headers sit on either side of the result, depending on how the call ended. Both
      // are brought into one list, from which the failure document is read.
      if (refused) headers = refused->headers;
      else
        for (const auto& [h, v] : refused.error().reply_headers) headers.push_back({h, v});
      if (auto d = failure_from_headers(headers)) doc = *d;
    }
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->reason, "journal_unavailable");
    // The document in the headers and the text in the body have to say the same, on the free path
    // and on the paid one.
    EXPECT_EQ(doc->message, prefix + c.detail);
    EXPECT_EQ(text, prefix + c.detail);
    EXPECT_EQ(m.executor->runs.load(), 0);
  }
}

// A provider whose task reply is no byte array: the paid submission reads
// it as a reply envelope that does not decode, the free one as a failed call.
TEST(A2aClientPaid, AReplyThatIsNoByteArrayIsAReplyEnvelopeDecodeError) {
  Mesh m;
  // Registers a stand-alone handler under the task service's name, so the client can be given a
  // reply that the real service would not send.
  auto handle = m.rt.block_on([](std::shared_ptr<MeshNode> provider) -> asio::awaitable<
                                  Result<ServeHandle, rpc::ServeError>> {
    co_return MeshRpc(provider).serve(std::string(kTaskService),
                                      [](rpc::HandlerContext&) -> asio::awaitable<rpc::HandlerOutcome> {
                                        co_return rpc::RpcResponse::make(rpc::status::kOk, "{\"not\":\"bytes\"}");
                                      });
  }(m.provider));
  ASSERT_TRUE(handle) << handle.error().message;
  auto client = m.client(m.caller);
  auto paid = m.run(client.submit_paid_task(m.target(), brief("p", "x"), {"good", {1}}));
  ASSERT_FALSE(paid);
  EXPECT_EQ(paid.error().kind, A2aClientErrorKind::Decode);
  EXPECT_TRUE(paid.error().message.starts_with("a2a decode error: reply envelope: ")) << paid.error().message;
  auto free = m.run(client.submit_task(m.target(), brief("f", "x")));
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().kind, A2aClientErrorKind::Transport) << free.error().message;
}

// A byte-array reply whose bytes are no prepare reply or acknowledgement:
// prepare and both submissions carry the reader's text under its own decode
// prefix, a status reading error carries the reader's text alone.
TEST(A2aClientPaid, APrepareReplyOrAckThatDoesNotReadShowsTheDecodePrefixTwice) {
  Mesh m;
  // Wraps the document as a proper byte array, so the outer layer decodes and the failure comes
  // from the reader of the document inside it.
  auto served = [&](std::string_view service, std::string_view document) {
    const std::string body = encode_body_bytes(document);
    return m.rt.block_on([](std::shared_ptr<MeshNode> provider, std::string service,
                            std::string body) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
      co_return MeshRpc(provider).serve(std::move(service), [body](rpc::HandlerContext&) {
        // The body goes into the coroutine by value: the handler may be
        // copied or dropped while a call is still answering.
        return [](std::string b) -> asio::awaitable<rpc::HandlerOutcome> {
          co_return rpc::RpcResponse::make(rpc::status::kOk, b);
        }(body);
      });
    }(m.provider, std::string(service), body));
  };
  auto task = served(kTaskService, "{\"accepted\":true}");
  ASSERT_TRUE(task) << task.error().message;
  auto status = served(kStatusService, "nul");
  ASSERT_TRUE(status) << status.error().message;
  auto prepare = served(kPrepareService, "{");  // the byte array [123]
  ASSERT_TRUE(prepare) << prepare.error().message;
  auto client = m.client(m.caller);
  auto prepared = m.run(client.prepare(m.target(), brief("r", "x")));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind, A2aClientErrorKind::Decode);
  EXPECT_TRUE(prepared.error().text.starts_with("a2a decode error: ")) << prepared.error().text;
  // `text` already begins with the reader's own prefix and `message` puts the client's in front of
  // it, hence the doubled prefix. The status path below carries a single one.
  EXPECT_EQ(prepared.error().message, "a2a decode error: " + prepared.error().text);
  auto free = m.run(client.submit_task(m.target(), brief("f", "x")));
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().kind, A2aClientErrorKind::Decode);
  EXPECT_TRUE(free.error().message.starts_with("a2a decode error: a2a decode error: missing field `task_id`"))
      << free.error().message;
  auto paid = m.run(client.submit_paid_task(m.target(), brief("p", "x"), {"good", {1}}));
  ASSERT_FALSE(paid);
  EXPECT_EQ(paid.error().kind, A2aClientErrorKind::Decode);
  EXPECT_EQ(paid.error().message, free.error().message);
  auto record = m.run(client.status(m.target(), "f"));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind, A2aClientErrorKind::Decode);
  EXPECT_TRUE(record.error().message.starts_with("a2a decode error: ")) << record.error().message;
  EXPECT_FALSE(record.error().message.starts_with("a2a decode error: a2a decode error: ")) << record.error().message;
}

TEST(A2aServicePaid, AdmitsOnlyRedeemedQuotesBoundToTheAdmission) {
  Mesh m;
  A2aServiceConfig config;
  config.catalog = catalog_of({offer("echo", R"({"price":"1"})")}, true);
  auto gate = std::make_shared<ScriptedGate>();
  config.gate = gate;
  // A priced catalog has to be given a journal explicitly, and one held in memory satisfies that
  // check.
  config.journal = std::make_shared<j::MemoryJournalBackend>();
  m.serve_ok(config);
  const auto owner = AdmissionOwner::peer(m.caller->node_id());
  auto client = m.client(m.caller);
  const auto b = brief("paid", "hi");

  // Without a reservation nothing is admitted.
  auto unprepared = m.run(client.submit_paid_task(m.target(), b, {"good", {1}}));
  ASSERT_FALSE(unprepared);
  ASSERT_EQ(unprepared.error().kind, A2aClientErrorKind::PaymentRefused);
  EXPECT_EQ(unprepared.error().failure->reason, "no_reservation");

  auto reserved = m.prepare(b);
  ASSERT_EQ(reserved.kind, PrepareReply::Kind::Reservation);
  EXPECT_EQ(reserved.reservation.pricing_terms, std::optional<std::string>(R"({"price":"1"})"));

  // No quote header: missing_quote, an attempt note, still reserved.
  auto bare = m.raw(std::string(kTaskService), encode_body_bytes(to_json(b)));
  EXPECT_EQ(status_of(bare), kStatusPaymentFailure);
  std::vector<rpc::Header> headers;
  if (bare) headers = bare->headers;
  else
    for (const auto& [n, v] : bare.error().reply_headers) headers.push_back({n, v});
  auto doc = failure_from_headers(headers);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->reason, "missing_quote");
  auto record = *m.run(m.service().journal()->get(owner, "paid"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state.kind, j::AdmissionKind::Reserved);
  ASSERT_EQ(record->attempts.size(), 1u);
  EXPECT_EQ(record->attempts[0].reason, "missing_quote");
  // The decision has to be closed again after a refusal, so that the caller can come back with a
  // quote. The later submissions in this test depend on that.
  EXPECT_FALSE(record->deciding);

  // The gate's refusal passes through with its document.
  auto refused = m.run(client.submit_paid_task(m.target(), b, {"bad", {1}}));
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind, A2aClientErrorKind::PaymentRefused);
  EXPECT_EQ(refused.error().failure->quote_id, std::optional<std::string>("bad"));
  EXPECT_EQ(m.executor->runs.load(), 0);
  // A gate text over 256 bytes reaches the caller cut, with the count of
  // bytes dropped; the gate's own record keeps its text.
  const std::string long_quote(300, 'b');
  auto long_refusal = m.run(client.submit_paid_task(m.target(), b, {long_quote, {1}}));
  ASSERT_FALSE(long_refusal);
  ASSERT_EQ(long_refusal.error().kind, A2aClientErrorKind::PaymentRefused);
  const std::string gate_text = "unknown quote " + long_quote;
  // The gate's text is 14 + 300 = 314 bytes, so 256 are kept and 58 reported as dropped. The
  // failure document keeps the full message, as the next check shows.
  EXPECT_EQ(long_refusal.error().text, gate_text.substr(0, 256) + "\xE2\x80\xA6 [58 more bytes dropped]");
  ASSERT_TRUE(long_refusal.error().failure);
  EXPECT_EQ(long_refusal.error().failure->message, gate_text);
  EXPECT_EQ(m.executor->runs.load(), 0);

  // A redeemed quote launches, bound to this admission's purchase hash.
  auto ok = m.run(client.submit_paid_task(m.target(), b, {"good", {1}}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, TaskAck::accept("paid"));
  // The gate is handed the purchase hash from the reservation, which ties the payment to this one
  // admission.
  EXPECT_EQ(gate->last_input, reserved.reservation.purchase_hash);
  ASSERT_TRUE(eventually([&] { return m.state_of("paid") == "completed:ref:hi"; }));
  const int gate_calls = gate->calls.load();
  auto again = m.run(client.submit_paid_task(m.target(), b, {"good", {1}}));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->accepted);
  // The repeated submission is acknowledged from the existing task. The gate is not asked again,
  // so the quote is not redeemed twice.
  EXPECT_EQ(gate->calls.load(), gate_calls);
  EXPECT_EQ(m.executor->runs_of("paid"), 1);

  // Quote ids at and over the header limit.
  auto huge = m.run(client.submit_paid_task(m.target(), brief("q", "x"), {std::string(4097, 'q'), {1}}));
  ASSERT_FALSE(huge);
  // The error kind differs from a refusal by the service: a quote id of 4097 bytes cannot be put
  // into the header at all.
  EXPECT_EQ(huge.error().kind, A2aClientErrorKind::ProofNotPresentable);
}

TEST(A2aServicePaid, AnAdmissionPaidBeforeARestartLaunchesOnlyForItsOwnQuote) {
  Mesh m;
  A2aServiceConfig config;
  config.catalog = catalog_of({offer("echo", R"({"price":"1"})")}, true);
  auto gate = std::make_shared<ScriptedGate>();
  config.gate = gate;
  config.journal = std::make_shared<j::MemoryJournalBackend>();
  m.serve_ok(config);
  const auto owner = AdmissionOwner::peer(m.caller->node_id());
  const auto b = brief("pp", "hi");
  ASSERT_EQ(m.prepare(b).kind, PrepareReply::Kind::Reservation);
  // The payment was redeemed and recorded, and the launch never happened.
  auto record = *m.run(m.service().journal()->get(owner, "pp"));
  j::Payer payer;
  payer.fill(7);
  // Written straight into the journal, which leaves what a crash between the payment and the
  // launch would leave. The gate has not been called, and its count is expected to stay 0 to the
  // end.
  ASSERT_TRUE(m.run(m.service().journal()->redeem(*record, "q-1", payer, unix_seconds_now())));
  EXPECT_EQ(m.state_of("pp"), "interrupted:paid_not_started");
  auto prepared_again = m.prepare(b);
  EXPECT_EQ(prepared_again.kind, PrepareReply::Kind::Reservation);

  auto client = m.client(m.caller);
  for (const TaskPaymentProof& wrong : {TaskPaymentProof{"q-2", {1}}}) {
    auto r = m.run(client.submit_paid_task(m.target(), b, wrong));
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind, A2aClientErrorKind::PaymentRefused);
    EXPECT_EQ(r.error().failure->reason, "binding_rejected");
    // The refusal names the quote that paid for the admission, "q-1", not the "q-2" that was
    // presented.
    EXPECT_EQ(r.error().failure->quote_id, std::optional<std::string>("q-1"));
  }
  auto ok = m.run(client.submit_paid_task(m.target(), b, {"q-1", {}}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, TaskAck::accept("pp"));
  // The payment is already on record, so the matching quote launches the task without being
  // redeemed a second time.
  EXPECT_EQ(gate->calls.load(), 0);
  ASSERT_TRUE(eventually([&] { return m.state_of("pp") == "completed:ref:hi"; }));
  auto after = *m.run(m.service().journal()->get(owner, "pp"));
  // The rejected quote left its note, and the successful submission added none.
  ASSERT_EQ(after->attempts.size(), 1u);
  EXPECT_EQ(after->attempts[0].reason, "binding_rejected");
}

// Makes a directory refuse new entries while it lives: its mode for a
// plain user, its immutable flag for root (whom modes do not stop).
class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(std::filesystem::path dir) : dir_(std::move(dir)) {
    // Root is not stopped by mode bits, so the two users need different means. An `fd_` of -1
    // records that the mode was used, and the destructor chooses its way back by it.
    if (::geteuid() != 0) {
      ::chmod(dir_.c_str(), 0500);
      return;
    }
    fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    // The flags are read before they are written so that the others set on the directory survive.
    // The destructor clears the one bit in the same way.
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
  }
  // Has to run before the directory is cleaned up or written to again, as an immutable directory
  // lets no entry be added or removed.
  ~ReadOnlyDir() {
    if (fd_ < 0) {
      ::chmod(dir_.c_str(), 0700);
      return;
    }
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd_);
  }
  // Whether it took: a new file cannot be made there.
  bool holds() const {
    // A stream that cannot create its file does not throw, so whether the file exists afterwards
    // gives the answer. If the probe was made it is removed again.
    const auto probe = dir_ / "probe";
    { std::ofstream(probe) << "x"; }
    const bool made = std::filesystem::exists(probe);
    std::filesystem::remove(probe);
    return !made;
  }

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
};

TEST(A2aServicePaid, AJournalThatTakesNoWritesStartsNothing) {
  Mesh m;
  orv::testing::TempDir dir;
  auto journal = m.run(j::AdmissionJournal::open(dir / "journal.json"));
  ASSERT_TRUE(journal) << journal.error().to_string();
  A2aServiceConfig config;
  config.catalog = catalog_of({offer("echo", R"({"price":"1"})")}, true);
  // Added by hand because `catalog_of` gives all its entries one `paid` flag, and this test needs
  // a free service beside the priced one.
  config.catalog.emplace("free", CatalogEntry{false, offer("free")});
  auto gate = std::make_shared<ScriptedGate>();
  config.gate = gate;
  config.journal = *journal;
  m.serve_ok(config);
  auto client = m.client(m.caller);
  const auto b = brief("paid", "hi");
  ASSERT_EQ(m.prepare(b).kind, PrepareReply::Kind::Reservation);
  {
    // The block sets how long the directory refuses writes: the reservation above is written
    // before it and the repeated submission after it.
    ReadOnlyDir read_only(dir.path());
    if (!read_only.holds()) GTEST_SKIP() << "this file system cannot make a directory read-only";
    auto refused = m.run(client.submit_paid_task(m.target(), b, {"good", {1}}));
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().kind, A2aClientErrorKind::PaymentRefused);
    ASSERT_TRUE(refused.error().failure);
    EXPECT_EQ(refused.error().failure->reason, "journal_unavailable");
    EXPECT_EQ(refused.error().failure->tool_id, std::optional<std::string>("orv.a2a.task/echo"));
    EXPECT_TRUE(refused.error().text.starts_with("the admission store refused a write, so nothing was started: "
                                                 "admission journal I/O error at "))
        << refused.error().text;
    // The free path answers the same way: nothing may launch unrecorded.
    auto free = m.raw(std::string(kTaskService), encode_body_bytes(to_json(brief("f", "hi", "free"))));
    EXPECT_EQ(status_of(free), kStatusPaymentFailure);
    EXPECT_EQ(m.executor->runs.load(), 0);
    // The journal write is tried before the gate, so a store that takes no writes fails the
    // submission before the caller's quote is redeemed.
    EXPECT_EQ(gate->calls.load(), 0);
    auto record = *m.run(m.service().journal()->get(AdmissionOwner::peer(m.caller->node_id()), "paid"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state.kind, j::AdmissionKind::Reserved);
  }
  // Writable again, the same submission launches.
  auto ok = m.run(client.submit_paid_task(m.target(), b, {"good", {1}}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, TaskAck::accept("paid"));
  ASSERT_TRUE(eventually([&] { return m.state_of("paid") == "completed:ref:hi"; }));
  // Stopped by hand because the temporary directory was declared after the mesh and is destroyed
  // before it. The service should be gone by the time its journal's directory is removed.
  m.handle.stop();
}


// Refuses with the reason it holds, or admits.
class SetPreflight final : public TaskPreflight {
 public:
  // Takes effect from the next check on. An empty value lets submissions through again.
  void refuse_with(std::optional<std::string> reason) {
    std::lock_guard lock(mu_);
    reason_ = std::move(reason);
  }
  asio::awaitable<std::optional<std::string>> check(AdmissionOwner, A2aOffer, TaskBrief) override {
    std::optional<std::string> reason;
    {
      // The test thread sets the reason while the runtime's threads read it, so it is copied out
      // under the lock and returned after the lock is released.
      std::lock_guard lock(mu_);
      reason = reason_;
    }
    co_return reason;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> reason_;
};

// A service with a memory journal and a preflight the test sets.
struct Checked {
  std::shared_ptr<j::MemoryJournalBackend> journal = std::make_shared<j::MemoryJournalBackend>();
  std::shared_ptr<SetPreflight> preflight = std::make_shared<SetPreflight>();
  // Returns the completed configuration, so that a test can stop the service and start it again on
  // the same journal and preflight.
  A2aServiceConfig serve(Mesh& m, A2aServiceConfig config) const {
    config.journal = journal;
    config.preflight = preflight;
    m.serve_ok(config);
    return config;
  }
};

TEST(A2aServicePrepare, AnswersFromEveryAdmissionState) {
  Mesh m;
  auto lapsing = offer("echo");
  lapsing.reservation_ttl_secs = 0;  // every reservation has lapsed when it is next asked for
  auto full = offer("full");
  full.bounds.max_in_flight = 0;
  auto forever = offer("forever");
  // Adding this to the current time would wrap to a moment in the past. The reservation checked
  // below has to show the largest value as its expiry instead.
  forever.reservation_ttl_secs = UINT64_MAX;
  A2aServiceConfig config;
  config.catalog = catalog_of({lapsing, full, forever});
  Checked checked;
  config = checked.serve(m, std::move(config));
  const auto& journal = checked.journal;
  const auto& preflight = checked.preflight;
  const auto owner = AdmissionOwner::peer(m.caller->node_id());

  // A lapsed reservation is reserved again under the admission id it had.
  auto first = m.prepare(brief("e1", "hi"));
  ASSERT_EQ(first.kind, PrepareReply::Kind::Reservation) << first.to_json();
  auto again = m.prepare(brief("e1", "hi"));
  ASSERT_EQ(again.kind, PrepareReply::Kind::Reservation) << again.to_json();
  EXPECT_EQ(again.reservation.admission_id, first.reservation.admission_id);
  EXPECT_EQ(again.reservation.purchase_hash, first.reservation.purchase_hash);
  // At least and not strictly later, because both prepares may fall within the same second.
  EXPECT_GE(again.reservation.expires_at, first.reservation.expires_at);

  // No in-flight slot at all, and an expiry that saturates.
  EXPECT_EQ(m.prepare(brief("f1", "hi", "full")).to_json(), R"({"reply":"busy"})");
  auto lasting = m.prepare(brief("x1", "hi", "forever"));
  ASSERT_EQ(lasting.kind, PrepareReply::Kind::Reservation) << lasting.to_json();
  EXPECT_EQ(lasting.reservation.expires_at, UINT64_MAX);

  // A long preflight reason is cut, and nothing is reserved for it.
  preflight->refuse_with(std::string(300, 'n'));
  const auto refused = m.prepare(brief("n1", "hi"));
  EXPECT_EQ(refused.kind, PrepareReply::Kind::Rejected);
  // Cut in the same way as a gate's text: 256 of the 300 bytes are kept and 44 are reported as
  // dropped.
  EXPECT_EQ(refused.reason, std::string(256, 'n') + "\xE2\x80\xA6 [44 more bytes dropped]");
  EXPECT_FALSE(*m.run(journal->get(owner, "n1")));
  preflight->refuse_with(std::nullopt);

  // A task whose record is gone and whose launch the ledger keeps is retired:
  // prepare says so and a submission runs nothing.
  const auto done = brief("r1", "hi", "forever");
  EXPECT_EQ(m.submit(done), TaskAck::accept("r1"));
  ASSERT_TRUE(eventually([&] {
    auto r = m.run(journal->get(owner, "r1"));
    return r && *r && (*r)->state.kind == j::AdmissionKind::Terminal;
  }));
  // The record can be forgotten once its outcome is stored, hence the wait above. The launch
  // ledger still knows the task, and that is what prevents a second run after the restart.
  ASSERT_TRUE(*m.run(journal->forget(owner, "r1")));
  m.handle.stop();
  m.serve_ok(config);  // a fresh task table: only the journal remembers
  EXPECT_EQ(m.prepare(done), PrepareReply::retired("r1"));
  EXPECT_EQ(m.submit(done), TaskAck::refuse("task r1 already ran and its result has been retired"));
  EXPECT_EQ(m.executor->runs_of("r1"), 1);
}

TEST(A2aServicePaid, APreflightThatTurnsAgainstAPaidAdmissionHoldsItForReconciliation) {
  Mesh m;
  A2aServiceConfig config;
  config.catalog = catalog_of({offer("echo", R"({"price":"1"})")}, true);
  config.catalog.emplace("free", CatalogEntry{false, offer("free")});
  auto gate = std::make_shared<ScriptedGate>();
  config.gate = gate;
  Checked checked;
  checked.serve(m, std::move(config));
  const auto& journal = checked.journal;
  const auto& preflight = checked.preflight;
  const auto owner = AdmissionOwner::peer(m.caller->node_id());
  auto client = m.client(m.caller);
  // The star unwraps the journal's result and leaves an optional that is empty when there is no
  // record. A failed read is not expected here.
  auto record_of = [&](const std::string& id) { return *m.run(journal->get(owner, id)); };
  auto headers_of = [](const RpcCallResult& r) {
    std::vector<rpc::Header> hs;
    if (r) return r->headers;
    for (const auto& [n, v] : r.error().reply_headers) hs.push_back({n, v});
    return hs;
  };

  // Paid but never launched: prepare still answers the reservation, its
  // expiry counted from the payment even when that has passed.
  const auto paid = brief("paid", "hi");
  ASSERT_EQ(m.prepare(paid).kind, PrepareReply::Kind::Reservation);
  j::Payer payer;
  payer.fill(7);
  // Paid at the made-up time 1000, so with the 600 s lifetime the expiry comes out as 1600, long
  // past. Prepare still answers the reservation, because a payment that was taken does not lapse
  // with it.
  ASSERT_TRUE(m.run(journal->redeem(*record_of("paid"), "q-1", payer, 1000)));
  auto after_payment = m.prepare(paid);
  ASSERT_EQ(after_payment.kind, PrepareReply::Kind::Reservation) << after_payment.to_json();
  EXPECT_EQ(after_payment.reservation.expires_at, 1600u);

  // The preflight refuses at submit: the paid admission is held for the
  // operator, and says so to every later look.
  preflight->refuse_with("not any more");
  auto revoked = m.run(client.submit_paid_task(m.target(), paid, {"q-1", {1}}));
  ASSERT_FALSE(revoked);
  ASSERT_EQ(revoked.error().kind, A2aClientErrorKind::PaymentRefused);
  ASSERT_TRUE(revoked.error().failure);
  EXPECT_EQ(revoked.error().failure->reason, "admission_revoked");
  EXPECT_EQ(revoked.error().failure->quote_id, std::optional<std::string>("q-1"));
  EXPECT_EQ(revoked.error().failure->tool_id, std::optional<std::string>("orv.a2a.task/echo"));
  // The money has been taken, so the admission is neither deleted nor returned to reserved. It
  // waits in a state of its own for an operator.
  EXPECT_EQ(record_of("paid")->state.kind, j::AdmissionKind::Reconcile);
  EXPECT_EQ(m.state_of("paid"), "interrupted:admission_revoked");
  // The preflight runs before the journal is asked, at prepare as at submit.
  EXPECT_EQ(m.prepare(paid), PrepareReply::rejected("not any more"));
  preflight->refuse_with(std::nullopt);
  EXPECT_EQ(m.prepare(paid), PrepareReply::reconciliation("paid"));
  // The hold outlasts its cause: the preflight lets the brief through again by now, yet the same
  // paid quote is still refused.
  auto still = m.run(client.submit_paid_task(m.target(), paid, {"q-1", {1}}));
  ASSERT_FALSE(still);
  ASSERT_TRUE(still.error().failure);
  EXPECT_EQ(still.error().failure->reason, "admission_revoked");

  // A reservation refused with no payment headers stays reserved; one that
  // came with a quote is held for the operator under that quote.
  for (const bool with_quote : {false, true}) {
    SCOPED_TRACE(with_quote);
    const auto b = brief(with_quote ? "quoted" : "bare", "hi");
    ASSERT_EQ(m.prepare(b).kind, PrepareReply::Kind::Reservation);
    preflight->refuse_with("not any more");
    std::vector<rpc::Header> headers;
    if (with_quote) headers.push_back({std::string(kQuoteHeader), {'q', '-', '2'}});
    auto r = m.raw(std::string(kTaskService), encode_body_bytes(to_json(b)), headers);
    // Cleared straight after the call, because the next round begins with a prepare that would
    // otherwise be refused as well.
    preflight->refuse_with(std::nullopt);
    auto record = record_of(b.task_id);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->deciding);
    if (!with_quote) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(body_text(r), encode_body_bytes(TaskAck::refuse("not any more").to_json()));
      // No quote was presented, so no payment is at stake. The caller gets an ordinary refusal and
      // may use the reservation again.
      EXPECT_EQ(record->state.kind, j::AdmissionKind::Reserved);
    } else {
      EXPECT_EQ(status_of(r), kStatusPaymentFailure);
      auto doc = failure_from_headers(headers_of(r));
      ASSERT_TRUE(doc);
      EXPECT_EQ(doc->reason, "admission_revoked");
      // The quote was not redeemed through the gate, whose count is checked below to be 0. The
      // admission is still held under the quote id that the caller sent.
      EXPECT_EQ(doc->quote_id, std::optional<std::string>("q-2"));
      EXPECT_EQ(record->state.kind, j::AdmissionKind::Reconcile);
    }
  }

  // A free reservation the preflight refuses at submit is deleted.
  const auto free = brief("fr", "hi", "free");
  ASSERT_EQ(m.prepare(free).kind, PrepareReply::Kind::Reservation);
  preflight->refuse_with("not any more");
  EXPECT_EQ(m.submit(free), TaskAck::refuse("not any more"));
  preflight->refuse_with(std::nullopt);
  // With no payment to settle, a refused free reservation leaves nothing to keep, unlike the
  // priced one in the "bare" round above.
  EXPECT_FALSE(record_of("fr"));
  EXPECT_EQ(gate->calls.load(), 0);
  EXPECT_EQ(m.executor->runs.load(), 0);
}

}  // namespace
}  // namespace orv::a2a
