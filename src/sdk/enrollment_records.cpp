#include "sdk/enrollment_records.h"

#include <algorithm>

#include "common/codec.h"
#include "common/le.h"
#include "identity/entity_keypair.h"

namespace orv::sdk {
namespace {

using identity::TokenErrorKind;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  le::put32(b, v);
  out.insert(out.end(), b, b + 4);
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  le::put64(b, v);
  out.insert(out.end(), b, b + 8);
}
void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
void put_text(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(s.data()),
             reinterpret_cast<const uint8_t*>(s.data()) + s.size());
}
void put_string(std::vector<uint8_t>& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  put_text(out, s);
}
bool has_magic(std::span<const uint8_t> b, std::string_view magic) {
  return std::equal(magic.begin(), magic.end(), b.begin(), [](char c, uint8_t x) { return uint8_t(c) == x; });
}

// A u32-length-prefixed UTF-8 string at `at`; advances `at`. Lengths are
// added in 64 bits so a length near 2^32 cannot wrap.
bool read_string(std::span<const uint8_t> b, uint64_t& at, std::string& out) {
  if (at + 4 > b.size()) return false;
  const uint64_t len = le::u32(b.data() + at);
  if (at + 4 + len > b.size()) return false;
  auto s = b.subspan(static_cast<size_t>(at + 4), static_cast<size_t>(len));
  if (!codec::valid_utf8(s)) return false;
  out.assign(s.begin(), s.end());
  at += 4 + len;
  return true;
}

template <size_t N>
void copy_at(std::span<const uint8_t> b, size_t at, std::array<uint8_t, N>& out) {
  std::copy_n(b.begin() + static_cast<ptrdiff_t>(at), N, out.begin());
}

EnrollmentError malformed_invite(std::string_view d) {
  return make_enrollment_error(EnrollmentErrorKind::MalformedInvite, d);
}
EnrollmentError malformed_request(std::string_view d) {
  return make_enrollment_error(EnrollmentErrorKind::MalformedRequest, d);
}
DelegationError malformed_outcome(std::string_view d) {
  DelegationError e;
  e.kind = DelegationErrorKind::MalformedOutcome;
  e.message = "malformed join outcome: " + std::string(d);
  return e;
}

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

EnrollmentError make_enrollment_error(EnrollmentErrorKind kind, std::string_view detail) {
  EnrollmentError e;
  e.kind = kind;
  switch (kind) {
    case EnrollmentErrorKind::MalformedInvite: e.message = "malformed invite token: " + std::string(detail); break;
    case EnrollmentErrorKind::MalformedRequest: e.message = "malformed join request: " + std::string(detail); break;
    case EnrollmentErrorKind::BadSignature:
      e.message = "join request signature invalid: the device does not hold the presented key";
      break;
    case EnrollmentErrorKind::InviteExpired: e.message = "invite has expired"; break;
    case EnrollmentErrorKind::WrongNonce: e.message = "join request presents the wrong invite nonce"; break;
    case EnrollmentErrorKind::WrongRoot: e.message = "invite/request targets a different mesh root"; break;
    case EnrollmentErrorKind::InviteAlreadyUsed: e.message = "invite already used (single-use)"; break;
    case EnrollmentErrorKind::LedgerSaturated:
      e.message = "invite ledger saturated; retry after outstanding invites expire";
      break;
    case EnrollmentErrorKind::NotRenewable:
      e.message = "the presented grant is not renewable (revoked, expired, or wrong mesh)";
      break;
    case EnrollmentErrorKind::StaleRenewal:
      e.message = "renewal request is stale or future-dated; retry with a fresh request";
      break;
    case EnrollmentErrorKind::Token: e.message = std::string(detail); break;
  }
  return e;
}

EnrollmentError enrollment_token_error(const identity::TokenError& t) {
  EnrollmentError e = make_enrollment_error(EnrollmentErrorKind::Token, t.message);
  e.token_kind = t.kind;
  return e;
}

