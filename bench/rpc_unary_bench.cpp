// Unary mesh RPC between two processes on loopback, beside gRPC C++ unary
// calls to a server process over an insecure loopback channel (when the
// program is built with gRPC), and beside the same bytes sent raw over the
// mesh session.
//
// The server is a forked child (forked before this process starts any
// thread) running a node that serves "echo", "sized" (answers as many bytes
// as the request's decimal number) and "first0".."first39", and that echoes
// every event of raw stream 9001 back on stream 9002.
//
// Round trips: one call at a time, bodies of 64 B and 4 KiB; p50/p99 in
// microseconds beside the raw echo of one event. In flight: 8 and 64 calls
// outstanding at once, calls answered per second. Large reply: a 1,048,569-byte
// reply beside the server sending the same bytes as 256 events on a reliable
// stream when asked by one event. First call: each iteration calls a service
// never called before (its reply subscription is made on the way), beside a
// second call to it. Allocations per call are this (the caller's) process's,
// counted by a replaced operator new. The gRPC server is another forked
// child, answering "Echo" with the request's bytes and "Sized" as "sized".
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/test_support.h"

#include "counting_new.h"

#if ORV_BENCH_GRPC
#include <grpcpp/grpcpp.h>

#include "echo.grpc.pb.h"
#endif

namespace {
using namespace orv;
using namespace orv::mesh;
using namespace orv::mesh::testing;

constexpr uint64_t kRawIn = 9001;   // caller -> server
constexpr uint64_t kRawOut = 9002;  // server -> caller, echoes
constexpr uint64_t kBigOut = 9003;  // server -> caller, the 1 MiB burst
constexpr size_t kLarge = 1'048'569;
constexpr size_t kBigEvent = 4096;
constexpr int kFirstServices = 40;

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

void write_line(int fd, const std::string& s) {
  const std::string line = s + "\n";
  (void)!::write(fd, line.data(), line.size());
}

asio::awaitable<rpc::HandlerOutcome> echo(rpc::HandlerContext& ctx) { co_return rpc::RpcResponse{0, {}, ctx.body}; }

asio::awaitable<rpc::HandlerOutcome> sized(rpc::HandlerContext& ctx) {
  co_return rpc::RpcResponse{0, {}, std::vector<uint8_t>(std::stoull(std::string(ctx.body.begin(), ctx.body.end())), 7)};
}

[[noreturn]] void serve_until_closed(const SecretKey32& psk, int in, int out) {
  {
    TestRuntime rt;
    auto node = build(rt, test_config(psk));
    write_line(out, std::to_string(node->node_id()) + " " + hex::encode(node->static_public_key()) + " " +
                        std::to_string(node->local_addr().port()));
    const uint64_t caller = std::stoull(read_line(in));
    if (!rt.block_on(node->handshakes().accept(caller))) std::_Exit(3);
    node->start(rt.runtime());
    const MeshRpc rpc(node);
    std::vector<ServeHandle> handles;
    auto serve = [&](std::string name, rpc::RpcHandler h) {
      auto r = rt.block_on([](const MeshRpc& r, std::string s,
                              rpc::RpcHandler h) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
        co_return r.serve(std::move(s), std::move(h));
      }(rpc, std::move(name), std::move(h)));
      if (!r) std::_Exit(4);
      handles.push_back(std::move(*r));
    };
    serve("echo", echo);
    serve("sized", sized);
    for (int i = 0; i < kFirstServices; ++i) serve("first" + std::to_string(i), echo);
    auto inbox = node->streams().open_stream_inbox(kRawIn, 4096);
    auto back = node->streams().open_stream(caller, kRawOut, {});
    auto big = node->streams().open_stream(caller, kBigOut, {true, wire::DEFAULT_STREAM_WINDOW_BYTES, 1});
    if (!back || !big) std::_Exit(5);
    std::vector<wire::SharedBytes> burst;
    const size_t events = (kLarge + kBigEvent - 1) / kBigEvent;
    for (size_t i = 0; i < events; ++i)
      burst.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>(std::min(kBigEvent, kLarge - i * kBigEvent), 7)));
    std::atomic<bool> closed{false};
    std::thread watcher([&] {
      (void)read_line(in);  // end of file when the caller goes
      closed = true;
    });
    write_line(out, "served");
    while (!closed) {
      auto item = inbox->recv_timeout(std::chrono::milliseconds(100));
      if (!item) continue;
      if (item->event.size() == 3 && std::string_view(reinterpret_cast<const char*>(item->event.data()), 3) == "big") {
        for (size_t i = 0; i < burst.size(); i += 16) {
          std::vector<wire::SharedBytes> part(burst.begin() + i, burst.begin() + std::min(burst.size(), i + 16));
          (void)rt.block_on(node->streams().send_with_retry(*big, std::move(part), 4096));
        }
        continue;
      }
      (void)rt.block_on(node->streams().send_on_stream(*back, {item->event}));
    }
    watcher.join();
    handles.clear();
    rt.block_on(node->shutdown());
  }
  std::_Exit(0);
}

