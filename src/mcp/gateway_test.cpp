// The serve side's pure parts: provider ids, Unicode lower-casing for
// search, interface fingerprints, the mapping of a provider's answer onto a
// tool result or a gateway error, retry rules and delegation signing.
#include <gtest/gtest.h>

#include "a2a/failure_schematic.h"
#include "common/le.h"
#include "identity/entity_keypair.h"
#include "identity/invoke_delegation.h"
#include "mcp/gateway.h"
#include "mesh/test_support.h"
#include "sdk/capability_id.h"

namespace orv::mcp {
namespace {

using rpc::RpcError;
using namespace orv::mesh::testing;
using orv::testing::TestRuntime;

// The parse result is unwrapped without a check, so pass only text that is known to parse.
json::Value pure_json(std::string_view text) { return json::parse(text).value(); }

// The table fixes an order of reading: trim white space at both ends, let a leading 0x or 0X
// choose hex, then accept one plus sign before the digits. That is why `0x+1F` reads as 31 while
// `+0x1F` fails: once the plus comes first, the prefix is no longer at the start.
TEST(McpGatewayPure, ProviderNodeIds) {
  struct Case {
    std::string text;
    // Empty means the text must be refused; an id of 0 is a real value and has its own row.
    std::optional<uint64_t> id;
  };
  // The range is the full uint64_t. 18446744073709551615 is accepted and one more is refused, as
  // is hex with a seventeenth significant digit, so overflow neither wraps nor clamps.
  const Case cases[] = {
      {"31", 31},
      {"0x1F", 31},
      {"0X1f", 31},
      {" 31 ", 31},
      {"\t31\n", 31},
      {"\u00a031\u3000", 31},  // Unicode white space, not just ASCII
      {"+31", 31},
      {"0x+1F", 31},
      {"18446744073709551615", UINT64_MAX},
      {"0xffffffffffffffff", UINT64_MAX},
      {"0", 0},
      {"-31", {}},
      {"+", {}},
      {"-", {}},
      {"0x", {}},
      {"0x+", {}},
      {"31a", {}},
      {"++31", {}},
      {"+0x1F", {}},
      {"3 1", {}},
      {"", {}},
      {"   ", {}},
      {"18446744073709551616", {}},
      {"0x10000000000000000", {}},
      {"３１", {}},  // full-width digits are not digits here
  };
  for (const auto& c : cases) {
    auto got = parse_provider_node_id(c.text);
    if (c.id) {
      ASSERT_TRUE(got) << "[" << c.text << "] " << got.error();
      EXPECT_EQ(*got, *c.id) << "[" << c.text << "]";
    } else {
      ASSERT_FALSE(got) << "[" << c.text << "] read as " << *got;
      // The message quotes the text as given, before trimming, so three blanks appear as three
      // blanks between the backticks.
      EXPECT_EQ(got.error(), "provider `" + c.text + "` is not a node id");
    }
  }
}

// Expected strings are compared byte for byte in UTF-8, with no normalisation: A plus a combining
// grave and the precomposed letter lower to different bytes. Sigma depends on its neighbours: it
// takes the final form after a letter when no letter follows, so the full stop in one row still
// leaves it final.
TEST(McpGatewayPure, UnicodeLowerCase) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"GitHub", "github"},
      {"ΟΔΟΣ", "οδος"},                    // final sigma at the end of a word
      {"ΣΑΣ ΟΔΟΣ", "σας οδος"},            // and inside the text
      {"ΟΔΟΣ.", "οδος."},
      {"Σ", "σ"},                          // a lone capital sigma is not final
      {"İstanbul", "i\u0307stanbul"},      // full mapping: two code points
      {"ISTANBUL", "istanbul"},            // no Turkish rule: I is i, not ı
      {"ıi", "ıi"},                        // dotless i is already lower case
      {"ẞ", "ß"},
      {"A\u0300B", "a\u0300b"},            // combining marks pass through
      {"\u00c0", "\u00e0"},                // precomposed stays precomposed
      {"GitHub Поиск 検索", "github поиск 検索"},
      {"ǅ", "ǆ"},                          // title-case digraph
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

// Baseline tool for the fingerprint test. The labels set here are spelled out again in that test's
// expected bytes, so a change to the tier, substitutability or credential status must be made in
// both places. The output schema is left unset.
BridgedToolInfo info(std::string id, std::string_view schema = "{}") {
  BridgedToolInfo t;
  t.tool_id = std::move(id);
  // Read from the member, because `id` has already been moved from.
  t.name = t.tool_id;
  t.input_schema = pure_json(schema);
  t.version = "1";
  t.compat_tier = "mcp_bridge";
  t.credential_status = "none";
  t.substitutability = "provider_equivalent";
  t.visibility = "owner_only";
  t.invocation_scope = "same_root_identity";
  // Has to follow the assignment of `input_schema`, which it hashes.
  t.schema_hash = bridged_schema_hash(t.input_schema);
  return t;
}

TEST(McpGatewayPure, FingerprintCoversTheInterfaceOnly) {
  const BridgedToolInfo base = info("t", R"({"type":"object","properties":{"a":{},"b":{}}})");
  // Written out by hand: id, tier, input hash, output presence, then labels.
  std::string bytes = "t\xff" "mcp_bridge\xff" + bridged_schema_hash(base.input_schema) + "\xff";
  // The base tool has no output schema, and eight zero bytes hold its place. The 0xff after each
  // text field is a byte that valid UTF-8 never contains, so neighbouring fields cannot run
  // together.
  bytes.append(8, '\0');
  bytes += "provider_equivalent\xff" "none\xff";
  // Pins the absolute value. The comparisons further down are relative and would still pass if the
  // byte layout changed for every tool alike.
  EXPECT_EQ(tool_fingerprint(base), sdk::siphash13_zero_key(bytes));

  // All the fields outside the interface change at once, so a single equality shows that none of
  // them counts.
  auto same = base;
  same.input_schema = pure_json(R"({"properties":{"b":{},"a":{}},"type":"object"})");  // member order only
  same.name = "other name";
  same.description = "described";
  same.version = "2";
  same.pricing_terms = "{}";
  // A wrong stored hash makes no difference: the fingerprint works from the input schema itself.
  same.schema_hash = "whatever";
  same.visibility = "public";
  EXPECT_EQ(tool_fingerprint(same), tool_fingerprint(base));

  // Each copy differs from the base in one field, so the index printed on failure points to the
  // field that was ignored.
  std::vector<BridgedToolInfo> differ(6, base);
  differ[0].tool_id = "u";
  differ[1].compat_tier = "other";
  differ[2].input_schema = pure_json(R"({"type":"object"})");
  // An empty output schema must not be taken for an absent one.
  differ[3].output_schema = pure_json("{}");
  differ[4].substitutability = "provider_local";
  differ[5].credential_status = "unknown";
  for (size_t i = 0; i < differ.size(); ++i) EXPECT_NE(tool_fingerprint(differ[i]), tool_fingerprint(base)) << i;
}

rpc::RpcError server(uint16_t status, std::string message,
                     std::vector<std::pair<std::string, std::vector<uint8_t>>> headers = {}) {
  auto e = RpcError::server_error(status, message);
  e.reply_headers = std::move(headers);
  return e;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The two placeholders keep a missing block and a missing or non-string text apart from a block
// whose text is empty.
std::string first_content_text(const CallToolResult& r) {
  if (r.content.empty()) return "<none>";
  const auto* t = r.content[0].find("text");
  return t && t->as_string() ? *t->as_string() : "<no text>";
}

TEST(McpGatewayPure, ProviderAnswersBecomeResultsOrErrors) {
  using Outcome = Result<std::vector<uint8_t>, RpcError>;
  // Taking the outcome by value lets both plain bytes and `fail(...)` convert to the one result
  // type.
  auto map = [](Outcome o) { return MeshGateway::reply_to_call_tool_result(o); };

  // White space around the JSON is accepted, and omitted members keep their defaults.
  auto empty = map(bytes(" {} \r\n"));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(*empty, CallToolResult{});
  // A result may also come as an array in member order: here empty content, then the error flag.
  // The members after those are omitted.
  auto positional = map(bytes("[[],true]"));
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->is_error);
  EXPECT_TRUE(positional->content.empty());
  // The unknown member `extra` is ignored rather than refused.
  auto structured = map(bytes(R"({"content":[{"type":"text","text":"x"}],"structuredContent":{"a":1},"extra":2})"));
  ASSERT_TRUE(structured);
  EXPECT_EQ(*structured->structured_content, pure_json(R"({"a":1})"));
  // An explicit null counts as absent, not as a structured value of null.
  auto null_structured = map(bytes(R"({"structuredContent":null})"));
  ASSERT_TRUE(null_structured);
  EXPECT_FALSE(null_structured->structured_content);
  // Trailing text, a repeated member, truncated JSON and a bare string each fail decoding. They
  // give a gateway error, not a tool result marked as an error.
  for (std::string_view bad : {"{} x", "{\"isError\":true,\"isError\":false}", "[", "\"text\""}) {
    auto r = map(bytes(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, OrvDaemonErrorKind::Other);
    EXPECT_TRUE(r.error().message.starts_with("decode tool result: ")) << r.error().message;
  }

  // Statuses the tool's own failures travel in become error results.
  for (uint16_t s : {0x8002, 0x8003}) {
    auto r = map(fail(server(s, "bad")));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, call_tool_result_from_error_text("bad"));
  }
  // With 0x8004 the message is itself tried as an encoded tool result. If it does not decode, as
  // in the next case, the raw message becomes the error text.
  auto tool_error = map(fail(server(0x8004, R"({"content":[{"type":"text","text":"bad city"}],"isError":true})")));
  ASSERT_TRUE(tool_error);
  EXPECT_TRUE(tool_error->is_error);
  EXPECT_EQ(first_content_text(*tool_error), "bad city");
  auto unreadable = map(fail(server(0x8004, "<3 bytes of non-utf8 body>")));
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(*unreadable, call_tool_result_from_error_text("<3 bytes of non-utf8 body>"));
  // Other statuses still give an error result, with the status written as four hex digits in front
  // of the message: 3 becomes 0x0003.
  for (std::pair<uint16_t, std::string> named :
       {std::pair<uint16_t, std::string>{3, "provider error 0x0003: m"}, {0x9001, "provider error 0x9001: m"}}) {
    auto r = map(fail(server(named.first, "m")));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, call_tool_result_from_error_text(named.second));
  }

