// The signed payload is checked against an independent writer in Python
// (member order and escaping written from the format, serialised by the json
// module), and signatures cross process boundaries in both directions.
#include "behavior/announcement.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "common/hash.h"
#include "common/hex.h"
#include "identity/test_python.h"

namespace orv::behavior {
namespace {

using identity::testing::run_python;

// A fixed seed gives the same keys in every run and in both languages. The values run from 1 and 8
// up to 7 * 31 + 1 = 218, so the cast loses nothing.
const std::array<uint8_t, 32> kSeed = [] {
  std::array<uint8_t, 32> s{};
  for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(7 * i + 1);
  return s;
}();

// The Python side: an announcement described as a dict of inputs becomes
// the payload by the format's own rules.
constexpr const char* kPythonWriter = R"PY(
import json, ipaddress
def addr(a):
    ip, port = a
    ip = ipaddress.ip_address(bytes(ip))
    return f"{ip}:{port}" if ip.version == 4 else f"[{ip}]:{port}"
def payload(a):
    o = {}
    o["node_id"] = a["node_id"]
    o["entity_id"] = bytes(a["entity_id"]).hex()
    o["version"] = a["version"]
    o["timestamp_ns"] = a["timestamp_ns"]
    o["ttl_secs"] = a["ttl_secs"]
    o["capabilities"] = {"tags": sorted(a["tags"], key=lambda t: t.encode()),
                         "metadata": dict(sorted(a["metadata"].items(), key=lambda kv: kv[0].encode()))}
    if a.get("reflex_addr"): o["reflex_addr"] = addr(a["reflex_addr"])
    if a.get("allowed_nodes"): o["allowed_nodes"] = a["allowed_nodes"]
    if a.get("allowed_subnets"): o["allowed_subnets"] = a["allowed_subnets"]
    if a.get("allowed_groups"): o["allowed_groups"] = a["allowed_groups"]
    if a.get("owner_cert") is not None: o["owner_cert"] = bytes(a["owner_cert"]).hex()
    if a.get("noise_pubkey") is not None: o["noise_pubkey"] = a["noise_pubkey"]
    if a.get("rtc_bootstrap") is not None: o["rtc_bootstrap"] = a["rtc_bootstrap"]
    if a.get("rtc_addr"): o["rtc_addr"] = addr(a["rtc_addr"])
    if a.get("rtc_stun_addr") is not None: o["rtc_stun_addr"] = a["rtc_stun_addr"]
    return json.dumps(o, separators=(",", ":"), ensure_ascii=False).encode()
)PY";

// The two members describe the same announcement twice and must be changed together, or the
// comparison with Python fails for a reason that has nothing to do with the writer.
struct Sample {
  CapabilityAnnouncement a;
  std::string python;  // the same inputs as a Python dict
};

// Formats bytes as a Python list, so 1, 2, 3 become "[1,2,3]". The comma goes in front of every
// element but the first.
std::string py_bytes(std::span<const uint8_t> b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) s += (i ? "," : "") + std::to_string(b[i]);
  return s + "]";
}

