#include "redex/replication_messages.h"

#include <algorithm>
#include <cstring>

#include "common/codec.h"
#include "common/le.h"
#include "wire/utf8.h"

namespace orv::redex {
namespace {

std::vector<uint8_t> with_prefix(ReplicationKind kind, const ChannelId& channel, size_t size) {
  std::vector<uint8_t> out(size);
  le::put16(out.data(), kReplicationSubprotocol);
  out[2] = uint8_t(kind);
  std::memcpy(out.data() + 3, channel.data(), channel.size());
  return out;
}

ChannelId channel_at(const uint8_t* p) {
  ChannelId id;
  std::memcpy(id.data(), p + 3, id.size());
  return id;
}

std::optional<ReplicationBody> decode_body(std::span<const uint8_t> b) {
  const uint8_t* p = b.data();
  const size_t n = b.size();
  switch (ReplicationKind(p[2])) {
    case ReplicationKind::Heartbeat: {
      if (n < kHeartbeatSize || p[43] > uint8_t(ChainState::Idle)) return std::nullopt;
      Heartbeat h{channel_at(p), le::u64(p + 35), ChainState(p[43]), le::u64(p + 44), std::nullopt};
      if (n >= kHeartbeatSize + kHeartbeatExtSize && p[kHeartbeatSize] == kExtensionVersion) {
        const uint8_t* x = p + kHeartbeatSize + 1;
        h.ext = HeartbeatExt{le::u64(x), le::u64(x + 8), le::u64(x + 16), le::u64(x + 24)};
      }
      return h;
    }
    case ReplicationKind::SyncRequest: {
      if (n < kSyncRequestSize - 1) return std::nullopt;
      // A missing or unknown class byte asks as Normal.
      uint8_t cls = 0;
      if (n >= kSyncRequestSize && (p[55] == 1 || p[55] == 2)) cls = p[55];
      SyncRequest r{channel_at(p), le::u64(p + 35), le::u64(p + 47), le::u32(p + 43), cls, std::nullopt};
      if (n >= kSyncRequestSize + kSyncRequestExtSize && p[kSyncRequestSize] == kExtensionVersion) {
        const uint8_t* x = p + kSyncRequestSize + 1;
        r.ext = SyncRequestExt{le::u64(x), le::u64(x + 8), le::u64(x + 16), le::u64(x + 24), (x[32] & 1) != 0};
      }
      return r;
    }
    case ReplicationKind::SyncResponse: {
      if (n < kSyncResponseHeader) return std::nullopt;
      SyncResponse r{channel_at(p), le::u64(p + 35), le::u64(p + 43), le::u64(p + 51), {}, std::nullopt};
      const uint32_t count = le::u32(p + 59);
      r.events.reserve(std::min<size_t>(count, kMaxResponsePrealloc));
      size_t at = kSyncResponseHeader;
      for (uint32_t i = 0; i < count; ++i) {
        if (n - at < kSyncEventHeader) return std::nullopt;
        const uint64_t seq = le::u64(p + at);
        const uint32_t len = le::u32(p + at + 8);
        at += kSyncEventHeader;
        if (n - at < len) return std::nullopt;
        r.events.push_back(SyncEvent{seq, Bytes::copy_of(std::span<const uint8_t>(p + at, len))});
        at += len;
      }
      if (n - at >= kSyncResponseExtSize && p[at] == kExtensionVersion && p[at + 9] <= uint8_t(PrefixCheck::Mismatch)) {
        r.ext = SyncResponseExt{le::u64(p + at + 1), PrefixCheck(p[at + 9])};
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
  return "?";
}

const ChannelId& ReplicationMessage::channel() const {
  if (const auto* r = std::get_if<SyncRequest>(&body)) return r->channel_id;
  if (const auto* h = std::get_if<Heartbeat>(&body)) return h->channel;
  if (const auto* r = std::get_if<SyncResponse>(&body)) return r->channel;
  return std::get<SyncError>(body).channel;
}

std::vector<uint8_t> encode_heartbeat(const Heartbeat& m) {
  auto out = with_prefix(ReplicationKind::Heartbeat, m.channel, kHeartbeatSize + (m.ext ? kHeartbeatExtSize : 0));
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
  }
  return out;
}

std::vector<uint8_t> encode_sync_request(const SyncRequest& m) {
  auto out =
      with_prefix(ReplicationKind::SyncRequest, m.channel_id, kSyncRequestSize + (m.ext ? kSyncRequestExtSize : 0));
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
  }
  return out;
}

uint64_t sync_response_size(std::span<const SyncEventView> events) noexcept {
  uint64_t size = kSyncResponseHeader;
  for (const auto& e : events) size += kSyncEventHeader + e.payload.size();
  return size;
}

std::vector<uint8_t> encode_sync_response(const ChannelId& channel, uint64_t start_seq, uint64_t first_retained_seq,
                                          uint64_t request_id, std::span<const SyncEventView> events,
                                          const std::optional<SyncResponseExt>& ext) {
  auto out = with_prefix(ReplicationKind::SyncResponse, channel,
                         size_t(sync_response_size(events)) + (ext ? kSyncResponseExtSize : 0));
  le::put64(out.data() + 35, start_seq);
  le::put64(out.data() + 43, first_retained_seq);
  le::put64(out.data() + 51, request_id);
  le::put32(out.data() + 59, uint32_t(events.size()));
  size_t at = kSyncResponseHeader;
  for (const auto& e : events) {
    le::put64(out.data() + at, e.seq);
    le::put32(out.data() + at + 8, uint32_t(e.payload.size()));
    at += kSyncEventHeader;
    if (!e.payload.empty()) std::memcpy(out.data() + at, e.payload.data(), e.payload.size());
    at += e.payload.size();
  }
  if (ext) {
    out[at] = kExtensionVersion;
    le::put64(out.data() + at + 1, ext->epoch);
    out[at + 9] = uint8_t(ext->check);
  }
  return out;
}

std::vector<uint8_t> encode_sync_response(const SyncResponse& m) {
  std::vector<SyncEventView> views;
  views.reserve(m.events.size());
  for (const auto& e : m.events) views.push_back(SyncEventView{e.seq, e.payload.span()});
  return encode_sync_response(m.channel, m.start_seq, m.first_retained_seq, m.request_id, views, m.ext);
}

std::vector<uint8_t> encode_sync_error(const SyncError& m) {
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

std::optional<ReplicationMessage> decode_replication_message(uint64_t sender, std::span<const uint8_t> bytes) {
  // Every kind is longer than the prefix, so a shorter event is never one.
  if (bytes.size() < kReplicationPrefix) return std::nullopt;
  if (bytes[0] != 0x00 || bytes[1] != 0x0E) return std::nullopt;
  auto body = decode_body(bytes);
  if (!body) return std::nullopt;
  return ReplicationMessage{sender, std::move(*body)};
}

}  // namespace orv::redex
