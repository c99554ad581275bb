/*
 * Checks child seed derivation against the b3sum tool, run through a Python script, and root
 * fingerprints and scope names against fixed values. The b3sum comparison needs Python and b3sum
 * on the machine that runs the tests.
 */
#include "identity/child_identity.h"

#include <gtest/gtest.h>

#include "common/hash.h"
#include "common/hex.h"
#include "identity/root_fingerprint.h"
#include "identity/scope_names.h"
#include "identity/test_python.h"

namespace orv::identity {
namespace {

// b3sum's key-derivation mode is an independent implementation of BLAKE3.
std::string b3sum_derive(std::string_view context, const std::string& input_hex) {
  // The input travels as hex, so zero and non-ASCII bytes survive being pasted into the script
  // text.
  std::string script = "import subprocess, sys\n"
                       "r = subprocess.run(['b3sum', '--derive-key', '" + std::string(context) +
                       "', '--no-names'], input=bytes.fromhex('" + input_hex +
                       "'), capture_output=True, check=True)\n"
                       "sys.stdout.write(r.stdout.decode().split()[0])\n";
  return testing::run_python(script);
}

TEST(IdentityChildSeed, MatchesB3sumDeriveKeyOverSeedThenLabel) {
  std::array<uint8_t, 32> parent{};
  // Gives 1, 8, 15 and so on up to 218, all different, so a swapped or dropped byte changes the
  // result.
  for (size_t i = 0; i < 32; ++i) parent[i] = static_cast<uint8_t>(i * 7 + 1);
  // Covers an empty label, a separator character and UTF-8 bytes above 0x7f.
  for (std::string_view label : {"", "machine", "gateway/eu-1", "\xc3\xa9t\xc3\xa9"}) {
    auto child = derive_child_seed(parent, label);
    std::string input = hex::encode(parent) + hex::encode(orv::hash::as_bytes(label));
    EXPECT_EQ(hex::encode(child.array()), b3sum_derive(kChildSeedContext, input)) << label;
  }
}

TEST(IdentityChildSeed, LabelsAndParentsSeparateChildren) {
  std::array<uint8_t, 32> a{}, b{};
  // The parents differ in a single bit of the last byte.
  b[31] = 1;
  EXPECT_EQ(derive_child_seed(a, "machine").array(), derive_child_seed(a, "machine").array());
  EXPECT_NE(derive_child_seed(a, "machine").array(), derive_child_seed(a, "machinf").array());
  EXPECT_NE(derive_child_seed(a, "machine").array(), derive_child_seed(b, "machine").array());
}

// Values from Python: hashlib.sha256(label + root).hexdigest()[:16], upper
// case, grouped by four.
TEST(IdentityRootFingerprint, FirstEightBytesOfSha256OverLabelAndId) {
  EntityId descending;
  for (size_t i = 0; i < 32; ++i) descending.bytes[i] = static_cast<uint8_t>(255 - i);
  EXPECT_EQ(root_fingerprint(descending), "5E00-949E-09B9-FFA5");
  EXPECT_EQ(root_fingerprint(EntityId{}), "8527-E8FB-3A07-85D9");
}

TEST(IdentityScopeNames, NamesAndBits) {
  EXPECT_EQ(scope_bit("publish"), 1u);
  EXPECT_EQ(scope_bit("wildcard"), 16u);
  EXPECT_EQ(scope_bit("Publish"), std::nullopt);
  EXPECT_EQ(scope_bit(""), std::nullopt);
  // 0x12 is 2 + 16, and the names come back from the lowest bit up.
  EXPECT_EQ(scope_names(0x12), (std::vector<std::string_view>{"subscribe", "wildcard"}));
  // A bit without a name is left out and is no error.
  EXPECT_EQ(scope_names(0x20), std::vector<std::string_view>{});
  EXPECT_EQ(scope_names(0xffffffff).size(), 5u);
}

}  // namespace
}  // namespace orv::identity
