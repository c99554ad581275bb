// A mesh node of the core serving and calling mesh RPC, in a process of its
// own, driven one line at a time over standard input: the core's side of
// the Python suite's multi-process RPC tests. argv[1] is the PSK in hex;
// argv[2], when given, the 32-byte identity seed in hex, so that a restarted
// program is the same node.
// On start it prints "ready <node_id> <public key hex> <port>", then
// answers each command with one line:
//   accept <node id>                    -> "accepted" | "error <text>"
//   connect <addr> <key hex> <node id>  -> "connected" | "error <text>"
//   start                               -> "started"
//   rstats                              -> "rstats <retransmitted> <loss reports>
//       <range acks>": the node's reliable-stream counters
//   connectvia <addr> <key hex> <node id> -> "connected" | "error <text>": the
//       routed handshake a started node answers, sent straight to <addr>
//   serve <service>                     -> "served" | "error <text>"
//       "who" answers this node's id in decimal, "slow" sleeps the request's
//       decimal milliseconds and answers "slept", "sized" answers as many
//       pattern bytes as the request's decimal number, anything else echoes.
//   unserve <service>                   -> "unserved"
//   call <target> <service> <n> [deadline ms]
//   callsvc <service> <n>               -> "ok <body>" for "who" and "slow",
//       "ok <n>" when the echo came back byte-exact, "mismatch <len>",
//       or "error <kind> <message>"; the request body is <n> pattern bytes
//       (for "slow" and "sized", the decimal text <n>).
//   find <service>                      -> "nodes <id> <id> ..."
//   sserve <shape> <service>            -> "served" | "error <text>"
//       the streaming shapes: "streaming" answers the request's decimal
//       count of chunks "c0", "c1", ... (paced to the caller's window) then ends (a service named "feedfail"
//       ends with application status 0x8001 "bad" instead, and "ticker"
//       sends "tick" every 10 ms until the call is cancelled); "client"
//       answers the upload's items joined with '|'; "duplex" echoes each item.
//       Bulk services for the lossy-relay tests: "streaming mixed" answers the
//       request's decimal count of mixed-size chunks (mixed_chunk below);
//       "client digest" answers "<items> <crc>", the CRC-32 (zlib's, 8 hex
//       digits) of every item with its 4-byte big-endian length in front, in
//       order.
//   scall <target> <shape> <service> <n> -> one streaming call of <shape> from
//       this node: "streaming" asks for <n> chunks (body: decimal <n>) and
//       answers "items <chunk>,<chunk>,... end" or "items ... error <message>";
//       "client" sends the items "u0".."u<n-1>" (the first as the REQUEST's
//       body), finishes and answers "answer <body>" or "error <message>";
//       "duplex" sends "d0".."d<n-1>", reading each echo, finishes sending and
//       answers as "streaming" does
//   ended <service>                     -> "ended <n>": calls of "ticker" ended
//       by their caller's cancel
//   raw <target> <service> past <ms>    -> "status <n> <body text>": a hand-built
//       REQUEST whose deadline passed <ms> milliseconds ago
//   raw <target> <service> dup          -> the answer to a second REQUEST with
//       the first's call id; the first's answer waits for "rawheld"
//   rawheld                             -> "status <n> <body length>"
//   raw <target> <service> precancel    -> the answer to a CANCEL sent before
//       its REQUEST
//   raw <target> <service> origin <id>  -> "sent": a REQUEST claiming origin <id>
//   lists none|nodes|groups [id ...]    -> "listed": announces the served
//       services with those allow-lists (groups: one group) to this node's
//       own index and to every peer
//   "nine" (served by serve) answers as "sized" once nine of its calls have
//       arrived (a request of "1" at once), so that nine large replies are
//       wanted at the same moment; the last to arrive answers only once the
//       other eight replies hold the node's eight sender permits
//   ninth                               -> "answered" once that last call
//       of "nine" has answered (waits up to a minute)
//   "hostile" (served by serve) answers with fragments built by hand, by the
//       request's text: "reverse" a 3-fragment reply of 9000 pattern bytes
//       in reverse order; "contradict" fragment 0 twice with other bytes;
//       "length" a fragment one byte short; "bounds" an index past the
//       total; "budget" (once nine such calls are in) the first fragment of a
//       1 MiB reply, then nothing until the call is cancelled; "wait" prints
//       "callid <caller origin> <call id>" at once, then answers "genuine"
//       after "release"
//   release                             -> "released": lets the waiting
//       "hostile" calls answer
//   forge <node> <service> <origin> <call id> -> "forged" | "error <text>": a
//       one-fragment reply "forged" for that call, sent by this node (not
//       the call's target) to <node>'s reply channel of <service>
//   Throughput, for bench/rpc_stream_process_bench.py (window 0 = none):
//   bserve                              -> "served": "bfeed" streams the
//       request's "<n> <size>" chunks, "bsink" counts an upload's bytes,
//       "becho" echoes a duplex call's items
//   bstream <target> <n> <size> <window>  -> "done <chunks received>"
//   bupload <target> <n> <size> <window>  -> "done <bytes the server counted>"
//   bduplex <target> <n> <size> <window>  -> "done <echoes received>"
//   brawopen <stream id> <n>            -> "opened": an inbox for n events
//   brawwait                            -> "got <n>" once they are in
//   brawsend <target> <stream id> <n> <size> -> "sent": n events in batches
//       of 20 on a reliable stream
//   quit                                -> shuts the node down and exits 0
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "behavior/announcement.h"
#include "common/hex.h"
#include "mesh/discovery/announce.h"
#include "mesh/session/peer_send.h"
#include "rpc/response_send.h"
#include "rpc/service_name.h"
#include "rpc/test_nine_large_replies.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/test_support.h"
#include "support/node_commands.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {
namespace {

using namespace testing;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + (i >> 12));
  return v;
}

