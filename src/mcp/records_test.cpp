// The records the two sides of the bridge exchange: bridged tool records
// and their reader, describe requests and answers, tool results and the
// argument type checks, and the failure document of refused paid calls.
#include <gtest/gtest.h>

#include "mcp/bridged_tool.h"
#include "mcp/describe.h"
#include "a2a/failure_schematic.h"
#include "mcp/tool_result.h"

namespace orv::mcp {
namespace {

// Throws on malformed JSON, so a mistake in a literal fails the test with the parser's message.
json::Value record_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error(v.error().to_string());
  return *v;
}

// Holds the members a record must have plus schema_hash, and leaves out description, output_schema
// and pricing_terms. Tests below edit it by searching for exact pieces of its text, so spacing,
// labels and the digest must change together with those searches.
constexpr std::string_view kRecord =
    R"({"tool_id":"t","name":"T","input_schema":{},"version":"1","compat_tier":"mcp_bridge",)"
    R"("credential_status":"unknown","substitutability":"provider_local","visibility":"owner_only",)"
    R"("invocation_scope":"same_root_identity","schema_hash":"c037b78fe4d5b8306d697512856dbcab"})";

// Puts text just before the closing brace, so the argument must begin with a comma:
// with(R"(,"x":1)") yields a record ending in ,"x":1}.
std::string with(std::string_view extra) {
  std::string r(kRecord);
  r.insert(r.size() - 1, extra);
  return r;
}

TEST(McpBridgedToolRecord, FromLoweredRoundTripsThroughTheReader) {
  McpTool t;
  t.name = "Get Weather";
  t.description = "d";
  t.input_schema = record_json(R"({"type":"object","required":["b","a"]})");
  t.output_schema = record_json(R"({"type":"string"})");
  LoweringContext ctx;
  ctx.server_version = "2.1";
  ctx.pricing = {{"Get Weather", "{\"p\":1}"}};
  auto info = BridgedToolInfo::from_lowered(lower_tool_descriptor(t, ctx));
  ASSERT_TRUE(info) << info.error();
  // The digest equals that of the same schema with "required" sorted. The schema itself must still
  // travel as ["b","a"], which the check of the written text below confirms: sorting serves the
  // hash only.
  EXPECT_EQ(info->schema_hash, "5db9b1b186356f1b19b9396357c8471b");
  EXPECT_EQ(info->credential_status, "unknown");
  const std::string text = write_describe_response({*info});
  // The tool has no title, so its MCP name serves as the display name. The schema's keys come out
  // in byte order, while the record's own members keep a fixed order of their own.
  EXPECT_TRUE(text.starts_with(R"({"tools":[{"tool_id":"get_weather_13e290","name":"Get Weather","description":"d",)"
                               R"("input_schema":{"required":["b","a"],"type":"object"},"output_schema":{"type":"string"},)"
                               R"("version":"2.1","compat_tier":"mcp_bridge",)"))
      << text;
  // Pricing terms are carried as a string holding JSON text, hence the escaped quotes, and come
  // last in the record.
  EXPECT_TRUE(text.ends_with(R"("pricing_terms":"{\"p\":1}"}]})")) << text;
  auto back = read_describe_response(text);
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->size(), 1u);
  // Whole-record equality, so a member that the writer or the reader drops shows up here.
  EXPECT_EQ((*back)[0], *info);

  LoweredTool broken = lower_tool_descriptor(t, {});
  // The descriptor keeps schemas as text and from_lowered has to parse them again. Text that does
  // not parse must give an error naming the tool, not a record without a schema.
  broken.descriptor.input_schema = "{";
  auto refused = BridgedToolInfo::from_lowered(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "bridged tool get_weather_13e290 has a malformed input schema: EOF while parsing an object at line 1 column 1");
}

