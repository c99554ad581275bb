/*
 * Turns migration messages into bytes and back, prints them as text, and cuts a snapshot into
 * chunk messages. A message is a type byte, an eight-byte origin and the fields of its type, with
 * integers low byte first. The encoder appends these through a growing buffer. The decoder first
 * checks the smallest size for the type, then reads through a cursor that does no checks of its
 * own, so each variable part is measured before it is read. Malformed input comes back as a
 * StateFailed error with a text, and no state is kept between calls.
 */
#include "compute/migration_message.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace orv::compute {

namespace {

// Indexed by type byte, so the order must follow the variant. Each size counts the type byte, the
// origin and the fixed fields: ReplayComplete is 1 + 8 + 8 + 32 = 49. For types with a variable
// part it covers only what comes before that part, such as 13 for BufferedEvents: 1 + 8 and a
// four-byte count.
constexpr std::array<size_t, 10> kMinSize = {17, 29, 17, 49, 17, 9, 11, 13, 9, 17};
// In the same order as the sizes above; the decoder picks both with one index.
constexpr std::array<const char*, 10> kTruncated = {
    "truncated TakeSnapshot",    "truncated SnapshotReady",   "truncated RestoreComplete",
    "truncated ReplayComplete",  "truncated CutoverNotify",   "truncated CleanupComplete",
    "truncated MigrationFailed header", "truncated BufferedEvents", "truncated ActivateTarget",
    "truncated ActivateAck"};
// An event with an empty payload: 32 bytes of link, 4 of payload length and 8 of received_at.
constexpr size_t kMinEventSize = 44;

OrchestratorError failed_state(std::string text) {
  OrchestratorError e;
  e.kind = OrchestratorError::Kind::StateFailed;
  e.text = std::move(text);
  return e;
}

std::string dec(uint64_t v) { return std::to_string(v); }

class Out {
 public:
  Out() { b_.reserve(128); }
  void u8(uint8_t v) { b_.push_back(v); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  // Four integers, 32 bytes in all. The order must match the link reader below, and the length is
  // counted into the size limits above.
  void link(const CausalLink& l) {
    u64(l.origin_hash);
    u64(l.horizon_encoded);
    u64(l.sequence);
    u64(l.parent_hash);
  }
  void bytes(std::span<const uint8_t> s) { b_.insert(b_.end(), s.begin(), s.end()); }
  // Moves the buffer out, so the writer is finished after this call.
  std::vector<uint8_t> take() { return std::move(b_); }

 private:
  void le(uint64_t v, int n) {
    // Low byte first whatever the host's byte order: 0x0102 as two bytes becomes 02 01.
    for (int i = 0; i < n; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> b_;
};

// Callers check the remaining length before each read.
class In {
 public:
  explicit In(std::span<const uint8_t> s) : s_(s) {}
  size_t left() const { return s_.size() - at_; }
  uint8_t u8() { return s_[at_++]; }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
  CausalLink link() {
    // Read in separate statements because each read moves the cursor; their order is the wire
    // order.
    CausalLink l;
    l.origin_hash = u64();
    l.horizon_encoded = u64();
    l.sequence = u64();
    l.parent_hash = u64();
    return l;
  }
  // Returns a view into the input, not a copy, so callers copy what has to outlive the received
  // bytes.
  std::span<const uint8_t> take(size_t n) {
    auto r = s_.subspan(at_, n);
    at_ += n;
    return r;
  }

 private:
  uint64_t le(int n) {
    uint64_t v = 0;
    // Walks from the last byte to the first, so the high byte is shifted up the most: 02 01 gives
    // 0x01, then 0x0102. The cursor moves only afterwards.
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | s_[at_ + static_cast<size_t>(i)];
    at_ += static_cast<size_t>(n);
    return v;
  }
  std::span<const uint8_t> s_;
  size_t at_ = 0;
};

// Offset of the first byte that does not begin a well-formed UTF-8 sequence,
// or npos.
size_t first_invalid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      // Here n is the number of bytes that must follow the lead byte, and cp starts with the value
      // bits of the lead byte itself.
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      // A continuation byte with no lead before it (0x80 to 0xbf), or a value of 0xf8 and up,
      // which starts no sequence.
      return i;
    }
    // The bytes left include the lead byte, so n + 1 are needed. A lone 0xc3 at the end has 1 left
    // and needs 2, so it is reported here.
    if (s.size() - i <= n) return i;
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // The smallest code point allowed for each count of following bytes. This refuses overlong
    // forms, such as c0 80 for zero; the same test refuses values above 0x10ffff and surrogates,
    // such as ed a0 80 for 0xd800.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return i;
    i += n + 1;
  }
  return std::string::npos;
}

Result<std::string, OrchestratorError> read_text(In& in, const char* label) {
  // The prefix and the body are checked apart, so the error tells which was cut short. The length
  // counts bytes, not characters, and zero gives an empty text.
  if (in.left() < 2) return std::unexpected(failed_state(std::string("truncated ") + label + " length prefix"));
  const size_t n = in.u16();
  if (in.left() < n) return std::unexpected(failed_state(std::string("truncated ") + label + " body"));
  auto body = in.take(n);
  if (size_t bad = first_invalid_utf8(body); bad != std::string::npos) {
    return std::unexpected(failed_state(std::string(label) + " is not valid UTF-8: invalid byte sequence at offset " +
                                        dec(bad)));
  }
  return std::string(body.begin(), body.end());
}

Result<MigrationMessage, OrchestratorError> decode_failed(In& in, uint64_t origin) {
  using K = MigrationFailureReason::Kind;
  // Needs no check: the minimum size of 11 for this type already covers the code.
  const uint16_t code = in.u16();
  MigrationFailed m{origin, {}};
  // The encoder writes the number of the enumerator itself, so these cases hold only while the
  // enumerators keep the same values.
  switch (code) {
    case 0: m.reason.kind = K::NotReady; break;
    case 1: m.reason.kind = K::FactoryNotFound; break;
    case 2: m.reason.kind = K::ComputeNotSupported; break;
    case 4: m.reason.kind = K::AlreadyMigrating; break;
    case 3:
    case 5: {
      // Both kinds carry a text in the same form; only the label in the errors and the resulting
      // kind differ.
      const bool state = code == 3;
      auto text = read_text(in, state ? "StateFailed message" : "IdentityTransportFailed message");
      if (!text) return std::unexpected(text.error());
      m.reason.kind = state ? K::StateFailed : K::IdentityTransportFailed;
      m.reason.text = std::move(*text);
      break;
    }
    case 6:
      // The attempts byte lies beyond the minimum size, which ends with the code, so it needs a
      // check of its own.
      if (in.left() < 1) return std::unexpected(failed_state("truncated NotReadyTimeout attempts field"));
      m.reason.kind = K::NotReadyTimeout;
      m.reason.attempts = in.u8();
      break;
    default: return std::unexpected(failed_state("unknown MigrationFailureReason code " + dec(code)));
  }
  return m;
}

Result<MigrationMessage, OrchestratorError> decode_buffered(In& in, uint64_t origin, size_t total) {
  const uint32_t count = in.u32();
  // The subtraction cannot wrap, since the caller has already required 13 bytes. For a message of
  // 101 bytes, 88 remain and at most 88 / 44 = 2 events fit, so a count of 3 is refused.
  const size_t remaining = total - 13, max_possible = remaining / kMinEventSize;
  if (count > kMaxBufferedEvents || count > max_possible) {
    return std::unexpected(failed_state("BufferedEvents: count " + dec(count) + " exceeds bound (remaining=" +
                                        dec(remaining) + ", min_event_size=" + dec(kMinEventSize) +
                                        ", max_possible=" + dec(max_possible) +
                                        ", hard_cap=" + dec(kMaxBufferedEvents) + ")"));
  }
  BufferedEvents m{origin, {}};
  // Reserved only after the count has been held against the real input size, so a false count
  // cannot ask for a huge allocation.
  m.events.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Covers the link and the payload length, 32 + 4 bytes. The count check alone is not enough,
    // as earlier events may have used more than their minimum.
    if (in.left() < 36) return std::unexpected(failed_state("truncated buffered event"));
    CausalEvent e;
    e.link = in.link();
    const uint32_t len = in.u32();
    if (len > kMaxBufferedEventPayload) {
      return std::unexpected(failed_state("buffered event payload " + dec(len) + " exceeds per-event cap " +
                                          dec(kMaxBufferedEventPayload)));
    }
    // Takes in the payload and the eight bytes of received_at behind it, so neither read below
    // needs another check.
    if (in.left() < static_cast<size_t>(len) + 8) return std::unexpected(failed_state("truncated event payload"));
    auto p = in.take(len);
    e.payload.assign(p.begin(), p.end());
    e.received_at = in.u64();
    m.events.push_back(std::move(e));
  }
  return m;
}

