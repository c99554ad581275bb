/*
 * Pins the text grammar of capability tags by parsing strings, checking the kind and fields they
 * give, and rendering them back to the same text. Tag::parse accepts reserved prefixes such as
 * "scope:", while Tag::from_str refuses them as user input. The other tests fix equality, the sort
 * order and the helpers that split off a reserved prefix or an axis. Matching is case-sensitive,
 * and text with neither a reserved prefix nor an axis becomes a Legacy tag.
 */
#include "behavior/tag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace orv::behavior {
namespace {

// Goes through parse rather than from_str so that reserved texts such as "scope:x" can be built
// too. Pass only texts that parse, because the result is dereferenced whatever the expectation
// found.
Tag parse_tag(std::string s) {
  auto t = Tag::parse(std::move(s));
  EXPECT_TRUE(t);
  return *t;
}

TEST(BehaviorTag, ParsesEachForm) {
  struct Row {
    const char* text;
    Tag::Kind kind;
    // Compared only for Namespaced and KeyValue rows; in the other rows Hardware is filler.
    TagAxis axis;
    const char* key_or_prefix;
    const char* value_or_body;
    bool colon;
  };
  using K = Tag::Kind;
  using A = TagAxis;
  // The first '=' or ':' after the axis splits key from value: "hardware.gpu=a:b" has the value
  // "a:b" and "hardware.gpu:a=b" has "a=b". A trailing '=' still makes a KeyValue with an empty
  // value, unlike the bare "hardware.gpu".
  const Row rows[] = {
      {"scope:tenant:acme", K::Reserved, A::Hardware, "scope:", "tenant:acme", false},
      {"heat:", K::Reserved, A::Hardware, "heat:", "", false},
      {"heat", K::Legacy, A::Hardware, "heat", "", false},
      {"duzarirad:blob", K::Reserved, A::Hardware, "duzarirad:", "blob", false},
      {"fork-of:x", K::Reserved, A::Hardware, "fork-of:", "x", false},
      {"causal:", K::Reserved, A::Hardware, "causal:", "", false},
      {"duzarirad.blob=1", K::KeyValue, A::Duzarirad, "blob", "1", false},
      {"hardware.gpu", K::Namespaced, A::Hardware, "gpu", "", false},
      {"hardware.gpu=", K::KeyValue, A::Hardware, "gpu", "", false},
      {"hardware.gpu=a:b", K::KeyValue, A::Hardware, "gpu", "a:b", false},
      {"hardware.gpu:a=b", K::KeyValue, A::Hardware, "gpu", "a=b", true},
      {"hardware.gpu.vendor=nvidia", K::KeyValue, A::Hardware, "gpu.vendor", "nvidia", false},
      {"hardware.", K::Namespaced, A::Hardware, "", "", false},
      {"hardware.=1", K::KeyValue, A::Hardware, "", "1", false},
      {"devices.x", K::Namespaced, A::Devices, "x", "", false},
      {"software.os", K::Namespaced, A::Software, "os", "", false},
      {"device.x", K::Legacy, A::Hardware, "device.x", "", false},
      {"HARDWARE.x", K::Legacy, A::Hardware, "HARDWARE.x", "", false},
      {"Hardware.x", K::Legacy, A::Hardware, "Hardware.x", "", false},
      {"gpu.vendor", K::Legacy, A::Hardware, "gpu.vendor", "", false},
      {"gpu-box", K::Legacy, A::Hardware, "gpu-box", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    Tag t = parse_tag(r.text);
    EXPECT_EQ(t.kind(), r.kind);
    EXPECT_EQ(t.render(), r.text);
    switch (r.kind) {
      case K::Reserved:
        EXPECT_EQ(t.prefix(), r.key_or_prefix);
        EXPECT_EQ(t.body(), r.value_or_body);
        break;
      case K::Legacy:
        EXPECT_EQ(t.render(), r.key_or_prefix);
        break;
      // Namespaced and KeyValue share these checks, so a Namespaced tag must report an empty value
      // and no colon.
      default:
        EXPECT_EQ(t.axis(), r.axis);
        EXPECT_EQ(t.key(), r.key_or_prefix);
        EXPECT_EQ(t.value(), r.value_or_body);
        EXPECT_EQ(t.uses_colon(), r.colon);
    }
  }
}

TEST(BehaviorTag, RefusesEmptyAndHostReservedPrefixes) {
  EXPECT_EQ(Tag::parse("").error().message, "capability tag must be non-empty");
  EXPECT_EQ(Tag::from_str("").error().kind, TagErrorKind::Empty);
  auto r = Tag::from_str("scope:tenant:acme");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TagErrorKind::ReservedPrefix);
  EXPECT_EQ(r.error().message,
            "tag \"scope:tenant:acme\" starts with reserved prefix \"scope:\"; user code cannot emit "
            "reserved-prefix tags");
  EXPECT_EQ(Tag::from_str("heat:\"x\\").error().message,
            "tag \"heat:\\\"x\\\\\" starts with reserved prefix \"heat:\"; user code cannot emit reserved-prefix tags");
  EXPECT_TRUE(Tag::from_str("duzarirad.x"));
  EXPECT_TRUE(Tag::from_str("scopes"));
}

TEST(BehaviorTag, EqualityKeepsTheSeparatorAndOrderSortsByAlternativeThenFields) {
  EXPECT_NE(parse_tag("hardware.gpu=1"), parse_tag("hardware.gpu:1"));
  // '=' sorts before ':' although its byte value is higher (0x3D against 0x3A), so comparing
  // rendered texts would not give this order.
  EXPECT_LT(parse_tag("hardware.gpu=1"), parse_tag("hardware.gpu:1"));
  std::vector<Tag> v = {parse_tag("legacy"), parse_tag("hardware.b"), parse_tag("hardware.a=1"), parse_tag("scope:x")};
  std::sort(v.begin(), v.end());
  std::vector<std::string> texts;
  for (const Tag& t : v) texts.push_back(t.render());
  // Kind outranks the fields: Namespaced, KeyValue, Reserved, Legacy. That puts "hardware.b" ahead
  // of "hardware.a=1".
  EXPECT_EQ(texts, (std::vector<std::string>{"hardware.b", "hardware.a=1", "scope:x", "legacy"}));
  // Axis before key; key before value; byte-wise with the shorter first.
  EXPECT_LT(parse_tag("software.a"), parse_tag("devices.a"));
  EXPECT_LT(parse_tag("hardware.z=1"), parse_tag("software.a=1"));
  EXPECT_LT(parse_tag("hardware.ab=2"), parse_tag("hardware.abc=1"));
  // Values compare as text, not as numbers: '1' is below '8'.
  EXPECT_LT(parse_tag("hardware.a=16"), parse_tag("hardware.a=8"));
  EXPECT_LT(parse_tag("heat:z"), parse_tag("scope:a"));
}

TEST(BehaviorTag, ReservedPrefixAndAxisSplitting) {
  EXPECT_EQ(reserved_tag_prefix("scope:"), "scope:");
  EXPECT_EQ(reserved_tag_prefix("scope"), std::nullopt);
  EXPECT_EQ(reserved_tag_prefix("duzarirad.x"), std::nullopt);
  auto a = parse_tag_axis("software.os");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, TagAxis::Software);
  EXPECT_EQ(a->second, "os");
  EXPECT_FALSE(parse_tag_axis("os"));
  EXPECT_FALSE(parse_tag_axis("Software.os"));
  // An axis with nothing after the dot still splits, leaving an empty rest.
  EXPECT_EQ(parse_tag_axis("devices.").value().second, "");
}

}  // namespace
}  // namespace orv::behavior