// Builds three announcements: one with required members only, one with three tags, and one with
// every optional member set. The tests pick them by index, so their order matters.
std::vector<Sample> samples() {
  const auto kp = identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(kSeed));
  std::vector<Sample> out;

  Sample bare;
  bare.a.node_id = kp.node_id();
  bare.a.entity_id = kp.entity_id();
  bare.python = "{'node_id':" + std::to_string(kp.node_id()) + ",'entity_id':" + py_bytes(kp.entity_id().bytes) +
                ",'version':0,'timestamp_ns':0,'ttl_secs':0,'tags':[],'metadata':{}}";
  out.push_back(bare);

  Sample three = bare;
  // The tags go in unsorted, and the Python dict lists them in yet another order. Both writers
  // have to sort them to arrive at the same bytes.
  for (const char* t : {"scope:subnet-local", "hardware.gpu", "gpu-box"}) three.a.capabilities.insert_parsed(t);
  three.a.version = 3;
  three.python = "{'node_id':" + std::to_string(kp.node_id()) + ",'entity_id':" + py_bytes(kp.entity_id().bytes) +
                 ",'version':3,'timestamp_ns':0,'ttl_secs':0,'tags':['hardware.gpu','gpu-box','scope:subnet-local'],"
                 "'metadata':{}}";
  out.push_back(three);

  // Uses the largest values of the integer types, plus text that needs escaping. The node id does
  // not belong to the key pair, which does no harm to the signature tests because verification
  // uses only entity_id.
  Sample full;
  CapabilityAnnouncement& a = full.a;
  a.node_id = 18446744073709551615ull;
  a.entity_id = kp.entity_id();
  a.version = 42;
  a.timestamp_ns = 1700000000123456789ull;
  a.ttl_secs = 4294967295u;
  // Has no counterpart in the Python dict, since the payload leaves the hop count out.
  a.hop_count = 3;
  for (const char* t : {"software.model.0.id=q\"uote", "back\\slash", "ctl\x01\t\n", "\xc3\xa9t\xc3\xa9", "z"}) {
    a.capabilities.insert_parsed(t);
  }
  // "b\"k" is inserted before "a", yet the payload must list "a" first, because the metadata is
  // ordered by the bytes of its keys.
  a.capabilities.metadata()["b\"k"] = "v\\1";
  a.capabilities.metadata()["a"] = "\x1f";
  a.reflex_addr = SocketAddr::v4({203, 0, 113, 9}, 4433);
  // Deliberately unsorted: unlike tags, the nodes keep the order given.
  a.allowed_nodes = {5, 1, 18446744073709551615ull};
  a.allowed_subnets = {SubnetIdBytes{}, SubnetIdBytes{1, 2, 3}};
  a.allowed_groups = {GroupIdBytes{255}};
  OwnerCertBytes cert;
  // The product passes 255 from i = 86 on, where 258 wraps to 2. The Python side gets the finished
  // bytes, so it does not repeat this sum.
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i * 3);
  a.owner_cert = cert;
  a.noise_pubkey = std::array<uint8_t, 32>{9, 8, 7};
  a.rtc_bootstrap = "wss://boot/\"x\"";
  // Python prints this address as [2001:db8::1]:9, so to_string() must use the same shortened IPv6
  // form, in brackets, for the payloads to match.
  a.rtc_addr = SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9);
  a.rtc_stun_addr = "";
  // The text passes through two levels of escaping: four backslashes here are two in the Python
  // source and one in the resulting string. The IPv6 list has 4 + 11 + 1 = 16 bytes.
  full.python = "{'node_id':18446744073709551615,'entity_id':" + py_bytes(kp.entity_id().bytes) +
                ",'version':42,'timestamp_ns':1700000000123456789,'ttl_secs':4294967295,"
                "'tags':['software.model.0.id=q\"uote','back\\\\slash','ctl\\x01\\t\\n','\\u00e9t\\u00e9','z'],"
                "'metadata':{'b\"k':'v\\\\1','a':'\\x1f'},"
                "'reflex_addr':([203,0,113,9],4433),'allowed_nodes':[5,1,18446744073709551615],"
                "'allowed_subnets':[" +
                py_bytes(SubnetIdBytes{}) + "," + py_bytes(SubnetIdBytes{1, 2, 3}) + "],'allowed_groups':[" +
                py_bytes(GroupIdBytes{255}) + "],'owner_cert':" + py_bytes(cert) +
                ",'noise_pubkey':" + py_bytes(std::array<uint8_t, 32>{9, 8, 7}) +
                ",'rtc_bootstrap':'wss://boot/\"x\"','rtc_addr':([0x20,0x01,0x0d,0xb8]+[0]*11+[1],9),"
                "'rtc_stun_addr':''}";
  out.push_back(full);
  return out;
}