TEST(McpBridgedToolReader, AcceptsAndRefuses) {
  struct Case {
    std::string tools;
    std::string error;  // empty: accepted
  };
  // A record may also come as an array, with its members by position. The eleven elements up to
  // invocation_scope are required; schema_hash and pricing_terms may follow, which makes thirteen
  // at most.
  const std::string eleven =
      R"(["t","T",null,{},null,"1","mcp_bridge","x","provider_local","owner_only","same_root_identity"])";
  const std::string ten = R"(["t","T",null,{},null,"1","mcp_bridge","x","provider_local","owner_only"])";
  // Drops the closing bracket and appends the two optional elements with a new one. The variants
  // below are built the same way.
  const std::string thirteen = eleven.substr(0, eleven.size() - 1) + R"(,"h",null])";
  const std::string fourteen = eleven.substr(0, eleven.size() - 1) + R"(,"h",null,1])";
  const std::string trailing_comma = eleven.substr(0, eleven.size() - 1) + R"(,"h",null,])";
  // Errors in the array form point at the place where reading stopped. Ten elements fail at the
  // inner closing bracket, column 74. A fourteenth element and a trailing comma both fail at
  // column 105, the first character after the comma that follows the thirteenth element. In the
  // object form, the first required member that is absent is the one reported, here `version`.
  for (const Case& c : std::vector<Case>{
           {"[" + with(R"(,"owner":{"a":[1]})") + "]", ""},
           {"[" + with(R"(,"description":null,"output_schema":null,"pricing_terms":null)") + "]", ""},
           {"[" + eleven + "]", ""},
           {"[]", ""},
           {"[" + ten + "]", "invalid length 10, expected struct BridgedToolInfo with 13 elements at line 1 column 74"},
           {"[" + thirteen + "]", ""},
           {"[" + fourteen + "]", "trailing characters at line 1 column 105"},
           {"[" + trailing_comma + "]", "trailing comma at line 1 column 105"},
           {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
           {R"([{"tool_id":"t","name":"a","name":"b"}])", "duplicate field `name` at line 1 column 33"},
           {R"([{"tool_id":"t","name":"T","input_schema":{}}])", "missing field `version` at line 1 column 45"},
           {"[5]", "invalid type: integer `5`, expected struct BridgedToolInfo at line 1 column 2"},
           {"", "EOF while parsing a value at line 1 column 0"},
       }) {
    auto r = read_bridged_tools(c.tools);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r) << c.tools << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.tools;
      EXPECT_EQ(r.error().to_string(), c.error) << c.tools;
    }
  }
  // Free-text labels pass unchanged; a missing hash is empty, a null one refused.
  std::string rec(kRecord);
  // Nine is the length of "unknown" with its quotes.
  rec.replace(rec.find("\"unknown\""), 9, "\"someday\"");
  auto r = read_bridged_tools("[" + rec + "]");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].credential_status, "someday");
  std::string no_hash(kRecord);
  // Removes the member together with its leading comma, so the rest stays valid JSON and the test
  // is about the absent member alone.
  no_hash.erase(no_hash.find(R"(,"schema_hash")"), std::string_view(R"(,"schema_hash":"c037b78fe4d5b8306d697512856dbcab")").size());
  auto nh = read_bridged_tools("[" + no_hash + "]");
  ASSERT_TRUE(nh) << nh.error().to_string();
  EXPECT_EQ((*nh)[0].schema_hash, "");
  std::string null_hash = no_hash;
  // Absent and null differ for this member, unlike description, output_schema and pricing_terms,
  // where null is accepted as none.
  null_hash.insert(null_hash.size() - 1, R"(,"schema_hash":null)");
  EXPECT_FALSE(read_bridged_tools("[" + null_hash + "]"));
  // "input_schema": null is a value, "output_schema": null means none.
  std::string null_input(kRecord);
  // Seventeen is the length of the piece "input_schema":{} being replaced.
  null_input.replace(null_input.find(R"("input_schema":{})"), 17, R"("input_schema":null)");
  auto ni = read_bridged_tools("[" + null_input + "]");
  ASSERT_TRUE(ni);
  EXPECT_TRUE((*ni)[0].input_schema.is_null());
}

