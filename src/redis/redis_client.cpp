#include "redis/redis_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <variant>

#include "common/async_waiter.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::redis {
namespace {

using asio::ip::tcp;
using LocalSocket = asio::local::stream_protocol::socket;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Strand = asio::strand<asio::any_io_executor>;
using Replies = Result<std::vector<Reply>, RedisError>;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 64 * 1024;
// Durations beyond this mean "no deadline": a timer cannot hold them.
constexpr Duration kForever = std::chrono::hours(24 * 365 * 30);
// While a write is stalled, abandoned requests are swept out of the write
// queue once it has doubled since the last sweep (and holds at least this
// many), so callers that keep giving up cannot grow it without bound.
constexpr size_t kPruneQueued = 64;

RedisError io_error(std::string text) { return RedisError::make(RedisErrorKind::Io, std::move(text)); }

// One allocation for a whole batch of commands (a transaction of thousands
// would otherwise regrow and copy its buffer a dozen times).
size_t encoded_size(const std::vector<Command>& cmds) noexcept {
  size_t n = 0;
  for (const auto& c : cmds) n += c.encoded_size();
  return n;
}

struct Request {
  enum class Kind : uint8_t { Connect, Single, Pipeline, Transaction };
  explicit Request(Kind k) : kind(k) {}
  // A request let go of without an answer (its runtime stopped) still tells.
  ~Request() { tell(written ? TransactionOutcome::Unknown : TransactionOutcome::NotApplied); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  void tell(TransactionOutcome o) {
    if (on_outcome) tell(TransactionReport{o, {}, std::nullopt});
  }
  void tell(TransactionReport report) {
    if (!on_outcome) return;
    auto hook = std::move(on_outcome);
    on_outcome = nullptr;
    hook(std::move(report));
  }

  Kind kind;
  std::string wire;
  size_t expected = 0;  // replies that answer this request
  size_t commands = 0;  // the caller's commands (without MULTI/EXEC)
  std::vector<Reply> replies;
  // Strand only from here on.
  bool done = false;
  Replies result;
  std::optional<asio::steady_timer> timer;
  // Where the caller is parked. A runtime that stops drops parked callers
  // (their frames, which hold this request, are destroyed), so a request that
  // nothing answers any more cannot keep itself and its connection alive.
  std::shared_ptr<orv::detail::Waiter> waiter = std::make_shared<orv::detail::Waiter>();
  // Once in the write: from then on it may be applied whether or not its
  // caller still waits.
  bool written = false;
  OutcomeHook on_outcome;
};

// Hands the result to the waiting caller, exactly once.
void complete(Request& req, Replies result, std::error_code ec = {}) {
  if (req.done) return;
  req.done = true;
  // Done before it was written, it never will be.
  if (!req.written) req.tell(TransactionOutcome::NotApplied);
  req.result = std::move(result);
  // A request that was not written yet never will be; drop its bytes now.
  std::string().swap(req.wire);
  if (req.timer) req.timer->cancel();
  if (ec) {
    req.waiter->cancel();
  } else {
    req.waiter->wake();
  }
}

RedisError server_error(const Reply& r, std::optional<size_t> index = std::nullopt) {
  RedisError e = RedisError::from_server(r.str);
  e.failed_command = index;
  return e;
}

// Read from the full reply of a transaction, before finish() takes it apart.
TransactionReport outcome_of(const Request& req) {
  const auto& rs = req.replies;
  const size_t n = req.commands;
  if (rs.size() != n + 2) return {TransactionOutcome::Unknown, {}, std::nullopt};
  for (size_t i = 0; i <= n; ++i)
    if (rs[i].is_error()) return {TransactionOutcome::NotApplied, {}, std::nullopt};  // EXEC then aborts the whole
  const Reply& exec = rs[n + 1];
  if (exec.is_error() || exec.is_nil()) return {TransactionOutcome::NotApplied, {}, std::nullopt};
  if (!exec.is_array() || exec.elements.size() != n) return {TransactionOutcome::Unknown, {}, std::nullopt};
  TransactionReport report{TransactionOutcome::Applied, {}, std::nullopt};
  for (size_t i = 0; i < n; ++i) {
    if (!exec.elements[i].is_error()) continue;
    if (report.failed.empty()) report.first_failure = server_error(exec.elements[i], i);
    report.failed.push_back(i);
  }
  if (!report.failed.empty()) report.outcome = TransactionOutcome::CommandsFailed;
  return report;
}

Replies finish(Request& req) {
  auto& rs = req.replies;
  switch (req.kind) {
    case Request::Kind::Connect:
    case Request::Kind::Pipeline:
      return std::move(rs);
    case Request::Kind::Single:
      if (rs[0].is_error()) return fail(server_error(rs[0]));
      return std::move(rs);
    case Request::Kind::Transaction: {
      const size_t n = req.commands;
      if (rs[0].is_error()) return fail(server_error(rs[0]));
      for (size_t i = 0; i < n; ++i)
        if (rs[i + 1].is_error()) return fail(server_error(rs[i + 1], i));
      Reply& exec = rs[n + 1];
      if (exec.is_error()) return fail(server_error(exec));
      if (exec.is_nil()) return fail(RedisError::make(RedisErrorKind::ExecAborted, "transaction aborted: EXEC answered nil"));
      if (!exec.is_array() || exec.elements.size() != n)
        return fail(RedisError::make(RedisErrorKind::UnexpectedReply, "unexpected reply to EXEC"));
      for (size_t i = 0; i < n; ++i)
        if (exec.elements[i].is_error()) return fail(server_error(exec.elements[i], i));
      return std::move(exec.elements);
    }
  }
  return fail(RedisError::make(RedisErrorKind::UnexpectedReply, "unknown request"));
}

// One connected socket and what travels on it.
struct Link {
  using Socket = std::variant<tcp::socket, TlsStream, LocalSocket>;
  template <class S>
  Link(std::in_place_type_t<S> t, S&& s, RespLimits limits) : sock(t, std::move(s)), reader(limits) {}

