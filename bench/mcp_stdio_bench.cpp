// Round trips of "tools/call" echo to the MCP reference server: through the
// stdio invoker (one at a time, and 32 in flight), beside a raw blocking
// write and read of the same JSON lines over pipes to the same server.
// Needs scripts/install-deps (the server and Node.js).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/json.h"
#include "mcp/stdio/stdio_invoker.h"
#include "support/test_runtime.h"

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawnp so that
// the server inherits the environment.
extern char** environ;

namespace {

using orv::mcp::McpServerCommand;
using orv::mcp::McpStdioInvoker;

const std::string kServer =
    std::string(ORV_MCP_SERVER_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// The newline at the end is part of the message: the stdio transport puts one JSON object on each
// line.
std::string echo_line(uint64_t id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"message\":\"hi\"}}}\n";
}

// On false the state already carries the error, so the caller only has to return.
bool server_installed(benchmark::State& state) {
  if (std::filesystem::exists(kServer)) return true;
  state.SkipWithError("the MCP reference server is not installed: run scripts/install-deps");
  return false;
}

void BM_InvokerEcho(benchmark::State& state) {
  if (!server_installed(state)) return;
  const int in_flight = static_cast<int>(state.range(0));
  orv::testing::TestRuntime rt(2, "mcp-bench");
  McpServerCommand cmd;
  cmd.program = "node";
  cmd.args = {kServer, "stdio"};
  auto inv = rt.block_on(McpStdioInvoker::start(rt.runtime(), cmd));
  if (!inv) {
    state.SkipWithError(inv.error().to_string().c_str());
    return;
  }
  // All n calls are spawned before the first join, which is what puts them in flight together. The
  // result is true only if every one succeeded.
  auto batch = [](std::shared_ptr<McpStdioInvoker> invoker, int n) -> asio::awaitable<bool> {
    std::vector<orv::JoinHandle> calls;
    // Atomic because the calls may finish on either of the runtime's threads, and shared so that
    // each coroutine keeps the counter alive.
    auto ok = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < n; ++i) {
      // The invoker and the counter are parameters, not captures. This closure dies at the end of
      // the loop pass while its coroutine may still be running, so captures would dangle;
      // parameters live in the coroutine frame.
      auto one = [](std::shared_ptr<McpStdioInvoker> v, std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
        orv::json::Value args = orv::json::Object{};
        args.set("message", "hi");
        auto r = co_await v->call_tool("echo", std::move(args));
        if (r) count->fetch_add(1);
      };
      calls.push_back(orv::spawn(one(invoker, ok)));
    }
    for (auto& c : calls) (void)co_await c.join();
    co_return ok->load() == n;
  };
  for (auto _ : state) {
    if (!rt.block_on(batch(*inv, in_flight))) {
      // Leaves the loop instead of returning, so the invoker is still closed below.
      state.SkipWithError("a call failed");
      break;
    }
  }
  // One item is one call, not one batch: ten iterations with 32 in flight count as 320.
  state.SetItemsProcessed(state.iterations() * in_flight);
  rt.block_on((*inv)->close());
}
BENCHMARK(BM_InvokerEcho)->Arg(1)->Arg(32)->UseRealTime();

// The same lines written and read by hand: the cost of the server and the
// pipes alone.
void BM_RawPipeEcho(benchmark::State& state) {
  if (!server_installed(state)) return;
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads its stdin from the first pipe and writes its stdout to the second.
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  // The child must not keep the parent's ends. Holding the write end of its own stdin, it would
  // never see end of input there.
  posix_spawn_file_actions_addclose(&fa, to_child[1]);
  posix_spawn_file_actions_addclose(&fa, from_child[0]);
  std::string node = "node", stdio = "stdio";
  // argv wants mutable char pointers, hence the local strings. They must stay alive until the
  // spawn call returns.
  char* argv[] = {node.data(), const_cast<char*>(kServer.c_str()), stdio.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "node", &fa, nullptr, argv, environ);
  // The child's ends are closed in the parent next. While the parent still held the write end of
  // the answer pipe, a server that exits would leave fgets blocked instead of at end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    state.SkipWithError("spawn failed");
    return;
  }
  // From here the stream owns the descriptor, and fclose closes both.
  FILE* in = ::fdopen(from_child[0], "r");
  // A pipe may accept only part of the data, so the loop goes on from `off` until all is written.
  // An error or a zero count gives false.
  auto write_all = [&](const std::string& s) {
    for (std::size_t off = 0; off < s.size();) {
      ssize_t w = ::write(to_child[1], s.data() + off, s.size() - off);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  };
  std::vector<char> line(1 << 20);
  // Reads until the answer to `id` (the server also sends notifications).
  auto read_answer = [&](uint64_t id) {
    // The closing brace keeps id 1 from matching an answer to id 12: it looks for "id":1} and not
    // just "id":1. This relies on the server writing the id as the last member of the object.
    std::string want = "\"id\":" + std::to_string(id) + "}";
    while (std::fgets(line.data(), static_cast<int>(line.size()), in)) {
      if (std::string_view(line.data()).find(want) != std::string_view::npos) return true;
    }
    // Reached when the stream ends or fails, which means no answer can come any more.
    return false;
  };
  // The MCP handshake: the client sends initialize, waits for its answer, and only then reports
  // that it is initialized. That last message is a notification without an id, so nothing is read
  // for it.
  write_all(
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
      "\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"1\"}}}\n");
  read_answer(0);
  write_all("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  // Id 0 went to the handshake, so the calls count from 1.
  uint64_t id = 1;
  for (auto _ : state) {
    // Each request waits for its answer before the next is sent, which makes this the counterpart
    // of BM_InvokerEcho with one call in flight.
    if (!write_all(echo_line(id)) || !read_answer(id)) {
      state.SkipWithError("the server went away");
      break;
    }
    ++id;
  }
  state.SetItemsProcessed(state.iterations());
  ::close(to_child[1]);
  // Closing the write end has given the server end of input. The waitpid below then blocks until
  // it exits and reaps it, so no zombie stays behind.
  std::fclose(in);
  int st = 0;
  ::waitpid(pid, &st, 0);
}
BENCHMARK(BM_RawPipeEcho)->UseRealTime();

}  // namespace
