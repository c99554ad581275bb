/*
 * Turns the four replication message kinds into little-endian byte strings and back, keeping no
 * state between calls. A message starts with the subprotocol number, a kind byte and the channel
 * id, followed by that kind's fields at fixed offsets. Heartbeats, sync requests and sync
 * responses may then carry a versioned extension. Encoders work out the full length first, let
 * with_prefix allocate it and then write by offset. Decoding runs from decode_message to
 * decode_body, where a bad fixed part rejects the message but a bad extension is mostly just left
 * out. The offsets appear in both directions, so a layout change has to touch the encoder and the
 * decoder together.
 */
#include "redex/replication_messages.h"

#include <algorithm>
#include <cstring>

#include "common/codec.h"
#include "common/le.h"
#include "wire/utf8.h"

namespace orv::redex {
namespace {

// `size` is the length of the whole message, prefix included, and must at least cover the prefix.
// The buffer starts zeroed and is never grown, so an encoder has to count every byte it will write
// before calling this.
std::vector<uint8_t> with_prefix(ReplicationKind kind, const ChannelId& channel, size_t size) {
  std::vector<uint8_t> out(size);
  le::put16(out.data(), kReplicationSubprotocol);
  out[2] = uint8_t(kind);
  std::memcpy(out.data() + 3, channel.data(), channel.size());
  return out;
}

// Reads without a length check: decode_message has already refused anything shorter than
// kReplicationPrefix.
ChannelId channel_at(const uint8_t* p) {
  ChannelId id;
  std::memcpy(id.data(), p + 3, id.size());
  return id;
}

// An answer's lost ranges: a count, then each range's first seq, count and
// reason. Nothing unless whole, ascending, apart and of known reasons.
std::optional<std::vector<LostRange>> decode_lost_list(const uint8_t* p, size_t n) {
  // The caller must have checked that n covers kLostListHeader; otherwise this read, and the
  // subtraction below, would run past the input.
  const uint32_t count = le::u32(p);
  // Comparing by division keeps a huge count from overflowing a product. It also comes before the
  // reserve, so a few bytes claiming billions of ranges cannot cause a large allocation.
  if ((n - kLostListHeader) / kLostRangeSize < count) return std::nullopt;
  std::vector<LostRange> out;
  out.reserve(count);
  uint64_t floor = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* x = p + kLostListHeader + size_t(i) * kLostRangeSize;
    const LostRange r{le::u64(x), le::u64(x + 8), LossReason(x[16])};
    // The last test keeps first + count within 64 bits. With first at 2^64-1 and count 1, the room
    // left is 0 and 1 > 0 rejects it; with first at 2^64-2 the room is 1 and the range passes.
    if (r.count == 0 || r.first < floor || r.count > ~uint64_t{0} - r.first) return std::nullopt;
    if (x[16] < uint8_t(LossReason::PayloadCorrupt) || x[16] > uint8_t(LossReason::RecordMissing)) return std::nullopt;
    floor = r.end();
    out.push_back(r);
  }
  return out;
}

// A history field's entries: a 2-byte count, then each entry; nothing
// unless whole and ascending.
std::optional<std::vector<EpochStart>> decode_entries(const uint8_t* p, size_t n) {
  if (n < 2) return std::nullopt;
  const uint16_t count = le::u16(p);
  if (count > kMaxHistoryEntries || (n - 2) / kEpochStartSize < count) return std::nullopt;
  std::vector<EpochStart> out;
  out.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* x = p + 2 + size_t(i) * kEpochStartSize;
    EpochStart e{le::u64(x), le::u64(x + 8), le::u64(x + 16)};
    // Equal starts are accepted, only a step back is refused: starts 5, 5, 9 pass, while 5, 4 drop
    // the whole list. Epochs are not compared.
    if (!out.empty() && e.start < out.back().start) return std::nullopt;
    out.push_back(e);
  }
  return out;
}

size_t entries_size(const std::vector<EpochStart>& entries) { return 2 + entries.size() * kEpochStartSize; }

// Writes entries_size(entries) bytes at `at`, which the caller must have reserved, and returns the
// position after them. decode_entries refuses more than kMaxHistoryEntries, so a sender has to
// stay within that.
uint8_t* put_entries(uint8_t* at, const std::vector<EpochStart>& entries) {
  le::put16(at, uint16_t(entries.size()));
  at += 2;
  for (const EpochStart& e : entries) {
    le::put64(at, e.epoch);
    le::put64(at + 8, e.leader);
    le::put64(at + 16, e.start);
    at += kEpochStartSize;
  }
  return at;
}