TEST(McpBridgedToolReader, NestingLimit) {
  // The response object, the tools array and the record already make three levels, so 124 more
  // reach 127, which is accepted. The 125 below reach 128 and are refused. The nesting sits in an
  // unknown member, so skipped values count toward the limit too.
  std::string deep_ok = "[" + with(R"(,"x":)" + std::string(124, '[') + std::string(124, ']')) + "]";
  EXPECT_TRUE(read_describe_response(R"({"tools":)" + deep_ok + "}"));
  std::string deep = "[" + with(R"(,"x":)" + std::string(125, '[') + std::string(125, ']')) + "]";
  auto r = read_describe_response(R"({"tools":)" + deep + "}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("recursion limit exceeded")) << r.error().to_string();
}

TEST(McpSmallReaders, BoolAndValueArray) {
  // White space around the literal is allowed.
  EXPECT_EQ(read_json_bool(" true "), true);
  EXPECT_EQ(read_json_bool("false"), false);
  // No conversion from strings: "true" in quotes is a string and is refused.
  EXPECT_EQ(read_json_bool(R"("true")").error().message, R"(invalid type: string "true", expected a boolean)");
  // A misspelt literal is not an identifier; one cut short runs out of input.
  for (auto [text, message] : {std::pair{"trux", "expected ident"}, std::pair{"flase", "expected ident"},
                               std::pair{"tru", "EOF while parsing a value"},
                               std::pair{"fals", "EOF while parsing a value"}}) {
    auto r = read_json_bool(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
  // With no input at all the position is column 0, as no character was read.
  EXPECT_EQ(read_json_bool("").error().to_string(), "EOF while parsing a value at line 1 column 0");
  auto a = read_json_value_array(R"([1,"x",{"a":null}])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 3u);
  EXPECT_EQ(read_json_value_array("{}").error().message, "invalid type: map, expected a sequence");
  // The same strictness must hold for a boolean inside a larger document.
  auto bad = read_call_tool_result(R"({"content":[],"isError":"true"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("invalid type: string \"true\", expected a boolean"));
}

TEST(McpDescribeRequestCodec, Table) {
  // An unset id is left out altogether, not written as null, though the reader takes either.
  EXPECT_EQ(write_describe_request({}), "{}");
  EXPECT_EQ(write_describe_request({"a\"b"}), R"({"tool_id":"a\"b"})");
  struct Case {
    std::string_view body;
    std::optional<std::string> tool_id;
    std::string_view error;
  };
  // An empty body, {}, [] and a null id all read as a request without a filter. The array form
  // gives the id by position, and unknown members are skipped. Anything after the document is
  // refused, as in the stray {} at column 17, and so is a repeated key, even though its value
  // could be read.
  for (const Case& c : std::vector<Case>{
           {"", std::nullopt, ""},
           {"{}", std::nullopt, ""},
           {R"({"tool_id":null})", std::nullopt, ""},
           {R"( {"tool_id":"x","other":[1]} )", "x", ""},
           {R"(["x"])", "x", ""},
           {"[]", std::nullopt, ""},
           {R"({"tool_id":"x"} {})", std::nullopt, "trailing characters at line 1 column 17"},
           {R"({"tool_id":"x","tool_id":"y"})", std::nullopt, "duplicate field `tool_id` at line 1 column 24"},
           {R"({"tool_id":5})", std::nullopt, "invalid type: integer `5`, expected a string at line 1 column 12"},
       }) {
    auto r = read_describe_request(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
      EXPECT_EQ(r->tool_id, c.tool_id) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().to_string(), c.error) << c.body;
    }
  }
}

// Copies the sample record and changes only the id, so catalog entries can be told apart by it. It
// relies on kRecord being readable.
BridgedToolInfo record_info(std::string id) {
  auto r = read_bridged_tools("[" + std::string(kRecord) + "]");
  auto t = (*r)[0];
  t.tool_id = std::move(id);
  return t;
}

// Flattens the outcome's alternatives into one text and one number: a response gives its status,
// an application error its code, and a handler error its message with the fixed number 6. A
// further alternative in the variant would make the last std::get throw.
std::string body_text(const rpc::HandlerOutcome& o, uint16_t* code) {
  if (auto* r = std::get_if<rpc::RpcResponse>(&o)) {
    *code = r->status;
    return {r->body.begin(), r->body.end()};
  }
  if (auto* a = std::get_if<rpc::HandlerAppError>(&o)) {
    *code = a->code;
    return {a->body.begin(), a->body.end()};
  }
  *code = 6;
  return std::get<rpc::HandlerError>(o).message;
}

TEST(McpWrapCatalogDescribe, AdmissionFilterAndErrors) {
  WrapCatalog catalog;
  // The caller is the number that the admission scopes below are matched against.
  auto describe = [&](std::string_view body, uint64_t caller, uint16_t* code) {
    return body_text(catalog.describe(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()), caller), code);
  };
  uint16_t code = 0;
  // The catalog starts out empty, so no scope admits this caller. That is a refusal with 0x8001,
  // not an empty list.
  EXPECT_EQ(describe("{}", 1, &code), "caller root identity does not match owner scope");
  EXPECT_EQ(code, 0x8001);
  auto snap = std::make_shared<CatalogSnapshot>();
  // Admits caller 1 only. The next entry admits caller 2 only and repeats the id "shared"; the
  // third names nobody but is open to everyone.
  snap->push_back(CatalogEntry{{record_info("a"), record_info("shared")}, AdmissionScope{{1}, false}});
  snap->push_back(CatalogEntry{{record_info("shared")}, AdmissionScope{{2}, false}});
  snap->push_back(CatalogEntry{{record_info("open")}, AdmissionScope{{}, true}});
  catalog.replace(snap);
  // Joins the ids in the order received, each followed by a comma, so a check covers content,
  // order and duplicates at once.
  auto ids = [&](std::string_view body, uint64_t caller) {
    uint16_t c = 0;
    auto text = describe(body, caller, &c);
    EXPECT_EQ(c, 0) << text;
    std::string out;
    auto tools = read_describe_response(text);
    EXPECT_TRUE(tools);
    if (tools) {
      for (const auto& t : *tools) out += t.tool_id + ",";
    }
    return out;
  };
  // Caller 1 sees "shared" once, from its own entry; the copy in caller 2's entry stays hidden.
  // The open entry is added for both callers.
  EXPECT_EQ(ids("", 1), "a,shared,open,");
  EXPECT_EQ(ids(R"({"tool_id":null})", 2), "shared,open,");
  EXPECT_EQ(ids(R"({"tool_id":"shared"})", 1), "shared,");
  // Caller 3 is admitted by the open entry alone, so an id that matches nothing gives an empty
  // list, not an error.
  EXPECT_EQ(ids(R"({"tool_id":"nothing"})", 3), "");
  // Caller 1 is admitted, so what fails here is the body. It has a code of its own, 0x8002, and
  // carries the reader's message after a fixed prefix.
  EXPECT_EQ(describe(R"({"tool_id":"a"}x)", 1, &code), "invalid describe request: trailing characters at line 1 column 16");
  EXPECT_EQ(code, 0x8002);
  EXPECT_EQ(describe(R"({"tool_id":"a","tool_id":"b"})", 1, &code),
            "invalid describe request: duplicate field `tool_id` at line 1 column 24");
  EXPECT_EQ(code, 0x8002);
}

