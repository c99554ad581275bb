/*
 * Turns subscribe, unsubscribe and ack messages into bytes and back. Each starts with a type byte
 * and an 8-byte little-endian nonce; the first two go on with a length-prefixed channel name, an
 * ack with a flag and a reason byte. The decoder walks the input with one position, compares each
 * length with what is left before reading, and rejects leftover bytes, so encoder and decoder have
 * to change together.
 */
#include "wire/membership.h"

#include <cstdio>

#include "common/le.h"
#include "wire/utf8.h"

namespace orv::wire {

namespace {
// These are the first byte of each message, so changing a value breaks exchange with peers that
// use the old one.
constexpr uint8_t kSubscribe = 0, kUnsubscribe = 1, kAck = 2;

MembershipDecodeError malformed(std::string text) {
  MembershipDecodeError e;
  e.kind = MembershipDecodeErrorKind::Malformed;
  e.text = std::move(text);
  return e;
}
// Both numbers concern the field being read, not the whole message: a 5-byte name with 2 bytes
// left gives needed 5, available 2.
MembershipDecodeError truncated(size_t needed, size_t available) {
  MembershipDecodeError e;
  e.kind = MembershipDecodeErrorKind::Truncated;
  e.needed = needed;
  e.available = available;
  return e;
}
MembershipDecodeError bad_byte(uint8_t b) {
  MembershipDecodeError e;
  e.kind = MembershipDecodeErrorKind::BadByte;
  e.byte = b;
  return e;
}

// Writes the start shared by subscribe and unsubscribe: type, nonce, name length, name. The length
// has a single byte, so a name must not exceed 255 bytes.
void put_name(std::vector<uint8_t>& out, uint8_t type, uint64_t nonce, const ChannelName& ch) {
  out.push_back(type);
  uint8_t n[8];
  le::put64(n, nonce);
  out.insert(out.end(), n, n + 8);
  out.push_back(uint8_t(ch.size()));
  out.insert(out.end(), ch.str().begin(), ch.str().end());
}
}  // namespace

std::string_view ack_reason_name(AckReason r) noexcept {
  switch (r) {
    case AckReason::Unauthorized: return "Unauthorized";
    case AckReason::UnknownChannel: return "UnknownChannel";
    case AckReason::RateLimited: return "RateLimited";
    case AckReason::TooManyChannels: return "TooManyChannels";
    case AckReason::IdentityNotEstablished: return "IdentityNotEstablished";
  }
  // Reached only when the value is none of the listed reasons, which a cast from a number can
  // produce.
  return "Unknown";
}

std::string ack_reason_debug(std::optional<AckReason> r) {
  if (!r) return "None";
  return "Some(" + std::string(ack_reason_name(*r)) + ")";
}

std::string MembershipDecodeError::to_string() const {
  switch (kind) {
    case MembershipDecodeErrorKind::Malformed:
      return "malformed membership message: " + text;
    case MembershipDecodeErrorKind::Truncated:
      return "truncated membership message: needed " + std::to_string(needed) + " bytes, " +
             std::to_string(available) + " available";
    case MembershipDecodeErrorKind::InvalidName:
      return name.to_string();
    case MembershipDecodeErrorKind::BadByte: {
      char buf[8];
      // Two hex digits at least, so byte 7 shows as 0x07.
      std::snprintf(buf, sizeof buf, "0x%02x", byte);
      return std::string("bad byte ") + buf + " in membership message";
    }
  }
  return {};
}

std::vector<uint8_t> encode_membership(const MembershipMessage& msg) {
  std::vector<uint8_t> out;
  out.reserve(64);
  if (auto* s = std::get_if<SubscribeMsg>(&msg)) {
    put_name(out, kSubscribe, s->nonce, s->channel);
    // A missing token and an empty one are both written as length 0, and the decoder reads both
    // back as no token.
    size_t t = s->token ? s->token->size() : 0;
    // A permission-token chain is at most 1 + 8 * 169 bytes.
    if (t > 0xFFFF) bug("subscribe token longer than its u16 length prefix");
    uint8_t len[2];
    le::put16(len, uint16_t(t));
    out.insert(out.end(), len, len + 2);
    if (t) out.insert(out.end(), s->token->begin(), s->token->end());
    // Without a group nothing is written, not even a zero length; the decoder takes the end of
    // input as no group.
    if (s->queue_group) {
      // Cut on a character boundary: half a character is not UTF-8, and
      // readers drop a Subscribe whose group is not.
      const size_t g = utf8::cut_on_char_boundary(*s->queue_group, 255).size();
      // The cut above keeps the size within 255, so it fits this one byte.
      out.push_back(uint8_t(g));
      out.insert(out.end(), s->queue_group->begin(), s->queue_group->begin() + ptrdiff_t(g));
    }
  } else if (auto* u = std::get_if<UnsubscribeMsg>(&msg)) {
    put_name(out, kUnsubscribe, u->nonce, u->channel);
  } else {
    const auto& a = std::get<AckMsg>(msg);
    out.push_back(kAck);
    uint8_t n[8];
    le::put64(n, a.nonce);
    out.insert(out.end(), n, n + 8);
    out.push_back(a.ack ? 1 : 0);
    // 0 stands for no reason, which is why the reasons themselves are numbered from 1.
    out.push_back(a.reason ? uint8_t(*a.reason) : 0);
  }
  return out;
}

Result<std::optional<MembershipMessage>, MembershipDecodeError> decode_membership(std::span<const uint8_t> p) {
  // Empty input is not an error: it succeeds with no message, so callers must check the inner
  // optional too.
  if (p.empty()) return std::optional<MembershipMessage>{};
  const uint8_t type = p[0];
  if (type == kAck) {
    // 11 bytes are the type, 8 of nonce, the flag and the reason; this one check covers all the
    // fixed reads below.
    if (p.size() < 11) return fail(malformed("ack"));
    AckMsg a;
    a.nonce = le::u64(p.data() + 1);
    if (p[9] > 1) return fail(bad_byte(p[9]));
    a.ack = p[9] == 1;
    uint8_t r = p[10];
    // An unknown reason on a refusal is accepted and left unset, so the refusal still gets
    // through; on a positive ack it is an error.
    if (r >= 1 && r <= 5)
      a.reason = AckReason(r);
    else if (r != 0 && a.ack)
      return fail(bad_byte(r));
    if (p.size() > 11) return fail(malformed("trailing bytes after ack"));
    return std::optional<MembershipMessage>(a);
  }
  if (type != kSubscribe && type != kUnsubscribe) return fail(bad_byte(type));
  // 10 bytes are the type, the nonce and the name length.
  if (p.size() < 10) return fail(malformed("subscribe header"));
  const uint64_t nonce = le::u64(p.data() + 1);
  const size_t n = p[9];
  if (n == 0) return fail(malformed("empty channel name"));
  size_t pos = 10;
  // `pos` never passes the end, so the subtraction cannot wrap; comparing `pos + n` is avoided
  // throughout.
  if (p.size() - pos < n) return fail(truncated(n, p.size() - pos));
  std::string_view name(reinterpret_cast<const char*>(p.data() + pos), n);
  pos += n;
  // Encoding is checked before the naming rules, so bad bytes are reported as malformed and not as
  // an invalid name.
  if (!utf8::valid(name)) return fail(malformed("non-utf8 channel name"));
  auto valid = ChannelName::validate(name);
  if (!valid) {
    MembershipDecodeError e;
    e.kind = MembershipDecodeErrorKind::InvalidName;
    e.name = valid.error();
    return fail(std::move(e));
  }
  ChannelName channel(std::move(*valid));
  if (type == kUnsubscribe) {
    if (pos != p.size()) return fail(malformed("trailing bytes after unsubscribe"));
    return std::optional<MembershipMessage>(UnsubscribeMsg{nonce, std::move(channel)});
  }
  SubscribeMsg s{nonce, std::move(channel), std::nullopt, std::nullopt};
  size_t rem = p.size() - pos;
  // A subscribe may end right after the name, meaning neither token nor group. A single further
  // byte is an error, since the token length takes two.
  if (rem == 0) return std::optional<MembershipMessage>(std::move(s));
  if (rem == 1) return fail(malformed("subscribe token length prefix"));
  size_t t = le::u16(p.data() + pos);
  pos += 2;
  if (t != 0) {
    if (p.size() - pos < t) return fail(truncated(t, p.size() - pos));
    s.token.emplace(p.begin() + ptrdiff_t(pos), p.begin() + ptrdiff_t(pos + t));
    pos += t;
  }
  // The group is optional even after a token, and a group length of 0 also means none.
  if (pos < p.size()) {
    size_t g = p[pos++];
    if (g != 0) {
      if (p.size() - pos < g) return fail(truncated(g, p.size() - pos));
      std::string_view group(reinterpret_cast<const char*>(p.data() + pos), g);
      if (!utf8::valid(group)) return fail(malformed("non-utf8 subscribe queue-group name"));
      s.queue_group = std::string(group);
      pos += g;
    }
  }
  // Catches bytes beyond the declared group, for example a group length of 0 followed by more
  // data.
  if (pos != p.size()) return fail(malformed("trailing bytes after subscribe queue-group"));
  return std::optional<MembershipMessage>(std::move(s));
}

}  // namespace orv::wire