// `owner`, when given, holds the bytes of `b`: payloads are views of it
// rather than copies.
std::optional<ReplicationBody> decode_body(std::span<const uint8_t> b, const Bytes* owner) {
  const uint8_t* p = b.data();
  const size_t n = b.size();
  // Reading p[2] relies on the prefix check in decode_message. Each case then checks its own fixed
  // size before touching later offsets, and an unknown kind falls out of the switch to nullopt.
  switch (ReplicationKind(p[2])) {
    case ReplicationKind::Heartbeat: {
      if (n < kHeartbeatSize || p[43] > uint8_t(ChainState::Idle)) return std::nullopt;
      Heartbeat h{channel_at(p), le::u64(p + 35), ChainState(p[43]), le::u64(p + 44), std::nullopt};
      // Another version byte or a short tail leaves ext empty, and the heartbeat still decodes
      // from its fixed fields.
      if (n >= kHeartbeatSize + kHeartbeatExtSize && p[kHeartbeatSize] == kExtensionVersion) {
        const uint8_t* x = p + kHeartbeatSize + 1;
        h.ext = HeartbeatExt{le::u64(x), le::u64(x + 8), le::u64(x + 16), le::u64(x + 24)};
        // The caps byte follows the extension and is optional, since encode_heartbeat leaves it
        // out when it is zero.
        if (n > kHeartbeatSize + kHeartbeatExtSize) h.ext->caps = p[kHeartbeatSize + kHeartbeatExtSize];
      }
      return h;
    }
    case ReplicationKind::SyncRequest: {
      // One byte less than the full size is allowed because the class byte comes last and may be
      // absent.
      if (n < kSyncRequestSize - 1) return std::nullopt;
      // A missing or unknown class byte asks as Normal.
      uint8_t cls = 0;
      if (n >= kSyncRequestSize && (p[55] == 1 || p[55] == 2)) cls = p[55];
      // The struct order differs from the wire order: max_bytes is the 4 bytes at 43, and
      // request_id follows at 47.
      SyncRequest r{channel_at(p), le::u64(p + 35), le::u64(p + 47), le::u32(p + 43), cls, std::nullopt};
      if (n >= kSyncRequestSize + kSyncRequestExtSize && p[kSyncRequestSize] == kExtensionVersion) {
        const uint8_t* x = p + kSyncRequestSize + 1;
        r.ext = SyncRequestExt{le::u64(x), le::u64(x + 8), le::u64(x + 16), le::u64(x + 24), (x[32] & 1) != 0};
        const size_t at = kSyncRequestSize + kSyncRequestExtSize;
        // Five bytes are the least a history can take: tag, form, flag and the 2-byte entry count.
        // The entries field therefore starts at offset 3.
        if (n >= at + 5 && p[at] == kHistoryTag && (p[at + 1] == kDigestChained || p[at + 1] == kDigestSummed)) {
          // A history cut short or out of order reads as none.
          if (auto entries = decode_entries(p + at + 3, n - at - 3)) {
            r.ext->history = HistoryQuery{p[at + 1], (p[at + 2] & 1) != 0, std::move(*entries)};
          }
        }
      }
      return r;
    }
    case ReplicationKind::SyncResponse: {
      if (n < kSyncResponseHeader) return std::nullopt;
      SyncResponse r{channel_at(p), le::u64(p + 35), le::u64(p + 43), le::u64(p + 51), {}, std::nullopt};
      const uint32_t count = le::u32(p + 59);
      // The count is still unproven here, so the reservation is capped; the loop checks the real
      // bytes event by event.
      r.events.reserve(std::min<size_t>(count, kMaxResponsePrealloc));
      size_t at = kSyncResponseHeader;
      for (uint32_t i = 0; i < count; ++i) {
        if (n - at < kSyncEventHeader) return std::nullopt;
        const uint64_t seq = le::u64(p + at);
        const uint32_t len = le::u32(p + at + 8);
        at += kSyncEventHeader;
        // `at` never passes n, so n - at cannot wrap, whereas adding len to `at` first would need
        // its own overflow check.
        if (n - at < len) return std::nullopt;
        r.events.push_back(
            SyncEvent{seq, owner ? owner->slice(at, len) : Bytes::copy_of(std::span<const uint8_t>(p + at, len))});
        at += len;
      }
      if (n - at >= kSyncResponseExtSize && p[at] == kExtensionVersion && p[at + 9] <= uint8_t(PrefixCheck::Mismatch)) {
        r.ext = SyncResponseExt{le::u64(p + at + 1), PrefixCheck(p[at + 9])};
        at += kSyncResponseExtSize;
        if (n - at >= kLostListHeader) {
          // A lost list cut short or out of order reads as no extension at
          // all: the events alone never claim the seqs it named.
          auto lost = decode_lost_list(p + at, n - at);
          if (!lost) {
            r.ext.reset();
          } else {
            // The size has to be read before the list is moved from on the next line.
            at += kLostListHeader + lost->size() * kLostRangeSize;
            r.ext->lost = std::move(*lost);
            // Twelve bytes are the tag, the flag, the 8-byte agree_to and the 2-byte entry count,
            // which puts the entries field at offset 10.
            if (n - at >= 12 && p[at] == kHistoryTag) {
              if (auto entries = decode_entries(p + at + 10, n - at - 10)) {
                r.ext->history = HistoryAnswer{std::nullopt, std::move(*entries)};
                if (p[at + 1] & 1) r.ext->history->agree_to = le::u64(p + at + 2);
              }
            }
          }
        }
      }
      return r;
    }
    case ReplicationKind::SyncError: {
      if (n < kSyncErrorHeader) return std::nullopt;
      const uint8_t kind = p[43];
      if (kind < 1 || kind > 4) return std::nullopt;
      const uint16_t len = le::u16(p + 60);
      if (n - kSyncErrorHeader < len) return std::nullopt;
      std::span<const uint8_t> text(p + kSyncErrorHeader, len);
      // Text that is not valid UTF-8 rejects the whole error, not just its text.
      if (!codec::valid_utf8(text)) return std::nullopt;
      return SyncError{channel_at(p), le::u64(p + 35), SyncErrorKind(kind), le::u64(p + 44), le::u64(p + 52),
                       std::string(text.begin(), text.end())};
    }
  }
  return std::nullopt;
}

}  // namespace