struct Remote {
  pid_t pid = 0;
  int to_child = -1;
  std::unique_ptr<TestRuntime> rt;
  std::shared_ptr<MeshNode> caller;
  std::optional<MeshRpc> rpc;
  uint64_t server = 0;
  std::unique_ptr<StreamInbox> echoes, bursts;
  std::optional<MeshStream> out;

  ~Remote() {
    rpc.reset();
    if (caller) rt->block_on(caller->shutdown());
    if (to_child >= 0) ::close(to_child);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// Forks a child that runs `serve(in, out)` on its ends of two pipes (it
// never returns); the parent keeps the other ends.
struct Child {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
};
template <class Serve>
Child fork_child(Serve&& serve) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    serve(down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  c.to_child = down[1];
  c.from_child = up[0];
  return c;
}

Remote* start_remote() {
  auto* r = new Remote;
  const auto psk = random_psk();
  const Child child = fork_child([&psk](int in, int out) { serve_until_closed(psk, in, out); });
  r->pid = child.pid;
  r->to_child = child.to_child;
  const int from_child = child.from_child;
  uint64_t id = 0;
  std::string key_hex;
  unsigned port = 0;
  {
    char key[65] = {};
    const std::string ready = read_line(from_child);
    if (std::sscanf(ready.c_str(), "%lu %64s %u", &id, key, &port) != 3) std::abort();
    key_hex = key;
  }
  r->server = id;
  r->rt = std::make_unique<TestRuntime>();
  r->caller = build(*r->rt, test_config(psk));
  write_line(r->to_child, std::to_string(r->caller->node_id()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  crypto::Key32 key{};
  if (!hex::decode_into(key_hex, key)) std::abort();
  if (!r->rt->block_on(r->caller->handshakes().connect(SocketAddr::v4({127, 0, 0, 1}, uint16_t(port)), key, id))) std::abort();
  r->caller->start(r->rt->runtime());
  r->echoes = r->caller->streams().open_stream_inbox(kRawOut, 4096);
  r->bursts = r->caller->streams().open_stream_inbox(kBigOut, 4096);
  auto out = r->caller->streams().open_stream(id, kRawIn, {});
  if (!out) std::abort();
  r->out = *out;
  if (read_line(from_child) != "served") std::abort();
  ::close(from_child);
  r->rpc.emplace(r->caller);
  return r;
}

Remote& remote() {
  static std::unique_ptr<Remote> r(start_remote());
  return *r;
}

SharedBody body_of(size_t n) { return std::make_shared<const std::vector<uint8_t>>(n, uint8_t(3)); }

void report(benchmark::State& state, std::vector<double>& us, uint64_t allocs) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["per_s"] = benchmark::Counter(double(us.size()), benchmark::Counter::kIsRate);
  state.counters["allocs_per_op"] = double(allocs) / double(us.size());
}

double micros_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// Times each call `one` makes (it returns why it failed, or nothing) and
// reports the latencies, with the allocations per call when `allocs` says so.
template <class Call>
void time_each_call(benchmark::State& state, Call&& one, bool allocs) {
  std::vector<double> us;
  const uint64_t a0 = g_allocations.load();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::optional<std::string> failed = one()) {
      state.SkipWithError(failed->c_str());
      break;
    }
    us.push_back(micros_since(t0));
  }
  report(state, us, allocs ? g_allocations.load() - a0 : 0);
}

void BM_UnaryRoundTrip(benchmark::State& state) {
  Remote& r = remote();
  auto body = body_of(size_t(state.range(0)));
  // Subscribed before the measured calls.
  if (!r.rt->block_on(r.rpc->call_unary(r.server, "echo", body))) state.SkipWithError("warm-up failed");
  auto call = [&]() -> std::optional<std::string> {
    auto got = r.rt->block_on(r.rpc->call_unary(r.server, "echo", body));
    if (!got) return got.error().message;
    if (got->body.size() != body->size()) return "short echo";
    return std::nullopt;
  };
  time_each_call(state, call, true);
}
BENCHMARK(BM_UnaryRoundTrip)->Arg(64)->Arg(4096)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Calls each iteration of an in-flight case makes, spread over its callers.
constexpr int kInFlightCalls = 4096;

// One of `in_flight` callers: calls until the round's calls are taken.
asio::awaitable<std::optional<std::string>> keep_calling(const MeshRpc& rpc, uint64_t server, SharedBody body,
                                                        std::atomic<int>& next) {
  while (next.fetch_add(1, std::memory_order_relaxed) < kInFlightCalls) {
    auto got = co_await rpc.call_unary(server, "echo", body);
    if (!got) co_return got.error().message;
    if (got->body.size() != body->size()) co_return std::string("short echo");
  }
  co_return std::nullopt;
}

// Args {calls in flight, body bytes}: that many callers on the caller's
// runtime, each making one call after another; items are calls answered.
void BM_UnaryInFlight(benchmark::State& state) {
  Remote& r = remote();
  const int in_flight = int(state.range(0));
  auto body = body_of(size_t(state.range(1)));
  if (!r.rt->block_on(r.rpc->call_unary(r.server, "echo", body))) state.SkipWithError("warm-up failed");
  int64_t calls = 0;
  const uint64_t a0 = g_allocations.load();
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::future<std::optional<std::string>>> callers;
    for (int i = 0; i < in_flight; ++i) callers.push_back(r.rt->spawn(keep_calling(*r.rpc, r.server, body, next)));
    std::optional<std::string> failed;
    for (auto& c : callers) {
      auto why = c.get();
      if (why && !failed) failed = std::move(why);
    }
    if (failed) {
      state.SkipWithError(failed->c_str());
      break;
    }
    calls += kInFlightCalls;
  }
  state.SetItemsProcessed(calls);
  state.counters["allocs_per_op"] = double(g_allocations.load() - a0) / double(std::max<int64_t>(calls, 1));
}
BENCHMARK(BM_UnaryInFlight)
    ->Args({8, 64})->Args({64, 64})->Args({8, 4096})->Args({64, 4096})
    ->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawEchoRoundTrip(benchmark::State& state) {
  Remote& r = remote();
  auto event = wire::SharedBytes::copy_of(std::vector<uint8_t>(size_t(state.range(0)), 3));
  std::vector<double> us;
  const uint64_t a0 = g_allocations.load();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto sent = r.rt->block_on(r.caller->streams().send_on_stream(*r.out, {event}));
    if (!sent) {
      state.SkipWithError("send failed");
      break;
    }
    // Lost on the unreliable stream: counted out, not waited for forever.
    if (!r.echoes->recv_timeout(std::chrono::seconds(2))) continue;
    us.push_back(micros_since(t0));
  }
  report(state, us, g_allocations.load() - a0);
}
BENCHMARK(BM_RawEchoRoundTrip)->Arg(64)->Arg(4096)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LargeReply(benchmark::State& state) {
  Remote& r = remote();
  const std::string n = std::to_string(kLarge);
  auto body = std::make_shared<const std::vector<uint8_t>>(n.begin(), n.end());
  auto call = [&]() -> std::optional<std::string> {
    auto got = r.rt->block_on(r.rpc->call_unary(r.server, "sized", body));
    if (!got) return got.error().message;
    if (got->body.size() != kLarge) return "short reply";
    return std::nullopt;
  };
  time_each_call(state, call, false);
  state.counters["bytes_per_s"] = benchmark::Counter(double(state.iterations() * kLarge), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LargeReply)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawReliableBurst(benchmark::State& state) {
  Remote& r = remote();
  auto ask = wire::SharedBytes::copy_of(std::string_view("big"));
  const size_t events = (kLarge + kBigEvent - 1) / kBigEvent;
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!r.rt->block_on(r.caller->streams().send_on_stream(*r.out, {ask}))) {
      state.SkipWithError("send failed");
      break;
    }
    size_t got = 0, bytes = 0;
    while (got < events) {
      auto item = r.bursts->recv_timeout(std::chrono::seconds(10));
      if (!item) break;
      ++got;
      bytes += item->event.size();
    }
    if (bytes != kLarge) {
      state.SkipWithError("burst incomplete");
      break;
    }
    us.push_back(micros_since(t0));
  }
  report(state, us, 0);
  state.counters["bytes_per_s"] = benchmark::Counter(double(us.size() * kLarge), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawReliableBurst)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

