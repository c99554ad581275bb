/*
 * Checks the migration wire format from both sides: hand-built byte strings go to the decoder, and
 * messages go through the encoder and back. The small builders at the top write headers in which
 * one number can be made wrong, so a refusal can be tied to a single check and its exact text.
 * Round trips compare message indices, debug strings and re-encoded bytes. The last test holds the
 * snapshot chunker to the same limits by decoding the chunks it produces.
 */
#include "compute/migration_message.h"

#include <gtest/gtest.h>

namespace orv::compute {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, least significant first: put(b, 0x0102, 2) adds 02 01. n must not
// exceed 8, since a shift by 64 or more is undefined.
void put(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A message that decodes by mistake yields "decoded", which matches no expected text, so the case
// fails under its name instead of reading an error that is not there.
std::string decode_error(const Bytes& b) {
  auto r = decode_migration_message(b);
  if (r) return "decoded";
  EXPECT_EQ(r.error().kind, OrchestratorError::Kind::StateFailed);
  return r.error().text;
}

// Builds 29 header bytes: type 1, origin 5, seq_through 9, then index, total and the announced
// length. present is the number of payload bytes that really follow, so len 10 with present 9
// makes a chunk one byte short.
Bytes snapshot_ready(uint32_t index, uint32_t total, uint32_t len, size_t present) {
  Bytes b{1};
  put(b, 5, 8);
  put(b, 9, 8);
  put(b, index, 4);
  put(b, total, 4);
  put(b, len, 4);
  b.resize(b.size() + present, 0xab);
  return b;
}

// The 11-byte header is type 6, origin 5 and a two-byte code; tail carries what the code calls
// for, such as a length prefix and its text.
Bytes failed(uint16_t code, Bytes tail = {}) {
  Bytes b{6};
  put(b, 5, 8);
  put(b, code, 2);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(MigrationMessage, DecodeRefusalsCarryTheirTexts) {
  // Of the 100 bytes 13 are header, leaving 87. An event takes at least 44, so 87 / 44 = 1 event
  // could fit and the count of 2 is refused.
  Bytes buffered_two{7};
  put(buffered_two, 5, 8);
  put(buffered_two, 2, 4);
  buffered_two.resize(100);
  Bytes buffered_big_payload{7};
  put(buffered_big_payload, 5, 8);
  put(buffered_big_payload, 1, 4);
  // The resize stands for a zeroed 32-byte causal link, which puts the payload length at offset
  // 45. The next resize makes room for all 7001 payload bytes and 8 of received_at, so the refusal
  // comes from the cap and not from a truncation.
  buffered_big_payload.resize(13 + 32);
  put(buffered_big_payload, 7001, 4);
  buffered_big_payload.resize(13 + 44 + 7001);
  Bytes buffered_short_payload = buffered_big_payload;
  // 7001 is 0x1b59, so changing the low byte to 0x58 is enough.
  buffered_short_payload[13 + 32] = 0x58;  // length 7000, one byte short of payload + received_at
  buffered_short_payload.resize(13 + 36 + 7000 + 7);

  struct Case {
    const char* name;
    Bytes in;
    std::string text;
  };
  // TakeSnapshot gets 16 of its 17 bytes and SnapshotReady 28 of 29, the longest inputs that are
  // still too short. The 700001 case also has an index out of range, so its text pins which check
  // runs first. In the UTF-8 cases 0xc3 lacks a continuation byte, and 0xed 0xa0 0x80 encodes a
  // surrogate at offset 1, behind the 'o'.
  const std::vector<Case> cases = {
      {"empty", {}, "empty message"},
      {"type 10", {0x0a}, "unknown message type: 10"},
      {"type 255", {0xff, 1, 2}, "unknown message type: 255"},
      {"cleanup byte only", {0x05}, "truncated CleanupComplete"},
      {"take snapshot 16", Bytes(16, 0), "truncated TakeSnapshot"},
      {"snapshot ready 28", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "truncated SnapshotReady"},
      {"replay complete 48", [] { Bytes b(48, 0); b[0] = 3; return b; }(), "truncated ReplayComplete"},
      {"failed 10", [] { Bytes b(10, 0); b[0] = 6; return b; }(), "truncated MigrationFailed header"},
      {"buffered 12", [] { Bytes b(12, 0); b[0] = 7; return b; }(), "truncated BufferedEvents"},
      {"ack 16", [] { Bytes b(16, 0); b[0] = 9; return b; }(), "truncated ActivateAck"},
      {"total 0", snapshot_ready(0, 0, 0, 0), "SnapshotReady: total_chunks must be >= 1"},
      {"total 700001 before index", snapshot_ready(900000, 700001, 0, 0),
       "SnapshotReady: total_chunks 700001 exceeds MAX_TOTAL_CHUNKS (700000)"},
      {"index at total", snapshot_ready(3, 3, 0, 0), "SnapshotReady: chunk_index 3 out of range for total_chunks 3"},
      {"chunk 7001 present", snapshot_ready(0, 1, 7001, 7001),
       "SnapshotReady: chunk len 7001 exceeds MAX_SNAPSHOT_CHUNK_SIZE (7000)"},
      {"chunk short", snapshot_ready(0, 1, 10, 9), "truncated snapshot payload"},
      {"code 7", failed(7), "unknown MigrationFailureReason code 7"},
      {"code 6 without attempts", failed(6), "truncated NotReadyTimeout attempts field"},
      {"code 3 one length byte", failed(3, {1}), "truncated StateFailed message length prefix"},
      {"code 5 short body", failed(5, {3, 0, 'a'}), "truncated IdentityTransportFailed message body"},
      {"code 3 bad utf8", failed(3, {2, 0, 0xc3, 0x28}),
       "StateFailed message is not valid UTF-8: invalid byte sequence at offset 0"},
      {"code 3 surrogate", failed(3, {4, 0, 'o', 0xed, 0xa0, 0x80}),
       "StateFailed message is not valid UTF-8: invalid byte sequence at offset 1"},
      {"buffered count 2 in 100", buffered_two,
       "BufferedEvents: count 2 exceeds bound (remaining=87, min_event_size=44, max_possible=1, hard_cap=1000000)"},
      {"buffered payload 7001", buffered_big_payload, "buffered event payload 7001 exceeds per-event cap 7000"},
      {"buffered payload short", buffered_short_payload, "truncated event payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.in), c.text) << c.name;
}

TEST(MigrationMessage, BoundaryValuesDecode) {
  // The largest accepted total with the largest index below it; a total of 700001 is refused in
  // the test above.
  auto last = decode_migration_message(snapshot_ready(699999, 700000, 0, 0));
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<SnapshotReady>(*last).chunk_index, 699999u);
  auto full = decode_migration_message(snapshot_ready(0, 1, 7000, 7000));
  ASSERT_TRUE(full);
  EXPECT_EQ(std::get<SnapshotReady>(*full).snapshot_bytes.size(), 7000u);

  auto empty_text = decode_migration_message(failed(3, {0, 0}));
  ASSERT_TRUE(empty_text);
  EXPECT_EQ(std::get<MigrationFailed>(*empty_text).reason.kind, MigrationFailureReason::Kind::StateFailed);
  EXPECT_EQ(std::get<MigrationFailed>(*empty_text).reason.text, "");

  Bytes buffered{7};
  put(buffered, 5, 8);
  put(buffered, 0, 4);
  // Thirteen bytes with a count of 0 are a complete message, not a truncated one.
  auto none = decode_migration_message(buffered);
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<BufferedEvents>(*none).events.empty());

  // Bytes after the last field are ignored.
  Bytes cleanup{5, 1, 0, 0, 0, 0, 0, 0, 0, 0xee};
  auto c = decode_migration_message(cleanup);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<CleanupComplete>(*c).daemon_origin, 1u);
}

// The order must match the sizes list in the round-trip test, which pairs the two by position. The
// all-ones parent_hash, the zero byte inside a payload and the 200 attempts would expose bytes
// handled as signed numbers or as C strings.
std::vector<MigrationMessage> one_of_each() {
  using K = MigrationFailureReason::Kind;
  CausalLink link{0x1111, 0x2222, 0x3333, 0xffffffffffffffffULL};
  return {
      TakeSnapshot{1, 0xfedcba9876543210ULL},
      SnapshotReady{2, {0, 1, 255}, 77, 3, 9},
      RestoreComplete{3, 4},
      ReplayComplete{4, 5, link},
      CutoverNotify{5, 6},
      CleanupComplete{6},
      MigrationFailed{7, {K::NotReady, {}, 0}},
      MigrationFailed{7, {K::FactoryNotFound, {}, 0}},
      MigrationFailed{7, {K::ComputeNotSupported, {}, 0}},
      MigrationFailed{7, {K::StateFailed, "héllo \"x\"", 0}},
      MigrationFailed{7, {K::AlreadyMigrating, {}, 0}},
      MigrationFailed{7, {K::IdentityTransportFailed, "no key", 0}},
      MigrationFailed{7, {K::NotReadyTimeout, {}, 200}},
      BufferedEvents{8, {CausalEvent{link, {'a', 0, 0x7f}, 99}, CausalEvent{{}, {}, 0}}},
      BufferedEvents{8, {}},
      ActivateTarget{9},
      ActivateAck{10, 11},
  };
}

TEST(MigrationMessage, EncodeDecodeRoundTripsAndHasTheDocumentedSizes) {
  // The first failure text has 9 characters but 10 UTF-8 bytes, hence 13 + 10. The two buffered
  // events take 44 + 3 and 44 bytes behind a 13-byte header.
  const std::vector<size_t> sizes = {17, 29 + 3, 17, 49, 17, 9, 11, 11, 11, 13 + 10, 11, 13 + 6, 12,
                                     13 + 44 + 3 + 44, 13, 9, 17};
  auto all = one_of_each();
  ASSERT_EQ(all.size(), sizes.size());
  for (size_t i = 0; i < all.size(); ++i) {
    auto bytes = encode_migration_message(all[i]);
    ASSERT_TRUE(bytes) << i;
    EXPECT_EQ(bytes->size(), sizes[i]) << debug_migration_message(all[i]);
    // The type byte equals the variant index, so reordering the alternatives of MigrationMessage
    // would change the wire format.
    EXPECT_EQ((*bytes)[0], all[i].index());
    auto back = decode_migration_message(*bytes);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->index(), all[i].index());
    EXPECT_EQ(debug_migration_message(*back), debug_migration_message(all[i]));
    EXPECT_EQ(*encode_migration_message(*back), *bytes);
  }
}

// The snapshot bytes come second in the struct but last on the wire, directly behind their
// four-byte length.
TEST(MigrationMessage, WireLayoutIsLittleEndianInTableOrder) {
  auto b = *encode_migration_message(SnapshotReady{0x0102030405060708ULL, {0xaa}, 0x1112131415161718ULL, 2, 3});
  const Bytes want = {1,    8,    7,    6,    5,    4,    3,    2, 1, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13,
                      0x12, 0x11, 2,    0,    0,    0,    3,    0, 0, 0,    1,    0,    0,    0,    0xaa};
  EXPECT_EQ(b, want);
  auto f = *encode_migration_message(MigrationFailed{1, {MigrationFailureReason::Kind::NotReadyTimeout, {}, 3}});
  EXPECT_EQ(f, (Bytes{6, 1, 0, 0, 0, 0, 0, 0, 0, 6, 0, 3}));
}

TEST(MigrationMessage, DebugFormNamesFieldsInDeclarationOrder) {
  EXPECT_EQ(debug_migration_message(SnapshotReady{2, {0, 1, 255}, 77, 3, 9}),
            "SnapshotReady { daemon_origin: 2, snapshot_bytes: [0, 1, 255], seq_through: 77, chunk_index: 3, "
            "total_chunks: 9 }");
  EXPECT_EQ(debug_migration_message(MigrationFailed{7, {MigrationFailureReason::Kind::StateFailed, "x", 0}}),
            "MigrationFailed { daemon_origin: 7, reason: StateFailed(\"x\") }");
  EXPECT_EQ(debug_migration_message(BufferedEvents{8, {CausalEvent{{1, 2, 3, 4}, {'a', 0, 0xff}, 5}}}),
            "BufferedEvents { daemon_origin: 8, events: [CausalEvent { link: CausalLink { origin_hash: 1, "
            "horizon_encoded: 2, sequence: 3, parent_hash: 4 }, payload: b\"a\\0\\xff\", received_at: 5 }] }");
}

// The length prefix has two bytes, so 65535 is the longest text it can state. The 13 bytes around
// it are type, origin, code and prefix.
TEST(MigrationMessage, EncoderRefusesATextOverU16) {
  auto r = encode_migration_message(
      MigrationFailed{1, {MigrationFailureReason::Kind::StateFailed, std::string(65536, 'x'), 0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "failure reason message length 65536 exceeds u16::MAX");
  auto ok = encode_migration_message(
      MigrationFailed{1, {MigrationFailureReason::Kind::IdentityTransportFailed, std::string(65535, 'x'), 0}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 13u + 65535);
}

// An empty snapshot still gives one empty chunk, because the decoder refuses a total of 0.
TEST(ChunkSnapshot, CutsIntoSevenThousandBytePieces) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {0, {0}}, {1, {1}}, {7000, {7000}}, {7001, {7000, 1}}, {21000, {7000, 7000, 7000}},
  };
  for (const auto& c : cases) {
    Bytes snap(c.size);
    // The pattern repeats after 256 bytes, which does not divide 7000: the three chunks of the
    // largest case start with 0, 104 and 208, so pieces joined in the wrong order would differ
    // from snap.
    for (size_t i = 0; i < snap.size(); ++i) snap[i] = static_cast<uint8_t>(i * 7);
    auto chunks = chunk_snapshot_bytes(snap, 42, 9);
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), c.pieces.size()) << c.size;
    Bytes joined;
    for (size_t i = 0; i < chunks->size(); ++i) {
      const auto& ch = (*chunks)[i];
      EXPECT_EQ(ch.snapshot_bytes.size(), c.pieces[i]);
      EXPECT_EQ(ch.chunk_index, i);
      EXPECT_EQ(ch.total_chunks, c.pieces.size());
      EXPECT_EQ(ch.daemon_origin, 42u);
      EXPECT_EQ(ch.seq_through, 9u);
      joined.insert(joined.end(), ch.snapshot_bytes.begin(), ch.snapshot_bytes.end());
      EXPECT_TRUE(decode_migration_message(*encode_migration_message(ch)));
    }
    EXPECT_EQ(joined, snap);
  }
}

}  // namespace
}  // namespace orv::compute
