/*
 * Turns RPC requests, request chunks and header lists into bytes and back, reads a few known
 * headers, and computes the digest of a request. Integers are little-endian and each variable part
 * follows its length. The decoders walk the input with a Cursor, testing what is left before every
 * read, and stop at the first error. The encoders narrow lengths without testing them, so
 * check_wire_bounds or check_header_bounds belongs before them. org_request_digest repeats the
 * layout of encode_with_body by hand, so the two must change together.
 */
#include "rpc/request_envelope.h"

#include <blake3.h>

#include <cstring>
#include <optional>

#include "common/codec.h"
#include "common/le.h"

namespace orv::rpc {
namespace {

// Changing this text changes every digest; the assertion below catches a change of its length.
constexpr std::string_view kOrgRequestLabel = "orv-org-rpc-request-v1";
static_assert(kOrgRequestLabel.size() == 22);

// A read position over bytes it does not own. take does no checking of its own: the caller must
// have compared left() with n first, or the pointer runs past the input. Returned pointers are
// good only as long as the input buffer, which is why the decoders copy what they keep.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> in) : in_(in) {}
  size_t left() const { return in_.size() - pos_; }
  size_t pos() const { return pos_; }
  const uint8_t* take(size_t n) {
    const uint8_t* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

bool utf8(const uint8_t* p, size_t n) { return codec::valid_utf8(std::span<const uint8_t>(p, n)); }

// Reads a one-byte count, then for each header a one-byte name length, the name, a two-byte value
// length and the value. The bytes 01 01 78 01 00 05 give one header "x" with the value {5}. Names
// must be UTF-8, while values may be any bytes. Order and repeated names are kept.
Result<std::vector<Header>, FrameError> decode_headers(Cursor& c) {
  if (c.left() < 1) return fail(FrameError::truncated("headers count"));
  size_t count = *c.take(1);
  if (count > kMaxHeaders) return fail(FrameError::too_large(count, kMaxHeaders, "headers"));
  std::vector<Header> headers;
  headers.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (c.left() < 1) return fail(FrameError::truncated("header name length"));
    size_t name_len = *c.take(1);
    // An empty name is reported with the Truncated kind, as an empty service name is.
    if (name_len == 0) return fail(FrameError::truncated("empty header name"));
    if (name_len > kMaxHeaderName) return fail(FrameError::too_large(name_len, kMaxHeaderName, "header name"));
    if (c.left() < name_len) return fail(FrameError::truncated("header name bytes"));
    const uint8_t* name = c.take(name_len);
    if (!utf8(name, name_len)) return fail(FrameError::invalid_utf8("header name"));
    if (c.left() < 2) return fail(FrameError::truncated("header value length"));
    size_t value_len = le::load<uint16_t>(c.take(2));
    if (value_len > kMaxHeaderValue) return fail(FrameError::too_large(value_len, kMaxHeaderValue, "header value"));
    if (c.left() < value_len) return fail(FrameError::truncated("header value bytes"));
    const uint8_t* value = c.take(value_len);
    headers.push_back(Header{std::string(reinterpret_cast<const char*>(name), name_len),
                             std::vector<uint8_t>(value, value + value_len)});
  }
  return headers;
}

// The tail that requests and chunks share: header list, then the body.
Result<void, FrameError> decode_headers_and_body(Cursor& c, std::vector<Header>& headers_out,
                                                 std::vector<uint8_t>& body_out) {
  auto headers = decode_headers(c);
  if (!headers) return fail(std::move(headers.error()));
  // The headers are handed over before the body has been checked, so after a failure the outputs
  // may be half filled; both callers then drop their record.
  headers_out = std::move(*headers);
  if (c.left() < 4) return fail(FrameError::truncated("body length"));
  size_t body_len = le::load<uint32_t>(c.take(4));
  // The limit is tested before the bytes are counted, so an oversized length is reported as
  // TooLarge even if the input is short, and nothing is allocated for it.
  if (body_len > kMaxBody) return fail(FrameError::too_large(body_len, kMaxBody, "body"));
  if (c.left() < body_len) return fail(FrameError::truncated("body bytes"));
  const uint8_t* body = c.take(body_len);
  body_out.assign(body, body + body_len);
  return {};
}

}  // namespace

std::string_view org_request_label() noexcept { return kOrgRequestLabel; }

FrameError FrameError::truncated(std::string_view what) {
  FrameError e;
  e.kind = FrameErrorKind::Truncated;
  e.message = "truncated payload at " + std::string(what);
  return e;
}

FrameError FrameError::too_large(uint64_t got, uint64_t max, std::string_view what) {
  FrameError e;
  e.kind = FrameErrorKind::TooLarge;
  e.message = "length " + std::to_string(got) + " exceeds limit " + std::to_string(max) + " for " + std::string(what);
  return e;
}

FrameError FrameError::invalid_utf8(std::string_view what) {
  FrameError e;
  e.kind = FrameErrorKind::InvalidUtf8;
  e.message = "non-utf8 string in " + std::string(what);
  return e;
}

size_t header_list_size(const std::vector<Header>& headers) {
  size_t n = 0;
  // The 3 is one byte of name length and two of value length. The leading count byte is not
  // included; encoded_size has it in its 16.
  for (const Header& h : headers) n += h.name.size() + h.value.size() + 3;
  return n;
}

// Sizes must have passed check_header_bounds. The casts keep only the low bits, so a 256-byte name
// would be written with length 0 and everything after it would be misread.
void encode_header_list(const std::vector<Header>& headers, std::vector<uint8_t>& out) {
  out.push_back(static_cast<uint8_t>(headers.size()));
  for (const Header& h : headers) {
    out.push_back(static_cast<uint8_t>(h.name.size()));
    out.insert(out.end(), h.name.begin(), h.name.end());
    append_le<uint16_t>(out, static_cast<uint16_t>(h.value.size()));
    out.insert(out.end(), h.value.begin(), h.value.end());
  }
}

// pos must not lie beyond the input. It moves past the list only on success, so after a failure
// the caller still has the old position.
Result<std::vector<Header>, FrameError> decode_header_list(std::span<const uint8_t> in, size_t& pos) {
  Cursor c(in.subspan(pos));
  auto headers = decode_headers(c);
  if (headers) pos += c.pos();
  return headers;
}

Result<void, FrameError> check_header_bounds(const std::vector<Header>& headers) {
  if (headers.size() > kMaxHeaders) return fail(FrameError::too_large(headers.size(), kMaxHeaders, "headers"));
  for (const Header& h : headers) {
    if (h.name.size() > kMaxHeaderName) return fail(FrameError::too_large(h.name.size(), kMaxHeaderName, "header name"));
    if (h.value.size() > kMaxHeaderValue) {
      return fail(FrameError::too_large(h.value.size(), kMaxHeaderValue, "header value"));
    }
  }
  return {};
}

// The fixed 16 bytes are service length 1, deadline 8, flags 2, header count 1 and body length 4.
size_t RpcRequestEnvelope::encoded_size() const { return 16 + service.size() + body.size() + header_list_size(headers); }

void RpcRequestEnvelope::encode(std::vector<uint8_t>& out) const { encode_with_body(out, body); }

// Writes body_bytes in place of the envelope's own body, which is ignored here. The fields must
// keep the order in which decode_request_envelope reads them.
void RpcRequestEnvelope::encode_with_body(std::vector<uint8_t>& out, std::span<const uint8_t> body_bytes) const {
  out.reserve(out.size() + 16 + service.size() + body_bytes.size() + header_list_size(headers));
  out.push_back(static_cast<uint8_t>(service.size()));
  out.insert(out.end(), service.begin(), service.end());
  append_le<uint64_t>(out, deadline_ns);
  append_le<uint16_t>(out, flags);
  encode_header_list(headers, out);
  append_le<uint32_t>(out, static_cast<uint32_t>(body_bytes.size()));
  out.insert(out.end(), body_bytes.begin(), body_bytes.end());
}

// Bit 0 stands for a streamed response and bit 1 for a streamed request: 0 is a unary call and 3
// streams both ways.
uint8_t RpcRequestEnvelope::call_shape() const {
  return static_cast<uint8_t>(((flags & FLAG_RPC_STREAMING_RESPONSE) ? 1 : 0) |
                              ((flags & FLAG_RPC_CLIENT_STREAMING_REQUEST) ? 2 : 0));
}

Result<RpcRequestEnvelope, FrameError> decode_request_envelope(std::span<const uint8_t> payload) {
  Cursor c(payload);
  RpcRequestEnvelope r;
  if (c.left() < 1) return fail(FrameError::truncated("service length"));
  size_t service_len = *c.take(1);
  if (service_len == 0) return fail(FrameError::truncated("empty service name"));
  if (c.left() < service_len) return fail(FrameError::truncated("service bytes"));
  const uint8_t* service = c.take(service_len);
  if (!utf8(service, service_len)) return fail(FrameError::invalid_utf8("service"));
  r.service.assign(reinterpret_cast<const char*>(service), service_len);
  if (c.left() < 8) return fail(FrameError::truncated("deadline_ns"));
  r.deadline_ns = le::load<uint64_t>(c.take(8));
  if (c.left() < 2) return fail(FrameError::truncated("flags"));
  r.flags = le::load<uint16_t>(c.take(2));
  if (auto ok = decode_headers_and_body(c, r.headers, r.body); !ok) return fail(std::move(ok.error()));
  return r;
}

// A chunk starts with the call id and flags where a request has service, deadline and flags; from
// the headers on the two are read alike.
Result<RpcRequestChunk, FrameError> decode_request_chunk(std::span<const uint8_t> payload) {
  Cursor c(payload);
  RpcRequestChunk r;
  if (c.left() < 8) return fail(FrameError::truncated("call_id"));
  r.call_id = le::load<uint64_t>(c.take(8));
  if (c.left() < 2) return fail(FrameError::truncated("flags"));
  r.flags = le::load<uint16_t>(c.take(2));
  if (auto ok = decode_headers_and_body(c, r.headers, r.body); !ok) return fail(std::move(ok.error()));
  return r;
}

namespace {

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Accepts decimal digits with one optional leading plus, so "+15" gives 15, while an empty value
// or a lone "+" gives nothing.
std::optional<uint32_t> parse_window_value(const std::vector<uint8_t>& v) {
  size_t i = 0;
  if (i < v.size() && v[i] == '+') ++i;
  if (i == v.size()) return std::nullopt;
  uint64_t n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    n = n * 10 + (v[i] - '0');
    // Tested after every digit, so n is at most UINT32_MAX before the next step and the 64-bit
    // product cannot overflow. "4294967296" is refused at its last digit.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

// The first header of that name decides, even when its value is invalid.
std::optional<uint32_t> window_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (ascii_iequal(h.name, name)) return parse_window_value(h.value);
  }
  return std::nullopt;
}

}  // namespace

