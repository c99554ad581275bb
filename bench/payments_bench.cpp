// Payments hot paths, each beside the primitive it rests on: quote
// verification beside raw libsodium verify, a spend authorization on a
// 10k-counter policy file beside a raw write+fsync+rename, transactions
// across processes, engine settlements over the mock facilitator, and the
// policed fetch beside a plain libcurl GET.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/async.h"
#include "common/clock.h"
#include "common/runtime.h"
#include "payments/mock_facilitator.h"
#include "payments/paid_fetch.h"
#include "payments/payment_engine.h"
#include "payments/spend_policy.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace orv;
using namespace orv::payments;

// A scratch directory, removed afterwards.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so the template has to be a
    // writable string and not a literal.
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::filesystem::path operator/(const std::string& n) const { return path / n; }
};

const EntityKeypair& provider() {
  // Derived once from a fixed seed, so forked children hold the same key as the parent and a quote
  // signed here names the same provider in every run.
  static const EntityKeypair k = EntityKeypair::from_seed(std::array<uint8_t, 32>{1, 2, 3});
  return k;
}

Carried<PaymentRequirements> mock_req(uint64_t amount = 1000) {
  // The amount is spliced in as a JSON string, not a number: 1000 arrives as "1000".
  return PaymentRequirements::from_json(R"({"scheme":"mock","network":"mock:orv","amount":")" + std::to_string(amount) +
                                        R"(","asset":"musd","payTo":"p","maxTimeoutSeconds":60})")
      .value();
}