TEST(McpToolResults, WriterAndTypeChecks) {
  CallToolResult r;
  r.content.push_back(record_json(R"({"type":"text","text":"hi"})"));
  // isError is written even when false, while structuredContent is left out when unset.
  EXPECT_EQ(*call_tool_result_to_json(r), R"({"content":[{"type":"text","text":"hi"}],"isError":false})");
  r.structured_content = record_json(R"({"n":1})");
  r.is_error = true;
  EXPECT_EQ(*call_tool_result_to_json(r), R"({"content":[{"type":"text","text":"hi"}],"isError":true,"structuredContent":{"n":1}})");
  auto back = read_call_tool_result(*call_tool_result_to_json(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // A null structuredContent reads as none, so it would be left out when written again.
  auto null_sc = read_call_tool_result(R"({"content":[],"isError":false,"structuredContent":null})");
  ASSERT_TRUE(null_sc);
  EXPECT_FALSE(null_sc->structured_content);
  // Items without text and items that are not objects are skipped, and the texts are joined
  // without a separator.
  EXPECT_EQ(join_text_content({record_json(R"({"type":"text","text":"a"})"), record_json(R"({"type":"image"})"),
                               record_json("1"), record_json(R"({"type":"text","text":"b"})")}),
            "ab");
  EXPECT_EQ(*call_tool_result_to_json(call_tool_result_from_error_text("boom")),
            R"({"content":[{"type":"text","text":"boom"}],"isError":true})");

  struct Case {
    std::string_view type;
    std::string_view value;
    bool matches;
  };
  // An integer must be written without a fraction, so 7.0 does not match, while 2^64-1 still does.
  // Type names are case-sensitive, and an unknown one such as "Integer" or "float" matches any
  // value, so it causes no refusal.
  for (const Case& c : std::vector<Case>{{"integer", "7", true},
                                         {"integer", "-7", true},
                                         {"integer", "18446744073709551615", true},
                                         {"integer", "7.5", false},
                                         {"integer", "7.0", false},
                                         {"number", "7", true},
                                         {"number", "-7", true},
                                         {"number", "7.5", true},
                                         {"Integer", "\"x\"", true},
                                         {"float", "null", true},
                                         {"string", "1", false},
                                         {"null", "null", true},
                                         {"boolean", "0", false},
                                         {"array", "[]", true},
                                         {"object", "[]", false}}) {
    EXPECT_EQ(json_value_matches_type(c.type, record_json(c.value)), c.matches) << c.type << " " << c.value;
  }
  EXPECT_EQ(describe_declared_types(record_json(R"("string")")), "`string`");
  EXPECT_EQ(describe_declared_types(record_json(R"(["string","null"])")), "`string` or `null`");
  // Elements that are not strings are passed over, so only `x` is named. When the declaration is
  // neither a string nor a list, a general phrase stands in.
  EXPECT_EQ(describe_declared_types(record_json(R"([1,"x"])")), "`x`");
  EXPECT_EQ(describe_declared_types(record_json("5")), "the declared type");
  EXPECT_EQ(describe_declared_types(record_json("{}")), "the declared type");
}

std::vector<uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

using a2a::FailureSchematic;

TEST(McpFailureSchematicDocument, WriteReadAndLimits) {
  const auto gate = FailureSchematic::gate_missing("t");
  // The second literal uses the delimiter x because its text contains )" after "fail-closed",
  // which would end a plain raw string early.
  EXPECT_EQ(gate.to_json(),
            R"({"object":"orv.payment.failure@1","code":"payment","stage":"admission","reason":"gate_missing",)"
            R"x("message":"tool is priced but the provider has no payment gate configured (fail-closed)","retryable":false,)x"
            R"("recovery":{"class":"provider_configuration_error","actor":"provider_operator","safe_to_retry":false,)"
            R"("safe_to_requote":false,"next_action":"configure_payment_gate"},"handler_executed":false,)"
            R"("funds_moved":"no","prior_payment":"none","tool_id":"t"})");
  EXPECT_EQ(FailureSchematic::from_header_value(gate.to_json()), gate);
  auto with_extra = FailureSchematic::missing_quote("t");
  // Extra members are held as JSON text, so 1 is written as a number and "x" needs its own quotes.
  // They follow the known members in key order: aa comes before zz although it was added later.
  with_extra.further["zz"] = "1";
  with_extra.further["aa"] = R"("x")";
  const std::string text = with_extra.to_json();
  EXPECT_TRUE(text.ends_with(R"("tool_id":"t","aa":"x","zz":1})")) << text;
  EXPECT_EQ(FailureSchematic::from_header_value(text), with_extra);

  // Exactly 4096 bytes travels; 4097 does not.
  auto sized = gate;
  // The letter m needs no escaping, so each one adds exactly one byte to the document and the size
  // can be set precisely.
  sized.message += std::string(4096 - gate.to_json().size(), 'm');
  EXPECT_EQ(sized.to_json().size(), 4096u);
  EXPECT_TRUE(sized.to_header_value());
  sized.message += "m";
  EXPECT_FALSE(sized.to_header_value());

  std::string other_version = gate.to_json();
  other_version.replace(other_version.find("@1"), 2, "@2");
  std::string no_funds = gate.to_json();
  // Takes the comma along, so what remains is valid JSON and the refusal comes from the missing
  // member.
  no_funds.erase(no_funds.find(R"("funds_moved":"no",)"), std::string_view(R"("funds_moved":"no",)").size());
  std::string str_retry = gate.to_json();
  str_retry.replace(str_retry.find(R"("retryable":false)"), 17, R"("retryable":"false")");
  // Each document breaks one rule: another format version, a required member missing, a string in
  // place of a boolean, text after the document, and a repeated key.
  for (const std::string& bad : {other_version, no_funds, str_retry, gate.to_json() + " x",
                                 std::string(R"({"object":"orv.payment.failure@1","object":"orv.payment.failure@1"})")}) {
    EXPECT_FALSE(FailureSchematic::from_header_value(bad)) << bad;
  }
  std::string null_quote = gate.to_json();
  // A null quote_id reads as absent and does not spoil the document.
  null_quote.insert(null_quote.size() - 1, R"(,"quote_id":null)");
  auto nq = FailureSchematic::from_header_value(null_quote);
  ASSERT_TRUE(nq);
  EXPECT_FALSE(nq->quote_id);

  // The header name is matched without regard to letter case.
  const std::vector<rpc::Header> one{{"ORV-Failure-Schematic", text_bytes(gate.to_json())}};
  EXPECT_EQ(a2a::failure_from_headers(one), gate);
  // Two headers give no result even though their contents agree; the reader does not pick one.
  const std::vector<rpc::Header> two{{"orv-failure-schematic", text_bytes(gate.to_json())},
                                     {"orv-failure-schematic", text_bytes(gate.to_json())}};
  EXPECT_FALSE(a2a::failure_from_headers(two));
}

}  // namespace
}  // namespace orv::mcp