bool header_name_iequal(std::string_view a, std::string_view b) { return ascii_iequal(a, b); }

// The last usable header of each name wins, unlike window_header, where the first one decides.
std::optional<TraceContext> trace_context_from_headers(const std::vector<Header>& headers) {
  std::optional<std::string> parent;
  std::string state;
  for (const Header& h : headers) {
    bool is_parent = ascii_iequal(h.name, kTraceParentHeader);
    if (!is_parent && !ascii_iequal(h.name, kTraceStateHeader)) continue;
    // A value that is not UTF-8 is passed over and does not erase an earlier good one.
    if (!codec::valid_utf8(std::span<const uint8_t>(h.value))) continue;
    std::string value(h.value.begin(), h.value.end());
    if (is_parent) {
      parent = std::move(value);
    } else {
      state = std::move(value);
    }
  }
  // A state without a parent is dropped.
  if (!parent) return std::nullopt;
  return TraceContext{std::move(*parent), std::move(state)};
}

std::vector<Header> trace_context_headers(const TraceContext& trace) {
  std::vector<Header> out;
  out.push_back(Header{std::string(kTraceParentHeader), {trace.traceparent.begin(), trace.traceparent.end()}});
  // An empty state is left out; reading the headers back gives an empty state again.
  if (!trace.tracestate.empty()) {
    out.push_back(Header{std::string(kTraceStateHeader), {trace.tracestate.begin(), trace.tracestate.end()}});
  }
  return out;
}

