/*
 * Turns NAT traversal decisions and messages into values and bytes, without sockets or timers of
 * its own. Sweep observations become a NAT class, and a pair of classes then picks a connect or
 * upgrade action from a 4x4 table. Rendezvous messages and probes are built in fixed-size buffers,
 * with the 19-byte address form embedded in two of the messages, and the decoders answer malformed
 * input with nullopt. Only the rate limiter and the counters hold state, and callers pass in the
 * time, so the rest depends on its arguments alone.
 */
#include "mesh/traversal/traversal.h"

#include <algorithm>

namespace orv::mesh {
namespace {

constexpr std::string_view kNames[] = {"unknown", "open", "cone", "symmetric"};
constexpr std::string_view kTags[] = {"nat:unknown", "nat:open", "nat:cone", "nat:symmetric"};

// Fills from the last byte backwards, so bits above `width` bytes are dropped: 40000 in width 2
// gives 9C 40.
void put_be(uint8_t* p, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
uint64_t get_be(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// The mask keeps the index inside the table but wraps: 7 would read as "symmetric", whereas
// nat_class_of(7) gives Unknown. Convert stored bytes with nat_class_of first.
std::string_view nat_class_name(NatClass c) { return kNames[size_t(c) & 3]; }
std::string_view nat_class_tag(NatClass c) { return kTags[size_t(c) & 3]; }

std::optional<NatClass> nat_class_from_tag(std::string_view tag) {
  for (size_t i = 0; i < 4; ++i)
    if (tag == kTags[i]) return NatClass(i);
  return std::nullopt;
}

PairAction pair_action(NatClass own, NatClass peer) {
  using enum PairAction;
  // Rows are the own class, columns the peer's, both in enum order. The table is symmetric so that
  // both ends reach the same decision; keep it so when changing a cell.
  static constexpr PairAction kMatrix[4][4] = {
      {DirectFirst, DirectFirst, PunchFirst, RelayOnly},
      {DirectFirst, DirectFirst, DirectFirst, PunchFirst},
      {PunchFirst, DirectFirst, PunchFirst, PunchFirst},
      {RelayOnly, PunchFirst, PunchFirst, RelayOnly},
  };
  return kMatrix[size_t(own) & 3][size_t(peer) & 3];
}

// `out` must have room for 19 bytes. Zeroing first leaves a defined tail after an IPv4 address, so
// equal addresses give equal bytes.
void write_wire_addr(const SocketAddr& a, uint8_t* out) {
  std::fill_n(out, kWireAddrLen, 0);
  out[0] = a.is_v4() ? 4 : 6;
  const auto ip = a.ip_bytes();
  std::copy(ip.begin(), ip.end(), out + 1);
  put_be(out + 17, a.port(), 2);
}

std::vector<uint8_t> wire_addr_bytes(const SocketAddr& a) {
  std::vector<uint8_t> out(kWireAddrLen);
  write_wire_addr(a, out.data());
  return out;
}

std::optional<SocketAddr> read_wire_addr(std::span<const uint8_t> b) {
  // Longer input is accepted and the excess ignored; callers that need an exact length check it
  // themselves.
  if (b.size() < kWireAddrLen) return std::nullopt;
  const auto port = uint16_t(get_be(b.data() + 17, 2));
  if (b[0] == 4) return SocketAddr::v4({b[1], b[2], b[3], b[4]}, port);
  if (b[0] == 6) {
    std::array<uint8_t, 16> ip;
    std::copy_n(b.data() + 1, 16, ip.begin());
    return SocketAddr::v6(ip, port);
  }
  return std::nullopt;
}

bool same_ip(const SocketAddr& a, const SocketAddr& b) {
  if (a.is_v4() != b.is_v4()) return false;
  const auto x = a.ip_bytes(), y = b.ip_bytes();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

std::vector<uint8_t> punch_probe(uint64_t node_id) {
  std::vector<uint8_t> out(kPunchProbeLen, 0);
  out[0] = 'P';
  out[1] = 'H';
  // Least significant byte first, unlike the rendezvous integers, so put_be does not fit here.
  for (int i = 0; i < 8; ++i) out[2 + i] = uint8_t(node_id >> (8 * i));
  return out;
}

std::optional<uint64_t> read_punch_probe(std::span<const uint8_t> b) {
  if (b.size() != kPunchProbeLen || b[0] != 'P' || b[1] != 'H') return std::nullopt;
  uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | b[2 + i];
  return id;
}

// The kind byte is the variant's position plus one. Sizes and offsets are repeated in
// decode_rendezvous and must change together: a request is 1 + 8 + 4 + 19 = 32 bytes.
std::vector<uint8_t> encode_rendezvous(const RendezvousMessage& m) {
  std::vector<uint8_t> out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, PunchRequest>) {
          out.assign(32, 0);
          out[0] = 1;
          put_be(&out[1], v.target, 8);
          put_be(&out[9], v.attempt, 4);
          write_wire_addr(v.claimed, &out[13]);
        } else if constexpr (std::is_same_v<T, PunchIntroduction>) {
          out.assign(36, 0);
          out[0] = 2;
          put_be(&out[1], v.peer, 8);
          write_wire_addr(v.address, &out[9]);
          put_be(&out[28], v.start_ms, 8);
        } else if constexpr (std::is_same_v<T, PunchConfirmation>) {
          out.assign(21, 0);
          out[0] = 3;
          put_be(&out[1], v.first, 8);
          put_be(&out[9], v.second, 8);
          put_be(&out[17], v.attempt, 4);
        } else {
          out.assign(14, 0);
          out[0] = 4;
          put_be(&out[1], v.target, 8);
          put_be(&out[9], v.attempt, 4);
          out[13] = v.reason;
        }
      },
      m);
  return out;
}

std::optional<RendezvousMessage> decode_rendezvous(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  const uint8_t* p = b.data();
  switch (b[0]) {
    case 1: {
      if (b.size() != 32) return std::nullopt;
      // The exact size check above leaves 32 - 13 = 19 bytes here, one whole address; without it
      // subspan could run past the end.
      auto addr = read_wire_addr(b.subspan(13));
      if (!addr) return std::nullopt;
      return PunchRequest{get_be(p + 1, 8), uint32_t(get_be(p + 9, 4)), *addr};
    }
    case 2: {
      if (b.size() != 36) return std::nullopt;
      auto addr = read_wire_addr(b.subspan(9, kWireAddrLen));
      if (!addr) return std::nullopt;
      return PunchIntroduction{get_be(p + 1, 8), *addr, get_be(p + 28, 8)};
    }
    case 3:
      if (b.size() != 21) return std::nullopt;
      return PunchConfirmation{get_be(p + 1, 8), get_be(p + 9, 8), uint32_t(get_be(p + 17, 4))};
    case 4:
      if (b.size() != 14) return std::nullopt;
      // The reason is handed on as received; received_reason is what folds unknown values to 255.
      return PunchRejection{get_be(p + 1, 8), uint32_t(get_be(p + 9, 4)), p[13]};
    default:
      return std::nullopt;
  }
}

std::string_view reject_reason_text(uint8_t reason) {
  switch (reason) {
    case kRateLimited: return "rate-limited";
    case kUnknownTargetReflex: return "unknown-target-reflex";
    case kNoSessionWithTarget: return "no-session-with-target";
    case kReflexMismatch: return "reflex-mismatch";
    default: return "unspecified";
  }
}

std::string TraversalError::to_string() const {
  // Indexed by TraversalErrorKind, so the order must follow the enum; eight names match the mask
  // of 7.
  static constexpr std::string_view kKinds[] = {"reflex-timeout",      "peer-not-reachable",   "transport",
                                                "rendezvous-no-relay", "rendezvous-rejected", "punch-failed",
                                                "port-map-unavailable", "unsupported"};
  std::string out = "traversal: ";
  out += kKinds[size_t(kind) & 7];
  if (kind == TraversalErrorKind::Transport || kind == TraversalErrorKind::RendezvousRejected) out += ": " + detail;
  return out;
}

bool TraversalRateLimiter::try_acquire(uint64_t key, uint64_t window_ns, uint32_t limit, uint64_t now_ns) {
  // Returns before touching the map, so an unlimited key leaves no entry behind.
  if (limit == 0) return true;
  return windows_.with_entry_locked(
      key, [&] { return Window{now_ns, 0}; },
      [&](Window& w) {
        // A time before the window's start counts as age 0, since the unsigned subtraction would
        // otherwise wrap and open a new window early.
        const uint64_t age = now_ns > w.start_ns ? now_ns - w.start_ns : 0;
        // With limit 3 and a 10 s window opened at 100 s, a fourth event at 105 s is refused
        // without extending the window, and one at 110 s has age 10 s and opens the next. A zero
        // window admits every event, as no age is below 0.
        if (age < window_ns) {
          if (w.count >= limit) return false;
          ++w.count;
          return true;
        }
        w = Window{now_ns, 1};
        return true;
      });
}

TraversalStatsSnapshot TraversalStats::snapshot() const {
  TraversalStatsSnapshot s;
  auto ld = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  s.punches_attempted = ld(punches_attempted);
  s.punches_succeeded = ld(punches_succeeded);
  // The counters are loaded one by one with relaxed order, so the successes may run ahead of the
  // attempts; the floor avoids an unsigned wrap.
  s.punches_failed = s.punches_attempted >= s.punches_succeeded ? s.punches_attempted - s.punches_succeeded : 0;
  s.relay_fallbacks = ld(relay_fallbacks);
  s.punch_timeouts = ld(punch_timeouts);
  s.punch_rejections = ld(punch_rejections);
  s.rendezvous_no_relay = ld(rendezvous_no_relay);
  s.upgrades_attempted = ld(upgrades_attempted);
  s.upgrades_succeeded = ld(upgrades_succeeded);
  s.upgrades_deferred_busy = ld(upgrades_deferred_busy);
  return s;
}

UpgradeAction upgrade_action(NatClass own, NatClass peer) {
  using enum UpgradeAction;
  // Matches kMatrix in pair_action cell for cell: Attempt where that says DirectFirst, ShortDefer
  // for PunchFirst, LongDefer for RelayOnly.
  static constexpr UpgradeAction kTable[4][4] = {
      {Attempt, Attempt, ShortDefer, LongDefer},
      {Attempt, Attempt, Attempt, ShortDefer},
      {ShortDefer, Attempt, ShortDefer, ShortDefer},
      {LongDefer, ShortDefer, ShortDefer, LongDefer},
  };
  return kTable[size_t(own) & 3][size_t(peer) & 3];
}

uint64_t pair_jittered(uint64_t own, uint64_t peer, uint64_t base_ns, std::optional<uint32_t> failures) {
  // Swapping the peer's halves makes the order of the ids matter, so the two ends of a pair
  // generally draw different delays. A failure count of 0 gives the same seed as none.
  uint64_t seed = own ^ ((peer << 32) | (peer >> 32));
  if (failures) seed ^= uint64_t(*failures) * 0x2545F4914F6CDD1DULL;
  uint64_t z = seed + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  const uint64_t r = z >> 40;
  // `r` has 24 bits, so the cut stays below a quarter of the base: 64 s with r = 2^23 loses 8 s
  // and gives 56 s. The product can exceed 64 bits, hence the 128-bit type.
  const unsigned __int128 cut = (unsigned __int128)(base_ns / 4) * r >> 24;
  return base_ns - uint64_t(cut);
}

bool is_application_stream(uint64_t id) {
  if (id == ~uint64_t{0} || id == 0x10C03) return false;
  switch (id) {
    case 0x0400: case 0x0401: case 0x0500: case 0x0600: case 0x0700: case 0x0701: case 0x0702:
    case 0x0800: case 0x0801: case 0x0900: case 0x0E00: case 0x0F00: case 0x1000: case 0x1100:
      return false;
    default:
      break;
  }
  // The whole id is shifted, not just its low 16 bits: 0x0B03 falls in family 0x0B, but 0x0B0000
  // gives 0xB00 and counts as application. The ids in the switch match exactly, so 0x0E01 is
  // application too.
  const uint64_t family = id >> 8;
  return !(family == 0x0A || family == 0x0B || family == 0x0C || family == 0x0D);
}

NatClass classify_observations(std::span<const std::pair<uint64_t, SocketAddr>> observations,
                               const SocketAddr& local) {
  // One address per peer, the later success replacing the earlier.
  std::vector<std::pair<uint64_t, SocketAddr>> seen;
  for (const auto& [peer, addr] : observations) {
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == peer; });
    if (it == seen.end()) {
      seen.emplace_back(peer, addr);
    } else {
      it->second = addr;
    }
  }
  if (seen.size() < 2) return NatClass::Unknown;
  const auto lip = local.ip_bytes();
  // A wildcard bind has no IP to compare with, so the port alone decides below.
  const bool unspecified = std::all_of(lip.begin(), lip.end(), [](uint8_t b) { return b == 0; });
  for (const auto& [peer, addr] : seen) {
    if (unspecified ? addr.port() == local.port()
                    : (same_ip(addr, local) && addr.port() == local.port()))
      return NatClass::Open;
  }
  // Only ports are compared, so peers seeing different IPs with the same port still give Cone.
  const uint16_t first = seen.front().second.port();
  for (const auto& [peer, addr] : seen)
    if (addr.port() != first) return NatClass::Symmetric;
  return NatClass::Cone;
}

}  // namespace orv::mesh