uint16_t rejection_code(EnrollmentErrorKind kind) {
  switch (kind) {
    case EnrollmentErrorKind::MalformedInvite:
    case EnrollmentErrorKind::MalformedRequest: return 1;
    case EnrollmentErrorKind::InviteExpired: return 3;
    case EnrollmentErrorKind::BadSignature:
    case EnrollmentErrorKind::WrongNonce:
    case EnrollmentErrorKind::WrongRoot:
    case EnrollmentErrorKind::StaleRenewal: return 4;
    case EnrollmentErrorKind::InviteAlreadyUsed: return 5;
    case EnrollmentErrorKind::LedgerSaturated:
    case EnrollmentErrorKind::Token: return 6;
    case EnrollmentErrorKind::NotRenewable: return 8;
  }
  bug("unknown EnrollmentErrorKind");
}

std::string base64url_encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64Url[(v >> s) & 63]);
  }
  if (data.size() - i == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out.push_back(kB64Url[(v >> 18) & 63]);
    out.push_back(kB64Url[(v >> 12) & 63]);
  } else if (data.size() - i == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out.push_back(kB64Url[(v >> 18) & 63]);
    out.push_back(kB64Url[(v >> 12) & 63]);
    out.push_back(kB64Url[(v >> 6) & 63]);
  }
  return out;
}

Result<std::vector<uint8_t>, std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return fail(std::string("invalid length"));
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = b64url_value(text[i]);
    if (v < 0) return fail("invalid symbol at offset " + std::to_string(i));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return fail(std::string("non-zero trailing bits"));
  return out;
}

// ---- invite ----

std::vector<uint8_t> InviteToken::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(64 + rendezvous.size());
  put_text(out, "OMI1");
  put_bytes(out, root.span());
  put_bytes(out, nonce);
  put_u64(out, expires_at);
  put_string(out, rendezvous);
  return out;
}

std::string InviteToken::encode() const { return std::string(kInviteTextPrefix) + base64url_encode(to_bytes()); }

Result<InviteToken, EnrollmentError> InviteToken::from_bytes(std::span<const uint8_t> b) {
  if (b.size() < 4) return fail(malformed_invite("truncated"));
  if (!has_magic(b, "OMI1")) return fail(malformed_invite("bad magic or version"));
  if (b.size() < 36) return fail(malformed_invite("truncated root"));
  if (b.size() < 52) return fail(malformed_invite("truncated nonce"));
  if (b.size() < 60) return fail(malformed_invite("truncated expiry"));
  InviteToken t;
  copy_at(b, 4, t.root.bytes);
  copy_at(b, 36, t.nonce);
  t.expires_at = le::u64(b.data() + 52);
  uint64_t at = 60;
  if (!read_string(b, at, t.rendezvous)) return fail(malformed_invite("bad rendezvous"));
  if (at != b.size()) return fail(malformed_invite("trailing bytes"));
  return t;
}

// The text is the prefix and the base64 alone: a blank or a line break
// around it is refused, not trimmed.
Result<InviteToken, EnrollmentError> InviteToken::decode(std::string_view text) {
  if (text.size() < kInviteTextPrefix.size() || !text.starts_with(kInviteTextPrefix)) {
    return fail(malformed_invite("missing orv-invite: prefix"));
  }
  auto bytes = base64url_decode(text.substr(kInviteTextPrefix.size()));
  if (!bytes) return fail(malformed_invite("invalid base64"));
  return from_bytes(*bytes);
}

// ---- join request ----

std::vector<uint8_t> enrollment_signing_payload(const EntityId& device, std::string_view name,
                                                std::span<const std::string> tags, const InviteNonce& nonce,
                                                const EntityId& root) {
  std::vector<uint8_t> out;
  put_text(out, kJoinRequestLabel);
  put_u32(out, 32);
  put_bytes(out, device.span());
  put_string(out, name);
  put_u32(out, static_cast<uint32_t>(tags.size()));
  for (const std::string& t : tags) put_string(out, t);
  put_bytes(out, nonce);
  put_u32(out, 32);
  put_bytes(out, root.span());
  return out;
}

std::vector<uint8_t> renewal_signing_payload(const EntityId& device, std::span<const uint8_t> chain,
                                             const EntityId& root, uint64_t issued_at) {
  std::vector<uint8_t> out;
  out.reserve(kRenewalLabel.size() + 84 + chain.size());
  put_text(out, kRenewalLabel);
  put_u32(out, 32);
  put_bytes(out, device.span());
  put_u32(out, static_cast<uint32_t>(chain.size()));
  put_bytes(out, chain);
  put_u32(out, 32);
  put_bytes(out, root.span());
  put_u64(out, issued_at);
  return out;
}

