/*
 * Checks canonicalisation and parsing against tables of inputs, and the hash against OpenSSL's own
 * SipHash. The tables lean on the borders: the largest 64-bit number and the one after it, bare
 * prefixes and signs, and blanks on either side of the slash. The hash tests compare two
 * independent implementations instead of fixed numbers, so a change to the rounds, the key or the
 * separators shows up as a mismatch.
 */
#include "sdk/capability_id.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>

namespace orv::sdk {
namespace {

TEST(CapabilityIdTest, CanonicalProviderTable) {
  // The non-ASCII row splits its literal after \xA0 because a hex escape takes every hex digit
  // that follows and would swallow the 17.
  struct Case {
    std::string in, out;
  } cases[] = {
      {" 0x1F ", "31"},
      {"0X+ff", "255"},
      {"0x0", "0"},
      {"007", "7"},
      {"+5", "5"},
      {"+0017", "17"},
      {"\t0x11\n", "17"},
      {"\xC2\xA0" "17\xE3\x80\x80", "17"},  // NBSP and ideographic space
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"0x1" + std::string(16, '0'), "0x1" + std::string(16, '0')},
      {"0X" + std::string(16, 'f'), "18446744073709551615"},
      {"-5", "-5"},
      {"1F", "1F"},
      {"0x", "0x"},
      {"0x+", "0x+"},
      {"0x-1", "0x-1"},
      {"0x1g", "0x1g"},
      {"++5", "++5"},
      {"", ""},
      {"+", "+"},
      {"  node-a  ", "node-a"},
      {"\xFF", "\xFF"},  // not UTF-8: kept, never a crash
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_provider(c.in), c.out) << "input: [" << c.in << "]";
}

TEST(CapabilityIdTest, ParseTable) {
  struct Case {
    std::string in, provider, capability;
  } ok[] = {
      {"17/search", "17", "search"},    {"0x11/search", "17", "search"},  {"+0017/search", "17", "search"},
      {"17 /search", "17", "search"},   {"17/fs/read", "17", "fs/read"},  {"17/ search", "17", " search"},
      {" 0x1F /tool", "31", "tool"},    {"node-a/x/y", "node-a", "x/y"},  {"a/ ", "a", " "},
  };
  for (const auto& c : ok) {
    auto id = CapabilityId::parse(c.in);
    ASSERT_TRUE(id) << c.in;
    EXPECT_EQ(id->provider, c.provider) << c.in;
    EXPECT_EQ(id->capability, c.capability) << c.in;
  }
  // The message must quote the input untouched, blanks included. Where the slash is missing that
  // is reported first, so the empty text counts as a missing slash and not as an empty part.
  struct Bad {
    std::string in;
    std::string text;
  } bad[] = {
      {"17", "capability id `17` must be `provider/capability` (missing `/`)"},
      {"", "capability id `` must be `provider/capability` (missing `/`)"},
      {" x", "capability id ` x` must be `provider/capability` (missing `/`)"},
      {"/search", "capability id `/search` has an empty provider or capability"},
      {"17/", "capability id `17/` has an empty provider or capability"},
      {"   /b", "capability id `   /b` has an empty provider or capability"},
  };
  for (const auto& c : bad) {
    auto id = CapabilityId::parse(c.in);
    ASSERT_FALSE(id) << c.in;
    EXPECT_EQ(id.error().to_string(), c.text);
  }
}

TEST(CapabilityIdTest, MakeCanonicalisesOnlyTheProvider) {
  EXPECT_EQ(CapabilityId::make(" 0x11 ", "search"), *CapabilityId::parse("17/search"));
  CapabilityId odd = CapabilityId::make("a/b", "c");
  EXPECT_EQ(odd.display(), "a/b/c");
  // `make` accepts a slash in the provider, but `parse` splits "a/b/c" at the first one, giving
  // "a" and "b/c", so such an id does not survive a round trip through its display form.
  EXPECT_NE(*CapabilityId::parse(odd.display()), odd);
  EXPECT_EQ(CapabilityId::make("", "").display(), "/");
  // Both spell 2^64, one too large for 64 bits, so each stays as text and they remain different
  // ids.
  EXPECT_NE(CapabilityId::make("18446744073709551616", "t"), CapabilityId::make("0x1" + std::string(16, '0'), "t"));
}

std::uint64_t openssl_siphash13(const std::string& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EXPECT_NE(mac, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned char key[16] = {};
  size_t size = 8;
  // OpenSSL defaults to SipHash-2-4; one compression and three finalisation rounds must be asked
  // for.
  unsigned int c = 1, d = 3;
  // The parameters hold pointers to `size`, `c` and `d`, so these must stay alive until
  // EVP_MAC_init has read them.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d), OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
  unsigned char out[8];
  size_t n = 0;
  EXPECT_EQ(EVP_MAC_final(ctx, out, &n, sizeof out), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  std::uint64_t v = 0;
  // SipHash gives its result as little-endian bytes, so the last byte is shifted in first and
  // out[0] ends up lowest.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

TEST(CapabilityIdTest, StableHashIsSipHash13WithZeroKey) {
  EXPECT_EQ(stable_hash(CapabilityId::make("31", "tool")), openssl_siphash13("31\xfftool\xff"));
  // SipHash takes its input in 8-byte words, so lengths 0 to 39 meet every possible leftover, with
  // zero to four full words before it. The byte pattern passes 0x7F from the fifth byte on (4 * 37
  // + 11 = 159), which would expose a sign-extension mistake.
  for (size_t len = 0; len < 40; ++len) {
    std::string data(len, 'x');
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<char>(i * 37 + 11);
    EXPECT_EQ(siphash13_zero_key(data), openssl_siphash13(data)) << len;
  }
  EXPECT_EQ(stable_hash(*CapabilityId::parse(" 0x1F /tool")), stable_hash(CapabilityId::make("31", "tool")));
}

}  // namespace
}  // namespace orv::sdk