// Each iteration: the first call to one more service, then a second call to
// it; the two are reported apart.
void BM_FirstCallToANewService(benchmark::State& state) {
  Remote& r = remote();
  static int next = 0;
  auto body = body_of(64);
  std::vector<double> first, second;
  for (auto _ : state) {
    if (next >= kFirstServices) {
      state.SkipWithError("out of fresh services");
      break;
    }
    const std::string service = "first" + std::to_string(next++);
    auto t0 = std::chrono::steady_clock::now();
    auto a = r.rt->block_on(r.rpc->call_unary(r.server, service, body));
    first.push_back(micros_since(t0));
    t0 = std::chrono::steady_clock::now();
    auto b = r.rt->block_on(r.rpc->call_unary(r.server, service, body));
    second.push_back(micros_since(t0));
    if (!a || !b) {
      state.SkipWithError("call failed");
      break;
    }
  }
  if (first.empty()) return;
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  state.counters["first_p50_us"] = first[first.size() / 2];
  state.counters["second_p50_us"] = second[second.size() / 2];
  state.counters["first_over_second"] = first[first.size() / 2] / second[second.size() / 2];
}
BENCHMARK(BM_FirstCallToANewService)->Iterations(kFirstServices)->UseRealTime()->Unit(benchmark::kMicrosecond);