// Decimal numbers in brackets, such as [1, 255]; empty input gives [].
std::string bytes_list(std::span<const uint8_t> b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += dec(b[i]);
  }
  return out + "]";
}

// b"..." with printable ASCII as is and the rest escaped.
std::string byte_string_literal(std::span<const uint8_t> b) {
  std::string out = "b\"";
  for (uint8_t c : b) {
    // A true result means the byte has been dealt with, so the cases below see only the rest.
    if (append_common_escape(out, c)) continue;
    if (c == 0) {
      out += "\\0";
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      // Always two hex digits, so 0x1b becomes \x1b: four characters and the terminator, which fit
      // the buffer.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string link_debug(const CausalLink& l) {
  return "CausalLink { origin_hash: " + dec(l.origin_hash) + ", horizon_encoded: " + dec(l.horizon_encoded) +
         ", sequence: " + dec(l.sequence) + ", parent_hash: " + dec(l.parent_hash) + " }";
}

}  // namespace

Result<std::vector<uint8_t>, OrchestratorError> encode_migration_message(const MigrationMessage& msg) {
  constexpr uint64_t kU32 = 0xffffffffULL;
  Out o;
  // The size table, the truncation texts and the decoder's switch all rely on the same numbering,
  // so a new message type has to be added to each of them.
  o.u8(static_cast<uint8_t>(msg.index()));
  // Starts out as success. The visitor returns nothing, so a branch that meets an oversized length
  // stores its error here and leaves; the bytes written up to then are dropped.
  Result<void, OrchestratorError> fits;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        // Common to all types. CleanupComplete and ActivateTarget match no branch below and end
        // here, at nine bytes.
        o.u64(m.daemon_origin);
        if constexpr (std::is_same_v<T, TakeSnapshot> || std::is_same_v<T, CutoverNotify>) {
          o.u64(m.target_node);
        } else if constexpr (std::is_same_v<T, SnapshotReady>) {
          // Checked before the cast below, which would otherwise cut the length down silently and
          // leave it disagreeing with the bytes that follow.
          if (m.snapshot_bytes.size() > kU32) {
            fits = std::unexpected(
                failed_state("snapshot_bytes length " + dec(m.snapshot_bytes.size()) + " exceeds u32::MAX"));
            return;
          }
          // The decoder reads these in exactly this order; the length comes right before the bytes
          // it measures.
          o.u64(m.seq_through);
          o.u32(m.chunk_index);
          o.u32(m.total_chunks);
          o.u32(static_cast<uint32_t>(m.snapshot_bytes.size()));
          o.bytes(m.snapshot_bytes);
        } else if constexpr (std::is_same_v<T, RestoreComplete>) {
          o.u64(m.restored_seq);
        } else if constexpr (std::is_same_v<T, ReplayComplete>) {
          o.u64(m.replayed_seq);
          o.link(m.target_head);
        } else if constexpr (std::is_same_v<T, MigrationFailed>) {
          using K = MigrationFailureReason::Kind;
          o.u16(static_cast<uint16_t>(m.reason.kind));
          if (m.reason.kind == K::StateFailed || m.reason.kind == K::IdentityTransportFailed) {
            // The length field has two bytes, so a text of 65535 bytes still fits and one of 65536
            // fails the whole message.
            if (m.reason.text.size() > 0xffff) {
              fits = std::unexpected(failed_state("failure reason message length " + dec(m.reason.text.size()) +
                                                  " exceeds u16::MAX"));
              return;
            }
            o.u16(static_cast<uint16_t>(m.reason.text.size()));
            o.bytes({reinterpret_cast<const uint8_t*>(m.reason.text.data()), m.reason.text.size()});
          } else if (m.reason.kind == K::NotReadyTimeout) {
            o.u8(m.reason.attempts);
          }
        } else if constexpr (std::is_same_v<T, BufferedEvents>) {
          if (m.events.size() > kU32) {
            fits = std::unexpected(failed_state("events length " + dec(m.events.size()) + " exceeds u32::MAX"));
            return;
          }
          o.u32(static_cast<uint32_t>(m.events.size()));
          // Each event is its link, payload length, payload and received_at. One oversized payload
          // fails the whole batch, not just that event.
          for (const auto& e : m.events) {
            if (e.payload.size() > kU32) {
              fits = std::unexpected(
                  failed_state("event payload length " + dec(e.payload.size()) + " exceeds u32::MAX"));
              return;
            }
            o.link(e.link);
            o.u32(static_cast<uint32_t>(e.payload.size()));
            o.bytes(e.payload);
            o.u64(e.received_at);
          }
        } else if constexpr (std::is_same_v<T, ActivateAck>) {
          o.u64(m.replayed_seq);
        }
      },
      msg);
  if (!fits) return std::unexpected(fits.error());
  return o.take();
}

