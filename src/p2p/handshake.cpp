// The handshake that init runs, straight on the socket (no receive task runs
// yet): attempts with a per-attempt timeout and growing pauses between them.
#include <algorithm>
#include <cstring>

#include <asio/error.hpp>
#include <variant>

#include "p2p/adapter_state.h"

namespace orv::p2p {
namespace {

using bus::AdapterError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTimeout = "handshake timeout";

// Coroutine frames here stay small (big state lives on the heap and the
// per-datagram work in plain functions): GCC 12 warns about, and mishandles
// nothing but noise for, frames too large for asio's frame recycling.
struct Attempt {
  std::unique_ptr<HandshakeOutcome> outcome;
  AdapterError error;
  bool final = false;  // ends the handshake without further attempts
};

Attempt failed(AdapterError e, bool final = false) { return Attempt{nullptr, std::move(e), final}; }

// What the responder remembers across the attempts of one handshake.
struct ResponderRecord {
  std::optional<std::string> last_handshake_failure;
  std::optional<SocketAddr> last_paced_source;
};

std::string responder_timeout_text(const ResponderRecord& r) {
  if (r.last_handshake_failure)
    return "handshake timeout (last handshake datagram from " + *r.last_handshake_failure +
           " did not decrypt \xE2\x80\x94 wrong PSK, wrong peer key, or another pairing's msg1)";
  if (r.last_paced_source)
    return "handshake timeout (across this handshake sequence every handshake datagram the responder saw was "
           "dropped before Noise by its pacing budget, most recently one from " +
           r.last_paced_source->to_string() + ")";
  return std::string(kTimeout);
}

// One received datagram: the attempt's end, or nothing to go on waiting.
using Step = std::optional<Attempt>;

// An error of the wait itself: the deadline passed or the receive failed.
Attempt wait_failed(const Result<Result<wire::Datagram, std::error_code>, TimedOut>& got, std::string timeout_text) {
  // A receive cut short by the deadline reports its cancellation as a
  // result rather than losing the race.
  if (!got || got->error() == asio::error::operation_aborted)
    return failed(AdapterError::connection(std::move(timeout_text)));
  return failed(AdapterError::connection("recv failed: " + got->error().message()));
}

Step initiator_step(const SocketAddr& peer, wire::NoiseHandshake& hs, wire::Datagram d) {
  if (d.from != peer) return std::nullopt;
  auto parsed = wire::parse_packet(std::move(d.bytes), wire::PeerEndpoint::direct(d.from));
  if (!parsed || !parsed->header.is_handshake()) return std::nullopt;
  if (!hs.read_message(parsed->payload.span())) return std::nullopt;
  auto keys = hs.finish();
  if (!keys) return failed(AdapterError::fatal("key extraction failed: " + keys.error().message), true);
  return Attempt{std::make_unique<HandshakeOutcome>(HandshakeOutcome{std::move(*keys), peer, {}, {}}), {}, false};
}

// The responder's reading of one datagram. On message 1 it leaves the
// answer to send in `outcome->reply` and returns an attempt holding it.
Step responder_step(OrvAdapter::Shared& s, wire::NoiseHandshake& hs, ResponderRecord& record, wire::Datagram d) {
  auto parsed = wire::parse_packet(std::move(d.bytes), wire::PeerEndpoint::direct(d.from));
  if (!parsed || !parsed->header.is_handshake()) return std::nullopt;
  if (!s.pacer.allow(d.from)) {
    bump(s.counters.handshake_paced_drops);
    record.last_paced_source = d.from;
    return std::nullopt;
  }
  const auto message1 = parsed->payload.span();
  if (auto read = hs.read_message(message1); !read) {
    bump(s.counters.handshake_decrypt_failures);
    record.last_handshake_failure = d.from.to_string() + ": " + read.error().message;
    return std::nullopt;
  }
  auto message2 = hs.write_message({});
  if (!message2) return failed(AdapterError::connection("write_message failed: " + message2.error().message));
  auto out = std::make_unique<HandshakeOutcome>();
  out->peer = d.from;
  out->message1.assign(message1.begin(), message1.end());
  out->reply = wire::handshake_datagram(*message2);
  return Attempt{std::move(out), {}, false};
}

asio::awaitable<Attempt> initiator_attempt(OrvAdapter::Shared& s, wire::Transport& t,
                                                             wire::NoiseHandshake& hs, const wire::SharedBytes& packet) {
  const SocketAddr peer = s.config.peer_addr;
  auto sent = co_await t.send_datagram(packet, peer);
  if (!sent) co_return failed(AdapterError::connection("send failed: " + sent.error().message()));
  const auto deadline = Clock::now() + s.config.handshake_timeout;
  for (;;) {
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    auto got = co_await with_timeout(t.recv(), std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    if (!got || !*got) co_return wait_failed(got, std::string(kTimeout));
    if (Step step = initiator_step(peer, hs, std::move(**got))) co_return std::move(*step);
  }
}

asio::awaitable<Attempt> responder_attempt(OrvAdapter::Shared& s, wire::Transport& t,
                                                             ResponderRecord& record) {
  if (!s.config.static_keypair) co_return failed(AdapterError::fatal("missing static keypair"));
  auto built = wire::NoiseHandshake::build_responder(s.config.psk.span(), s.config.static_keypair->secret_key.span(), {});
  if (!built) co_return failed(AdapterError::fatal("handshake init failed: " + built.error().message));
  auto hs = std::make_unique<wire::NoiseHandshake>(std::move(*built));
  const auto deadline = Clock::now() + s.config.handshake_timeout;
  for (;;) {
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    auto got = co_await with_timeout(t.recv(), std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    if (!got || !*got) co_return wait_failed(got, responder_timeout_text(record));
    Step step = responder_step(s, *hs, record, std::move(**got));
    if (!step) continue;
    if (!step->outcome) co_return std::move(*step);
    auto sent = co_await t.send_datagram(step->outcome->reply, step->outcome->peer);
    if (!sent) co_return failed(AdapterError::connection("send failed: " + sent.error().message()));
    auto keys = hs->finish();
    if (!keys) co_return failed(AdapterError::fatal("key extraction failed: " + keys.error().message));
    step->outcome->keys = std::move(*keys);
    co_return std::move(*step);
  }
}

}  // namespace

namespace {

struct InitiatorStart {
  std::optional<wire::NoiseHandshake> state;
  wire::SharedBytes packet;  // message 1, resent unchanged by every attempt
};

// The initiator's state and message 1, made once per handshake.
bus::AdapterResult<std::unique_ptr<InitiatorStart>> start_initiator(const OrvAdapterConfig& c) {
  if (!c.peer_static_pubkey) return fail(AdapterError::fatal("missing peer public key"));
  auto built = wire::NoiseHandshake::build_initiator(c.psk.span(), *c.peer_static_pubkey, {});
  if (!built) return fail(AdapterError::fatal("handshake init failed: " + built.error().message));
  auto out = std::make_unique<InitiatorStart>();
  out->state.emplace(std::move(*built));
  auto message1 = out->state->write_message({});
  if (!message1) return fail(AdapterError::connection("write_message failed: " + message1.error().message));
  out->packet = wire::handshake_datagram(*message1);
  return out;
}

asio::awaitable<Attempt> attempt(OrvAdapter::Shared& s, wire::Transport& t, InitiatorStart* initiator,
                                 ResponderRecord& record) {
  if (initiator) co_return co_await initiator_attempt(s, t, *initiator->state, initiator->packet);
  co_return co_await responder_attempt(s, t, record);
}

}  // namespace

asio::awaitable<bus::AdapterResult<std::unique_ptr<HandshakeOutcome>>> run_handshake(
    std::shared_ptr<OrvAdapter::Shared> s, std::shared_ptr<wire::Transport> t) {
  using R = bus::AdapterResult<std::unique_ptr<HandshakeOutcome>>;
  std::unique_ptr<InitiatorStart> initiator;
  if (s->config.role == AdapterRole::Initiator) {
    auto start = start_initiator(s->config);
    if (!start) co_return R(fail(std::move(start.error())));
    initiator = std::move(*start);
  }
  ResponderRecord record;
  for (uint64_t a = 1;; ++a) {
    bump(s->counters.handshake_attempts);
    Attempt r = co_await attempt(*s, *t, initiator.get(), record);
    if (r.outcome) co_return std::move(r.outcome);
    if (r.final || s->config.handshake_retries <= a) co_return R(fail(std::move(r.error)));
    const auto pause = std::chrono::milliseconds(std::min<uint64_t>(a * 100, 5000));
    {
      std::lock_guard lock(s->mu);
      s->pauses.push_back(pause);
    }
    co_await sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(pause) /
                       int64_t(std::max<uint64_t>(s->options.pause_divisor, 1)));
  }
}

}  // namespace orv::p2p
