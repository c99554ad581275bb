/*
 * Reads ids as members of a small JSON record and checks the values, the error texts and that an
 * error carries a position.
 */
#include "identity/entity_id_json.h"

#include <gtest/gtest.h>

namespace orv::identity {
namespace {

struct Membership {
  OrgId owner_org;
  EntityId subject;
};

void decode_json(const json::Node& n, Membership& out) {
  json::RecordReader r(n, "struct Membership", 2);
  out.owner_org = r.required<OrgId>("owner_org");
  out.subject = r.required<EntityId>("subject");
}

TEST(IdentityIdJson, MembersDecodeAndRefuseWithPositions) {
  std::string org(64, 'a'), sub(64, '0');
  auto ok = json::read<Membership>(R"({"owner_org":")" + org + R"(","subject":")" + sub + R"("})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->owner_org.to_hex(), org);
  // 64 zero digits decode to 32 zero bytes, which equals a default id.
  EXPECT_EQ(ok->subject, EntityId());

  struct Case {
    std::string org, sub, message;
  };
  // 62 and 66 digits are valid hex for 31 and 33 bytes, so they reach the length check. 63 digits
  // fail earlier, and the text with 'g' has 64 characters so that the odd-length error does not
  // come first.
  std::vector<Case> cases = {
      {std::string(62, 'a'), sub, "org_id must be 32 bytes"},
      {org, std::string(66, 'a'), "entity_id must be 32 bytes"},
      {org, std::string(63, 'a'), "Odd number of digits"},
      {org, "g" + std::string(63, 'a'), "Invalid character 'g' at position 0"},
  };
  for (const auto& c : cases) {
    auto r = json::read<Membership>(R"({"owner_org":")" + c.org + R"(","subject":")" + c.sub + R"("})");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().line, 1u);
    // Columns count from 1, so 0 would mean that no position was set.
    EXPECT_GT(r.error().column, 0u);
  }
  auto number = json::read<Membership>(R"({"owner_org":1,"subject":")" + sub + R"("})");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message, "invalid type: integer `1`, expected a string of hex digits");
}

}  // namespace
}  // namespace orv::identity