  // Refusals are errors, with the provider's record when there is exactly one.
  auto record = a2a::FailureSchematic::missing_quote("paid");
  const auto header = bytes(record.to_json());
  for (uint16_t s : {0x8001, 0x8005, 0x8006, 0x8007}) {
    // Mixed case here and lower case below: the header name is matched without regard to case.
    auto r = map(fail(server(s, "no", {{"Orv-Failure-Schematic", header}})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, OrvDaemonErrorKind::Denied);
    EXPECT_EQ(r.error().to_string(), "no");
    ASSERT_TRUE(r.error().record) << s;
    EXPECT_EQ(r.error().record->to_json(), record.to_json());
  }
  // Two copies give no record even though they are identical. The refusal itself still comes back
  // as an error.
  auto doubled = map(fail(server(0x8006, "no", {{"orv-failure-schematic", header}, {"orv-failure-schematic", header}})));
  ASSERT_FALSE(doubled);
  EXPECT_FALSE(doubled.error().record);
  auto garbled = map(fail(server(0x8001, "no", {{"orv-failure-schematic", bytes("{")}})));
  ASSERT_FALSE(garbled);
  EXPECT_FALSE(garbled.error().record);

  // Everything without a provider status is a transport failure.
  for (const RpcError& e : {RpcError::timeout(5), RpcError::no_route(31, "gone"), RpcError::transport("x"),
                            RpcError::cancelled(), RpcError::codec(rpc::CodecDirection::Decode, "y")}) {
    // The failures listed here include a codec error and a cancellation; they share one kind, and
    // the text is a fixed prefix plus the RPC message.
    auto r = map(fail(e));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, OrvDaemonErrorKind::Transport);
    EXPECT_EQ(r.error().to_string(), "transport error: " + e.message);
  }
}