  Socket sock;
  RespReader reader;
  // Requests waiting for the next write. They are encoded into it only when
  // it starts, so one whose caller gave up meanwhile is never sent and never
  // takes a place in the reply order.
  std::deque<std::shared_ptr<Request>> queued;
  size_t prune_at = kPruneQueued;
  std::string sending;  // the write in progress
  bool writing = false;
  bool dead = false;
  std::deque<std::shared_ptr<Request>> inflight;  // written, in reply order
};

void close_socket(Link& link) {
  std::error_code ec;
  std::visit(
      [&](auto& s) {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, TlsStream>) {
          s.lowest_layer().close(ec);
        } else {
          s.close(ec);
        }
      },
      link.sock);
}

asio::awaitable<std::tuple<std::error_code, size_t>> write_all(Link& link, const std::string& data) {
  return std::visit([&](auto& s) { return asio::async_write(s, asio::buffer(data), kTuple); }, link.sock);
}

asio::awaitable<std::tuple<std::error_code, size_t>> read_some(Link& link, std::vector<char>& buf) {
  return std::visit([&](auto& s) { return s.async_read_some(asio::buffer(buf), kTuple); }, link.sock);
}

// A server that refuses a connection or a command it cannot parse answers an
// error and closes at once (max clients reached, protocol error): the error
// it answered to a half-replied request is what the caller needs to hear,
// not only that the link went.
RedisError with_last_words(const RedisError& lost, const Request& req) {
  if (lost.kind != RedisErrorKind::Io) return lost;
  for (const Reply& r : req.replies) {
    if (!r.is_error()) continue;
    RedisError e = lost;
    e.detail += " after answering: " + r.str;
    return e;
  }
  return lost;
}

void redact(std::string& text, const std::optional<std::string>& secret) {
  if (!secret || secret->empty()) return;
  for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3))
    text.replace(at, secret->size(), "***");
}

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Impl> {
  Impl(const asio::any_io_executor& ex, std::shared_ptr<const ConnectionInfo> info_in, ClientOptions opts)
      : strand(asio::make_strand(ex)), info(std::move(info_in)), options(opts) {}

  Strand strand;
  std::shared_ptr<const ConnectionInfo> info;
  ClientOptions options;
  // Everything below is touched on the strand only, except the atomics.
  std::unique_ptr<asio::ssl::context> tls;
  std::shared_ptr<Link> link;
  std::deque<std::shared_ptr<Request>> waiting;  // queued while no link is up
  bool connecting = false;
  bool closed = false;
  std::atomic<bool> connected{false};
  std::atomic<uint64_t> connects{0};

  // Queues `req` and completes when its result is in req->result.
  asio::awaitable<void> start(const std::shared_ptr<Request>& req, std::optional<Duration> timeout);
  void enqueue(const std::shared_ptr<Request>& req, std::optional<Duration> timeout);
  void send(const std::shared_ptr<Link>& l, std::shared_ptr<Request> req);
  bool dispatch(const std::shared_ptr<Link>& l, Reply reply);
  void link_failed(std::shared_ptr<Link> l, const RedisError& err);
  void do_close();
  asio::awaitable<void> connect_task();
  asio::awaitable<void> read_loop(std::shared_ptr<Link> l);
  asio::awaitable<void> write_loop(std::shared_ptr<Link> l);
  asio::awaitable<Result<std::shared_ptr<Link>, RedisError>> establish();
  asio::awaitable<Result<std::shared_ptr<Link>, RedisError>> establish_link();
  asio::awaitable<Result<void, RedisError>> handshake(Link& l);
  Result<void, RedisError> configure_tls(TlsStream& s);
};