asio::awaitable<rpc::HandlerOutcome> echo(rpc::HandlerContext& ctx) { co_return rpc::RpcResponse{0, {}, ctx.body}; }

asio::awaitable<rpc::HandlerOutcome> slow(rpc::HandlerContext& ctx) {
  const auto ms = std::stoull(std::string(ctx.body.begin(), ctx.body.end()));
  co_await sleep_for(std::chrono::milliseconds(ms));
  co_return rpc::RpcResponse::make(0, "slept");
}

asio::awaitable<rpc::HandlerOutcome> sized(rpc::HandlerContext& ctx) {
  co_return rpc::RpcResponse{0, {}, pattern(std::stoull(std::string(ctx.body.begin(), ctx.body.end())))};
}

// The process's one set of "nine" calls; "ninth" reads it.
rpc::testing::NineLargeReplies nine_calls;

// Of the nine, the last to arrive answers only once the other eight hold
// the node's sender permits, and says so (see "ninth").
rpc::RpcHandler nine_handler(std::shared_ptr<const rpc::FragmentSenderPool> pool) {
  return [pool](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
    // "1" answers at once: it makes the reply subscription before the burst.
    if (std::string(ctx.body.begin(), ctx.body.end()) == "1") co_return co_await sized(ctx);
    const bool ninth = co_await nine_calls.wait_turn(ctx, *pool);
    auto out = co_await sized(ctx);
    if (ninth) nine_calls.ninth_answered.store(true);
    co_return out;
  };
}

rpc::RpcHandler handler_for(const std::string& service, uint64_t self) {
  if (service == "who") {
    return [self](rpc::HandlerContext&) -> asio::awaitable<rpc::HandlerOutcome> {
      co_return rpc::RpcResponse::make(0, std::to_string(self));
    };
  }
  if (service == "slow") return slow;
  if (service == "sized") return sized;
  return echo;
}

std::atomic<bool> hostile_released{false};

// A reply of one fragment carrying `body` with status 0.
std::vector<uint8_t> one_fragment_reply(uint64_t origin, uint64_t call_id, const std::string& body) {
  rpc::RpcResponse whole = rpc::RpcResponse::make(0, body);
  std::vector<uint8_t> record;
  whole.encode(record);
  const auto total = uint32_t(record.size());
  return rpc::build_response_frame(origin, call_id, rpc::make_fragment(rpc::FragmentEnvelope{total, 0}, record));
}

std::string forge_reply(MeshRpcHost& host, TestRuntime& rt, std::istringstream& in) {
  uint64_t node = 0, origin = 0, call_id = 0;
  std::string service;
  in >> node >> service >> origin >> call_id;
  const auto session = host.session_of(node);
  const auto channel = wire::ChannelName::parse(rpc::reply_channel_name(service, origin));
  if (!session || !channel) return "error no route to " + std::to_string(node);
  const rpc::ResponseRoute route{node, origin, session->id, true};
  auto sent = rt.block_on(rpc::send_response_on_session(host, route, *channel,
                                                        one_fragment_reply(host.local_origin(), call_id, "forged")));
  return sent ? "forged" : "error send failed";
}

