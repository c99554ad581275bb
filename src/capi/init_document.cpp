/*
 * Turns the configuration text passed in by a C caller into an InitDocument, or into an error text
 * for the first setting that is refused. read_init_document checks and parses the text, read_root
 * walks the tree, and one reader per section fills in its part. Many optional members of the wrong
 * type count as absent and leave the default, while addresses, required keys and the backpressure
 * mode are errors when malformed. Once the tree has been read, the secret texts in it are
 * overwritten, whether or not reading succeeded.
 */
#include "capi/init_document.h"

#include "capi/args.h"
#include "common/hex.h"
#include "common/json.h"

namespace orv::capi {
namespace {

using json::Value;

// A missing member and one that as_u64 turns down both come back as nullopt, so callers cannot
// tell them apart and keep the default in either case.
std::optional<uint64_t> integer(const Value* v) {
  if (v == nullptr) return std::nullopt;
  return v->as_u64();
}

// The pointer leads into the parsed tree, so it must not outlive that tree.
const std::string* text(const Value* v) { return v == nullptr ? nullptr : v->as_string(); }

// Three modes are plain texts in exactly two spellings each; sampling needs an object because it
// carries a rate. {"sample":{"rate":10}} gives Sample with 10, while the text "sample" is an
// unknown mode.
Result<BackpressureChoice, std::string> read_backpressure(const Value& v) {
  using Kind = BackpressureChoice::Kind;
  if (const std::string* s = v.as_string()) {
    if (*s == "DropNewest" || *s == "drop_newest") return BackpressureChoice{Kind::DropNewest, 0};
    if (*s == "DropOldest" || *s == "drop_oldest") return BackpressureChoice{Kind::DropOldest, 0};
    if (*s == "FailProducer" || *s == "fail_producer") return BackpressureChoice{Kind::FailProducer, 0};
    return fail("unknown backpressure_mode \"" + *s + "\"");
  }
  if (!v.is_object()) return fail(std::string("backpressure_mode must be a text or an object"));
  // "Sample" is read first: when present it decides, valid or not.
  const Value* sample = v.find("Sample");
  // The lower-case key is consulted only when the other is missing:
  // {"Sample":5,"sample":{"rate":2}} fails, although the second member alone would pass.
  if (sample == nullptr) sample = v.find("sample");
  if (sample == nullptr || !sample->is_object()) {
    return fail(std::string("backpressure_mode object needs a \"Sample\" or \"sample\" object"));
  }
  std::optional<uint64_t> rate = integer(sample->find("rate"));
  // The upper bound keeps the cast below lossless; 4294967296 would otherwise turn into 0, the
  // very value refused here.
  if (!rate || *rate == 0 || *rate > UINT32_MAX) {
    return fail(std::string("backpressure_mode sample rate must be an integer from 1 to 4294967295"));
  }
  return BackpressureChoice{Kind::Sample, static_cast<uint32_t>(*rate)};
}

// Never reports an error. A section that is not an object or has no text url is dropped whole, and
// the document then reads as if redis had not been given.
std::optional<RedisSection> read_redis(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  const std::string* url = text(v.find("url"));
  if (url == nullptr) return std::nullopt;
  RedisSection r;
  r.url = *url;
  if (const std::string* prefix = text(v.find("prefix"))) r.prefix = *prefix;
  // An absent limit is stored as absent, whereas pipeline_size below is overwritten only when a
  // number was given, so its default survives.
  r.max_stream_len = integer(v.find("max_stream_len"));
  if (auto p = integer(v.find("pipeline_size"))) r.pipeline_size = *p;
  return r;
}

Result<SocketAddr, std::string> read_addr(const Value& section, std::string_view key) {
  const std::string* s = text(section.find(key));
  if (s == nullptr) return fail("orv." + std::string(key) + " must be a socket address text");
  auto addr = SocketAddr::parse(*s);
  if (!addr) return fail("orv." + std::string(key) + ": " + addr.error());
  return *addr;
}

// Decodes straight into the caller's key field, so there is no decoded copy in between to clear.
// The span's size is what tells the decoder how much room it has.
Result<void, std::string> read_key(const Value& section, std::string_view key, std::span<uint8_t> out) {
  const std::string* s = text(section.find(key));
  if (s == nullptr) return fail("orv." + std::string(key) + " must be 64 hexadecimal digits");
  auto decoded = hex::decode_into(*s, out);
  if (!decoded) return fail("orv." + std::string(key) + ": " + decoded.error());
  return {};
}

Result<OrvSection, std::string> read_orv(const Value& v) {
  const json::Object* members = v.as_object();
  if (members == nullptr || members->empty()) return fail(std::string("orv must be a non-empty object"));
  OrvSection o;
  auto bind = read_addr(v, "bind_addr");
  if (!bind) return fail(bind.error());
  o.bind_addr = *bind;
  auto peer = read_addr(v, "peer_addr");
  if (!peer) return fail(peer.error());
  o.peer_addr = *peer;
  if (auto r = read_key(v, "psk", o.psk.span()); !r) return fail(r.error());

  // A role that is missing or not a text leaves the section's default; only an unknown text is an
  // error. The role has to be settled before the keys, because it decides which of them are
  // required.
  if (const std::string* role = text(v.find("role"))) {
    if (*role == "initiator") {
      o.role = OrvSection::Role::Initiator;
    } else if (*role == "responder") {
      o.role = OrvSection::Role::Responder;
    } else {
      return fail("orv.role must be \"initiator\" or \"responder\", not \"" + *role + "\"");
    }
  }
  // Keys that belong to the other role are not read, so an initiator's document may hold a
  // malformed secret_key without an error.
  if (o.role == OrvSection::Role::Initiator) {
    if (auto r = read_key(v, "peer_public_key", o.peer_public_key); !r) return fail(r.error());
  } else {
    if (auto r = read_key(v, "secret_key", o.secret_key.span()); !r) return fail(r.error());
    if (auto r = read_key(v, "public_key", o.public_key); !r) return fail(r.error());
  }

  if (const std::string* rel = text(v.find("reliability"))) {
    if (*rel == "none") {
      o.reliability = OrvSection::Reliability::None;
    } else if (*rel == "light") {
      o.reliability = OrvSection::Reliability::Light;
    } else if (*rel == "full") {
      o.reliability = OrvSection::Reliability::Full;
    } else {
      return fail("orv.reliability must be \"none\", \"light\" or \"full\", not \"" + *rel + "\"");
    }
  }
  // The limits are tested on the final value, so a default has to satisfy them as well as a number
  // from the document. The same holds for the two times below.
  if (auto n = integer(v.find("packet_pool_size"))) o.packet_pool_size = *n;
  if (o.packet_pool_size == 0) return fail(std::string("packet_pool_size must be > 0"));
  if (o.packet_pool_size > kMaxPacketPoolSize) {
    return fail("packet_pool_size " + std::to_string(o.packet_pool_size) + " exceeds upper bound " +
                std::to_string(kMaxPacketPoolSize));
  }
  if (auto n = integer(v.find("heartbeat_interval_ms"))) o.heartbeat_interval_ms = *n;
  if (o.heartbeat_interval_ms == 0) return fail(std::string("heartbeat_interval must be > 0"));
  // The message spells out 10ms as fixed text, so it must be changed together with
  // kMinHeartbeatMs.
  if (o.heartbeat_interval_ms < kMinHeartbeatMs) {
    return fail("heartbeat_interval " + std::to_string(o.heartbeat_interval_ms) + "ms is below the 10ms minimum");
  }
  if (auto n = integer(v.find("session_timeout_ms"))) o.session_timeout_ms = *n;
  if (o.session_timeout_ms == 0) return fail(std::string("session_timeout must be > 0"));
  // Both times are final by now, so raising only the heartbeat can fail against the default
  // timeout. With a heartbeat of 5000, a timeout of 5000 is refused and 5001 passes.
  if (o.session_timeout_ms <= o.heartbeat_interval_ms) {
    return fail(std::string("session_timeout must be > heartbeat_interval"));
  }
  if (const Value* b = v.find("batched_io")) {
    if (auto flag = b->as_bool()) o.batched_io = *flag;
  }
  return o;
}

// The parsed tree's copies of the section's secret keys are cleared before
// the tree is released: only the decoded keys, which wipe themselves, remain.
void wipe_secret_texts(Value& root) {
  Value* section = root.find("orv");
  if (section == nullptr) return;
  // These names must match the secret keys that read_orv decodes; a new secret member has to be
  // added here too. Both are wiped whatever the role, including a secret_key that an initiator's
  // section never used.
  for (std::string_view key : {std::string_view("psk"), std::string_view("secret_key")}) {
    Value* member = section->find(key);
    std::string* s = member == nullptr ? nullptr : member->as_string();
    if (s != nullptr) secure_wipe(s->data(), s->size());
  }
}

// A root that is valid JSON but not an object, such as [] or 5, gives the default document and no
// error.
Result<InitDocument, std::string> read_root(const Value& root) {
  InitDocument doc;
  if (!root.is_object()) return doc;

  doc.num_shards = integer(root.find("num_shards"));
  // 65535 passes and 65536 fails, so a later narrowing to 16 bits keeps the value.
  if (doc.num_shards && *doc.num_shards > UINT16_MAX) return fail(std::string("num_shards must be <= 65535"));
  doc.ring_buffer_capacity = integer(root.find("ring_buffer_capacity"));
  if (const Value* mode = root.find("backpressure_mode")) {
    auto m = read_backpressure(*mode);
    if (!m) return fail(m.error());
    doc.backpressure_mode = *m;
  }
  if (const Value* redis = root.find("redis")) doc.redis = read_redis(*redis);
  if (const Value* orv = root.find("orv")) {
    auto o = read_orv(*orv);
    if (!o) return fail(o.error());
    doc.orv = std::move(*o);
  }
  return doc;
}

}  // namespace

Result<InitDocument, std::string> read_init_document(const char* document) {
  // No document at all means the defaults. Text made only of spaces is not empty in this sense and
  // goes to the parser.
  if (document == nullptr || *document == '\0') return InitDocument{};
  std::string_view text = c_text(document);
  if (!is_utf8(text)) return fail(std::string("configuration is not UTF-8"));
  auto parsed = parse_json_arg(text);
  if (!parsed) return fail(parsed.error().to_string());
  auto doc = read_root(*parsed);
  // Must run after read_root, which decodes the keys from these same texts, and before the return,
  // so that it also covers a document that read_root refused.
  wipe_secret_texts(*parsed);
  return doc;
}

}  // namespace orv::capi
