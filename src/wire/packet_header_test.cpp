#include "wire/packet_header.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv::wire {
namespace {

PeerEndpoint src() { return PeerEndpoint::direct(*SocketAddr::parse("127.0.0.1:9000")); }

std::vector<uint8_t> header_bytes(const PacketHeader& h, size_t extra = 0) {
  std::vector<uint8_t> b(kHeaderLen + extra, 0xAB);
  h.write(b.data());
  return b;
}

struct ParseCase {
  const char* name;
  size_t len;          // datagram length
  uint16_t magic;
  uint8_t version;
  uint16_t payload_len;
  uint16_t event_count;
  bool parses;
};

class WireHeaderParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(WireHeaderParse, Table) {
  const auto& c = GetParam();
  PacketHeader h;
  h.magic = c.magic;
  h.version = c.version;
  h.payload_len = c.payload_len;
  h.event_count = c.event_count;
  auto b = header_bytes(h, 16);
  b.resize(c.len);
  auto p = parse_packet(SharedBytes::copy_of(b), src());
  EXPECT_EQ(p.has_value(), c.parses) << c.name;
  if (p) {
    EXPECT_EQ(p->payload.size(), c.len - kHeaderLen);
    EXPECT_EQ(p->header.payload_len, c.payload_len);
    EXPECT_EQ(p->header.event_count, c.event_count);
    EXPECT_EQ(p->source, src());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireHeaderParse,
    ::testing::Values(ParseCase{"67 bytes", 67, kPacketMagic, 1, 0, 0, false},
                      ParseCase{"68 bytes", 68, kPacketMagic, 1, 0, 0, true},
                      ParseCase{"bad magic", 84, 0x524F, 1, 0, 0, false},
                      ParseCase{"version 2", 84, kPacketMagic, 2, 0, 0, false},
                      ParseCase{"version 0", 84, kPacketMagic, 0, 0, 0, false},
                      ParseCase{"payload 8108", 84, kPacketMagic, 1, 8108, 0, true},
                      ParseCase{"payload 8109", 84, kPacketMagic, 1, 8109, 0, false},
                      ParseCase{"events 2027", 84, kPacketMagic, 1, 0, 2027, true},
                      ParseCase{"events 2028", 84, kPacketMagic, 1, 0, 2028, false},
                      ParseCase{"both at limit", 84, kPacketMagic, 1, 8108, 2027, true}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(WireHeader, MagicIsBytes52ThenOnWire4F) {
  PacketHeader h;
  auto b = header_bytes(h);
  EXPECT_EQ(b[0], 0x52);
  EXPECT_EQ(b[1], 0x4F);
  EXPECT_EQ(b[2], 1);
}

TEST(WireHeader, FieldsRoundTripAtTheirOffsets) {
  PacketHeader h;
  h.flags = 0x41;
  h.fragment_mark = 3;
  h.subprotocol = 0x0A00;
  h.nonce_prefix = 0x11223344;
  h.nonce_counter = 0x0102030405060708ULL;
  h.session_id = 0x1112131415161718ULL;
  h.stream_id = 0x2122232425262728ULL;
  h.sequence = 0x3132333435363738ULL;
  h.fragment_message_id = 0xBEEF;
  h.fragment_offset = 0x1234;
  h.payload_len = 100;
  h.event_count = 7;
  auto b = header_bytes(h);
  EXPECT_EQ(b[3], 0x41);
  EXPECT_EQ(b[7], 3);
  EXPECT_EQ(b[8], 0x00);
  EXPECT_EQ(b[9], 0x0A);
  EXPECT_EQ(b[12], 0x44);
  EXPECT_EQ(b[16], 0x08);
  EXPECT_EQ(b[24], 0x18);
  EXPECT_EQ(b[32], 0x28);
  EXPECT_EQ(b[40], 0x38);
  EXPECT_EQ(b[60], 0xEF);
  EXPECT_EQ(b[62], 0x34);
  EXPECT_EQ(b[64], 100);
  EXPECT_EQ(b[66], 7);
  EXPECT_EQ(PacketHeader::read(b.data()), h);
}

TEST(WireHeader, NoncePrefixIsXorOfSessionIdHalvesLittleEndian) {
  const uint8_t sid_bytes[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  uint64_t sid = 0;
  for (int i = 7; i >= 0; --i) sid = sid << 8 | sid_bytes[i];
  PacketHeader h;
  h.session_id = sid;
  h.nonce_prefix = nonce_prefix_of(sid);
  auto b = header_bytes(h);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 24, b.begin() + 32), std::vector<uint8_t>(sid_bytes, sid_bytes + 8));
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 12, b.begin() + 16), (std::vector<uint8_t>{0x0C, 0x04, 0x04, 0x04}));
  auto n = packet_nonce(h.nonce_prefix, 5);
  EXPECT_EQ(std::vector<uint8_t>(n.begin(), n.end()),
            (std::vector<uint8_t>{0x0C, 0x04, 0x04, 0x04, 5, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(WireHeader, AssociatedDataSkipsNonceAndZeroesByte6) {
  std::vector<uint8_t> b(kHeaderLen);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i + 1);
  auto ad = associated_data_of(b.data());
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(ad[i], i == 6 ? 0 : b[i]) << i;
  for (size_t i = 12; i < 56; ++i) EXPECT_EQ(ad[i], b[i + 12]) << i;
  EXPECT_EQ(PacketHeader::read(b.data()).associated_data(), ad);
}

TEST(WireHeader, LengthCheckIsTheReceiversNotTheParsers) {
  PacketHeader h;
  h.payload_len = 100;
  auto b = header_bytes(h, 90);
  auto p = parse_packet(SharedBytes::copy_of(b), src());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->header.is_data());
  EXPECT_FALSE(data_length_matches(*p));
  h.flags = FLAG_HEARTBEAT;
  b = header_bytes(h, 90);
  p = parse_packet(SharedBytes::copy_of(b), src());
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->header.is_data());
  EXPECT_TRUE(p->header.is_heartbeat());
}

TEST(WireHeader, PayloadIsAViewOfTheDatagram) {
  PacketHeader h;
  auto b = header_bytes(h, 10);
  auto d = SharedBytes::copy_of(b);
  auto p = parse_packet(d, src());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->payload.data(), d.data() + kHeaderLen);
}

}  // namespace
}  // namespace orv::wire