const char* chain_state_name(ChainState s) noexcept {
  switch (s) {
    case ChainState::Leader:
      return "Leader";
    case ChainState::Replica:
      return "Replica";
    case ChainState::Candidate:
      return "Candidate";
    case ChainState::Idle:
      return "Idle";
  }
  // Reached only by a value outside the named states, such as one cast from a raw number.
  return "?";
}

// The reference points into body, so it lasts only as long as this message keeps its current body.
const ChannelId& ReplicationMessage::channel() const {
  if (const auto* r = std::get_if<SyncRequest>(&body)) return r->channel_id;
  if (const auto* h = std::get_if<Heartbeat>(&body)) return h->channel;
  if (const auto* r = std::get_if<SyncResponse>(&body)) return r->channel;
  return std::get<SyncError>(body).channel;
}

std::vector<uint8_t> encode_heartbeat(const Heartbeat& m) {
  const size_t caps = m.ext && m.ext->caps != 0 ? 1 : 0;
  auto out =
      with_prefix(ReplicationKind::Heartbeat, m.channel, kHeartbeatSize + (m.ext ? kHeartbeatExtSize + caps : 0));
  le::put64(out.data() + 35, m.tail_seq);
  out[43] = uint8_t(m.role);
  le::put64(out.data() + 44, m.sent_at_ms);
  if (m.ext) {
    uint8_t* x = out.data() + kHeartbeatSize;
    x[0] = kExtensionVersion;
    le::put64(x + 1, m.ext->epoch);
    le::put64(x + 9, m.ext->leader);
    le::put64(x + 17, m.ext->stamp);
    le::put64(x + 25, m.ext->synced_epoch);
    if (caps) x[kHeartbeatExtSize] = m.ext->caps;
  }
  return out;
}

std::vector<uint8_t> encode_sync_request(const SyncRequest& m) {
  // A history travels only inside an extension. Its 3 extra bytes are tag, form and flag, so two
  // entries take 3 + 2 + 2 * kEpochStartSize.
  const size_t history = m.ext && m.ext->history ? 3 + entries_size(m.ext->history->entries) : 0;
  auto out = with_prefix(ReplicationKind::SyncRequest, m.channel_id,
                         kSyncRequestSize + (m.ext ? kSyncRequestExtSize + history : 0));
  le::put64(out.data() + 35, m.since_seq);
  le::put32(out.data() + 43, m.max_bytes);
  le::put64(out.data() + 47, m.request_id);
  out[55] = m.sync_class;
  if (m.ext) {
    uint8_t* x = out.data() + kSyncRequestSize;
    x[0] = kExtensionVersion;
    le::put64(x + 1, m.ext->epoch);
    le::put64(x + 9, m.ext->verify_from);
    le::put64(x + 17, m.ext->verify_to);
    le::put64(x + 25, m.ext->digest);
    x[33] = m.ext->wait ? 1 : 0;
    if (m.ext->history) {
      uint8_t* y = x + kSyncRequestExtSize;
      y[0] = kHistoryTag;
      y[1] = m.ext->history->form;
      y[2] = m.ext->history->ask ? 1 : 0;
      put_entries(y + 3, m.ext->history->entries);
    }
  }
  return out;
}

// Counts the header and events only; encode_sync_response adds the extension, lost list and
// history itself.
uint64_t sync_response_size(std::span<const SyncEventView> events) noexcept {
  uint64_t size = kSyncResponseHeader;
  for (const auto& e : events) size += kSyncEventHeader + e.payload.size();
  return size;
}