Result<MigrationMessage, OrchestratorError> decode_migration_message(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(failed_state("empty message"));
  const uint8_t type = bytes[0];
  // Must come before the size check, which uses the type as an index into tables of ten entries.
  if (type >= 10) return std::unexpected(failed_state("unknown message type: " + dec(type)));
  // From here on the fixed fields of this type can be read without checks; only the variable parts
  // still need them.
  if (bytes.size() < kMinSize[type]) return std::unexpected(failed_state(kTruncated[type]));
  In in(bytes);
  // Steps the cursor over the type byte, which was read directly above.
  in.u8();
  const uint64_t origin = in.u64();
  switch (type) {
    // Braced initializers are evaluated left to right, so a read inside them keeps its place in
    // the wire order.
    case 0: return TakeSnapshot{origin, in.u64()};
    case 1: {
      SnapshotReady m;
      m.daemon_origin = origin;
      m.seq_through = in.u64();
      m.chunk_index = in.u32();
      m.total_chunks = in.u32();
      const uint32_t len = in.u32();
      // Caught first to get a text of its own. The index check below would refuse it as well,
      // since no index is below zero.
      if (m.total_chunks == 0) return std::unexpected(failed_state("SnapshotReady: total_chunks must be >= 1"));
      if (m.total_chunks > kMaxTotalChunks) {
        return std::unexpected(failed_state("SnapshotReady: total_chunks " + dec(m.total_chunks) +
                                            " exceeds MAX_TOTAL_CHUNKS (" + dec(kMaxTotalChunks) + ")"));
      }
      // Indexes start at 0, so with 3 chunks index 2 is the last one accepted.
      if (m.chunk_index >= m.total_chunks) {
        return std::unexpected(failed_state("SnapshotReady: chunk_index " + dec(m.chunk_index) +
                                            " out of range for total_chunks " + dec(m.total_chunks)));
      }
      if (len > kMaxSnapshotChunkSize) {
        return std::unexpected(failed_state("SnapshotReady: chunk len " + dec(len) +
                                            " exceeds MAX_SNAPSHOT_CHUNK_SIZE (" + dec(kMaxSnapshotChunkSize) + ")"));
      }
      // The minimum size of 29 ends at the length field, so the chunk itself is measured here
      // before it is taken.
      if (in.left() < len) return std::unexpected(failed_state("truncated snapshot payload"));
      auto chunk = in.take(len);
      m.snapshot_bytes.assign(chunk.begin(), chunk.end());
      return m;
    }
    case 2: return RestoreComplete{origin, in.u64()};
    case 3: {
      ReplayComplete m{origin, in.u64(), {}};
      m.target_head = in.link();
      return m;
    }
    case 4: return CutoverNotify{origin, in.u64()};
    case 5: return CleanupComplete{origin};
    case 6: return decode_failed(in, origin);
    case 7: return decode_buffered(in, origin, bytes.size());
    case 8: return ActivateTarget{origin};
    // Can only be type 9, as larger values were refused at the top.
    default: return ActivateAck{origin, in.u64()};
  }
}