asio::awaitable<void> Connection::Impl::start(const std::shared_ptr<Request>& req, std::optional<Duration> timeout) {
  // A cancelled caller hears of it only once the strand has marked its
  // request done, so a request not written by then never will be.
  auto cancel_on_strand = [w = weak_from_this(), r = std::weak_ptr<Request>(req)] {
    auto q = r.lock();
    if (!q) return;
    auto self = w.lock();
    if (!self) {
      q->waiter->cancel();
      return;
    }
    asio::post(self->strand, [q] {
      complete(*q, fail(RedisError::make(RedisErrorKind::Closed, "request cancelled")),
               asio::error::operation_aborted);
    });
  };
  req->waiter->set_slot_cancel(cancel_on_strand);
  asio::post(strand, [self = shared_from_this(), req, timeout] { self->enqueue(req, timeout); });
  try {
    co_await orv::detail::park(req->waiter);
  } catch (...) {
    // A caller cancelled before it parked is thrown out before the wait
    // starts; its request must still be taken off the strand's books.
    if (orv::detail::completed_despite_cancel(*req->waiter)) co_return;
    cancel_on_strand();
    throw;
  }
}

void Connection::Impl::enqueue(const std::shared_ptr<Request>& req, std::optional<Duration> timeout) {
  if (req->done) return;
  if (closed) {
    complete(*req, fail(RedisError::make(RedisErrorKind::Closed, "connection closed")));
    return;
  }
  if (timeout && *timeout < kForever) {
    req->timer.emplace(strand);
    req->timer->expires_after(std::max(*timeout, Duration::zero()));
    req->timer->async_wait([req](std::error_code ec) {
      if (!ec) complete(*req, fail(RedisError::make(RedisErrorKind::Timeout, kCommandTimeout)));
    });
  }
  if (link) {
    send(link, req);
    return;
  }
  waiting.push_back(req);
  if (!connecting) {
    connecting = true;
    asio::co_spawn(strand, connect_task(), asio::detached);
  }
}

void Connection::Impl::send(const std::shared_ptr<Link>& l, std::shared_ptr<Request> req) {
  if (req->expected == 0) {
    complete(*req, std::vector<Reply>{});
    return;
  }
  l->queued.push_back(std::move(req));
  if (l->queued.size() >= l->prune_at) {
    std::erase_if(l->queued, [](const std::shared_ptr<Request>& r) { return r->done; });
    l->prune_at = std::max(kPruneQueued, 2 * l->queued.size());
  }
  if (!l->writing) {
    l->writing = true;
    asio::co_spawn(strand, write_loop(l), asio::detached);
  }
}

bool Connection::Impl::dispatch(const std::shared_ptr<Link>& l, Reply reply) {
  if (l->dead) return false;
  if (l->inflight.empty()) {
    // An error nobody asked for is a server turning the connection away
    // before it read anything (max clients reached); it closes next.
    if (reply.is_error()) {
      link_failed(l, io_error("connection to " + info->address() + " refused by the server: " + reply.str));
    } else {
      link_failed(l, RedisError::make(RedisErrorKind::Protocol,
                                      "protocol error: a reply arrived that nothing asked for"));
    }
    return false;
  }
  Request& front = *l->inflight.front();
  front.replies.push_back(std::move(reply));
  if (front.replies.size() == front.expected) {
    auto req = std::move(l->inflight.front());
    l->inflight.pop_front();
    if (req->on_outcome) req->tell(outcome_of(*req));
    if (!req->done) complete(*req, finish(*req));
  }
  return true;
}