TEST(McpGatewayPure, ErrorTexts) {
  EXPECT_EQ(OrvDaemonError::not_found("31/echo").to_string(), "no capability found for `31/echo`");
  // This text comes from the kind alone, since the other members are empty.
  const OrvDaemonError no_daemon{OrvDaemonErrorKind::NoDaemon, {}, {}};
  EXPECT_EQ(no_daemon.to_string(), "no Orv daemon is running");
  EXPECT_EQ(OrvDaemonError::transport("t").to_string(), "transport error: t");
  EXPECT_EQ(OrvDaemonError::denied("d").to_string(), "d");
  EXPECT_EQ(OrvDaemonError::other("o").to_string(), "o");
}

TEST(McpGatewayPure, RetryRules) {
  struct Case {
    RpcError error;
    // The verdict expected under each rule. Having no route means the call never went out, so both
    // rules retry. After a timeout or transport error the provider may already have run the tool,
    // so only the transient rule retries.
    bool not_dispatched_only, transient;
  };
  const Case cases[] = {
      {RpcError::no_route(1, "x"), true, true},
      {RpcError::timeout(1), false, true},
      {RpcError::transport("x"), false, true},
      {RpcError::server_error(0x8003, "x"), false, false},
      {RpcError::codec(rpc::CodecDirection::Encode, "x"), false, false},
      {RpcError::capability_denied(1, "s"), false, false},
      {RpcError::cancelled(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_rule_retries(RetryRule::NotDispatchedOnly, c.error), c.not_dispatched_only) << c.error.message;
    EXPECT_EQ(retry_rule_retries(RetryRule::Transient, c.error), c.transient) << c.error.message;
  }
}

// Member order matters: the node is built from `rt`, so `rt` must be declared first, and it is
// then destroyed after the node member.
struct OneNode {
  TestRuntime rt;
  std::shared_ptr<mesh::MeshNode> node = build(rt, test_config(random_psk()));
};

TEST(McpGatewayPure, ConstructionRefusals) {
  OneNode n;
  auto leaf = std::make_shared<identity::EntityKeypair>(identity::EntityKeypair::generate());
  GatewayOptions both;
  // The leaf can sign and the counter starts at 0, so the refusal must come from combining
  // delegation with substitution.
  both.delegation = GatewayDelegation{{1, 2, 3}, leaf, 0};
  both.allow_equivalent_substitution = true;
  auto refused = MeshGateway::create(n.node, both);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("cannot allow equivalent substitution"), std::string::npos) << refused.error();

  // Same identity, but built from its public half. The key pointer is not null, so what is tested
  // is the lack of a private key.
  GatewayOptions public_only;
  public_only.delegation =
      GatewayDelegation{{1}, std::make_shared<identity::EntityKeypair>(identity::EntityKeypair::from_public(leaf->entity_id())), 0};
  auto no_key = MeshGateway::create(n.node, public_only);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "delegation leaf identity has no private key to sign with");

  EXPECT_TRUE(MeshGateway::create(n.node, GatewayOptions{}));
  // Substitution is accepted when no delegation is set.
  GatewayOptions subst;
  subst.allow_equivalent_substitution = true;
  EXPECT_TRUE(MeshGateway::create(n.node, subst));
}