uint64_t migration_message_origin(const MigrationMessage& m) {
  // Compiles only while each message type has a daemon_origin, so a new type needs that field too.
  return std::visit([](const auto& v) { return v.daemon_origin; }, m);
}

std::string debug_migration_message(const MigrationMessage& msg) {
  // The handler tests compare this text word for word, so a change of spacing or field order shows
  // up there.
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        const std::string o = "daemon_origin: " + dec(m.daemon_origin);
        if constexpr (std::is_same_v<T, TakeSnapshot>) {
          return "TakeSnapshot { " + o + ", target_node: " + dec(m.target_node) + " }";
        } else if constexpr (std::is_same_v<T, SnapshotReady>) {
          // Chunk bytes are printed as decimal numbers, while event payloads further down are
          // printed as an escaped string.
          return "SnapshotReady { " + o + ", snapshot_bytes: " + bytes_list(m.snapshot_bytes) +
                 ", seq_through: " + dec(m.seq_through) + ", chunk_index: " + dec(m.chunk_index) +
                 ", total_chunks: " + dec(m.total_chunks) + " }";
        } else if constexpr (std::is_same_v<T, RestoreComplete>) {
          return "RestoreComplete { " + o + ", restored_seq: " + dec(m.restored_seq) + " }";
        } else if constexpr (std::is_same_v<T, ReplayComplete>) {
          return "ReplayComplete { " + o + ", replayed_seq: " + dec(m.replayed_seq) +
                 ", target_head: " + link_debug(m.target_head) + " }";
        } else if constexpr (std::is_same_v<T, CutoverNotify>) {
          return "CutoverNotify { " + o + ", target_node: " + dec(m.target_node) + " }";
        } else if constexpr (std::is_same_v<T, CleanupComplete>) {
          return "CleanupComplete { " + o + " }";
        } else if constexpr (std::is_same_v<T, MigrationFailed>) {
          return "MigrationFailed { " + o + ", reason: " + m.reason.debug() + " }";
        } else if constexpr (std::is_same_v<T, BufferedEvents>) {
          std::string list = "[";
          for (size_t i = 0; i < m.events.size(); ++i) {
            const auto& e = m.events[i];
            if (i) list += ", ";
            list += "CausalEvent { link: " + link_debug(e.link) + ", payload: " + byte_string_literal(e.payload) +
                    ", received_at: " + dec(e.received_at) + " }";
          }
          return "BufferedEvents { " + o + ", events: " + list + "] }";
        } else if constexpr (std::is_same_v<T, ActivateTarget>) {
          return "ActivateTarget { " + o + " }";
        } else {
          return "ActivateAck { " + o + ", replayed_seq: " + dec(m.replayed_seq) + " }";
        }
      },
      msg);
}