// True only when the first such header holds a valid number, so a malformed value counts as no
// header.
bool find_request_window_header(const std::vector<Header>& headers) {
  return window_header(headers, kRequestWindowHeader).has_value();
}

std::optional<uint32_t> stream_window_from_headers(const std::vector<Header>& headers) {
  return window_header(headers, kStreamWindowHeader);
}

Result<void, FrameError> check_wire_bounds(const RpcRequestEnvelope& r) {
  if (r.service.size() > kMaxServiceLen) return fail(FrameError::too_large(r.service.size(), kMaxServiceLen, "service"));
  if (auto ok = check_header_bounds(r.headers); !ok) return ok;
  if (r.body.size() > kMaxBody) return fail(FrameError::too_large(r.body.size(), kMaxBody, "body"));
  return {};
}

// Hashes the bytes that encode would write if the request had no kOrgAdmissionHeader. That header
// can therefore be added or removed without changing the digest.
Result<hash::Digest32, FrameError> org_request_digest(const RpcRequestEnvelope& request) {
  // Removing headers only shrinks the request, so the copy keeps the limits
  // whenever the request does; the copy is hashed as it is encoded, never
  // built.
  if (auto ok = check_wire_bounds(request); !ok) return fail(std::move(ok.error()));
  blake3_hasher h;
  // Key derivation mode with this label keeps the result apart from plain BLAKE3 hashes of the
  // same bytes.
  blake3_hasher_init_derive_key_raw(&h, kOrgRequestLabel.data(), kOrgRequestLabel.size());
  std::vector<uint8_t> head;
  // After the length byte and the service come 8 bytes of deadline, 2 of flags and 1 of header
  // count.
  head.reserve(1 + request.service.size() + 11);
  head.push_back(static_cast<uint8_t>(request.service.size()));
  head.insert(head.end(), request.service.begin(), request.service.end());
  append_le<uint64_t>(head, request.deadline_ns);
  append_le<uint16_t>(head, request.flags);
  size_t kept = 0;
  // The count comes before the headers in the layout, so the kept ones are counted in a pass of
  // their own. Both loops must use the same exact name comparison, or the count would disagree
  // with the headers hashed.
  for (const Header& hd : request.headers) kept += hd.name != kOrgAdmissionHeader ? 1 : 0;
  head.push_back(static_cast<uint8_t>(kept));
  blake3_hasher_update(&h, head.data(), head.size());
  for (const Header& hd : request.headers) {
    if (hd.name == kOrgAdmissionHeader) continue;
    uint8_t name_len = static_cast<uint8_t>(hd.name.size());
    blake3_hasher_update(&h, &name_len, 1);
    blake3_hasher_update(&h, hd.name.data(), hd.name.size());
    // Low byte first, as append_le writes it: a length of 300 becomes 0x2C, 0x01.
    uint8_t value_len[2] = {static_cast<uint8_t>(hd.value.size()), static_cast<uint8_t>(hd.value.size() >> 8)};
    blake3_hasher_update(&h, value_len, 2);
    blake3_hasher_update(&h, hd.value.data(), hd.value.size());
  }
  uint8_t body_len[4];
  for (int i = 0; i < 4; ++i) body_len[i] = static_cast<uint8_t>(request.body.size() >> (8 * i));
  blake3_hasher_update(&h, body_len, 4);
  blake3_hasher_update(&h, request.body.data(), request.body.size());
  hash::Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

}  // namespace orv::rpc