#if ORV_BENCH_GRPC
// ---- gRPC C++ unary: the same calls to a gRPC server process ----

class EchoService final : public orvbench::Echo::Service {
  grpc::Status Echo(grpc::ServerContext*, const orvbench::Body* in, orvbench::Body* out) override {
    out->set_data(in->data());
    return grpc::Status::OK;
  }
  grpc::Status Sized(grpc::ServerContext*, const orvbench::Body* in, orvbench::Body* out) override {
    out->set_data(std::string(std::stoull(in->data()), char(7)));
    return grpc::Status::OK;
  }
};

[[noreturn]] void grpc_serve_until_closed(int in, int out) {
  {
    EchoService service;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) std::_Exit(3);
    write_line(out, std::to_string(port));
    (void)read_line(in);  // end of file when the caller goes
    server->Shutdown();
  }
  std::_Exit(0);
}

struct GrpcRemote {
  pid_t pid = 0;
  int to_child = -1;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<orvbench::Echo::Stub> stub;

  ~GrpcRemote() {
    stub.reset();
    channel.reset();
    if (to_child >= 0) ::close(to_child);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

GrpcRemote* start_grpc_remote() {
  auto* r = new GrpcRemote;
  const Child child = fork_child([](int in, int out) { grpc_serve_until_closed(in, out); });
  r->pid = child.pid;
  r->to_child = child.to_child;
  const std::string port = read_line(child.from_child);
  ::close(child.from_child);
  if (port.empty()) std::abort();
  r->channel = grpc::CreateChannel("127.0.0.1:" + port, grpc::InsecureChannelCredentials());
  if (!r->channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) std::abort();
  r->stub = orvbench::Echo::NewStub(r->channel);
  return r;
}

GrpcRemote& grpc_remote() {
  static std::unique_ptr<GrpcRemote> r(start_grpc_remote());
  return *r;
}

// One synchronous unary call at a time, each with its own context, as a
// gRPC caller makes them.
void BM_GrpcUnaryRoundTrip(benchmark::State& state) {
  GrpcRemote& r = grpc_remote();
  orvbench::Body request;
  request.set_data(std::string(size_t(state.range(0)), char(3)));
  {
    grpc::ClientContext ctx;
    orvbench::Body reply;
    if (!r.stub->Echo(&ctx, request, &reply).ok()) state.SkipWithError("warm-up failed");
  }
  auto call = [&]() -> std::optional<std::string> {
    grpc::ClientContext ctx;
    orvbench::Body reply;
    const grpc::Status status = r.stub->Echo(&ctx, request, &reply);
    if (!status.ok()) return status.error_message();
    if (reply.data().size() != request.data().size()) return "short echo";
    return std::nullopt;
  };
  time_each_call(state, call, true);
}
BENCHMARK(BM_GrpcUnaryRoundTrip)->Arg(64)->Arg(4096)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same calls with `in_flight` of them outstanding at once, as a gRPC
// caller keeps them: the callback API, each answer starting the next call.
class GrpcCallers {
 public:
  GrpcCallers(orvbench::Echo::Stub& stub, const orvbench::Body& request, int in_flight)
      : stub_(stub), request_(request), slots_(size_t(in_flight)) {}
  // Makes kInFlightCalls calls; why one failed, or nothing.
  std::optional<std::string> run() {
    next_ = 0;
    running_ = int(slots_.size());
    failed_.reset();
    for (auto& slot : slots_) start(slot);
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return running_ == 0; });
    return failed_;
  }