TEST(BehaviorAnnouncement, PayloadBytesEqualAnIndependentWriter) {
  auto all = samples();
  std::string script = kPythonWriter;
  // One print per sample, in vector order, lets the loop below pair each output line with its
  // sample. Hex keeps every payload on a single line.
  for (const Sample& s : all) script += "print(payload(" + s.python + ").hex())\n";
  std::istringstream lines(run_python(script));
  for (const Sample& s : all) {
    std::string expected;
    std::getline(lines, expected);
    EXPECT_EQ(hex::encode(hash::as_bytes(s.a.signed_payload())), expected) << s.a.signed_payload();
  }
  // Checks the sorted order against a literal as well, so that a mistake shared by both writers
  // would still show.
  EXPECT_EQ(all[1].a.signed_payload().substr(all[1].a.signed_payload().find("\"capabilities\"")),
            R"("capabilities":{"tags":["gpu-box","hardware.gpu","scope:subnet-local"],"metadata":{}}})");
  // Exactly six members without optional fields.
  const std::string bare = all[0].a.signed_payload();
  EXPECT_EQ(bare, "{\"node_id\":" + std::to_string(all[0].a.node_id) + ",\"entity_id\":\"" +
                      all[0].a.entity_id.to_hex() +
                      "\",\"version\":0,\"timestamp_ns\":0,\"ttl_secs\":0,\"capabilities\":{\"tags\":[],"
                      "\"metadata\":{}}}");
}

TEST(BehaviorAnnouncement, OnlyHopCountAndSignatureAreOutsideThePayload) {
  // The third sample has every optional member set, so each change below acts on a field that
  // holds a value. Several of the lambdas dereference an optional or index into a list and rely on
  // that.
  const CapabilityAnnouncement base = samples()[2].a;
  const std::string p = base.signed_payload();
  auto same = base;
  same.hop_count = 0;
  same.signature[0] ^= 1;
  EXPECT_EQ(same.signed_payload(), p);
  // Insertion order of the tags does not matter either.
  auto reordered = base;
  reordered.capabilities = CapabilitySet{};
  std::vector<std::string_view> texts = base.capabilities.sorted_texts();
  // Inserts the sorted tags backwards, so the new set is filled in a different order from the
  // original one.
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) reordered.capabilities.insert_parsed(std::string(*it));
  reordered.capabilities.metadata() = base.capabilities.metadata();
  EXPECT_EQ(reordered.signed_payload(), p);

  // Each entry changes one field. If a payload stayed the same, that field could be altered
  // without the signature noticing. Byte arrays are changed at their last index, which would also
  // reveal a truncated field, and reflex_addr is tested for both its value and its presence.
  std::vector<std::function<void(CapabilityAnnouncement&)>> changes = {
      [](auto& a) { a.node_id ^= 1; },
      [](auto& a) { a.entity_id.bytes[31] ^= 1; },
      [](auto& a) { a.version++; },
      [](auto& a) { a.timestamp_ns--; },
      [](auto& a) { a.ttl_secs--; },
      [](auto& a) { a.capabilities.insert_parsed("new"); },
      [](auto& a) { a.capabilities.metadata()["a"] = "changed"; },
      [](auto& a) { a.reflex_addr->set_port(1); },
      [](auto& a) { a.reflex_addr.reset(); },
      [](auto& a) { a.allowed_nodes.pop_back(); },
      [](auto& a) { a.allowed_subnets[0][15] = 1; },
      [](auto& a) { a.allowed_groups.clear(); },
      [](auto& a) { (*a.owner_cert)[155] ^= 1; },
      [](auto& a) { (*a.noise_pubkey)[31] = 1; },
      [](auto& a) { a.rtc_bootstrap.reset(); },
      [](auto& a) { a.rtc_addr.reset(); },
      [](auto& a) { a.rtc_stun_addr = "x"; },
  };
  // Every change starts from a fresh copy of `base`, so the effects do not add up and the index in
  // the message points to the one at fault.
  for (size_t i = 0; i < changes.size(); ++i) {
    auto changed = base;
    changes[i](changed);
    EXPECT_NE(changed.signed_payload(), p) << "change " << i;
  }
}

TEST(BehaviorAnnouncement, SignaturesCrossProcesses) {
  const auto kp = identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(kSeed));
  auto all = samples();
  // PyNaCl builds its signing key from the same 32-byte seed, so both sides hold the same key
  // pair.
  std::string script = kPythonWriter + std::string("import nacl.signing\nk = nacl.signing.SigningKey(bytes(") +
                       py_bytes(kSeed) + "))\n";
  for (auto& s : all) {
    // Signing has to come before the script is extended, because the signature's hex is written
    // into it.
    s.a.sign(kp);
    script += "p = payload(" + s.python + ")\n";
    script += "nacl.signing.VerifyKey(bytes(k.verify_key)).verify(p, bytes.fromhex('" + hex::encode(s.a.signature) +
              "'))\n";
    script += "print(k.sign(p).signature.hex())\n";
  }
  // Our signatures verified in Python (the script fails otherwise); Python's
  // verify here.
  std::istringstream lines(run_python(script));
  for (auto& s : all) {
    ASSERT_TRUE(s.a.verify());
    std::string sig_hex;
    std::getline(lines, sig_hex);
    // Overwrites our signature with Python's. has_signature is still true from sign(), so verify()
    // goes on to check the new bytes.
    ASSERT_TRUE(hex::decode_into(sig_hex, s.a.signature));
    EXPECT_TRUE(s.a.verify());
    // Raising the hop count leaves the signature valid, while raising the version right after
    // breaks it.
    s.a.hop_count++;
    EXPECT_TRUE(s.a.verify());
    s.a.version++;
    EXPECT_FALSE(s.a.verify());
  }
}

TEST(BehaviorAnnouncement, JsonFormRoundTripsWithSignatureAndHopCount) {
  const auto kp = identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(kSeed));
  for (auto& s : samples()) {
    CapabilityAnnouncement a = s.a;
    a.entity_id = kp.entity_id();
    // The full sample starts with a hop count of 3, which would appear in serialize() and spoil
    // the comparison with the payload.
    a.hop_count = 0;
    EXPECT_EQ(a.serialize(), a.signed_payload());  // unsigned, hop 0
    a.sign(kp);
    std::string json = a.serialize();
    // The payload with the signature spliced in after "capabilities".
    const std::string payload = a.signed_payload();
    const std::string sig = ",\"signature\":\"" + hex::encode(a.signature) + "\"";
    // Searching for the complete capabilities text gives the exact point where the member ends.
    // Looking for a closing brace would stop too early, at the end of the nested metadata object.
    const std::string caps = "\"capabilities\":" + a.capabilities.to_json();
    const size_t caps_end = payload.find(caps) + caps.size();
    EXPECT_EQ(json, payload.substr(0, caps_end) + sig + payload.substr(caps_end));
    // Changed after signing on purpose: the member must follow the signature in the JSON, and the
    // announcement must still verify once it is read back.
    a.hop_count = 3;
    json = a.serialize();
    EXPECT_NE(json.find(sig + ",\"hop_count\":3"), std::string::npos);
    auto back = CapabilityAnnouncement::parse(json);
    ASSERT_TRUE(back) << back.error().to_string();
    // Writing the parsed announcement again and getting identical text shows that no member was
    // lost or altered on the way in.
    EXPECT_EQ(back->serialize(), json);
    EXPECT_TRUE(back->verify());
  }
}

