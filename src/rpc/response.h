// One reply item: status, header list, body; its record form; the
// single-packet limit; and the cutting of a large unary reply into fragments.
//
// Record: status (u16), header list, body (u32 length then bytes),
// little-endian; 7 + headers + body bytes. Codes 0..9 are named; 10 and above
// are application codes and keep their number.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "rpc/frame.h"
#include "rpc/request_envelope.h"
#include "rpc/rpc_error.h"

namespace orv::rpc {

namespace status {
inline constexpr uint16_t kOk = 0;
inline constexpr uint16_t kDeadlineExceeded = 3;
inline constexpr uint16_t kResourceExhausted = 4;
inline constexpr uint16_t kCancelled = 5;
inline constexpr uint16_t kInternal = 6;
inline constexpr uint16_t kMalformedRequest = 7;
inline constexpr uint16_t kCapabilityDenied = 8;
inline constexpr uint16_t kAdmissionRefused = 9;
// Handlers may raise application codes from here up; lower ones leave as Internal.
inline constexpr uint16_t kFirstHandlerCode = 0x8000;
inline bool is_application(uint16_t code) { return code >= 10; }
}  // namespace status

inline constexpr size_t kFragmentPiece = 4096;
inline constexpr size_t kMaxFragmentedRecord = 1'048'576;
inline constexpr size_t kFragmentEnvelopeLen = 6;

struct RpcResponse {
  uint16_t status = status::kOk;
  std::vector<Header> headers;
  std::vector<uint8_t> body;

  // 7 + headers + body.
  size_t encoded_size() const { return 7 + header_list_size(headers) + body.size(); }
  void encode(std::vector<uint8_t>& out) const;
  static Result<RpcResponse, FrameError> decode(std::span<const uint8_t> record);
  // The same from a buffer the caller gives up: the body keeps the buffer's
  // storage instead of a copy (a reassembled reply of up to 1 MiB).
  static Result<RpcResponse, FrameError> decode_owned(std::vector<uint8_t>&& record);
  // Whether the event of the whole reply (header, channel word, record) fits one packet.
  bool fits_single_packet() const { return kFramePayloadOffset + encoded_size() <= kSinglePacketEventLimit; }

