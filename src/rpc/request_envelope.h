// The request envelope a REQUEST frame carries from offset 32, its header
// list, and the org request digest that org admission signs and checks.
//
// Envelope: service (u8 length, 1..255 bytes of UTF-8), deadline_ns (u64),
// flags (u16), header list, body (u32 length, at most 4 MiB, then the
// bytes). Header list: count (u8, at most 32), then per header the name (u8
// length, 1..64 bytes of UTF-8) and the value (u16 length, at most 4096
// bytes). Integers little-endian; bytes after the body are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/hash.h"
#include "rpc/frame.h"

namespace orv::rpc {

inline constexpr uint16_t FLAG_RPC_STREAMING_RESPONSE = 0x0002;
inline constexpr uint16_t FLAG_RPC_TRACE_CONTEXT = 0x0004;
inline constexpr uint16_t FLAG_RPC_CLIENT_STREAMING_REQUEST = 0x0010;
inline constexpr uint16_t FLAG_RPC_END_OF_REQUEST = 0x0020;
inline constexpr uint16_t FLAG_RPC_ACCEPTS_FRAGMENTS = 0x0040;

inline constexpr size_t kMaxServiceLen = 255;
inline constexpr size_t kMaxHeaders = 32;
inline constexpr size_t kMaxHeaderName = 64;
inline constexpr size_t kMaxHeaderValue = 4096;
inline constexpr size_t kMaxBody = 4'194'304;
// The frame header and channel word in front of the envelope.
inline constexpr size_t kRequestPayloadOffset = kFramePayloadOffset;

inline constexpr std::string_view kOrgAdmissionHeader = "orv-org-admission";
inline constexpr std::string_view kStreamingHeader = "orvrpc-streaming";
inline constexpr std::string_view kStreamWindowHeader = "orvrpc-stream-window-initial";
inline constexpr std::string_view kRequestWindowHeader = "orvrpc-request-window-initial";
inline constexpr std::string_view kFragmentHeader = "orvrpc-response-fragment-v1";
inline constexpr std::string_view kLocalCancelHeader = "orvrpc-local-cancel";
inline constexpr std::string_view kTraceParentHeader = "traceparent";
inline constexpr std::string_view kTraceStateHeader = "tracestate";

enum class FrameErrorKind { Truncated, TooLarge, InvalidUtf8 };

// "truncated payload at {what}", "length {got} exceeds limit {max} for
// {what}", "non-utf8 string in {what}".
struct FrameError : AreaError<FrameErrorKind> {
  static FrameError truncated(std::string_view what);
  static FrameError too_large(uint64_t got, uint64_t max, std::string_view what);
  static FrameError invalid_utf8(std::string_view what);
};

struct Header {
  std::string name;
  std::vector<uint8_t> value;
  bool operator==(const Header&) const = default;
};

// The payload of a REQUEST_CHUNK.
struct RpcRequestChunk {
  uint64_t call_id = 0;
  uint16_t flags = 0;
  std::vector<Header> headers;
  std::vector<uint8_t> body;
};

struct TraceContext {
  std::string traceparent;
  std::string tracestate;  // empty when absent
  bool operator==(const TraceContext&) const = default;
};

// The header list on its own, shared by the envelope, the chunk and the
// response record. `pos` advances past the list on success.
Result<std::vector<Header>, FrameError> decode_header_list(std::span<const uint8_t> in, size_t& pos);
void encode_header_list(const std::vector<Header>& headers, std::vector<uint8_t>& out);
// Sum over the headers of (name length + value length + 3), without the count byte.
size_t header_list_size(const std::vector<Header>& headers);
// Count, then each name and value, in order.
Result<void, FrameError> check_header_bounds(const std::vector<Header>& headers);
bool header_name_iequal(std::string_view a, std::string_view b);

Result<RpcRequestChunk, FrameError> decode_request_chunk(std::span<const uint8_t> payload);

// Names compared ignoring ASCII case; values that are not UTF-8 are skipped;
// the last valid occurrence wins. No valid "traceparent", no context.
std::optional<TraceContext> trace_context_from_headers(const std::vector<Header>& headers);
// "traceparent" always, "tracestate" only when not empty.
std::vector<Header> trace_context_headers(const TraceContext& trace);
// The first header of the name decides; an invalid value counts as absent.
bool find_request_window_header(const std::vector<Header>& headers);
std::optional<uint32_t> stream_window_from_headers(const std::vector<Header>& headers);

struct RpcRequestEnvelope {
  std::string service;
  uint64_t deadline_ns = 0;
  uint16_t flags = 0;
  std::vector<Header> headers;
  std::vector<uint8_t> body;

  // Appends the envelope to `out`; checks nothing (the digest and the
  // decoder enforce the limits).
  void encode(std::vector<uint8_t>& out) const;
  size_t encoded_size() const;
  // As encode, with `body_bytes` standing for `body` (which is left out).
  void encode_with_body(std::vector<uint8_t>& out, std::span<const uint8_t> body_bytes) const;
  // 0 unary, 1 response-streaming only, 2 client-streaming only, 3 both.
  uint8_t call_shape() const;
};

Result<RpcRequestEnvelope, FrameError> decode_request_envelope(std::span<const uint8_t> payload);

// The limits in their order: service, header count, each header's name and
// value, body.
Result<void, FrameError> check_wire_bounds(const RpcRequestEnvelope& request);

// BLAKE3 key derivation under the org RPC-request label over the encoding of
// the request without its "orv-org-admission" headers (names compared
// exactly); both the request and the copy must keep the wire limits.
Result<hash::Digest32, FrameError> org_request_digest(const RpcRequestEnvelope& request);

std::string_view org_request_label() noexcept;

}  // namespace orv::rpc