void Connection::Impl::link_failed(std::shared_ptr<Link> l, const RedisError& err) {
  // By value: `l` may be the member `link`, which this resets.
  if (l->dead) return;
  l->dead = true;
  close_socket(*l);
  if (link == l) {
    link.reset();
    connected.store(false, std::memory_order_release);
  }
  auto inflight = std::move(l->inflight);
  l->inflight.clear();
  auto queued = std::move(l->queued);
  l->queued.clear();
  for (auto& r : inflight) {
    r->tell(TransactionOutcome::Unknown);
    complete(*r, fail(with_last_words(err, *r)));
  }
  for (auto& r : queued) complete(*r, fail(err));
}

void Connection::Impl::do_close() {
  if (closed) return;
  closed = true;
  const auto err = RedisError::make(RedisErrorKind::Closed, "connection closed");
  if (link) link_failed(link, err);
  auto w = std::move(waiting);
  waiting.clear();
  for (auto& r : w) complete(*r, fail(err));
}

asio::awaitable<void> Connection::Impl::connect_task() {
  auto self = shared_from_this();
  Result<std::shared_ptr<Link>, RedisError> r = fail(io_error("could not connect to " + info->address()));
  try {
    r = co_await establish();
  } catch (const std::exception& e) {
    r = fail(io_error("could not connect to " + info->address() + ": " + e.what()));
  }
  connecting = false;
  auto w = std::move(waiting);
  waiting.clear();
  if (closed || !r) {
    if (r) close_socket(**r);
    const RedisError err = r ? RedisError::make(RedisErrorKind::Closed, "connection closed") : r.error();
    for (auto& q : w) complete(*q, fail(err));
    co_return;
  }
  link = *r;
  connected.store(true, std::memory_order_release);
  connects.fetch_add(1, std::memory_order_relaxed);
  asio::co_spawn(strand, read_loop(link), asio::detached);
  for (auto& q : w)
    if (!q->done) send(link, q);
}

asio::awaitable<void> Connection::Impl::read_loop(std::shared_ptr<Link> l) {
  auto self = shared_from_this();
  std::vector<char> buf(kReadChunk);
  for (;;) {
    auto [ec, n] = co_await read_some(*l, buf);
    if (l->dead) co_return;
    if (ec) {
      const std::string why = ec == asio::error::eof ? "closed by the server" : "lost: " + ec.message();
      link_failed(l, io_error("connection to " + info->address() + " " + why));
      co_return;
    }
    if (auto f = l->reader.feed(std::string_view(buf.data(), n)); !f) {
      link_failed(l, f.error());
      co_return;
    }
    for (;;) {
      auto next = l->reader.next();
      if (!next) {
        link_failed(l, next.error());
        co_return;
      }
      if (!*next) break;
      if (!dispatch(l, std::move(**next))) co_return;
    }
  }
}

asio::awaitable<void> Connection::Impl::write_loop(std::shared_ptr<Link> l) {
  auto self = shared_from_this();
  while (!l->dead && !l->queued.empty()) {
    l->sending.clear();
    while (!l->queued.empty()) {
      auto req = std::move(l->queued.front());
      l->queued.pop_front();
      if (req->done) continue;
      if (l->sending.empty()) {
        l->sending.swap(req->wire);  // the usual case: one request per write
      } else {
        l->sending += req->wire;
      }
      std::string().swap(req->wire);
      req->written = true;
      l->inflight.push_back(std::move(req));
    }
    l->prune_at = kPruneQueued;
    if (l->sending.empty()) continue;
    auto [ec, n] = co_await write_all(*l, l->sending);
    (void)n;
    if (ec) {
      link_failed(l, io_error("connection to " + info->address() + " lost: " + ec.message()));
      break;
    }
  }
  l->writing = false;
}