TEST(BehaviorAnnouncement, ReaderCases) {
  // 64 hex digits are the 32 bytes of an entity id.
  const std::string id(64, 'a');
  // Five of the six required members. Each row adds "capabilities" itself, or leaves it out to
  // provoke the missing field error.
  const std::string head = "\"node_id\":1,\"entity_id\":\"" + id + "\",\"version\":2,\"timestamp_ns\":3,\"ttl_secs\":4";
  const std::string six = "{" + head + ",\"capabilities\":{}}";
  // When `error_part` is left empty, a failing row checks only that parsing fails, not what the
  // message says.
  struct Case {
    std::string text;
    bool ok;
    std::string error_part = "";
  };
  // In the array rows, five elements are one short of the six required, and eighteen are one more
  // than the seventeen members. For the hop count, 255 is accepted and 256 is refused because it
  // does not fit in eight bits.
  const std::vector<Case> cases = {
      {six, true},
      {" \n" + six + "\t", true},
      {"[1,\"" + id + "\",2,3,4,[[\"a\"],{}]]", true},
      {"[1,\"" + id + "\",2,3,4]", false, "invalid length 5"},
      {"[1,\"" + id + "\",2,3,4,{},null,0,null,[],[],[],null,null,null,null,null,null]", false, "trailing"},
      {"{" + head + ",\"capabilities\":{},\"unknown\":[1]}", true},
      {"{\"node_id\":9," + head + ",\"capabilities\":{}}", false, "duplicate field `node_id`"},
      {six + "x", false},
      {"{" + head + "}", false, "missing field `capabilities`"},
      {"{" + head + ",\"capabilities\":{\"tags\":[],\"tags\":[]}}", false, "duplicate field `tags`"},
      {"{" + head + ",\"capabilities\":{},\"signature\":\"00\"}", false, "signature must be 64 bytes"},
      {"{" + head + ",\"capabilities\":{},\"signature\":\"zz\"}", false},
      {"{\"node_id\":1,\"entity_id\":\"aa\",\"version\":2,\"timestamp_ns\":3,\"ttl_secs\":4,\"capabilities\":{}}", false,
       "entity_id must be 32 bytes"},
      {"{" + head + ",\"capabilities\":{},\"reflex_addr\":\"nowhere\"}", false, "socket address"},
      {"{" + head + ",\"capabilities\":{},\"hop_count\":256}", false},
      {"{" + head + ",\"capabilities\":{},\"noise_pubkey\":[1,2]}", false},
      {"{" + head + ",\"capabilities\":{},\"owner_cert\":\"00\"}", false, "owner_cert must be 156 bytes"},
      {"{" + head + ",\"capabilities\":{},\"allowed_subnets\":[[1]]}", false},
      {"{" + head +
           ",\"capabilities\":{},\"signature\":null,\"reflex_addr\":null,\"owner_cert\":null,\"noise_pubkey\":null,"
           "\"rtc_bootstrap\":null,\"rtc_addr\":\"[::1]:5\",\"rtc_stun_addr\":null,\"hop_count\":255}",
       true},
  };
  for (const auto& c : cases) {
    auto r = CapabilityAnnouncement::parse(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    if (!r && !c.error_part.empty()) {
      EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos) << r.error().to_string();
    }
  }
  // A metadata key given twice is accepted and the last value wins, here "2". This differs from
  // announcement members and the "tags" member, where a repeat is an error.
  auto a = CapabilityAnnouncement::parse("[1,\"" + id + "\",2,3,4,[[\"b\",\"a\"],{\"k\":\"1\",\"k\":\"2\"}]]");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->capabilities.metadata().at("k"), "2");
  EXPECT_FALSE(a->has_signature);
  EXPECT_FALSE(a->verify());
  // An announcement read from an array is written back as an object, with its tags sorted and the
  // unset optional members left out.
  EXPECT_EQ(a->serialize(), "{" + head + ",\"capabilities\":{\"tags\":[\"a\",\"b\"],\"metadata\":{\"k\":\"2\"}}}");
}

}  // namespace
}  // namespace orv::behavior