TEST(McpGatewayPure, DelegationSigning) {
  OneNode n;
  auto plain = MeshGateway::create(n.node).value();
  // Without a delegation, signing yields no headers rather than an error.
  EXPECT_TRUE(plain->sign_delegation("tool", bytes("{}")).empty());

  auto leaf = std::make_shared<identity::EntityKeypair>(identity::EntityKeypair::generate());
  GatewayOptions o;
  o.delegation = GatewayDelegation{{9, 8, 7}, leaf, UINT64_MAX};  // the counter wraps
  auto gw = MeshGateway::create(n.node, o).value();
  const auto body = bytes(R"({"a":1})");
  auto first = gw->sign_delegation("tool", body);
  // Same tool and body as before, so the counter is what must set the two envelopes apart.
  auto second = gw->sign_delegation("tool", body);
  for (const auto* h : {&first, &second}) {
    ASSERT_EQ(h->size(), 2u);
    EXPECT_EQ((*h)[0].name, "orv-delegation");
    EXPECT_EQ((*h)[0].value, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ((*h)[1].name, "orv-delegation-sig");
    // Eight bytes of time, eight of nonce and a 64-byte signature. The reads and the copy below
    // rely on this size, hence the assertion that stops the test.
    ASSERT_EQ((*h)[1].value.size(), 80u);
  }
  const auto& e1 = first[1].value;
  const auto& e2 = second[1].value;
  EXPECT_EQ(le::u64(e1.data() + 8), UINT64_MAX);
  // The first call uses the starting value as its nonce and the next wraps to 0, with both stored
  // little-endian.
  EXPECT_EQ(le::u64(e2.data() + 8), 0u);
  // Each envelope signs exactly the tool, the body, its time and its nonce.
  for (const auto* e : {&e1, &e2}) {
    identity::Signature sig;
    std::copy(e->begin() + 16, e->end(), sig.begin());
    // Time and nonce are taken from the envelope, as a verifier would have to do, because the
    // signing time is not known here.
    auto payload = identity::invoke_delegation_signing_payload("tool", body, le::u64(e->data()), le::u64(e->data() + 8));
    EXPECT_TRUE(identity::verify_detached(leaf->entity_id(), payload, sig));
    // Changing the body alone must break the signature, which shows that the body is covered.
    auto other = identity::invoke_delegation_signing_payload("tool", bytes(R"({"a":2})"), le::u64(e->data()),
                                                             le::u64(e->data() + 8));
    EXPECT_FALSE(identity::verify_detached(leaf->entity_id(), other, sig));
  }
}

}  // namespace
}  // namespace orv::mcp