Result<std::vector<SnapshotReady>, OrchestratorError> chunk_snapshot_bytes(std::span<const uint8_t> snapshot,
                                                                           uint64_t daemon_origin,
                                                                           uint64_t seq_through) {
  std::vector<SnapshotReady> out;
  // The limit itself still makes one chunk. An empty snapshot also gives one message, with no
  // bytes, index 0 and a total of 1, which the decoder accepts.
  if (snapshot.size() <= kMaxSnapshotChunkSize) {
    out.push_back({daemon_origin, {snapshot.begin(), snapshot.end()}, seq_through, 0, 1});
    return out;
  }
  // Rounds up: 7001 bytes give (7001 + 6999) / 7000 = 2 chunks, and 14000 bytes give 2 as well,
  // not 3.
  const uint64_t total = (static_cast<uint64_t>(snapshot.size()) + kMaxSnapshotChunkSize - 1) / kMaxSnapshotChunkSize;
  // The index and the total travel as 32-bit fields, so a larger number of chunks could not be
  // expressed.
  if (total > 0xffffffffULL) {
    OrchestratorError e;
    e.kind = OrchestratorError::Kind::SnapshotTooLarge;
    e.a = snapshot.size();
    e.b = kMaxSnapshotChunkSize * 0xffffffffULL;
    return std::unexpected(e);
  }
  out.reserve(total);
  for (uint64_t i = 0; i < total; ++i) {
    // Every piece is full except perhaps the last: 15000 bytes are cut into 7000, 7000 and 1000.
    auto piece = snapshot.subspan(i * kMaxSnapshotChunkSize,
                                  std::min<size_t>(kMaxSnapshotChunkSize, snapshot.size() - i * kMaxSnapshotChunkSize));
    // Each chunk repeats the origin, seq_through and total, so it can be matched to its snapshot
    // on its own; only the bytes and the index differ.
    out.push_back({daemon_origin, {piece.begin(), piece.end()}, seq_through, static_cast<uint32_t>(i),
                   static_cast<uint32_t>(total)});
  }
  return out;
}

}  // namespace orv::compute