asio::awaitable<Result<std::shared_ptr<Link>, RedisError>> Connection::Impl::establish() {
  using namespace asio::experimental::awaitable_operators;
  if (options.connect_timeout >= kForever) co_return co_await establish_link();
  asio::steady_timer deadline(strand);
  deadline.expires_after(std::max(options.connect_timeout, Duration::zero()));
  auto res = co_await (establish_link() || deadline.async_wait(asio::use_awaitable));
  if (res.index() == 1) co_return fail(io_error("timed out connecting to " + info->address()));
  co_return std::move(std::get<0>(res));
}

Result<void, RedisError> Connection::Impl::configure_tls(TlsStream& s) {
  SSL* ssl = s.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  std::error_code ec;
  (void)asio::ip::make_address(info->host, ec);
  int ok;
  if (ec) {
    // A name: send it for virtual hosting and require it in the certificate.
    SSL_set_tlsext_host_name(ssl, info->host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, info->host.c_str(), 0);
  } else {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, info->host.c_str());
  }
  if (ok != 1) return fail(io_error("TLS setup for " + info->address() + " failed"));
  s.set_verify_mode(asio::ssl::verify_peer);
  return {};
}

asio::awaitable<Result<std::shared_ptr<Link>, RedisError>> Connection::Impl::establish_link() {
  using R = Result<std::shared_ptr<Link>, RedisError>;
  const ConnectionInfo& in = *info;
  std::shared_ptr<Link> l;
  if (in.transport == Transport::Unix) {
    LocalSocket s(strand);
    auto [ec] = co_await s.async_connect(asio::local::stream_protocol::endpoint(in.socket_path), kTuple);
    if (ec) co_return R(fail(io_error("could not connect to " + in.address() + ": " + ec.message())));
    l = std::make_shared<Link>(std::in_place_type<LocalSocket>, std::move(s), options.limits);
  } else {
    tcp::resolver resolver(strand);
    auto [rec, endpoints] = co_await resolver.async_resolve(in.host, std::to_string(in.port), kTuple);
    if (rec) co_return R(fail(io_error("could not resolve " + in.host + ": " + rec.message())));
    tcp::socket s(strand);
    auto [cec, ep] = co_await asio::async_connect(s, endpoints, kTuple);
    (void)ep;
    if (cec) co_return R(fail(io_error("could not connect to " + in.address() + ": " + cec.message())));
    if (socket_connected_to_itself(s.native_handle())) {
      // With no server on a port of the ephemeral range, the kernel can pick
      // that very port as the source and open the socket onto itself: every
      // command would come back as its own reply, and the port stays taken
      // so the server cannot start again on it. Closed with a reset: an
      // orderly close would keep the port in TIME_WAIT for a minute.
      std::error_code ignored;
      s.set_option(asio::socket_base::linger(true, 0), ignored);
      s.close(ignored);
      co_return R(fail(io_error("could not connect to " + in.address() + ": connected to itself (no server listening)")));
    }
    std::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    if (in.transport == Transport::Tls) {
      if (!tls) {
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        std::error_code vec;
        ctx->set_default_verify_paths(vec);
        if (vec) co_return R(fail(io_error("TLS setup failed: no trusted root certificates: " + vec.message())));
        tls = std::move(ctx);
      }
      TlsStream ts(std::move(s), *tls);
      if (auto c = configure_tls(ts); !c) co_return R(fail(c.error()));
      auto [hec] = co_await ts.async_handshake(asio::ssl::stream_base::client, kTuple);
      if (hec) co_return R(fail(io_error("TLS handshake with " + in.address() + " failed: " + hec.message())));
      l = std::make_shared<Link>(std::in_place_type<TlsStream>, std::move(ts), options.limits);
    } else {
      l = std::make_shared<Link>(std::in_place_type<tcp::socket>, std::move(s), options.limits);
    }
  }
  if (auto h = co_await handshake(*l); !h) {
    close_socket(*l);
    co_return R(fail(h.error()));
  }
  co_return R(std::move(l));
}

asio::awaitable<Result<void, RedisError>> Connection::Impl::handshake(Link& l) {
  const ConnectionInfo& in = *info;
  std::string wire;
  size_t expected = 0;
  if (in.password) {
    Command auth("AUTH");
    if (in.username) auth.arg(*in.username);
    auth.arg(*in.password);
    auth.encode_to(wire);
    ++expected;
  }
  if (in.db != 0) {
    Command("SELECT").arg(in.db).encode_to(wire);
    ++expected;
  }
  if (expected == 0) co_return Result<void, RedisError>();

  auto [wec, wn] = co_await write_all(l, wire);
  (void)wn;
  std::fill(wire.begin(), wire.end(), '\0');
  if (wec) co_return fail(io_error("connection to " + in.address() + " lost: " + wec.message()));

  std::optional<RedisError> first_error;
  std::vector<char> buf(4096);
  for (size_t got = 0; got < expected;) {
    auto next = l.reader.next();
    if (!next) co_return fail(next.error());
    if (*next) {
      ++got;
      if ((*next)->is_error() && !first_error) {
        RedisError e = RedisError::from_server((*next)->str);
        redact(e.code, in.password);
        redact(e.detail, in.password);
        first_error = std::move(e);
      }
      continue;
    }
    auto [rec, n] = co_await read_some(l, buf);
    if (rec) {
      RedisError lost = io_error("connection to " + in.address() + " lost: " + rec.message());
      if (first_error) lost.detail += " after answering: " + first_error->code + " " + first_error->detail;
      co_return fail(std::move(lost));
    }
    if (auto f = l.reader.feed(std::string_view(buf.data(), n)); !f) co_return fail(f.error());
  }
  if (first_error) co_return fail(std::move(*first_error));
  co_return Result<void, RedisError>();
}

bool socket_connected_to_itself(int fd) noexcept {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return false;
  return local_len == peer_len && std::memcmp(&local, &peer, local_len) == 0;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  asio::post(impl_->strand, [impl = impl_] { impl->do_close(); });
}

bool Connection::is_connected() const noexcept { return impl_->connected.load(std::memory_order_acquire); }

uint64_t Connection::connect_count() const noexcept { return impl_->connects.load(std::memory_order_relaxed); }

asio::awaitable<Result<Reply, RedisError>> Connection::command(Command cmd, std::optional<Duration> timeout) {
  auto req = std::make_shared<Request>(Request::Kind::Single);
  cmd.encode_to(req->wire);
  req->expected = 1;
  req->commands = 1;
  auto impl = impl_;
  co_await impl->start(req, timeout);
  if (!req->result) co_return fail(std::move(req->result.error()));
  co_return std::move(req->result->front());
}

asio::awaitable<Result<std::vector<Reply>, RedisError>> Connection::pipeline(std::vector<Command> cmds,
                                                                             std::optional<Duration> timeout) {
  auto req = std::make_shared<Request>(Request::Kind::Pipeline);
  req->wire.reserve(encoded_size(cmds));
  for (const auto& c : cmds) c.encode_to(req->wire);
  req->expected = cmds.size();
  req->commands = cmds.size();
  auto impl = impl_;
  co_await impl->start(req, timeout);
  co_return std::move(req->result);
}

asio::awaitable<Result<std::vector<Reply>, RedisError>> Connection::transaction(std::vector<Command> cmds,
                                                                                std::optional<Duration> timeout,
                                                                                OutcomeHook on_outcome) {
  auto req = std::make_shared<Request>(Request::Kind::Transaction);
  req->on_outcome = std::move(on_outcome);
  req->wire.reserve(encoded_size(cmds) + 32);
  Command("MULTI").encode_to(req->wire);
  for (const auto& c : cmds) c.encode_to(req->wire);
  Command("EXEC").encode_to(req->wire);
  req->expected = cmds.size() + 2;
  req->commands = cmds.size();
  auto impl = impl_;
  co_await impl->start(req, timeout);
  co_return std::move(req->result);
}

Result<Client, RedisError> Client::open(std::string_view url, ClientOptions options) {
  auto info = parse_url(url);
  if (!info) return fail(info.error());
  return Client(std::make_shared<const ConnectionInfo>(std::move(*info)), options);
}

Client Client::from_info(ConnectionInfo info, ClientOptions options) {
  return Client(std::make_shared<const ConnectionInfo>(std::move(info)), options);
}

asio::awaitable<Result<std::shared_ptr<Connection>, RedisError>> Client::connect() const {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Connection::Impl>(ex, info_, options_);
  auto conn = std::make_shared<Connection>(impl);
  auto req = std::make_shared<Request>(Request::Kind::Connect);
  co_await impl->start(req, std::nullopt);
  if (!req->result) co_return fail(std::move(req->result.error()));
  co_return conn;
}

}  // namespace orv::redis