// Fragments sent by hand from a handler, as a hostile server would send them.
rpc::RpcHandler hostile_handler(std::shared_ptr<MeshRpcHost> host) {
  return [host](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
    static std::atomic<int> budget_calls{0};
    const std::string what(ctx.body.begin(), ctx.body.end());
    if (what == "wait") {
      // The command loop is waiting for the test's next line: this line is
      // the only one written meanwhile.
      std::cout << "callid " << ctx.caller_origin << " " << ctx.call_id << std::endl;
      while (!hostile_released.load() && !ctx.state->is_cancelled()) co_await sleep_for(std::chrono::milliseconds(5));
      co_return rpc::RpcResponse::make(0, "genuine");
    }
    const auto node = host->node_for_origin(ctx.caller_origin);
    const auto session = node ? host->session_of(*node) : std::nullopt;
    const auto channel = wire::ChannelName::parse(rpc::reply_channel_name(ctx.service, ctx.caller_origin));
    if (!node || !session || !channel) co_return rpc::HandlerError{"no route back"};
    const rpc::ResponseRoute route{*node, ctx.caller_origin, session->id, true};
    auto send = [&](uint32_t total, uint16_t index, std::vector<uint8_t> piece) -> asio::awaitable<void> {
      auto frame = rpc::build_response_frame(host->local_origin(), ctx.call_id,
                                             rpc::make_fragment(rpc::FragmentEnvelope{total, index}, piece));
      (void)co_await rpc::send_response_on_session(*host, route, *channel, std::move(frame));
    };
    auto slice = [](const std::vector<uint8_t>& all, size_t index) {
      const size_t start = index * rpc::kFragmentPiece;
      const size_t end = std::min(all.size(), start + rpc::kFragmentPiece);
      return std::vector<uint8_t>(all.begin() + long(start), all.begin() + long(end));
    };
    // The fragments carry an encoded response record.
    rpc::RpcResponse whole{0, {}, pattern(9000)};
    std::vector<uint8_t> record;
    whole.encode(record);
    const auto total = uint32_t(record.size());
    if (what == "reverse") {
      for (size_t i = (record.size() + rpc::kFragmentPiece - 1) / rpc::kFragmentPiece; i-- > 0;) {
        co_await send(total, uint16_t(i), slice(record, i));
      }
    } else if (what == "contradict") {
      co_await send(total, 0, slice(record, 0));
      auto other = slice(record, 0);
      other.back() ^= 0xFF;
      co_await send(total, 0, std::move(other));
    } else if (what == "length") {
      auto piece = slice(record, 0);
      piece.pop_back();
      co_await send(total, 0, std::move(piece));
    } else if (what == "bounds") {
      co_await send(total, 7, slice(record, 0));
    } else if (what == "budget") {
      budget_calls.fetch_add(1);
      while (budget_calls.load() < 9 && !ctx.state->is_cancelled()) co_await sleep_for(std::chrono::milliseconds(2));
      co_await send(1 << 20, 0, std::vector<uint8_t>(rpc::kFragmentPiece, 1));
    }
    // The caller has its answer (or holds its assembly) by now; this reply
    // is one it no longer waits for.
    for (int i = 0; i < 500 && !ctx.state->is_cancelled(); ++i) co_await sleep_for(std::chrono::milliseconds(10));
    co_return rpc::RpcResponse::make(0, "late");
  };
}

asio::awaitable<Result<ServeHandle, rpc::ServeError>> serve_on(const MeshRpc& rpc, std::string s, rpc::RpcHandler h) {
  co_return rpc.serve(std::move(s), std::move(h));
}

std::vector<uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Chunk i of "mixed": its decimal index, ':', then 1 + (i * 37) % 3000
// pattern bytes.
std::vector<uint8_t> mixed_chunk(uint64_t i) {
  auto v = text_bytes(std::to_string(i) + ":");
  auto tail = pattern(1 + (i * 37) % 3000);
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// Running CRC-32 (reflected 0xEDB88320, as zlib) without its final inversion.
void crc_add(uint32_t& c, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
}

std::optional<Result<ServeHandle, rpc::ServeError>> serve_bulk_shape(const MeshRpc& rpc, const std::string& shape,
                                                                     const std::string& service) {
  if (shape == "streaming" && service == "mixed") {
    return rpc.serve_streaming(
        service, [](rpc::HandlerContext& ctx, rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
          const auto n = std::stoull(std::string(ctx.body.begin(), ctx.body.end()));
          for (uint64_t i = 0; i < n; ++i) {
            auto chunk = mixed_chunk(i);
            while (!sink.send(chunk)) {
              if (sink.is_closed()) co_return rpc::StreamDone{};
              co_await sleep_for(std::chrono::milliseconds(1));
            }
          }
          co_return rpc::StreamDone{};
        });
  }
  if (shape == "client" && service == "digest") {
    return rpc.serve_client_stream(
        service, [](rpc::HandlerContext&, rpc::RequestStream& requests) -> asio::awaitable<rpc::HandlerOutcome> {
          uint32_t crc = 0xFFFFFFFFu;
          uint64_t items = 0;
          while (auto item = co_await requests.next()) {
            const uint32_t n = uint32_t(item->size());
            const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
            crc_add(crc, len);
            crc_add(crc, *item);
            ++items;
          }
          char hexh[9];
          std::snprintf(hexh, sizeof hexh, "%08x", static_cast<unsigned>(~crc));
          co_return rpc::RpcResponse::make(0, std::to_string(items) + " " + hexh);
        });
  }
  return std::nullopt;
}

Result<ServeHandle, rpc::ServeError> serve_shape(const MeshRpc& rpc, const std::string& shape,
                                                 const std::string& service,
                                                 std::shared_ptr<std::atomic<uint64_t>> ended) {
  if (shape == "streaming") {
    return rpc.serve_streaming(
        service,
        [service, ended](rpc::HandlerContext& ctx, rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
          if (service == "ticker") {
            // Ticks until its caller's CANCEL cancels the call.
            while (!ctx.state->is_cancelled() && sink.send(text_bytes("tick"))) {
              co_await sleep_for(std::chrono::milliseconds(10));
            }
            if (ctx.state->is_cancelled()) ended->fetch_add(1);
            co_return rpc::StreamDone{};
          }
          const auto n = std::stoull(std::string(ctx.body.begin(), ctx.body.end()));
          // A full queue refuses a chunk: wait for the pump rather than lose it.
          for (uint64_t i = 0; i < n; ++i) {
            while (!sink.send(text_bytes("c" + std::to_string(i)))) {
              if (sink.is_closed()) co_return rpc::StreamDone{};
              co_await sleep_for(std::chrono::milliseconds(1));
            }
          }
          if (service == "feedfail") co_return rpc::HandlerAppError{0x8001, text_bytes("bad")};
          co_return rpc::StreamDone{};
        });
  }
  if (shape == "client") {
    return rpc.serve_client_stream(
        service, [](rpc::HandlerContext&, rpc::RequestStream& requests) -> asio::awaitable<rpc::HandlerOutcome> {
          std::vector<uint8_t> joined;
          bool first = true;
          while (auto item = co_await requests.next()) {
            if (!first) joined.push_back('|');
            first = false;
            joined.insert(joined.end(), item->begin(), item->end());
          }
          co_return rpc::RpcResponse{0, {}, std::move(joined)};
        });
  }
  return rpc.serve_duplex(service,
                          [](rpc::HandlerContext&, rpc::RequestStream& requests,
                             rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
                            while (auto item = co_await requests.next()) sink.send(std::move(*item));
                            co_return rpc::StreamDone{};
                          });
}

asio::awaitable<Result<ServeHandle, rpc::ServeError>> sserve_on(const MeshRpc& rpc, std::string shape,
                                                                std::string service,
                                                                std::shared_ptr<std::atomic<uint64_t>> ended) {
  if (auto bulk = serve_bulk_shape(rpc, shape, service)) co_return std::move(*bulk);
  co_return serve_shape(rpc, shape, service, std::move(ended));
}

// ---- throughput commands ----

// Sends `item` on the sink, waiting for room while the pump drains; false
// once the call has ended.
asio::awaitable<bool> send_paced(rpc::ResponseSink& sink, const std::vector<uint8_t>& item) {
  while (!sink.send(item)) {
    if (sink.is_closed()) co_return false;
    co_await sleep_for(std::chrono::microseconds(200));
  }
  co_return true;
}

asio::awaitable<std::vector<ServeHandle>> bench_serve(const MeshRpc& rpc) {
  std::vector<ServeHandle> out;
  auto feed = rpc.serve_streaming(
      "bfeed", [](rpc::HandlerContext& ctx, rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
        std::istringstream in(std::string(ctx.body.begin(), ctx.body.end()));
        uint64_t n = 0, size = 0;
        in >> n >> size;
        const std::vector<uint8_t> chunk(size, 0x5a);
        for (uint64_t i = 0; i < n; ++i)
          if (!co_await send_paced(sink, chunk)) break;
        co_return rpc::StreamDone{};
      });
  auto sink = rpc.serve_client_stream(
      "bsink", [](rpc::HandlerContext&, rpc::RequestStream& items) -> asio::awaitable<rpc::HandlerOutcome> {
        uint64_t bytes = 0;
        while (auto item = co_await items.next()) bytes += item->size();
        co_return rpc::RpcResponse::make(0, std::to_string(bytes));
      });
  auto echo = rpc.serve_duplex("becho", [](rpc::HandlerContext&, rpc::RequestStream& items,
                                            rpc::ResponseSink& sink) -> asio::awaitable<rpc::StreamOutcome> {
    while (auto item = co_await items.next())
      if (!co_await send_paced(sink, *item)) break;
    co_return rpc::StreamDone{};
  });
  for (auto* r : {&feed, &sink, &echo})
    if (*r) out.push_back(std::move(**r));
  co_return out;
}

RpcCallOptions bench_options(uint32_t window, bool upload) {
  RpcCallOptions o;
  o.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  if (window == 0) return o;
  if (upload) o.request_window_initial = window;
  if (!upload) o.stream_window_initial = window;
  return o;
}

asio::awaitable<std::string> bench_stream(const MeshRpc& rpc, uint64_t target, uint64_t n, uint64_t size,
                                          uint32_t window) {
  const std::string body = std::to_string(n) + " " + std::to_string(size);
  auto st = co_await rpc.call_streaming(target, "bfeed", std::make_shared<const std::vector<uint8_t>>(text_bytes(body)),
                                        bench_options(window, false));
  if (!st) co_return "error " + st.error().message;
  uint64_t got = 0;
  for (;;) {
    auto r = co_await st->next();
    if (!r) co_return "error " + r.error().message;
    if (!*r) break;
    ++got;
  }
  co_return "done " + std::to_string(got);
}

asio::awaitable<std::string> bench_upload(const MeshRpc& rpc, uint64_t target, uint64_t n, uint64_t size,
                                          uint32_t window) {
  auto call = co_await rpc.call_client_stream(target, "bsink", bench_options(window, true));
  if (!call) co_return "error " + call.error().message;
  for (uint64_t i = 0; i < n; ++i) {
    auto sent = co_await call->send(std::vector<uint8_t>(size, 0x5a));
    if (!sent) co_return "error " + sent.error().message;
  }
  auto answer = co_await call->finish();
  if (!answer) co_return "error " + answer.error().message;
  co_return "done " + std::string(answer->body.begin(), answer->body.end());
}

std::string bench_duplex(TestRuntime& rt, const MeshRpc& rpc, uint64_t target, uint64_t n, uint64_t size,
                         uint32_t window) {
  auto o = bench_options(window, true);
  if (window) o.stream_window_initial = window;
  auto call = rt.block_on(rpc.call_duplex(target, "becho", o));
  if (!call) return "error " + call.error().message;
  std::thread sender([&] {
    for (uint64_t i = 0; i < n; ++i)
      if (!rt.block_on(call->send(std::vector<uint8_t>(size, 0x5a)))) return;
    (void)rt.block_on(call->finish_sending());
  });
  uint64_t got = 0;
  std::string out;
  for (;;) {
    auto r = rt.block_on(call->next());
    if (!r) {
      out = "error " + r.error().message;
      call->close();
      break;
    }
    if (!*r) break;
    ++got;
  }
  sender.join();
  return out.empty() ? "done " + std::to_string(got) : out;
}

struct RawBench {
  std::unique_ptr<StreamInbox> inbox;
  uint64_t expected = 0;
};

// The answer line for a throughput command, or none when `cmd` is not one.
std::optional<std::string> bench_command(const std::string& cmd, std::istream& in, TestRuntime& rt,
                                         const std::shared_ptr<MeshNode>& node, const MeshRpc& rpc,
                                         std::vector<ServeHandle>& handles, RawBench& raw) {
  if (cmd == "bserve") {
    handles = rt.block_on(bench_serve(rpc));
    return handles.size() == 3 ? "served" : "error serve failed";
  }
  if (cmd == "bstream" || cmd == "bupload" || cmd == "bduplex") {
    uint64_t target = 0, n = 0, size = 0;
    uint32_t window = 0;
    in >> target >> n >> size >> window;
    if (cmd == "bstream") return rt.block_on(bench_stream(rpc, target, n, size, window));
    if (cmd == "bupload") return rt.block_on(bench_upload(rpc, target, n, size, window));
    return bench_duplex(rt, rpc, target, n, size, window);
  }
  if (cmd == "brawopen") {
    uint64_t id = 0;
    in >> id >> raw.expected;
    raw.inbox = node->streams().open_stream_inbox(id, raw.expected);
    return raw.inbox ? "opened" : "error inbox taken";
  }
  if (cmd == "brawwait") {
    uint64_t got = 0;
    while (raw.inbox && got < raw.expected && raw.inbox->recv_timeout(std::chrono::seconds(30))) ++got;
    raw.inbox.reset();
    return "got " + std::to_string(got);
  }
  if (cmd == "brawsend") {
    uint64_t target = 0, id = 0, n = 0, size = 0;
    in >> target >> id >> n >> size;
    constexpr uint64_t kBatch = 20;
    std::vector<wire::SharedBytes> batch;
    for (uint64_t i = 0; i < kBatch; ++i) batch.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>(size, 0x5a)));
    auto s = node->streams().open_stream(target, id, {true, wire::DEFAULT_STREAM_WINDOW_BYTES, 1});
    if (!s) return "error " + s.error().detail;
    for (uint64_t i = 0; i < n; i += kBatch) {
      auto r = rt.block_on(node->streams().send_with_retry(*s, batch, 4096));
      if (!r) return "error " + r.error().text();
    }
    return "sent";
  }
  return std::nullopt;
}

// Reads a stream to its end: "items a,b,... end" or "items ... error <message>".
asio::awaitable<std::string> read_items(std::function<asio::awaitable<StreamRead>()> next, std::string out) {
  for (bool first = true;; first = false) {
    auto r = co_await next();
    if (!r) co_return out + " error " + r.error().message;
    if (!*r) co_return out + " end";
    out += (first ? " " : ",") + std::string((*r)->begin(), (*r)->end());
  }
}

asio::awaitable<std::string> stream_call(const MeshRpc& rpc, uint64_t target, std::string shape, std::string service,
                                         uint64_t n) {
  RpcCallOptions o;
  o.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (shape == "streaming") {
    auto body = std::make_shared<const std::vector<uint8_t>>(text_bytes(std::to_string(n)));
    auto st = co_await rpc.call_streaming(target, service, body, o);
    if (!st) co_return "error " + st.error().message;
    std::function<asio::awaitable<StreamRead>()> next = [&st] { return st->next(); };
    co_return co_await read_items(std::move(next), "items");
  }
  if (shape == "client") {
    auto call = co_await rpc.call_client_stream(target, service, o);
    if (!call) co_return "error " + call.error().message;
    for (uint64_t i = 0; i < n; ++i) {
      auto sent = co_await call->send(text_bytes("u" + std::to_string(i)));
      if (!sent) co_return "error " + sent.error().message;
    }
    auto answer = co_await call->finish();
    if (!answer) co_return "error " + answer.error().message;
    co_return "answer " + std::string(answer->body.begin(), answer->body.end());
  }
  auto call = co_await rpc.call_duplex(target, service, o);
  if (!call) co_return "error " + call.error().message;
  std::string out = "items";
  for (uint64_t i = 0; i < n; ++i) {
    auto sent = co_await call->send(text_bytes("d" + std::to_string(i)));
    if (!sent) co_return out + " error " + sent.error().message;
    auto r = co_await call->next();
    if (!r) co_return out + " error " + r.error().message;
    if (!*r) co_return out + " end";
    out += (i == 0 ? " " : ",") + std::string((*r)->begin(), (*r)->end());
  }
  if (auto ended = co_await call->finish_sending(); !ended) co_return out + " error " + ended.error().message;
  auto last = co_await call->next();
  if (!last) co_return out + " error " + last.error().message;
  if (*last) co_return out + " unexpected " + std::string((*last)->begin(), (*last)->end());
  co_return out + " end";
}

std::string answer_of(const std::string& service, size_t n, const RpcCallResult& r) {
  if (!r) return "error " + std::to_string(int(r.error().kind)) + " " + r.error().message;
  if (service == "who" || service == "slow") return "ok " + std::string(r->body.begin(), r->body.end());
  if (r->body != pattern(n)) return "mismatch " + std::to_string(r->body.size());
  return "ok " + std::to_string(n);
}

// Frames built by hand, for the statuses a well-behaved caller never
// provokes; each answer is read from this node's pending calls.
class RawCaller {
 public:
  explicit RawCaller(const MeshRpc& rpc, TestRuntime& rt) : host_(rpc.host()), rt_(rt) {}

  std::string run(std::istringstream& in) {
    uint64_t target = 0;
    std::string service, what;
    in >> target >> service >> what;
    const auto reply = wire::ChannelName::parse(rpc::reply_channel_name(service, host_->local_origin()));
    if (!reply) return "error bad service";
    if (auto sub = rt_.block_on(host_->subscriptions().subscribe(target, service, *reply)); !sub) {
      return "error subscribe " + sub.error().message;
    }
    const uint64_t id = next_id_++;
    if (what == "past") {
      uint64_t ms = 0;
      in >> ms;
      auto rx = expect(target, id);
      if (auto sent = send(target, service, rpc::FrameKind::Request, id, wall_ms_ago(ms)); !sent.empty()) return sent;
      return answer(rx, true);
    }
    if (what == "dup") {
      auto rx = expect(target, id);
      for (int i = 0; i < 2; ++i) {
        if (auto sent = send(target, service, rpc::FrameKind::Request, id, 0); !sent.empty()) return sent;
      }
      std::string refused = answer(rx, true);
      held_ = expect(target, id);
      return refused;
    }
    if (what == "precancel") {
      auto rx = expect(target, id);
      if (auto sent = send(target, service, rpc::FrameKind::Cancel, id, 0); !sent.empty()) return sent;
      if (auto sent = send(target, service, rpc::FrameKind::Request, id, 0); !sent.empty()) return sent;
      return answer(rx, true);
    }
    if (what == "origin") {
      // A REQUEST stamped with another origin than this node's: nothing answers.
      uint64_t origin = 0;
      in >> origin;
      if (auto sent = send(target, service, rpc::FrameKind::Request, id, 0, origin); !sent.empty()) return sent;
      return "sent";
    }
    return "error unknown raw case " + what;
  }

  std::string held() {
    if (!held_) return "error nothing held";
    auto out = answer(*held_, false);
    held_.reset();
    return out;
  }

 private:
  static uint64_t wall_ms_ago(uint64_t ms) { return Clock::system()->wall_ns() - ms * 1'000'000; }

  rpc::PendingReceiver expect(uint64_t target, uint64_t call_id) {
    auto session = host_->session_of(target);
    return host_->pending().register_call(call_id, target, rpc::PendingKind::UnaryBound, session ? session->id : 0);
  }

  // Empty when the frame left.
  std::string send(uint64_t target, const std::string& service, rpc::FrameKind kind, uint64_t call_id,
                   uint64_t deadline_ns, std::optional<uint64_t> origin = std::nullopt) {
    std::vector<uint8_t> frame;
    rpc::encode_frame_prefix(frame, kind, origin.value_or(host_->local_origin()), call_id,
                             wire::channel_hash(service + ".requests"));
    if (kind == rpc::FrameKind::Request) {
      rpc::RpcRequestEnvelope env;
      env.service = service;
      env.deadline_ns = deadline_ns;
      env.body = {4, 2};
      env.encode(frame);
    }
    auto sent = rt_.block_on(host_->send_event(target, std::nullopt, frame));
    if (!sent || *sent != rpc::SendOutcome::Sent) return "error send";
    return {};
  }

  static std::string answer(const rpc::PendingReceiver& rx, bool text) {
    auto got = rx.wait_blocking();
    if (!got) return "error no answer";
    const rpc::RpcResponse& r = *got;
    return "status " + std::to_string(r.status) + " " +
           (text ? std::string(r.body.begin(), r.body.end()) : std::to_string(r.body.size()));
  }

  std::shared_ptr<MeshRpcHost> host_;
  TestRuntime& rt_;
  uint64_t next_id_ = uint64_t{1} << 62;
  std::optional<rpc::PendingReceiver> held_;
};

// This node's services announced with allow-lists, to itself and to every
// peer; each announcement outranks the ones before it.
std::string announce_lists(MeshNode& node, TestRuntime& rt, const std::map<std::string, ServeHandle>& served,
                           std::istringstream& in) {
  static uint64_t version = 0;
  std::string kind;
  in >> kind;
  behavior::CapabilityAnnouncement a;
  a.node_id = node.node_id();
  a.entity_id = node.identity().entity_id();
  // Far above what the node announces of itself meanwhile.
  version = std::max(version, node.discovery().announcements().version() + (uint64_t{1} << 30)) + 1;
  a.version = version;
  a.timestamp_ns = Clock::system()->wall_ns();
  a.ttl_secs = 300;
  for (const auto& [service, handle] : served) a.capabilities.insert_parsed("orvrpc:" + service);
  if (kind == "nodes") {
    for (uint64_t id; in >> id;) a.allowed_nodes.push_back(id);
  } else if (kind == "groups") {
    a.allowed_groups.push_back({});
  } else if (kind != "none") {
    return "error unknown list kind " + kind;
  }
  a.sign(node.identity());
  node.discovery().announcements().index_announcement(a, true);
  const auto json = wire::SharedBytes::copy_of(a.serialize());
  for (uint64_t peer : node.sessions().peer_ids()) {
    if (!rt.block_on(await_peer_send(node, peer, kAnnouncement, kAnnouncement, json))) return "error send";
  }
  return "listed";
}

int run(const std::string& psk_hex, const std::string& seed_hex) {
  SecretKey32 psk;
  if (!hex::decode_into(psk_hex, psk.span())) return 2;
  identity::EntityKeypair id = identity::EntityKeypair::generate();
  if (!seed_hex.empty()) {
    std::array<uint8_t, 32> seed{};
    if (!hex::decode_into(seed_hex, seed)) return 2;
    id = identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
  }
  TestRuntime rt;
  auto node = build(rt, test_config(psk), std::move(id));
  const MeshRpc rpc(node);
  std::map<std::string, ServeHandle> served;
  auto ended = std::make_shared<std::atomic<uint64_t>>(0);
  RawCaller raw(rpc, rt);
  std::vector<ServeHandle> bench_handles;
  RawBench raw_bench;
  std::cout << orv::testing::ready_words(*node) << std::endl;
  orv::testing::serve_lines(*node, rt, [&](const std::string& cmd, std::istringstream& in) -> std::optional<std::string> {
    std::string out;
    if (auto bench = bench_command(cmd, in, rt, node, rpc, bench_handles, raw_bench)) {
      out = std::move(*bench);
    } else if (cmd == "serve") {
      std::string service;
      in >> service;
      auto handler = service == "hostile" ? hostile_handler(rpc.host())
                     : service == "nine"  ? nine_handler(rpc.host()->fragment_pool())
                                          : handler_for(service, node->node_id());
      auto r = rt.block_on(serve_on(rpc, service, std::move(handler)));
      if (r) {
        served[service] = std::move(*r);
        out = "served";
      } else {
        out = "error " + r.error().message;
      }
    } else if (cmd == "sserve") {
      std::string shape, service;
      in >> shape >> service;
      auto r = rt.block_on(sserve_on(rpc, shape, service, ended));
      if (r) {
        served[service] = std::move(*r);
        out = "served";
      } else {
        out = "error " + r.error().message;
      }
    } else if (cmd == "release") {
      hostile_released.store(true);
      out = "released";
    } else if (cmd == "ninth") {
      out = nine_calls.wait_answered() ? "answered" : "error the ninth call was not answered";
    } else if (cmd == "forge") {
      out = forge_reply(*rpc.host(), rt, in);
    } else if (cmd == "rstats") {
      const auto& c = node->streams().stream_counters();
      out = "rstats " + std::to_string(c.retransmitted_packets.load()) + " " +
            std::to_string(c.loss_report_packets.load()) + " " + std::to_string(c.range_packets.load());
    } else if (cmd == "connectvia") {
      std::string addr, key_hex;
      uint64_t peer = 0;
      in >> addr >> key_hex >> peer;
      crypto::Key32 key{};
      auto a = SocketAddr::parse(addr);
      if (!a || !hex::decode_into(key_hex, key)) {
        out = "error bad address or key";
      } else {
        auto r = rt.block_on(node->handshakes().connect_via(*a, key, peer));
        out = r ? "connected" : "error " + r.error().to_string();
      }
    } else if (cmd == "scall") {
      uint64_t target = 0, n = 0;
      std::string shape, service;
      in >> target >> shape >> service >> n;
      out = rt.block_on(stream_call(rpc, target, shape, service, n));
    } else if (cmd == "ended") {
      out = "ended " + std::to_string(ended->load());
    } else if (cmd == "unserve") {
      std::string service;
      in >> service;
      served.erase(service);
      out = "unserved";
    } else if (cmd == "call" || cmd == "callsvc") {
      uint64_t target = 0;
      std::string service;
      size_t n = 0;
      if (cmd == "call") in >> target;
      in >> service >> n;
      RpcCallOptions options;
      uint64_t deadline_ms = 0;
      if (in >> deadline_ms) options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
      const std::string decimal = std::to_string(n);
      auto body = service == "slow" || service == "sized" ? std::vector<uint8_t>(decimal.begin(), decimal.end())
                                                          : pattern(n);
      auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(body));
      auto r = cmd == "call" ? rt.block_on(rpc.call_unary(target, service, shared, options))
                             : rt.block_on(rpc.call_service(service, shared, options));
      out = answer_of(service, n, r);
    } else if (cmd == "find") {
      std::string service;
      in >> service;
      out = "nodes";
      for (uint64_t id : rpc.find_service_nodes(service)) out += " " + std::to_string(id);
    } else if (cmd == "raw") {
      out = raw.run(in);
    } else if (cmd == "rawheld") {
      out = raw.held();
    } else if (cmd == "lists") {
      out = announce_lists(*node, rt, served, in);
    } else {
      return std::nullopt;
    }
    return out;
  });
  served.clear();
  bench_handles.clear();
  raw_bench.inbox.reset();
  rt.block_on(node->shutdown());
  return 0;
}

}  // namespace
}  // namespace orv::mesh

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <psk hex> [identity seed hex]\n", argv[0]);
    return 2;
  }
  return orv::mesh::run(argv[1], argc == 3 ? argv[2] : "");
}