Result<JoinRequest, identity::TokenError> JoinRequest::create(const identity::EntityKeypair& device,
                                                              const InviteToken& invite, std::string name,
                                                              std::vector<std::string> tags) {
  JoinRequest r;
  r.name = std::move(name);
  r.tags = std::move(tags);
  r.device = device.entity_id();
  r.nonce = invite.nonce;
  r.root = invite.root;
  auto sig = device.try_sign(enrollment_signing_payload(r.device, r.name, r.tags, r.nonce, r.root));
  if (!sig) return fail(identity::make_token_error(TokenErrorKind::ReadOnly));
  r.signature = *sig;
  return r;
}

std::vector<uint8_t> JoinRequest::to_bytes() const {
  std::vector<uint8_t> out;
  put_text(out, "OMJ1");
  put_bytes(out, device.span());
  put_bytes(out, nonce);
  put_bytes(out, root.span());
  put_bytes(out, signature);
  put_string(out, name);
  put_u32(out, static_cast<uint32_t>(tags.size()));
  for (const std::string& t : tags) put_string(out, t);
  return out;
}

Result<JoinRequest, EnrollmentError> JoinRequest::from_bytes(std::span<const uint8_t> b) {
  if (b.size() < 4) return fail(malformed_request("truncated"));
  if (!has_magic(b, "OMJ1")) return fail(malformed_request("bad magic or version"));
  if (b.size() < 36) return fail(malformed_request("truncated device"));
  if (b.size() < 52) return fail(malformed_request("truncated nonce"));
  if (b.size() < 84) return fail(malformed_request("truncated root"));
  if (b.size() < 148) return fail(malformed_request("truncated signature"));
  JoinRequest r;
  copy_at(b, 4, r.device.bytes);
  copy_at(b, 36, r.nonce);
  copy_at(b, 52, r.root.bytes);
  copy_at(b, 84, r.signature);
  uint64_t at = 148;
  if (!read_string(b, at, r.name)) return fail(malformed_request("bad name"));
  if (at + 4 > b.size()) return fail(malformed_request("truncated tag count"));
  const uint32_t count = le::u32(b.data() + at);
  at += 4;
  if (count > kMaxJoinTags) return fail(malformed_request("too many tags"));
  r.tags.resize(count);
  for (std::string& tag : r.tags) {
    if (!read_string(b, at, tag)) return fail(malformed_request("bad tag"));
  }
  if (at != b.size()) return fail(malformed_request("trailing bytes"));
  return r;
}

Result<void, EnrollmentError> JoinRequest::verify() const {
  auto payload = enrollment_signing_payload(device, name, tags, nonce, root);
  if (!identity::verify_detached(device, payload, signature)) {
    return fail(make_enrollment_error(EnrollmentErrorKind::BadSignature));
  }
  return {};
}

// ---- outcome ----

std::vector<uint8_t> JoinOutcome::to_bytes() const {
  std::vector<uint8_t> out;
  put_text(out, "OMO1");
  if (const auto* a = std::get_if<Admitted>(&value)) {
    out.push_back(0);
    put_u32(out, static_cast<uint32_t>(a->chain.size()));
    put_bytes(out, a->chain);
  } else {
    const auto& r = std::get<Rejected>(value);
    out.push_back(1);
    uint8_t code[2];
    le::put16(code, r.code);
    out.insert(out.end(), code, code + 2);
    put_string(out, r.message);
  }
  return out;
}