  static RpcResponse make(uint16_t code, std::string_view body);
  bool operator==(const RpcResponse&) const = default;
};

// Decodes a record's status, headers and body length from its first bytes
// (the body need not be there); returns the body's offset and length.
Result<std::pair<size_t, size_t>, FrameError> decode_response_head(std::span<const uint8_t> record, RpcResponse& r);

// Whether `r` carries a header named exactly `name`.
inline bool has_header(const RpcResponse& r, std::string_view name) {
  for (const Header& h : r.headers)
    if (h.name == name) return true;
  return false;
}
// A header named exactly "orvrpc-response-fragment-v1".
bool has_fragment_header(const RpcResponse& r);
// Status other than Ok, or "orvrpc-streaming" (ASCII case ignored) = "end".
bool is_terminal_stream_item(const RpcResponse& r);
// Status 5, "orvrpc-local-cancel" = "1", body "call cancelled by caller".
RpcResponse local_cancel_response();
// A local end of a streaming call whose session went away before its end
// came: read as a lost reply (a transport error), not as the caller's cancel.
inline constexpr std::string_view kLocalSessionLostHeader = "orvrpc-local-session-lost";
RpcResponse session_lost_response();
// A local end of a streaming call whose deadline passed on the caller before
// its end came: the local cancel end with status 3, read as a timeout.
RpcResponse local_deadline_response();
// A local end of an upload or duplex call some of whose frames this node
// gave up retransmitting: whatever the server makes of what reached it, the
// call cannot end as whole. Status 6, no local-cancel mark (the CANCEL that
// goes with it is sent already).
inline constexpr std::string_view kRequestStreamLost =
    "request stream lost items in transit: the caller gave up packets of the upload";
RpcResponse request_stream_lost_response();
// "large RPC response: {reason}; handler may have completed; do not automatically retry".
RpcResponse large_response_failure(uint16_t code, std::string_view reason);

inline constexpr std::string_view kReservedFragmentHeader = "reserved fragment header in handler response";
inline constexpr std::string_view kEncodedResponseTooLarge = "encoded response exceeds 1048576-byte limit";

// A response frame without channel word: header (kind RESPONSE) then record.
std::vector<uint8_t> build_response_frame(uint64_t origin, uint64_t call_id, const RpcResponse& r);

// Frames whose event (frame + 8) passes the single-packet limit: a response
// frame is replaced by an Internal reply naming the size; any other frame is
// refused with a transport error and nothing is sent.
Result<std::vector<uint8_t>, RpcError> enforce_single_packet_limit(std::vector<uint8_t> frame);

struct FragmentEnvelope {
  uint32_t total = 0;
  uint16_t index = 0;
};

// The reply itself when it fits one packet; its fragments otherwise; one
// Internal failure reply for a reply carrying the reserved header or whose
// record passes 1 MiB.
std::vector<RpcResponse> encode_response_fragments(const RpcResponse& r);
RpcResponse make_fragment(FragmentEnvelope env, std::span<const uint8_t> piece);

// A reply as it is delivered: the reply itself, one failure reply, or the
// fragments of its encoded record, each frame built from a slice of the one
// encoding (the pieces are never copied out on their own).
// Views the body of the response it was cut from, which must outlive it.
class ResponseFragments {
 public:
  size_t count() const { return whole_ ? 1 : (total_ + kFragmentPiece - 1) / kFragmentPiece; }
  // One whole response (no fragment) stands for the reply.
  bool whole() const { return whole_.has_value(); }
  // The response frame (header, then record) of piece `index`.
  std::vector<uint8_t> frame(uint64_t origin, uint64_t call_id, size_t index) const;
  // The event of piece `index` as it goes on the wire (the frame of
  // frame(), the channel word after its header), built straight into the
  // block the send keeps: one allocation and one copy of the piece.
  wire::SharedBytes fragment_event(uint64_t origin, uint64_t call_id, size_t index, uint64_t channel_hash) const;
  // The event of every piece, in order, each as fragment_event builds it,
  // all written in one pass into one block that they share.
  std::vector<wire::SharedBytes> fragment_events(uint64_t origin, uint64_t call_id, uint64_t channel_hash) const;
  // The same for the `n` pieces from `first` (as many as there are).
  std::vector<wire::SharedBytes> fragment_events(uint64_t origin, uint64_t call_id, uint64_t channel_hash,
                                                 size_t first, size_t n) const;
  // Each piece as a response of its own.
  std::vector<RpcResponse> responses() &&;

 private:
  friend ResponseFragments cut_response(const RpcResponse& r);
  // Copies bytes [start, start + len) of the encoded record to `out`.
  void copy_record(uint8_t* out, size_t start, size_t len) const;
  // The event of piece `index` under `frame_header` written at `out`;
  // returns its length.
  size_t write_event(uint8_t* out, std::span<const uint8_t> frame_header, size_t index, uint64_t channel_hash) const;

  std::optional<RpcResponse> whole_;
  // The encoded record, `total_` bytes, is `record_head_` (status, headers,
  // body length) and then the response's body: cut straight from there, the
  // reply is copied once, into the events that go on the wire.
  std::vector<uint8_t> record_head_;
  std::span<const uint8_t> body_;
  size_t total_ = 0;
  // The record of piece 0 without its body (status, the one fragment
  // header, body length): every piece's is this with its own index and
  // length, the envelope being the six bytes before the body length.
  std::vector<uint8_t> fragment_head_;
};
// The cut of encode_response_fragments, as slices of the record.
ResponseFragments cut_response(const RpcResponse& r);

// The bytes of the envelope header of a fragment, or nothing when `r` is
// no well-formed fragment envelope (status Ok, one header, 6-byte value).
std::optional<FragmentEnvelope> fragment_envelope(const RpcResponse& r);

// A fragment read in place from an encoded record: its envelope and a view
// of its body into `record`.
struct FragmentView {
  FragmentEnvelope envelope;
  std::span<const uint8_t> body;
};
// The record's fragment, when RpcResponse::decode would give a response
// with a well-formed fragment envelope (status Ok, the one header
// "orvrpc-response-fragment-v1" with a 6-byte value); nothing for any
// other record, which is decoded as ever.
std::optional<FragmentView> peek_fragment(std::span<const uint8_t> record);

}  // namespace orv::rpc
