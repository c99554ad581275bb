// Tool lowering: ids that double as service names, the stable schema hash,
// the labels announced beside each tool, and the credential classifier.
#include "mcp/lowering.h"

#include <gtest/gtest.h>

#include "common/hash.h"
#include "common/hex.h"

namespace orv::mcp {
namespace {

// Throws on malformed JSON, so a slip in a test's literal ends that test with the reader's message
// and position instead of reading an empty result.
json::Value lowering_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error(v.error().to_string());
  return *v;
}

// Leaves title, description and output schema unset, so lowering such a tool takes the branches
// for absent members.
McpTool bare_tool(std::string name) {
  McpTool t;
  t.name = std::move(name);
  t.input_schema = json::Value(json::Object{});
  return t;
}

TEST(McpToolLowering, SafeNamesStandAndOthersAreRewritten) {
  // Dots and slashes between non-empty lower-case parts are already fit for a service name, so
  // these come back without a suffix.
  for (std::string_view name : {"get_weather", "fs/read_file", "a.b/c-d", "get.weather", "fs/read.file"}) {
    EXPECT_EQ(derive_tool_id(name), name);
  }
  // Capitals are lowered, the space becomes '_', and then '_' plus six hex digits follow. Other
  // tests repeat this id, so a change in the derivation breaks them too.
  EXPECT_EQ(derive_tool_id("Get Weather"), "get_weather_13e290");
  struct Case {
    std::string_view name;
    std::string_view prefix;
  };
  // Each prefix includes the '_' that separates the discriminator. In "a/./b" the slashes and the
  // dot all turn into '_', giving "a___b" and then the separator, although both characters are
  // kept in a safe name. The two bytes of é give one '_', so replacement goes by character, and an
  // empty name yields just the separator and the digits. "Get_weather" differs from the safe
  // "get_weather" only by its suffix.
  for (const Case& c : std::vector<Case>{{"a//b", "a__b_"},
                                         {"/a", "_a_"},
                                         {"a/", "a__"},
                                         {"a/./b", "a___b_"},
                                         {"a/../b", "a____b_"},
                                         {".", "__"},
                                         {"", "_"},
                                         {"Get_weather", "get_weather_"},
                                         {"caf\xC3\xA9", "caf__"}}) {
    const std::string id = derive_tool_id(c.name);
    SCOPED_TRACE(std::string(c.name));
    // Demands exactly six digits, so a discriminator that lost its leading zeros would fail here.
    // It is an ASSERT because the checks below index past the prefix.
    ASSERT_EQ(id.size(), c.prefix.size() + 6);
    EXPECT_TRUE(id.starts_with(c.prefix)) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", c.prefix.size()), std::string::npos) << id;
  }
}

TEST(McpToolLowering, DiscriminatorIsSipHashOfTheNameAndAMarkerByte) {
  // The suffix is the low 24 bits of SipHash-1-3 (zero key) over name + 0xFF.
  const std::string name = "Search Docs";
  // The marker byte is part of the hashed input; hashing the bare name would give another suffix.
  std::string input = name + '\xFF';
  const uint64_t h = hash::siphash13(0, 0, hash::Bytes(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  char want[8];
  // Pads to six digits: a masked value of 0x2a would print as "00002a". With the terminating NUL
  // that takes seven of the eight bytes.
  std::snprintf(want, sizeof want, "%06llx", static_cast<unsigned long long>(h & 0xFFFFFF));
  EXPECT_EQ(derive_tool_id(name), "search_docs_" + std::string(want));
}

TEST(McpToolLowering, LongNamesAreCutTo200Bytes) {
  const std::string long_name(250, 'a');
  // The suffix counts toward the limit: 193 bytes of name, one '_' and six digits make 200.
  const std::string id = derive_tool_id(long_name);
  EXPECT_EQ(id.size(), 200u);
  EXPECT_EQ(id.substr(0, 193), std::string(193, 'a'));
  EXPECT_EQ(id[193], '_');
  // The limit is inclusive. A safe name of 200 bytes stands as it is, while one of 201 is cut to
  // 193 and given a suffix.
  EXPECT_EQ(derive_tool_id(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(derive_tool_id(std::string(201, 'a')).size(), 200u);
}

TEST(McpSchemaHash, KnownVectorsAndCanonicalOrder) {
  // The same digest stands in the sample record of records_test.cpp, whose input schema is also
  // {}.
  EXPECT_EQ(bridged_schema_hash(lowering_json("{}")), "c037b78fe4d5b8306d697512856dbcab");
  // This schema and the next differ in key order and in the order of "required", and must share
  // one digest, as neither changes what the schema accepts.
  EXPECT_EQ(bridged_schema_hash(lowering_json(R"({"type":"object","required":["b","a"]})")),
            "5db9b1b186356f1b19b9396357c8471b");
  EXPECT_EQ(bridged_schema_hash(lowering_json(R"({"required":["a","b"],"type":"object"})")),
            "5db9b1b186356f1b19b9396357c8471b");
  // A non-string element keeps the list's order; other string lists keep theirs.
  EXPECT_NE(bridged_schema_hash(lowering_json(R"({"required":["b","a",1]})")),
            bridged_schema_hash(lowering_json(R"({"required":["a","b",1]})")));
  // Only "required" is treated as a set; "enum" is hashed in the order given.
  EXPECT_NE(bridged_schema_hash(lowering_json(R"({"enum":["b","a"]})")),
            bridged_schema_hash(lowering_json(R"({"enum":["a","b"]})")));
  // Arrays directly inside a "required" array are not sorted.
  EXPECT_NE(bridged_schema_hash(lowering_json(R"({"required":[["b","a"]]})")),
            bridged_schema_hash(lowering_json(R"({"required":[["a","b"]]})")));
}

TEST(McpSchemaHash, HashesTheCanonicalTextWithBlake2s) {
  // Independent of our own writer: the canonical text written out by hand.
  const std::string canonical = R"({"a":1.5,"b":[3,"\u0001/é"],"c":{"x":null,"y":-2}})";
  // The canonical text keeps é as raw UTF-8 and the control character as an escape, while the
  // input's "\/" becomes a plain slash. The 32-byte digest is cut to 16 bytes, hence 32 hex
  // digits.
  const auto d = hash::blake2s(hash::Bytes(reinterpret_cast<const uint8_t*>(canonical.data()), canonical.size()));
  EXPECT_EQ(bridged_schema_hash(lowering_json(R"({ "c": {"y": -2, "x": null}, "b": [3, "\u0001\/é"], "a": 1.5 })")),
            hex::encode(std::span<const uint8_t>(d.data(), 16)));
}

TEST(McpToolLowering, DescriptorAndLabels) {
  McpTool t = bare_tool("Get Weather");
  t.title = "Weather now";
  t.description = "weather";
  t.output_schema = lowering_json(R"({"type":"string"})");
  t.input_schema = lowering_json(R"({"type":"object","properties":{"city":{"type":"string"}}})");
  LoweringContext ctx;
  ctx.credential_status = CredentialStatus::ExternalApi;
  ctx.substitutable = true;
  // Prices the tool under both its MCP name and its derived id. Only the first may be used, so
  // "ignored" must not turn up in the results.
  ctx.pricing = {{"Get Weather", R"({"object":"orv.pricing.terms@1"})"}, {"get_weather_13e290", "ignored"}};
  const LoweredTool l = lower_tool_descriptor(t, ctx);
  EXPECT_EQ(l.tool_id(), "get_weather_13e290");
  EXPECT_EQ(l.mcp_name, "Get Weather");
  EXPECT_EQ(l.descriptor.name, "Weather now");
  // The context has no server version, and an empty one is announced as "0".
  EXPECT_EQ(l.descriptor.version, "0");
  // The source text had "type" before "properties"; the rendered text has its keys sorted.
  EXPECT_EQ(l.descriptor.input_schema, R"({"properties":{"city":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(l.descriptor.output_schema, R"({"type":"string"})");
  EXPECT_EQ(l.descriptor.pricing_terms, R"({"object":"orv.pricing.terms@1"})");
  const std::map<std::string, std::string> want = {
      {"tool::get_weather_13e290::compat_tier", "mcp_bridge"},
      {"tool::get_weather_13e290::credential_status", "external_api"},
      {"tool::get_weather_13e290::invocation_scope", "same_root_identity"},
      {"tool::get_weather_13e290::pricing_terms", R"({"object":"orv.pricing.terms@1"})"},
      {"tool::get_weather_13e290::substitutability", "provider_equivalent"},
      {"tool::get_weather_13e290::visibility", "owner_only"},
  };
  // Compares the whole map, so a label that is added, dropped or renamed fails here.
  EXPECT_EQ(l.bridge_metadata, want);

  // Pricing keyed by the derived id prices nothing.
  LoweringContext by_id;
  by_id.pricing = {{"get_weather_13e290", "x"}};
  const LoweredTool unpriced = lower_tool_descriptor(bare_tool("Get Weather"), by_id);
  EXPECT_FALSE(unpriced.descriptor.pricing_terms);
  EXPECT_FALSE(unpriced.bridge_metadata.contains("tool::get_weather_13e290::pricing_terms"));
  EXPECT_FALSE(unpriced.descriptor.output_schema);
}

TEST(McpToolLowering, LoweredJsonHasSortedKeysAndNullsForAbsentSchemas) {
  // "annotations" is an unknown member and must be skipped, not refused. There is no inputSchema
  // either, which leaves the schema null.
  auto entry = read_mcp_tool(R"({"name":"read_file","title":"Read file","annotations":{"x":1}})");
  ASSERT_TRUE(entry) << entry.error().to_string();
  LoweringContext ctx;
  const std::string got = lowered_tool_json(lower_tool_descriptor(*entry, ctx));
  // The missing input schema appears as the string "null", because the descriptor holds schema
  // text, whereas the missing output schema is a JSON null. Absent pricing terms leave no member
  // at all.
  EXPECT_EQ(got,
            R"({"bridge_metadata":{"tool::read_file::compat_tier":"mcp_bridge","tool::read_file::credential_status":"unknown",)"
            R"("tool::read_file::invocation_scope":"same_root_identity","tool::read_file::substitutability":"provider_local",)"
            R"("tool::read_file::visibility":"owner_only"},"descriptor":{"description":null,"estimated_time_ms":0,)"
            R"("input_schema":"null","name":"Read file","node_count":0,"output_schema":null,"requires":[],)"
            R"("stateless":false,"streaming":false,"tags":[],"tool_id":"read_file","version":"0"},)"
            R"("mcp_name":"read_file","tool_id":"read_file"})");
}

TEST(McpToolLowering, EntryReaderMessages) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Columns count from 1 and show where the reader stopped: a missing field is reported at the
  // closing brace (13), and a duplicate at the end of the second key (18), before its value is
  // read.
  for (const Case& c : std::vector<Case>{
           {R"({"title":"x"})", "missing field `name` at line 1 column 13"},
           {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
           {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
           {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
       }) {
    auto r = read_mcp_tool(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(McpCredentialClassifier, Table) {
  using P = std::pair<std::string, std::string>;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::vector<P> envs;
    CredentialStatus want;
  };
  // A telling variable name outranks a known package: server-github alone gives ExternalApi, but
  // with GITHUB_TOKEN it gives Credentialed. Names match in any letter case, and KEYBOARD_LAYOUT
  // counts although its value is just "us". The package is also found inside a path, while the
  // bare word "github" is not enough.
  for (const Case& c : std::vector<Case>{
           {"node", {"server-filesystem"}, {{"PATH", "/bin"}, {"HOME", "/root"}}, CredentialStatus::Unknown},
           {"node", {}, {{"github_token", "x"}}, CredentialStatus::Credentialed},
           {"node", {}, {{"KEYBOARD_LAYOUT", "us"}}, CredentialStatus::Credentialed},
           {"node", {}, {{"OAUTH_CLIENT_ID", "x"}}, CredentialStatus::Credentialed},
           {"npx", {"server-github"}, {}, CredentialStatus::ExternalApi},
           {"npx", {"server-github"}, {{"GITHUB_TOKEN", "x"}}, CredentialStatus::Credentialed},
           {"/opt/@mcp/Server-GitHub/bin", {}, {}, CredentialStatus::ExternalApi},
           {"github", {}, {}, CredentialStatus::Unknown},
       }) {
    auto r = classify_credentials(c.program, c.args, c.envs, CredentialOverride::Detect, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.program;
  }
  // Raising the label needs no force; lowering it to None does.
  EXPECT_EQ(*classify_credentials("x", {}, {}, CredentialOverride::Credentialed, false), CredentialStatus::Credentialed);
  EXPECT_EQ(*classify_credentials("x", {}, {}, CredentialOverride::NoCredentials, true), CredentialStatus::None);
  auto refused = classify_credentials("x", {}, {}, CredentialOverride::NoCredentials, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "--no-credentials lowers the credential status; pass --force to confirm");
}

TEST(McpToolLowering, BlankNames) {
  EXPECT_TRUE(is_blank_tool_name(""));
  // Covers white space beyond ASCII: U+3000 and U+00A0, given as their UTF-8 bytes.
  EXPECT_TRUE(is_blank_tool_name(" \t\xE3\x80\x80\xC2\xA0"));
  EXPECT_FALSE(is_blank_tool_name(" a "));
}

}  // namespace
}  // namespace orv::mcp