Result<JoinOutcome, DelegationError> JoinOutcome::from_bytes(std::span<const uint8_t> b) {
  if (b.size() < 4) return fail(malformed_outcome("truncated"));
  if (!has_magic(b, "OMO1")) return fail(malformed_outcome("bad magic or version"));
  if (b.size() == 4) return fail(malformed_outcome("truncated tag"));
  switch (b[4]) {
    case 0: {
      if (b.size() < 9) return fail(malformed_outcome("bad chain"));
      const uint64_t len = le::u32(b.data() + 5);
      if (9 + len > b.size()) return fail(malformed_outcome("bad chain"));
      if (9 + len != b.size()) return fail(malformed_outcome("trailing bytes"));
      return admitted(std::vector<uint8_t>(b.begin() + 9, b.end()));
    }
    case 1: {
      if (b.size() < 7) return fail(malformed_outcome("truncated code"));
      const uint16_t code = le::u16(b.data() + 5);
      std::string message;
      uint64_t at = 7;
      if (!read_string(b, at, message)) return fail(malformed_outcome("bad message"));
      if (at != b.size()) return fail(malformed_outcome("trailing bytes"));
      return rejected(code, std::move(message));
    }
    default: return fail(malformed_outcome("unknown outcome tag"));
  }
}

Result<identity::DelegationChain, DelegationError> JoinOutcome::into_chain(const EntityId& device,
                                                                           const EntityId& invite_root) const {
  if (const auto* r = std::get_if<Rejected>(&value)) {
    DelegationError e;
    e.kind = DelegationErrorKind::Rejected;
    e.code = r->code;
    e.operator_message = r->message;
    e.message = "enrollment rejected (code " + std::to_string(r->code) + "): " + r->message;
    return fail(std::move(e));
  }
  auto chain = identity::DelegationChain::from_bytes(std::get<Admitted>(value).chain);
  if (!chain) {
    DelegationError e;
    e.kind = DelegationErrorKind::Malformed;
    e.message = "the admitted delegation is malformed: " + chain.error().message;
    return fail(std::move(e));
  }
  // No floors: a device has none of its own yet; 60 s of clock skew.
  if (!chain->verify_gateway(device, invite_root, nullptr, 60, identity::unix_now_secs())) {
    DelegationError e;
    e.kind = DelegationErrorKind::NotAnchored;
    e.message = "the admitted delegation does not anchor at the invited mesh root / this device";
    return fail(std::move(e));
  }
  return std::move(*chain);
}

// ---- renewal ----

Result<RenewalRequest, identity::TokenError> RenewalRequest::create(const identity::EntityKeypair& device,
                                                                    const identity::DelegationChain& chain,
                                                                    uint64_t issued_at) {
  RenewalRequest r;
  r.device = device.entity_id();
  r.root = chain.root();
  r.issued_at = issued_at;
  r.chain = chain.to_bytes();
  auto sig = device.try_sign(renewal_signing_payload(r.device, r.chain, r.root, r.issued_at));
  if (!sig) return fail(identity::make_token_error(TokenErrorKind::ReadOnly));
  r.signature = *sig;
  return r;
}

std::vector<uint8_t> RenewalRequest::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(144 + chain.size());
  put_text(out, "OMR1");
  put_bytes(out, device.span());
  put_bytes(out, root.span());
  put_u64(out, issued_at);
  put_bytes(out, signature);
  put_u32(out, static_cast<uint32_t>(chain.size()));
  put_bytes(out, chain);
  return out;
}

Result<RenewalRequest, EnrollmentError> RenewalRequest::from_bytes(std::span<const uint8_t> b) {
  if (b.size() < 4) return fail(malformed_request("truncated"));
  if (!has_magic(b, "OMR1")) return fail(malformed_request("bad magic or version"));
  if (b.size() < 36) return fail(malformed_request("truncated device"));
  if (b.size() < 68) return fail(malformed_request("truncated root"));
  if (b.size() < 76) return fail(malformed_request("truncated issued_at"));
  if (b.size() < 140) return fail(malformed_request("truncated signature"));
  if (b.size() < 144) return fail(malformed_request("bad chain"));
  const uint64_t len = le::u32(b.data() + 140);
  if (144 + len > b.size()) return fail(malformed_request("bad chain"));
  if (144 + len != b.size()) return fail(malformed_request("trailing bytes"));
  RenewalRequest r;
  copy_at(b, 4, r.device.bytes);
  copy_at(b, 36, r.root.bytes);
  r.issued_at = le::u64(b.data() + 68);
  copy_at(b, 76, r.signature);
  r.chain.assign(b.begin() + 144, b.end());
  return r;
}

bool RenewalRequest::signature_valid() const {
  return identity::verify_detached(device, renewal_signing_payload(device, chain, root, issued_at), signature)
      .has_value();
}

}  // namespace orv::sdk