PaymentQuote quote(const std::string& input, uint64_t now) {
  // The provider's id fills both leading arguments. The window is 600'000'000'000 ns, so a quote
  // lapses ten minutes after `now`.
  auto q = build_quote(provider().entity_id(), provider().entity_id(), "cap", input, mock_req(),
                       *AssetRegistry::builtin(provider().entity_id()).registry_ref(), now, now + 600'000'000'000ULL);
  (void)q.sign(provider());
  return q;
}

std::unique_ptr<Runtime> runtime() {
  RuntimeOptions o;
  // The benchmark thread only waits in block_on, and the two workers belong to the runtime.
  o.worker_threads = 2;
  return std::move(Runtime::create(o).value());
}

void BM_QuoteParseAndVerify(benchmark::State& state) {
  // Signing and encoding happen once, before the loop, so the timed part is parsing and
  // verification alone.
  std::string text = *quote("x", 1).to_canonical_text();
  for (auto _ : state) benchmark::DoNotOptimize(PaymentQuote::parse_and_verify(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuoteParseAndVerify);

void BM_SodiumVerifyPeer(benchmark::State& state) {
  // libsodium has to be initialised before its other calls. It returns 1 when that was already
  // done, so only a negative result is a failure.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  PaymentQuote q = quote("x", 1);
  // The signature covers these canonical bytes. Taking them before the loop leaves one bare
  // signature check per iteration, with no parsing.
  std::string bytes = *q.canonical_bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(q.signature->data(),
                                                         reinterpret_cast<const unsigned char*>(bytes.data()),
                                                         bytes.size(), q.provider.data()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SodiumVerifyPeer);

void BM_AuthorizeSpend10kCounters(benchmark::State& state) {
  ScratchDir dir;
  auto path = dir / "spend.json";
  uint64_t now = unix_now_ns();
  SpendPolicyFile doc;
  // Keys run from asset0 to asset9999 under today's spend day. The quote below pays in "musd", so
  // none of these counters is its own.
  for (int i = 0; i < 10000; ++i) doc.counters[counter_key(spend_day(now), "mock:orv", "asset" + std::to_string(i))] = "1";
  (void)save_store(path, doc);
  SpendPolicy policy(path, PaymentProfile::DevTest, false, AssetRegistry::builtin(provider().entity_id()));
  auto rt = runtime();
  PaymentQuote q = quote("x", now);
  for (auto _ : state) {
    // The same quote joins its reservation: the file keeps its size.
    auto d = block_on(*rt, policy.authorize_spend(q, now));
    // The checks go from the outside in: the run itself, the policy's result, then the decision.
    // Each one makes the next dereference valid, and a decision other than Allow fails the
    // benchmark.
    if (!d || !*d || (*d)->kind != SpendDecision::Kind::Allow) state.SkipWithError("not allowed");
  }
  state.SetItemsProcessed(state.iterations());
  // Read after the loop, to set against the number of bytes the raw write moves.
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_AuthorizeSpend10kCounters)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawWriteFsyncRenamePeer(benchmark::State& state) {
  ScratchDir dir;
  auto path = dir / "spend.json";
  SpendPolicyFile doc;
  // The day is a fixed 20000 because these bytes are only written here and never looked up as
  // counters.
  for (int i = 0; i < 10000; ++i) doc.counters["20000|mock:orv|asset" + std::to_string(i)] = "1";
  std::string bytes = encode_store(doc);
  auto tmp = dir / "spend.json.tmp";
  for (auto _ : state) {
    // The temporary file sits in the target's own directory, since rename replaces a file
    // atomically only within one filesystem. Its fsync comes before the rename, so the final name
    // never points at data that is not yet on disk.
    int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    (void)::write(fd, bytes.data(), bytes.size());
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), path.c_str());
    // The rename is a change to the directory, so the directory needs an fsync of its own. Without
    // it a power loss could bring the old entry back.
    int d = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(d);
    ::close(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteFsyncRenamePeer)->Unit(benchmark::kMillisecond)->UseRealTime();

// `processes` processes each run transactions on one small policy file.
void BM_CrossProcessTransactions(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  constexpr int kEach = 50;
  ScratchDir dir;
  auto path = dir / "spend.json";
  for (auto _ : state) {
    std::vector<pid_t> kids;
    for (int p = 0; p < processes; ++p) {
      pid_t pid = ::fork();
      if (pid == 0) {
        // Built after the fork, in the child, because threads do not carry over into a forked
        // process.
        auto rt = runtime();
        SpendPolicy policy(path, PaymentProfile::DevTest, false, AssetRegistry::builtin(provider().entity_id()));
        // Every child goes through the same ids, q0 to q49, on the same path.
        for (int i = 0; i < kEach; ++i) (void)block_on(*rt, policy.discard_approval("q" + std::to_string(i)));
        // _exit runs no destructors, so the runtime is torn down by hand. Leaving normally would
        // run the child's copy of ScratchDir's destructor and delete the directory under its
        // siblings and the parent.
        rt.reset();
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    // The wait is timed too, so an iteration covers fork, runtime start-up and teardown as well as
    // the transactions.
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  }
  // With four processes one iteration counts 4 * 50 = 200 items.
  state.SetItemsProcessed(state.iterations() * processes * kEach);
}
BENCHMARK(BM_CrossProcessTransactions)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineSettleMock(benchmark::State& state) {
  ScratchDir dir;
  EngineConfig c;
  // The same key that signs in quote(), so the engine is presented with quotes of its own.
  c.identity = std::make_shared<const EntityKeypair>(provider());
  c.registry = AssetRegistry::builtin(provider().entity_id());
  c.facilitator = std::make_shared<MockFacilitator>();
  c.state_path = dir / "state.json";
  c.billing_log_path = dir / "billing.jsonl";
  auto engine = PaymentEngine::create(std::move(c)).value();
  auto rt = runtime();
  uint64_t n = 0;
  for (auto _ : state) {
    // Signing the quote and building the payload are the payer's preparation and stay out of the
    // timing.
    state.PauseTiming();
    // One reading serves both the quote and the settlement, so each quote is settled at the very
    // start of its window.
    uint64_t now = unix_now_ns();
    PaymentQuote q = quote(std::to_string(n++), now);
    PaymentPayload p;
    p.accepted = q.requirements.value;
    p.payload = json::Object{};
    p.payload.set("mock_authorization", provider().entity_id().to_hex());
    // The payload repeats the quote's requirements and carries its id as the nonce, which ties the
    // payment to this one quote.
    p.payload.set("nonce", q.quote_id);
    auto payload = PaymentPayload::recheck(p).value();
    state.ResumeTiming();
    auto r = block_on(*rt, engine->verify_and_settle(std::move(q), std::move(payload), {}, now));
    if (!r || !*r || (*r)->kind != SettleOutcome::Kind::Served) state.SkipWithError("not served");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineSettleMock)->Unit(benchmark::kMillisecond)->UseRealTime();

// A loopback server answering every request with a short 200.
struct Server {
  int fd = -1;
  uint16_t port = 0;
  std::thread th;
  Server() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind. getsockname then reads the
    // choice back into `a`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Started last, once fd and port are set. The socket is already listening, so a client can
    // connect before the first accept.
    th = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        // The way out of the loop: accept fails once the destructor has shut the socket down.
        if (c < 0) return;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        // The length matches "hello", and the write leaves out the array's terminating zero. Each
        // connection carries one request and is then closed, so both fetch benchmarks pay for a
        // new connection every time.
        const char reply[] = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: close\r\n\r\nhello";
        (void)::write(c, reply, sizeof reply - 1);
        ::close(c);
      }
    });
  }
  // The shutdown wakes a thread blocked in accept, which close alone does not do on Linux. Only
  // then can the join return.
  ~Server() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    th.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

void BM_FetchPaidPlainAnswer(benchmark::State& state) {
  Server server;
  ScratchDir dir;
  PaymentHttpClientConfig c;
  c.policy_path = dir / "spend.json";
  c.destination = DestinationPolicy::PublicOrLoopback;
  auto client = PaymentHttpClient::create(std::move(c)).value();
  auto rt = runtime();
  for (auto _ : state) {
    auto o = block_on(*rt, client->fetch_paid(server.url()));
    // The server asks for no payment, so Fetched is the one expected outcome and no paying step is
    // part of the time.
    if (!o || o->kind != FetchOutcome::Kind::Fetched) state.SkipWithError("not fetched");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FetchPaidPlainAnswer)->UseRealTime();

void BM_LibcurlGetPeer(benchmark::State& state) {
  Server server;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string url = server.url();
  for (auto _ : state) {
    // A new handle per iteration, so no connection or other handle state is carried from one
    // request to the next.
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    std::string body;
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning anything but the number of bytes offered would make
    // libcurl abort the transfer.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("curl");
    curl_easy_cleanup(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibcurlGetPeer)->UseRealTime();

}  // namespace