std::vector<uint8_t> encode_sync_response(const ChannelId& channel, uint64_t start_seq, uint64_t first_retained_seq,
                                          uint64_t request_id, std::span<const SyncEventView> events,
                                          const std::optional<SyncResponseExt>& ext) {
  const bool history = ext && ext->history;
  const size_t lost_size =
      ext && (!ext->lost.empty() || history) ? kLostListHeader + ext->lost.size() * kLostRangeSize : 0;
  const size_t history_size = history ? 10 + entries_size(ext->history->entries) : 0;
  auto out = with_prefix(ReplicationKind::SyncResponse, channel,
                         size_t(sync_response_size(events)) + (ext ? kSyncResponseExtSize : 0) + lost_size +
                             history_size);
  le::put64(out.data() + 35, start_seq);
  le::put64(out.data() + 43, first_retained_seq);
  le::put64(out.data() + 51, request_id);
  le::put32(out.data() + 59, uint32_t(events.size()));
  size_t at = kSyncResponseHeader;
  for (const auto& e : events) {
    le::put64(out.data() + at, e.seq);
    le::put32(out.data() + at + 8, uint32_t(e.payload.size()));
    at += kSyncEventHeader;
    // An empty payload may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!e.payload.empty()) std::memcpy(out.data() + at, e.payload.data(), e.payload.size());
    at += e.payload.size();
  }
  if (ext) {
    out[at] = kExtensionVersion;
    le::put64(out.data() + at + 1, ext->epoch);
    out[at + 9] = uint8_t(ext->check);
    at += kSyncResponseExtSize;
    if (lost_size != 0) {
      le::put32(out.data() + at, uint32_t(ext->lost.size()));
      at += kLostListHeader;
      for (const LostRange& r : ext->lost) {
        le::put64(out.data() + at, r.first);
        le::put64(out.data() + at + 8, r.count);
        out[at + 16] = uint8_t(r.reason);
        at += kLostRangeSize;
      }
    }
    if (history) {
      out[at] = kHistoryTag;
      // The flag tells an absent agree_to from one that is really 0, as both write eight zero
      // bytes.
      out[at + 1] = ext->history->agree_to ? 1 : 0;
      le::put64(out.data() + at + 2, ext->history->agree_to.value_or(0));
      put_entries(out.data() + at + 10, ext->history->entries);
    }
  }
  return out;
}

std::vector<uint8_t> encode_sync_response(const SyncResponse& m) {
  std::vector<SyncEventView> views;
  views.reserve(m.events.size());
  // The views borrow the payloads from m, which outlives the call below, so each payload is copied
  // only once, into the output.
  for (const auto& e : m.events) views.push_back(SyncEventView{e.seq, e.payload.span()});
  return encode_sync_response(m.channel, m.start_seq, m.first_retained_seq, m.request_id, views, m.ext);
}

std::vector<uint8_t> encode_sync_error(const SyncError& m) {
  // The cut falls between characters because half a character would fail the decoder's UTF-8 check
  // and lose the whole error.
  const std::string_view text = wire::utf8::cut_on_char_boundary(m.text, kMaxSyncErrorText);
  auto out = with_prefix(ReplicationKind::SyncError, m.channel, kSyncErrorHeader + text.size());
  le::put64(out.data() + 35, m.since_seq);
  out[43] = uint8_t(m.kind);
  le::put64(out.data() + 44, m.first_retained_seq);
  le::put64(out.data() + 52, m.request_id);
  le::put16(out.data() + 60, uint16_t(text.size()));
  if (!text.empty()) std::memcpy(out.data() + kSyncErrorHeader, text.data(), text.size());
  return out;
}

namespace {

std::optional<ReplicationMessage> decode_message(uint64_t sender, std::span<const uint8_t> bytes, const Bytes* owner) {
  // Every kind is longer than the prefix, so a shorter event is never one.
  if (bytes.size() < kReplicationPrefix) return std::nullopt;
  // These bytes are 0x0E00 in little-endian order, in the place where with_prefix writes the
  // subprotocol.
  if (bytes[0] != 0x00 || bytes[1] != 0x0E) return std::nullopt;
  auto body = decode_body(bytes, owner);
  if (!body) return std::nullopt;
  return ReplicationMessage{sender, std::move(*body)};
}

}  // namespace

// Without an owner the payloads are copied, so the result does not depend on `bytes` staying
// alive.
std::optional<ReplicationMessage> decode_replication_message(uint64_t sender, std::span<const uint8_t> bytes) {
  return decode_message(sender, bytes, nullptr);
}

// Passing the owner makes event payloads slices of `bytes`, which avoids a copy per event in large
// responses.
std::optional<ReplicationMessage> decode_replication_message(uint64_t sender, const Bytes& bytes) {
  return decode_message(sender, bytes.span(), &bytes);
}

}  // namespace orv::redex
