/*
 * Pins the byte layout of the replication messages with hand-written hex vectors, checked against
 * both the encoder and the decoder. The vectors hold the fixed fields alone; malformed and lenient
 * inputs are made by cutting or overwriting their hex digits. The extension tests encode messages
 * with appended fields and check that the fixed bytes stay a prefix, that the whole round-trips,
 * and that a damaged or cut tail falls back to the older reading. The last two tests cover the cut
 * of an overlong error text and a response claiming far more events than it holds.
 */
#include "redex/replication_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.h"

namespace orv::redex {
namespace {

// Hand-written vectors: channel id a0..bf, little-endian integers.
constexpr std::string_view kChannelHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
// Offsets that later tests patch: tail_seq fills bytes 35 to 42, the role is byte 43, and
// sent_at_ms ends at byte 51, so an extension starts at byte 52.
constexpr std::string_view kHeartbeatHex =
    "000e22"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "8877665544332211"  // tail_seq 0x1122334455667788
    "01"                // Replica
    "0807060504030201";  // sent_at_ms 0x0102030405060708
// The class is the last byte, 55, behind the request id in bytes 47 to 54. That is why a request
// may lose this one byte and still be readable.
constexpr std::string_view kRequestHex =
    "000e20"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "2a00000000000000"  // since 42
    "00000400"          // max_bytes 0x40000
    "efcdab8967452301"  // request id 0x0123456789abcdef
    "02";               // Bypass
constexpr std::string_view kEmptyResponseHex =
    "000e21"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "2a00000000000000"  // start seq 42
    "0500000000000000"  // first retained 5
    "efcdab8967452301"
    "00000000";  // no events
// The event count sits at byte 59 and events start at 63. The first takes 12 + 2 bytes, so the
// second header starts at byte 77 and the message ends at 89.
constexpr std::string_view kResponseHex =
    "000e21"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "0700000000000000"
    "0000000000000000"
    "efcdab8967452301"
    "02000000"
    "0700000000000000" "02000000" "6162"  // seq 7 "ab"
    "0800000000000000" "00000000";        // seq 8, empty
// The kind is byte 43, the text length bytes 60 and 61, and the text starts at 62.
constexpr std::string_view kErrorHex =
    "000e23"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "2a00000000000000"  // since 42
    "03"                // throttled
    "0000000000000000"
    "efcdab8967452301"
    "0200"   // text length 2
    "6869";  // "hi"

// The result is dereferenced without a check, so pass well-formed hex only: whole bytes, no
// separators.
std::vector<uint8_t> decode_hex(std::string_view h) { return *hex::decode(h); }
// The copy writes as many bytes as the constant decodes to, so kChannelHex must stay at exactly 64
// digits to fill the 32-byte id and not run past it.
ChannelId channel() {
  ChannelId id;
  auto v = decode_hex(kChannelHex);
  std::copy(v.begin(), v.end(), id.begin());
  return id;
}
std::string hex_of(const std::vector<uint8_t>& v) { return hex::encode(v); }

TEST(ReplicationMessages, EncodeHandWrittenVectors) {
  const ChannelId id = channel();
  EXPECT_EQ(hex_of(encode_heartbeat({id, 0x1122334455667788, ChainState::Replica, 0x0102030405060708, {}})), kHeartbeatHex);
  // Member order is not wire order: the struct takes the request id before max_bytes, while the
  // vector has max_bytes first. Distinct values in the two make a swap show up.
  EXPECT_EQ(hex_of(encode_sync_request({id, 42, 0x0123456789abcdef, 0x40000, 2, {}})), kRequestHex);
  EXPECT_EQ(hex_of(encode_sync_response({id, 42, 5, 0x0123456789abcdef, {}, {}})), kEmptyResponseHex);
  EXPECT_EQ(hex_of(encode_sync_response({id, 7, 0, 0x0123456789abcdef, {{7, Bytes::copy_of("ab")}, {8, Bytes{}}}, {}})), kResponseHex);
  EXPECT_EQ(hex_of(encode_sync_error({id, 42, SyncErrorKind::Throttled, 0, 0x0123456789abcdef, "hi"})), kErrorHex);
  // Sizes are literals here rather than the header's constants, so a changed constant cannot
  // quietly carry the expectation along with it.
  EXPECT_EQ(decode_hex(kHeartbeatHex).size(), 52u);
  EXPECT_EQ(decode_hex(kRequestHex).size(), 56u);
  EXPECT_EQ(decode_hex(kEmptyResponseHex).size(), 63u);
  EXPECT_EQ(decode_hex(kErrorHex).size(), 62u + 2);
}

TEST(ReplicationMessages, DecodeHandWrittenVectors) {
  const ChannelId id = channel();
  struct Case {
    std::string_view hex;
    ReplicationBody expected;
  };
  const std::vector<Case> cases = {
      {kHeartbeatHex, Heartbeat{id, 0x1122334455667788, ChainState::Replica, 0x0102030405060708, {}}},
      {kRequestHex, SyncRequest{id, 42, 0x0123456789abcdef, 0x40000, 2, {}}},
      {kEmptyResponseHex, SyncResponse{id, 42, 5, 0x0123456789abcdef, {}, {}}},
      {kResponseHex, SyncResponse{id, 7, 0, 0x0123456789abcdef, {{7, Bytes::copy_of("ab")}, {8, Bytes{}}}, {}}},
      {kErrorHex, SyncError{id, 42, SyncErrorKind::Throttled, 0, 0x0123456789abcdef, "hi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto m = decode_replication_message(99, decode_hex(c.hex));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sender, 99u);
    EXPECT_EQ(m->channel(), id);
    // Comparing variants also compares which alternative is held, so a message decoded as the
    // wrong kind fails here even before its fields are looked at.
    EXPECT_TRUE(m->body == c.expected);
  }
}

// Overwrites hex digits starting at a byte offset and keeps the length: with(hb, 43, "04")
// replaces digits 86 and 87. The value must end within the base, or the result grows.
std::string with(std::string_view base, size_t byte, std::string_view value) {
  std::string h(base);
  h.replace(byte * 2, value.size(), value);
  return h;
}

// The cuts of the two-event response aim at different checks. At 63 + 14 + 6 bytes the first event
// is whole and half of the second 12-byte header is left; at 63 + 13 bytes the first event
// announces two payload bytes and one is there. Neither may yield the events read so far.
TEST(ReplicationMessages, ReceiptDropsMalformed) {
  const std::string hb(kHeartbeatHex);
  const std::string req(kRequestHex);
  const std::string err(kErrorHex);
  // Lengths given to substr are digits, twice the bytes: 102 digits are 51 bytes, one short of a
  // heartbeat, and 122 are 61, one short of an error's header. Offsets given to with() are bytes:
  // 43 is the role of a heartbeat but the kind of an error, and 59 is the low byte of a response's
  // event count.
  const std::vector<std::pair<std::string, std::string>> dropped = {
      {"empty", ""},
      {"two bytes", "000e"},
      {"prefix only", hb.substr(0, 70)},
      {"heartbeat of 51 bytes", hb.substr(0, 102)},
      {"heartbeat role 4", with(hb, 43, "04")},
      {"tag in big-endian order", with(hb, 0, "0e00")},
      {"kind 0x1f", with(hb, 2, "1f")},
      {"kind 0x24", with(hb, 2, "24")},
      {"request of 54 bytes", req.substr(0, 108)},
      {"response claiming 3 events holding 2", with(std::string(kResponseHex), 59, "03")},
      {"response event header cut", std::string(kResponseHex).substr(0, (63 + 14 + 6) * 2)},
      {"response payload cut", std::string(kResponseHex).substr(0, (63 + 13) * 2)},
      {"error kind 0", with(err, 43, "00")},
      {"error kind 5", with(err, 43, "05")},
      {"error text not UTF-8", with(err, 62, "ff")},
      {"error text past the end", with(err, 60, "0300")},
      {"error header cut", err.substr(0, 122)},
  };
  for (const auto& [name, h] : dropped) {
    EXPECT_FALSE(decode_replication_message(1, decode_hex(h))) << name;
  }
}

TEST(ReplicationMessages, ReceiptLeniencies) {
  // Trailing bytes are ignored; a request without the class byte, or with
  // an unknown one, asks as Normal.
  auto long_hb = decode_replication_message(1, decode_hex(std::string(kHeartbeatHex) + "ffffffffffffffff"));
  ASSERT_TRUE(long_hb);
  EXPECT_EQ(std::get<Heartbeat>(long_hb->body).sent_at_ms, 0x0102030405060708u);
  // The first trailing byte is 0xff and not the version byte 1, and eight bytes are too few for
  // the 33-byte extension.
  EXPECT_FALSE(std::get<Heartbeat>(long_hb->body).ext) << "trailing bytes that are no extension";

  const std::string req(kRequestHex);
  // 110 digits are 55 bytes, which drops just the class byte. One byte less cuts into the request
  // id, and that message is refused in the test above.
  const std::vector<std::pair<std::string, uint8_t>> classes = {
      {req.substr(0, 110), 0}, {with(req, 55, "07"), 0}, {with(req, 55, "00"), 0},
      {with(req, 55, "01"), 1}, {req, 2},
  };
  for (const auto& [h, cls] : classes) {
    auto m = decode_replication_message(1, decode_hex(h));
    ASSERT_TRUE(m) << h;
    EXPECT_EQ(std::get<SyncRequest>(m->body).sync_class, cls) << h;
  }
}

// The leadership fields travel after the fixed ones: a peer that predates
// them reads the fixed fields unchanged, and their absence decodes as such.
TEST(ReplicationMessages, ExtensionsRoundTripAndLeaveTheFixedFieldsAsTheyWere) {
  const ChannelId id = channel();
  const Heartbeat hb{id, 0x1122334455667788, ChainState::Replica, 0x0102030405060708, HeartbeatExt{7, 42, 99, 6}};
  const SyncRequest rq{id, 42, 0x0123456789abcdef, 0x40000, 2, SyncRequestExt{7, 3, 42, 0xfeedface, true}};
  const SyncResponse rs{id, 7, 0, 0x0123456789abcdef, {{7, Bytes::copy_of("ab")}, {8, Bytes{}}},
                        SyncResponseExt{7, PrefixCheck::Match}};
  const SyncResponse lossy{id, 7, 0, 0x0123456789abcdef, {{7, Bytes::copy_of("ab")}, {8, Bytes{}}},
                           SyncResponseExt{7, PrefixCheck::Match,
                                           {{9, 2, LossReason::PayloadCorrupt}, {12, 1, LossReason::RecordMissing}}}};
  // Both responses pair with the same vector, since lost ranges are written behind the events and
  // leave the fixed part untouched.
  const std::vector<std::pair<ReplicationBody, std::string_view>> cases = {
      {hb, kHeartbeatHex}, {rq, kRequestHex}, {rs, kResponseHex}, {lossy, kResponseHex}};
  for (const auto& [body, legacy_hex] : cases) {
    std::vector<uint8_t> bytes;
    // A variant holds one alternative, so exactly one of these three branches fills the buffer.
    if (auto* h = std::get_if<Heartbeat>(&body)) bytes = encode_heartbeat(*h);
    if (auto* q = std::get_if<SyncRequest>(&body)) bytes = encode_sync_request(*q);
    if (auto* r = std::get_if<SyncResponse>(&body)) bytes = encode_sync_response(*r);
    const auto legacy = decode_hex(legacy_hex);
    // Has to be an ASSERT: the comparison below reads as many bytes from the encoding as the
    // vector has, and would run past a shorter one.
    ASSERT_GT(bytes.size(), legacy.size());
    EXPECT_TRUE(std::equal(legacy.begin(), legacy.end(), bytes.begin())) << "the fixed layout is a prefix";
    auto back = decode_replication_message(1, bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->body == body);
    // Cut anywhere inside the extension, the message reads as an old one.
    auto cut = decode_replication_message(1, std::span<const uint8_t>(bytes.data(), bytes.size() - 1));
    ASSERT_TRUE(cut);
    // One missing byte drops the extension as a whole. For the lossy response the cut hits the
    // last range's reason, and the epoch and prefix check go with it.
    EXPECT_TRUE(cut->body == decode_replication_message(1, legacy)->body);
  }
  // A lost list that no writer writes leaves the whole extension out: the
  // events alone never claim the seqs it would have named.
  for (auto [at, value] : std::vector<std::pair<size_t, uint8_t>>{
           {4 + 16, 9},                    // an unknown reason
           {4 + 8, 0},                     // a range of no seqs (its count's low byte)
           {4 + kLostRangeSize, 8}}) {     // the second range starts before the first ends
    auto bytes = encode_sync_response(lossy);
    // The list is the tail of the message, so its start is found from the end: a 4-byte count and
    // two ranges of 8 + 8 + 1 bytes, 38 in all. The position is relative to that start, so 4 + 8
    // is the low byte of the first range's count, turning 2 into 0, and 4 + 17 that of the second
    // range's first seq, turning 12 into 8, before the range 9 to 10.
    bytes[bytes.size() - kLostListHeader - 2 * kLostRangeSize + at] = value;
    auto back = decode_replication_message(1, bytes);
    ASSERT_TRUE(back);
    EXPECT_FALSE(std::get<SyncResponse>(back->body).ext) << at;
  }
  // An unknown extension version is ignored too.
  auto bytes = encode_heartbeat(hb);
  // The version is the first byte after the fixed fields, at offset 52.
  bytes[kHeartbeatSize] = 2;
  EXPECT_FALSE(std::get<Heartbeat>(decode_replication_message(1, bytes)->body).ext);
}

TEST(ReplicationMessages, HistoryFieldsFollowTheExtensionsAndReadAsAbsentWhenCut) {
  const ChannelId id = channel();
  const std::vector<EpochStart> entries = {{1, 7, 0}, {3, 8, 40}};
  Heartbeat hb{id, 5, ChainState::Leader, 9, HeartbeatExt{7, 42, 99, 6, kCapHistory}};
  SyncRequest rq{id, 42, 11, 0x40000, 0, SyncRequestExt{7, 3, 42, 0xfeedface, false}};
  rq.ext->history = HistoryQuery{kDigestSummed, true, entries};
  SyncResponse rs{id, 7, 0, 11, {{7, Bytes::copy_of("ab")}}, SyncResponseExt{7, PrefixCheck::None}};
  rs.ext->history = HistoryAnswer{40, entries};
  SyncResponse lossy = rs;
  lossy.ext->lost = {{8, 2, LossReason::RecordMissing}};
  // The size of the history answer does not shrink with this: the table below still counts the 8
  // bytes of the seq for this case, so its place is kept when there is no value.
  lossy.ext->history->agree_to.reset();
  struct Case {
    ReplicationBody body;
    ReplicationBody without;  // what a peer that predates the fields reads
    size_t field;             // the fields' size
  };
  // What is expected after truncation: the extension stays and only the newest fields are gone.
  Heartbeat hb_old = hb;
  hb_old.ext->caps = 0;
  SyncRequest rq_old = rq;
  rq_old.ext->history.reset();
  SyncResponse rs_old = rs;
  rs_old.ext->history.reset();
  SyncResponse lossy_old = lossy;
  lossy_old.ext->history.reset();
  // The sizes add up from the layout: a query is 3 bytes (tag, digest form, flags), a 2-byte count
  // and two 24-byte entries, 53 in all; an answer is 10 (tag, flags, 8-byte seq) + 2 + 48 = 60.
  // The response without lost ranges adds 4 for the zero count, without which the tag would stand
  // where a reader looks for that count.
  const std::vector<Case> cases = {{hb, hb_old, 1},
                                   {rq, rq_old, 3 + 2 + 2 * kEpochStartSize},
                                   // an empty lost list is written as a zero count before the fields
                                   {rs, rs_old, kLostListHeader + 10 + 2 + 2 * kEpochStartSize},
                                   {lossy, lossy_old, 10 + 2 + 2 * kEpochStartSize}};
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes;
    if (auto* h = std::get_if<Heartbeat>(&c.body)) bytes = encode_heartbeat(*h);
    if (auto* q = std::get_if<SyncRequest>(&c.body)) bytes = encode_sync_request(*q);
    if (auto* r = std::get_if<SyncResponse>(&c.body)) bytes = encode_sync_response(*r);
    auto back = decode_replication_message(1, bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->body == c.body);
    // Without the fields, and with them cut short, the rest reads as before.
    const auto prefix = std::span<const uint8_t>(bytes.data(), bytes.size() - c.field);
    EXPECT_TRUE(decode_replication_message(1, prefix)->body == c.without);
    // A heartbeat's only later field is one byte, so cutting one byte would repeat the check
    // above.
    if (c.field > 1) {
      const auto cut = std::span<const uint8_t>(bytes.data(), bytes.size() - 1);
      // The cut lands in the last history entry. Unlike a cut lost list, this costs the history
      // alone and the extension before it survives.
      EXPECT_TRUE(decode_replication_message(1, cut)->body == c.without);
    }
  }
}

TEST(ReplicationMessages, ErrorTextCutOnCharacterBoundary) {
  struct Case {
    std::string text;
    size_t kept;
  };
  const std::string e_acute = "\xc3\xa9";
  // The length travels in two bytes, hence the limit of 65535. With 65534 x's the two-byte
  // character would end at 65536, so it is dropped whole and 65534 bytes stay; with 65533 it ends
  // exactly at the limit and is kept.
  const std::vector<Case> cases = {
      {std::string(70'000, 'x'), 65'535},
      {std::string(65'535, 'x'), 65'535},
      // The two-byte character straddles the limit: it goes whole.
      {std::string(65'534, 'x') + e_acute + std::string(10, 'y'), 65'534},
      {std::string(65'533, 'x') + e_acute + std::string(10, 'y'), 65'535},
      {std::string(65'532, 'x') + "\xe2\x80\x94" + "z", 65'535},  // a dash ending exactly at the limit
      {std::string(65'533, 'x') + "\xe2\x80\x94" + "z", 65'533},  // one byte later it no longer fits
  };
  for (const auto& c : cases) {
    auto bytes = encode_sync_error({channel(), 0, SyncErrorKind::WindowNotServable, 0, 0, c.text});
    ASSERT_EQ(bytes.size(), kSyncErrorHeader + c.kept);
    // Puts the little-endian length together by hand, so that the field is checked apart from the
    // decoder.
    EXPECT_EQ(bytes[60] | (bytes[61] << 8), int(c.kept));
    auto back = decode_replication_message(1, bytes);
    // The decoder refuses text that is not UTF-8, so a character cut in half would surface here as
    // a missing message.
    ASSERT_TRUE(back) << "the cut text stays valid UTF-8";
    EXPECT_EQ(std::get<SyncError>(back->body).text, c.text.substr(0, c.kept));
  }
}

TEST(ReplicationMessages, ResponsePreallocationIsCapped) {
  // A claimed count of four billion with nothing behind it is refused
  // without reserving room for it.
  auto bytes = decode_hex(kEmptyResponseHex);
  // Sets the 4-byte event count to 4294967295. At 8 bytes for the seq alone, reserving that many
  // events would ask for about 32 GiB. The test sees the refusal, not the amount reserved.
  bytes[59] = bytes[60] = bytes[61] = bytes[62] = 0xff;
  EXPECT_FALSE(decode_replication_message(1, bytes));
}

}  // namespace
}  // namespace orv::redex
