/*
 * Turns keyword texts into an adapter configuration, or into the text of the first check that
 * fails. parse_transport_options writes preset values, then reads the addresses, the psk, the
 * role, the keys that role needs and last the optional settings, so the order of its blocks
 * decides which fault a caller sees. The helpers above it decode one value at a time and put the
 * keyword into their error text. Key bytes that pass through temporary buffers are wiped there
 * once they have been copied on or refused.
 */
#include "bus/transport_options.h"

#include <limits>
#include <vector>

#include "common/hex.h"

namespace orv::py::bus {
namespace {

using R = Result<TransportOptions, std::string>;

Result<SocketAddr, std::string> address(std::string_view keyword, std::string_view text) {
  // The parser's own text follows the keyword, so a bad peer address reads "Invalid orv_peer_addr:
  // " and then the parser's reason.
  auto parsed = SocketAddr::parse(text);
  if (!parsed) return fail("Invalid " + std::string(keyword) + ": " + parsed.error());
  return *parsed;
}

// Hex text of exactly 32 bytes.
Result<std::array<std::uint8_t, 32>, std::string> key32(std::string_view keyword, std::string_view text) {
  auto bytes = orv::hex::decode(text);
  if (!bytes) return fail("Invalid " + std::string(keyword) + " hex: " + bytes.error());
  // 64 hex digits decode to 32 bytes and pass; 62 digits decode to 31 and are refused. The refused
  // bytes are wiped too, since they may be most of a secret key.
  if (bytes->size() != 32) {
    orv::secure_wipe(bytes->data(), bytes->size());
    return fail(std::string(keyword) + " must be exactly 32 bytes");
  }
  // Built in place in the result: a local array returned by conversion
  // would leave a copy of a secret key behind on the stack.
  Result<std::array<std::uint8_t, 32>, std::string> out{std::array<std::uint8_t, 32>{}};
  for (std::size_t i = 0; i < 32; ++i) (*out)[i] = (*bytes)[i];
  orv::secure_wipe(bytes->data(), bytes->size());
  return out;
}

Result<SecretKey32, std::string> secret32(std::string_view keyword, std::string_view text) {
  auto k = key32(keyword, text);
  if (!k) return fail(std::move(k.error()));
  // The key is built before k is wiped; in the other order it would be built from wiped bytes.
  SecretKey32 out{std::span<const std::uint8_t, 32>(*k)};
  orv::secure_wipe(k->data(), k->size());
  return out;
}

}  // namespace

std::chrono::nanoseconds millis(std::uint64_t ms) noexcept {
  // The bound is 9,223,372,036,854 ms. One more would overflow the signed 64-bit nanosecond count
  // in the conversion on return, so larger values give the maximum instead.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000;
  if (ms > kMax) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

Result<TransportOptions, std::string> parse_transport_options(const TransportKeywords& kw) {
  using orv::p2p::AdapterRole;
  using orv::p2p::ReliabilityLevel;
  TransportOptions o;
  o.reliability = ReliabilityLevel::None;
  o.heartbeat_interval = std::chrono::seconds(5);
  o.session_timeout = std::chrono::seconds(30);
  o.batched_io = false;
  o.packet_pool_size = 64;
  o.handshake_timeout = std::chrono::seconds(5);
  o.handshake_retries = 3;
  o.num_shards = 1;

  // bind_addr is dereferenced without a test, so the caller must have set it.
  auto bind = address("orv_bind_addr", *kw.bind_addr);
  if (!bind) return fail(std::move(bind.error()));
  o.bind_addr = *bind;

  if (!kw.peer_addr) return fail(std::string("orv_peer_addr is required"));
  auto peer = address("orv_peer_addr", *kw.peer_addr);
  if (!peer) return fail(std::move(peer.error()));
  o.peer_addr = *peer;

  if (!kw.psk) return fail(std::string("orv_psk is required"));
  auto psk = secret32("orv_psk", *kw.psk);
  if (!psk) return fail(std::move(psk.error()));
  o.psk = std::move(*psk);

  if (!kw.role) return fail(std::string("orv_role is required"));
  // The match is exact: "Initiator" with a capital is refused.
  if (*kw.role == "initiator") {
    o.role = AdapterRole::Initiator;
  } else if (*kw.role == "responder") {
    o.role = AdapterRole::Responder;
  } else {
    return fail("Invalid orv_role: " + std::string(*kw.role) + ". Use 'initiator' or 'responder'");
  }

  // Just the keys of the chosen role are looked at. An orv_secret_key given to an initiator is
  // neither decoded nor reported.
  if (o.role == AdapterRole::Initiator) {
    if (!kw.peer_public_key) return fail(std::string("orv_peer_public_key is required for initiator"));
    auto k = key32("orv_peer_public_key", *kw.peer_public_key);
    if (!k) return fail(std::move(k.error()));
    o.peer_static_pubkey = *k;
  } else {
    // Both keys must be there before either is decoded.
    if (!kw.secret_key) return fail(std::string("orv_secret_key is required for responder"));
    if (!kw.public_key) return fail(std::string("orv_public_key is required for responder"));
    auto secret = secret32("orv_secret_key", *kw.secret_key);
    if (!secret) return fail(std::move(secret.error()));
    auto pub = key32("orv_public_key", *kw.public_key);
    if (!pub) return fail(std::move(pub.error()));
    o.static_keypair.emplace(orv::p2p::OrvKeypair{std::move(*secret), *pub});
  }

  if (kw.reliability) {
    if (*kw.reliability == "none") {
      o.reliability = ReliabilityLevel::None;
    } else if (*kw.reliability == "light") {
      o.reliability = ReliabilityLevel::Light;
    } else if (*kw.reliability == "full") {
      o.reliability = ReliabilityLevel::Full;
    } else {
      return fail("Invalid orv_reliability: " + std::string(*kw.reliability) + ". Use 'none', 'light', or 'full'");
    }
  }

  // The tests ask whether a keyword was given, not what it holds, so an explicit 0 or false
  // replaces the preset.
  if (kw.heartbeat_interval_ms) o.heartbeat_interval = millis(*kw.heartbeat_interval_ms);
  if (kw.session_timeout_ms) o.session_timeout = millis(*kw.session_timeout_ms);
  if (kw.batched_io) o.batched_io = *kw.batched_io;
  if (kw.packet_pool_size) o.packet_pool_size = *kw.packet_pool_size;
  return o;
}

}  // namespace orv::py::bus
