/*
 * Turns replies into records and back, builds the fixed replies for local ends and failures, and
 * cuts a reply too large for one packet into fragments. A large reply goes through `cut_response`,
 * which encodes only the front of the record and keeps a view of the body; the `ResponseFragments`
 * methods then copy slices of both into frames or events. A reply that is not cut is held whole in
 * the same object, so each method tests for that before it does any slicing. Frames built
 * elsewhere go through `enforce_single_packet_limit`, which replaces or refuses them rather than
 * cutting them.
 */
#include "rpc/response.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/le.h"

namespace orv::rpc {
namespace {

constexpr std::string_view kLargeResponsePrefix = "large RPC response: ";
constexpr std::string_view kLargeResponseSuffix = "; handler may have completed; do not automatically retry";

}  // namespace

void RpcResponse::encode(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + encoded_size());
  append_le<uint16_t>(out, status);
  encode_header_list(headers, out);
  // With an empty body these four bytes end the record. `cut_response`, `write_event` and
  // `ResponseFragments::frame` encode an empty body and then overwrite the last four bytes with
  // the real length, so nothing may be added after this field except the body.
  append_le<uint32_t>(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

namespace {

// Decodes everything but the body; returns the body's offset and length.
Result<std::pair<size_t, size_t>, FrameError> decode_head(std::span<const uint8_t> in, RpcResponse& r) {
  auto head = decode_response_head(in, r);
  if (!head) return head;
  // `decode_response_head` has already read the length field that ends at `head->first`, so the
  // subtraction cannot wrap, whereas adding the claimed length to an offset might on a narrow
  // `size_t`.
  if (in.size() - head->first < head->second) return fail(FrameError::truncated("body bytes"));
  return head;
}

}  // namespace

// Fills `r` field by field, so after a failure it may hold a status or headers from the broken
// record. For status 0, no headers and a 3-byte body the head is 2 + 1 + 4 bytes and the result is
// {7, 3}.
Result<std::pair<size_t, size_t>, FrameError> decode_response_head(std::span<const uint8_t> in, RpcResponse& r) {
  if (in.size() < 2) return fail(FrameError::truncated("status"));
  r.status = le::u16(in.data());
  size_t pos = 2;
  auto headers = decode_header_list(in, pos);
  if (!headers) return fail(std::move(headers.error()));
  r.headers = std::move(*headers);
  if (in.size() - pos < 4) return fail(FrameError::truncated("body length"));
  size_t len = le::u32(in.data() + pos);
  pos += 4;
  // The length is still only a claim at this point. Capping it here gives the limit to callers
  // that read the head before the body has arrived, too.
  if (len > kMaxBody) return fail(FrameError::too_large(len, kMaxBody, "body"));
  return std::pair<size_t, size_t>{pos, len};
}

Result<RpcResponse, FrameError> RpcResponse::decode(std::span<const uint8_t> in) {
  RpcResponse r;
  auto body = decode_head(in, r);
  if (!body) return fail(std::move(body.error()));
  auto [pos, len] = *body;
  // Bytes after the body are ignored, not refused; `decode_owned` and `peek_fragment` do the same.
  r.body.assign(in.begin() + static_cast<ptrdiff_t>(pos), in.begin() + static_cast<ptrdiff_t>(pos + len));
  return r;
}

Result<RpcResponse, FrameError> RpcResponse::decode_owned(std::vector<uint8_t>&& in) {
  RpcResponse r;
  auto body = decode_head(in, r);
  if (!body) return fail(std::move(body.error()));
  auto [pos, len] = *body;
  // `decode_head` proved that pos + len lies within the buffer, so this can only shrink it.
  // Cutting the tail first means the erase below moves nothing but the body. On a decode failure
  // above, the caller's buffer is left as it was.
  in.resize(pos + len);
  in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(pos));
  r.body = std::move(in);
  return r;
}

RpcResponse RpcResponse::make(uint16_t code, std::string_view body) {
  RpcResponse r;
  r.status = code;
  r.body.assign(body.begin(), body.end());
  return r;
}

bool has_fragment_header(const RpcResponse& r) { return has_header(r, kFragmentHeader); }

// One matching header among several is enough. The name is compared without case but the value is
// not: "END" does not end the stream, and neither does "end" with a byte added.
bool is_terminal_stream_item(const RpcResponse& r) {
  if (r.status != status::kOk) return true;
  for (const Header& h : r.headers) {
    if (header_name_iequal(h.name, kStreamingHeader) && h.value.size() == 3 && h.value[0] == 'e' && h.value[1] == 'n' &&
        h.value[2] == 'd') {
      return true;
    }
  }
  return false;
}

RpcResponse local_cancel_response() {
  RpcResponse r = RpcResponse::make(status::kCancelled, "call cancelled by caller");
  r.headers.push_back(Header{std::string(kLocalCancelHeader), {'1'}});
  return r;
}

// Starting from the cancel reply keeps the local-cancel header, so a reader that knows only that
// mark still sees a local end. Status and text are then replaced.
RpcResponse local_deadline_response() {
  RpcResponse r = local_cancel_response();
  r.status = status::kDeadlineExceeded;
  const std::string_view text = "stream deadline passed on the caller";
  r.body.assign(text.begin(), text.end());
  return r;
}

// Status and body stay those of a cancel, so the added header is the one difference. A reader has
// to look for it before taking the reply as the caller's own cancel.
RpcResponse session_lost_response() {
  RpcResponse r = local_cancel_response();
  r.headers.push_back(Header{std::string(kLocalSessionLostHeader), {'1'}});
  return r;
}

RpcResponse request_stream_lost_response() { return RpcResponse::make(status::kInternal, kRequestStreamLost); }

RpcResponse large_response_failure(uint16_t code, std::string_view reason) {
  std::string body;
  body.reserve(kLargeResponsePrefix.size() + reason.size() + kLargeResponseSuffix.size());
  body.append(kLargeResponsePrefix).append(reason).append(kLargeResponseSuffix);
  return RpcResponse::make(code, body);
}

std::vector<uint8_t> build_response_frame(uint64_t origin, uint64_t call_id, const RpcResponse& r) {
  std::vector<uint8_t> out;
  out.reserve(kFrameHeaderLen + r.encoded_size());
  RpcFrameHeader{static_cast<uint8_t>(FrameKind::Response), origin, call_id}.encode(out);
  r.encode(out);
  return out;
}

Result<std::vector<uint8_t>, RpcError> enforce_single_packet_limit(std::vector<uint8_t> frame) {
  // The 8 bytes are the channel word, which the frame does not hold yet but the packet will.
  size_t event = frame.size() + 8;
  if (event <= kSinglePacketEventLimit) return frame;
  std::string size = std::to_string(event), limit = std::to_string(kSinglePacketEventLimit);
  if (frame.size() >= kFrameHeaderLen && frame[0] == static_cast<uint8_t>(FrameKind::Response)) {
    RpcResponse replacement = RpcResponse::make(
        status::kInternal, "RPC response event of " + size + " bytes exceeds the " + limit +
                               "-byte single-packet limit; large-response transport is not supported on this path. "
                               "The handler may have completed; do not automatically retry.");
    // Keeping the frame header preserves the origin and call id, so the caller can still match the
    // failure to its call. The new record is appended in place of the old one.
    frame.resize(kFrameHeaderLen);
    replacement.encode(frame);
    return frame;
  }
  return fail(RpcError::transport("RPC control event of " + size + " bytes exceeds the " + limit +
                                  "-byte single-packet limit; nothing was sent"));
}

RpcResponse make_fragment(FragmentEnvelope env, std::span<const uint8_t> piece) {
  RpcResponse f;
  Header h{std::string(kFragmentHeader), std::vector<uint8_t>(kFragmentEnvelopeLen)};
  // The envelope is the total record size in four bytes and the piece index in two. A total of
  // 10000 at index 2 is written as 10 27 00 00 02 00 in hex. The status is left at its default,
  // Ok.
  le::put32(h.value.data(), env.total);
  le::put16(h.value.data() + 4, env.index);
  f.headers.push_back(std::move(h));
  f.body.assign(piece.begin(), piece.end());
  return f;
}

// The header's name is not compared here, so a caller that needs to know it is the fragment header
// asks `has_fragment_header` as well.
std::optional<FragmentEnvelope> fragment_envelope(const RpcResponse& r) {
  if (r.status != status::kOk || r.headers.size() != 1 || r.headers[0].value.size() != kFragmentEnvelopeLen) {
    return std::nullopt;
  }
  const uint8_t* v = r.headers[0].value.data();
  return FragmentEnvelope{le::u32(v), le::u16(v + 4)};
}

std::optional<FragmentView> peek_fragment(std::span<const uint8_t> in) {
  // status (2), header count (1), name length (1), name, value length (2),
  // the envelope, body length (4), then the body.
  const size_t name_len = kFragmentHeader.size();
  const size_t head = 2 + 1 + 1 + name_len + 2 + kFragmentEnvelopeLen + 4;
  // The size test comes first because it covers every fixed offset read below. The reserved name
  // has 27 bytes, which makes the head 43 bytes long.
  if (in.size() < head || le::u16(in.data()) != status::kOk || in[2] != 1 || in[3] != name_len) return std::nullopt;
  if (std::memcmp(in.data() + 4, kFragmentHeader.data(), name_len) != 0) return std::nullopt;
  const uint8_t* value = in.data() + 4 + name_len;
  if (le::u16(value) != kFragmentEnvelopeLen) return std::nullopt;
  value += 2;
  const size_t len = le::u32(value + kFragmentEnvelopeLen);
  // `in` is at least `head` long by now, so the subtraction cannot wrap and the view returned
  // stays inside the record.
  if (len > kMaxBody || in.size() - head < len) return std::nullopt;
  return FragmentView{FragmentEnvelope{le::u32(value), le::u16(value + 4)}, in.subspan(head, len)};
}

std::vector<RpcResponse> encode_response_fragments(const RpcResponse& r) {
  return cut_response(r).responses();
}

// The reserved header is tested first, so even a small reply carrying it becomes a failure. A
// record that is cut has at most 1,048,576 bytes, hence at most 256 pieces, and index and total
// fit their 16 and 32 bits. A 10,000-byte body without headers, if past the packet limit, gives a
// 10,007-byte record cut into 4096, 4096 and 1815.
ResponseFragments cut_response(const RpcResponse& r) {
  ResponseFragments out;
  if (has_fragment_header(r)) {
    out.whole_ = large_response_failure(status::kInternal, kReservedFragmentHeader);
  } else if (r.fits_single_packet()) {
    out.whole_ = r;
  } else if (r.encoded_size() > kMaxFragmentedRecord) {
    out.whole_ = large_response_failure(status::kInternal, kEncodedResponseTooLarge);
  } else {
    RpcResponse head{r.status, r.headers, {}};
    head.encode(out.record_head_);
    // The head was encoded with no body, so its last four bytes say zero; they are set to the
    // length of the body that is viewed, not copied.
    le::put32(out.record_head_.data() + out.record_head_.size() - 4, uint32_t(r.body.size()));
    out.body_ = r.body;
    out.total_ = out.record_head_.size() + r.body.size();
    // The fragments themselves carry status Ok even when `r` is an error. The real status is in
    // the record head and shows only once the pieces are joined.
    make_fragment(FragmentEnvelope{uint32_t(out.total_), 0}, {}).encode(out.fragment_head_);
  }
  return out;
}

namespace {

std::vector<uint8_t> response_frame_header(uint64_t origin, uint64_t call_id) {
  std::vector<uint8_t> out;
  out.reserve(kFrameHeaderLen);
  RpcFrameHeader{static_cast<uint8_t>(FrameKind::Response), origin, call_id}.encode(out);
  return out;
}

}  // namespace

// A slice may straddle the two parts. With a 7-byte head, piece 0 takes 7 bytes there and 4089
// from the body, and piece 1 starts at body offset 4089. After the first branch either nothing is
// left or `start` equals `head`, so `start - head` cannot wrap. The caller keeps start + len
// within `total_`.
void ResponseFragments::copy_record(uint8_t* out, size_t start, size_t len) const {
  const size_t head = record_head_.size();
  if (start < head) {
    const size_t n = std::min(len, head - start);
    std::memcpy(out, record_head_.data() + start, n);
    out += n;
    start += n;
    len -= n;
  }
  if (len > 0) std::memcpy(out, body_.data() + (start - head), len);
}

// Callable on an expiring object only, since a whole reply is moved out and leaves the object
// spent.
std::vector<RpcResponse> ResponseFragments::responses() && {
  std::vector<RpcResponse> out;
  if (whole_) {
    out.push_back(std::move(*whole_));
    return out;
  }
  out.reserve(count());
  std::vector<uint8_t> piece;
  for (size_t i = 0; i * kFragmentPiece < total_; ++i) {
    const size_t start = i * kFragmentPiece, len = std::min(total_, start + kFragmentPiece) - start;
    piece.resize(len);
    copy_record(piece.data(), start, len);
    out.push_back(make_fragment(FragmentEnvelope{static_cast<uint32_t>(total_), static_cast<uint16_t>(i)}, piece));
  }
  return out;
}

size_t ResponseFragments::write_event(uint8_t* out, std::span<const uint8_t> frame_header, size_t index,
                                      uint64_t channel_hash) const {
  // `index` must be below `count()`, or the subtraction in the next line wraps. `out` needs room
  // for the frame header, 8 bytes, the fragment head and the piece.
  const size_t start = index * kFragmentPiece;
  const size_t len = std::min(kFragmentPiece, total_ - start);
  const size_t head = fragment_head_.size();
  std::memcpy(out, frame_header.data(), kFrameHeaderLen);
  le::put64(out + kFrameHeaderLen, channel_hash);
  uint8_t* record = out + kFrameHeaderLen + 8;
  std::memcpy(record, fragment_head_.data(), head);
  // Counted from the end, the fragment head closes with the index (2 bytes) and the body length
  // (4). The total before them is the same for every piece and stays as copied.
  le::put16(record + head - 6, uint16_t(index));
  le::put32(record + head - 4, uint32_t(len));
  copy_record(record + head, start, len);
  return kFrameHeaderLen + 8 + head + len;
}

wire::SharedBytes ResponseFragments::fragment_event(uint64_t origin, uint64_t call_id, size_t index,
                                                   uint64_t channel_hash) const {
  if (whole_) return shared_event(frame(origin, call_id, index), channel_hash);
  const size_t len = std::min(kFragmentPiece, total_ - index * kFragmentPiece);
  // The block starts uninitialised, which is fine because `write_event` fills every byte of it.
  auto block = std::make_shared_for_overwrite<uint8_t[]>(kFrameHeaderLen + 8 + fragment_head_.size() + len);
  const size_t n = write_event(block.get(), response_frame_header(origin, call_id), index, channel_hash);
  return wire::SharedBytes(std::move(block), 0, n);
}

std::vector<wire::SharedBytes> ResponseFragments::fragment_events(uint64_t origin, uint64_t call_id,
                                                                  uint64_t channel_hash) const {
  return fragment_events(origin, call_id, channel_hash, 0, count());
}

std::vector<wire::SharedBytes> ResponseFragments::fragment_events(uint64_t origin, uint64_t call_id,
                                                                  uint64_t channel_hash, size_t first,
                                                                  size_t n) const {
  std::vector<wire::SharedBytes> out;
  if (whole_) {
    if (first == 0 && n > 0) out.push_back(fragment_event(origin, call_id, 0, channel_hash));
    return out;
  }
  // `first` is clamped before `n` so that `count() - first` cannot wrap. With 3 pieces, first = 2
  // and n = 5 come down to one piece, and first = 3 to none.
  first = std::min(first, count());
  n = std::min(n, count() - first);
  if (n == 0) return out;
  const std::vector<uint8_t> header = response_frame_header(origin, call_id);
  const size_t start = first * kFragmentPiece;
  // Only the last piece can be short, so the end is capped by the total. For a 10,007-byte record,
  // pieces 1 and 2 need min(10007, 12288) - 4096 = 5911 bytes.
  const size_t bytes = std::min(total_, (first + n) * kFragmentPiece) - start;
  auto block = std::make_shared_for_overwrite<uint8_t[]>(n * (kFrameHeaderLen + 8 + fragment_head_.size()) + bytes);
  out.reserve(n);
  size_t at = 0;
  for (size_t i = first; i < first + n; ++i) {
    const size_t len = write_event(block.get() + at, header, i, channel_hash);
    // The block is passed by copy, not moved, because the next round writes into it again.
    out.emplace_back(block, at, len);
    at += len;
  }
  return out;
}

std::vector<uint8_t> ResponseFragments::frame(uint64_t origin, uint64_t call_id, size_t index) const {
  if (whole_) return build_response_frame(origin, call_id, *whole_);
  const size_t start = index * kFragmentPiece;
  const size_t len = std::min(kFragmentPiece, total_ - start);
  // The fragment's record with an empty body, whose length is then set to
  // the piece's and the piece appended straight from the encoding.
  RpcResponse head = make_fragment(FragmentEnvelope{uint32_t(total_), uint16_t(index)}, {});
  std::vector<uint8_t> out;
  out.reserve(kFrameHeaderLen + head.encoded_size() + len);
  RpcFrameHeader{static_cast<uint8_t>(FrameKind::Response), origin, call_id}.encode(out);
  head.encode(out);
  // This has to come before the resize: the length field is the last four bytes only while the
  // piece is not there yet.
  le::put32(out.data() + out.size() - 4, uint32_t(len));
  out.resize(out.size() + len);
  copy_record(out.data() + out.size() - len, start, len);
  return out;
}

}  // namespace orv::rpc
