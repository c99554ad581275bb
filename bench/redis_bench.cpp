// Writing batches to Redis Streams through the adapter, beside the same XADDs
// sent raw over the same client (pipelined, and as one MULTI/EXEC) in the same
// run: the adapter's cost is the ratio of the two. Then reading back with
// poll_shard. The program starts its own redis-server on 127.0.0.1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"
#include "redis/event_record.h"
#include "redis/redis_adapter.h"
#include "redis/redis_client.h"

namespace {

using namespace std::chrono_literals;
using orv::redis::Command;
using orv::redis::Connection;
using orv::redis::RedisAdapter;
using orv::redis::RedisAdapterConfig;

// Runs asio work on two background threads, so that the benchmark thread can wait for a coroutine
// as if it were a plain call.
class Io {
 public:
  // The work guard keeps run() from returning while nothing is queued; without it both threads
  // could end before the first task arrives. The threads start in the constructor's body, when
  // every member is already built.
  Io() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Io() {
    // stop() makes run() return even if handlers are still pending, so the joins below do not wait
    // for open connections.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // get() blocks the caller until the coroutine ends and rethrows what it threw. Call it from
    // outside the two io threads, since a waiting io thread cannot run handlers.
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Binds to port 0, which a zeroed sockaddr_in asks for, so the kernel picks an unused port;
// getsockname reads it back. The socket is closed so that redis-server can bind the same port.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}

// A throwaway redis-server without persistence, stopped when the program ends.
class Server {
 public:
  Server() {
    char tmpl[] = "/tmp/orv-redis-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    port_ = free_port();
    // The strings are built before the fork, so the child only passes ready pointers to execlp.
    const std::string port = std::to_string(port_), dir = dir_.string();
    pid_ = ::fork();
    // The child asks the kernel to kill it when its parent dies, which covers exits that skip the
    // destructor. Its output goes to /dev/null to keep the result table readable. _exit is reached
    // only if execlp fails; the parent then notices through Env's connect loop running out.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("redis-server", "redis-server", "--bind", "127.0.0.1", "--port", port.c_str(), "--save", "",
               "--appendonly", "no", "--dir", dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Server() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The error_code overload keeps a failed removal from throwing out of the destructor. The
    // server has been reaped by now and writes nothing more into the directory.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Reports the client's CPU per event over the timed loop (the server is
// another process).
class ClientCpu {
 public:
  explicit ClientCpu(benchmark::State& state) : state_(state), start_(orv::bench::process_cpu_ns()) {}
  // Reads the item count from the state, so SetItemsProcessed must be called before this object
  // leaves scope. A run that processed nothing gets no counter, which avoids a division by zero.
  ~ClientCpu() {
    const double events = static_cast<double>(state_.items_processed());
    if (events > 0) state_.counters["client_cpu_ns"] = (orv::bench::process_cpu_ns() - start_) / events;
  }

 private:
  benchmark::State& state_;
  double start_;
};

// Member order matters: the server forks before Io starts its threads, and on destruction the
// adapter and connection go first, then the io threads, then the server they talked to.
struct Env {
  Server server;
  Io io;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<RedisAdapter> adapter;

  Env() {
    // The server needs a moment before it listens, so failed connects are retried up to 500 times,
    // 10 ms apart: about 5 s of sleeping plus the time of the attempts.
    for (int i = 0; i < 500 && !conn; ++i) {
      auto c = io.run(orv::redis::Client::open(server.url())->connect());
      if (c) conn = *c;
      else std::this_thread::sleep_for(10ms);
    }
    if (!conn) throw std::runtime_error("redis-server did not come up");
    RedisAdapterConfig cfg;
    cfg.url = server.url();
    cfg.command_timeout = 30s;
    adapter = *RedisAdapter::create(cfg);
    if (!io.run(adapter->init())) throw std::runtime_error("adapter init failed");
  }
  // Deletes the key over the raw connection, not the adapter. run() blocks, so the temporary
  // Command outlives the call.
  void reset(const std::string& key) { (void)io.run(conn->command(std::move(Command("DEL").arg(key)))); }
};

// Built on first use and shared by all benchmarks here, which is why each one deletes its key
// before it starts.
Env& env() {
  static Env e;
  return e;
}

// About 100 bytes of JSON, the size of a typical event.
std::string json_payload(uint64_t i) {
  return R"({"user":"u-)" + std::to_string(i % 977) + R"(","action":"click","target":"button-7","seq":)" +
         std::to_string(i) + R"(,"ok":true})";
}

// Payload bytes that depend on both the event and the position. For i = 1 they start 131, 138, 145
// and wrap to 1 at k = 18, where 131 + 126 = 257.
std::string binary_payload(uint64_t i) {
  std::string p(100, '\0');
  for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<char>((i * 131 + k * 7) & 0xff);
  return p;
}

// Event i takes its payload from seq + i, so batches whose seq advances by n carry on without
// repeating. All events are made for shard 0; a caller that wants another shard must change the
// batch and its events.
std::shared_ptr<const orv::bus::Batch> make_batch(size_t n, uint64_t seq, bool binary) {
  auto b = std::make_shared<orv::bus::Batch>();
  b->shard_id = 0;
  b->producer_nonce = 0x1f;
  b->sequence_start = seq;
  for (size_t i = 0; i < n; ++i) {
    const std::string p = binary ? binary_payload(seq + i) : json_payload(seq + i);
    b->events.push_back({orv::bus::SharedBytes::copy_of(std::string_view(p)), seq + i, 0});
  }
  return b;
}

void adapter_on_batch(benchmark::State& state, bool binary) {
  Env& e = env();
  const size_t n = static_cast<size_t>(state.range(0));
  e.reset("orv:shard:0");
  auto batch = make_batch(n, 0, binary);
  uint64_t i = 0;
  // Declared after the batch, so building it is not counted, and destroyed before it, after
  // SetItemsProcessed has run.
  ClientCpu cpu(state);
  for (auto _ : state) {
    auto r = e.io.run(e.adapter->on_batch(batch));
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    // Deleting the stream every 200 batches bounds the server's memory: at n = 10000 it holds at
    // most 2,000,000 entries. The DEL is kept out of the measured time.
    if (++i % 200 == 0) {
      state.PauseTiming();
      e.reset("orv:shard:0");
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_AdapterOnBatchJson(benchmark::State& state) { adapter_on_batch(state, false); }
void BM_AdapterOnBatchBinary(benchmark::State& state) { adapter_on_batch(state, true); }

// The same XADDs without the adapter: a key of the same length, the same
// fields with the same bytes the adapter writes for the JSON batch (event
// records and dedup ids made beforehand), written as a plain pipeline, or as
// one MULTI/EXEC like the adapter does.
void raw_xadd(benchmark::State& state, bool transaction) {
  Env& e = env();
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string key = "raw:shard:0";
  e.reset(key);
  auto batch = make_batch(n, 0, false);
  std::vector<std::string> records, dedup_ids;
  for (size_t k = 0; k < n; ++k) {
    const auto& ev = batch->events[k];
    orv::redis::append_event_record(records.emplace_back(), ev.payload.view(), ev.insertion_ts, ev.shard_id);
    dedup_ids.push_back(orv::redis::dedup_id(batch->producer_nonce, batch->shard_id, batch->sequence_start, k));
  }
  uint64_t i = 0;
  ClientCpu cpu(state);
  for (auto _ : state) {
    // The commands are rebuilt in each iteration because the call takes them by move, so their
    // assembly is part of the raw cost. Records and dedup ids are only copied in or referred to,
    // never encoded again here.
    std::vector<Command> cmds;
    cmds.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      Command& c = cmds.emplace_back("XADD");
      c.arg(key).arg("*").arg(orv::redis::kRecordField).arg(records[k]).arg(orv::redis::kDedupIdField).arg(dedup_ids[k]);
    }
    auto r = transaction ? e.io.run(e.conn->transaction(std::move(cmds))) : e.io.run(e.conn->pipeline(std::move(cmds)));
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    if (++i % 200 == 0) {
      state.PauseTiming();
      e.reset(key);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_RawPipelinedXadd(benchmark::State& state) { raw_xadd(state, false); }
void BM_RawTransactionXadd(benchmark::State& state) { raw_xadd(state, true); }

// Reads pages of `limit` events from a stream of 100,000.
void BM_AdapterPollShard(benchmark::State& state) {
  Env& e = env();
  const size_t limit = static_cast<size_t>(state.range(0));
  e.reset("orv:shard:1");
  constexpr size_t kTotal = 100'000;
  // Fills the stream with 100 batches of 1000 before the timed loop. The const_pointer_cast is
  // legal because make_batch created the object as non-const, and it is changed before the adapter
  // sees it.
  for (size_t seq = 0; seq < kTotal; seq += 1000) {
    auto b = std::const_pointer_cast<orv::bus::Batch>(make_batch(1000, seq, false));
    b->shard_id = 1;
    for (auto& ev : b->events) ev.shard_id = 1;
    if (!e.io.run(e.adapter->on_batch(b))) state.SkipWithError("prefill failed");
  }
  std::optional<std::string> from;
  size_t read = 0;
  for (auto _ : state) {
    auto r = e.io.run(e.adapter->poll_shard(1, from, limit));
    if (!r) {
      // Leaves the loop at once, since the lines below read the page out of r.
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    read += r->events.size();
    // The cursor moves page by page and returns to the start after the last one, so the loop can
    // run for any number of iterations. With limit 10000 one pass takes 10 pages, if each is full.
    from = r->has_more ? r->next_id : std::nullopt;
  }
  state.SetItemsProcessed(static_cast<int64_t>(read));
}

// Real time is used because the work is done on the io threads and in the server while the
// benchmark thread mostly waits; its own CPU time would show little of the cost.
BENCHMARK(BM_AdapterOnBatchJson)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(BM_RawTransactionXadd)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(BM_RawPipelinedXadd)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(BM_AdapterOnBatchBinary)->Arg(1000)->UseRealTime();
BENCHMARK(BM_AdapterPollShard)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();

}  // namespace