 private:
  struct Slot {
    // The context of the call before, kept until this one is under way:
    // the next call starts from inside the last one's completion.
    std::unique_ptr<grpc::ClientContext> ctx, last;
    orvbench::Body reply;
  };
  void start(Slot& slot) {
    if (next_.fetch_add(1) >= kInFlightCalls) {
      finish();
      return;
    }
    slot.last = std::move(slot.ctx);
    slot.ctx = std::make_unique<grpc::ClientContext>();
    slot.reply.Clear();
    stub_.async()->Echo(slot.ctx.get(), &request_, &slot.reply, [this, &slot](grpc::Status status) {
      if (!status.ok() || slot.reply.data().size() != request_.data().size()) {
        {
          std::lock_guard lock(mu_);
          if (!failed_) failed_ = status.ok() ? std::string("short echo") : status.error_message();
        }
        next_.store(kInFlightCalls);
      }
      start(slot);
    });
  }
  void finish() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) done_.notify_one();
  }
  orvbench::Echo::Stub& stub_;
  const orvbench::Body& request_;
  std::vector<Slot> slots_;
  std::atomic<int> next_{0};
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
  std::optional<std::string> failed_;
};

void BM_GrpcUnaryInFlight(benchmark::State& state) {
  GrpcRemote& r = grpc_remote();
  orvbench::Body request;
  request.set_data(std::string(size_t(state.range(1)), char(3)));
  GrpcCallers callers(*r.stub, request, int(state.range(0)));
  int64_t calls = 0;
  const uint64_t a0 = g_allocations.load();
  for (auto _ : state) {
    if (auto failed = callers.run()) {
      state.SkipWithError(failed->c_str());
      break;
    }
    calls += kInFlightCalls;
  }
  state.SetItemsProcessed(calls);
  state.counters["allocs_per_op"] = double(g_allocations.load() - a0) / double(std::max<int64_t>(calls, 1));
}
BENCHMARK(BM_GrpcUnaryInFlight)
    ->Args({8, 64})->Args({64, 64})->Args({8, 4096})->Args({64, 4096})
    ->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GrpcLargeReply(benchmark::State& state) {
  GrpcRemote& r = grpc_remote();
  orvbench::Body request;
  request.set_data(std::to_string(kLarge));
  auto call = [&]() -> std::optional<std::string> {
    grpc::ClientContext ctx;
    orvbench::Body reply;
    const grpc::Status status = r.stub->Sized(&ctx, request, &reply);
    if (!status.ok()) return status.error_message();
    if (reply.data().size() != kLarge) return "short reply";
    return std::nullopt;
  };
  time_each_call(state, call, false);
  state.counters["bytes_per_s"] = benchmark::Counter(double(state.iterations() * kLarge), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GrpcLargeReply)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace
