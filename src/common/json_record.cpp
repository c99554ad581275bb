// How typed decoding places its errors, from spans.
//
// The reported error is the one a decoder that reads and decodes in one pass
// would meet first, in reading order, at the offset where it meets it:
// - a scalar of the wrong type or value: after the scalar;
// - an array or object of the wrong type: before its bracket;
// - a missing field, a short array: after the closing bracket;
// - an unknown or repeated member: after its key and the whitespace behind it;
// - extra array elements: "trailing characters" at the first extra element.
// Each recorded error carries that offset as its order; the smallest wins,
// ties going to the first recorded (declaration order). A syntax error of the
// reader competes with the same rule, decode errors winning ties, because
// the decoder works on the partial tree of a failed parse.
//
// An internally tagged value is decoded from a buffered copy that knows no
// positions; its error surfaces at the enclosing container, which
// stamps the offset it stands at after the tagged value (at the top level:
// the value's end when the read asks for it, else nothing). Such errors
// order by that offset first, then by their own.
#include "common/json_record.h"

#include <algorithm>
#include <cstdio>

#include "common/hex.h"

namespace orv::json {
namespace {

constexpr std::size_t kNone = detail::kOpenEnd;

constexpr std::string_view kVariantIdentifier = "variant identifier";

void append_one_of(std::string& out, std::span<const std::string_view> names) {
  auto q = [&](std::string_view n) { out.append("`").append(n).append("`"); };
  if (names.size() == 1) {
    q(names[0]);
  } else if (names.size() == 2) {
    q(names[0]);
    out.append(" or ");
    q(names[1]);
  } else {
    out.append("one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out.append(", ");
      q(names[i]);
    }
  }
}

// Code points a quoted string in an error text shows escaped, beyond the
// controls: the common invisible format characters.
bool debug_escaped(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

// A string as error texts quote it: in double quotes, with \" \\ \n \r \t
// \0 and \u{hex} for the invisible ones.
void append_debug_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < n) {
      cp = ((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && i + 2 < n) {
      cp = ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xF0 && i + 3 < n) {
      cp = ((c & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
      len = 4;
    }
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case 0: out.append("\\0"); break;
      default:
        if (debug_escaped(cp)) {
          char buf[16];
          int k = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out.append(buf, static_cast<std::size_t>(k));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
}

// What the value is, in the words of the "invalid type" messages.
std::string unexpected(const Value& v) {
  std::string out;
  switch (v.kind()) {
    case Value::Kind::Null: out = "null"; break;
    case Value::Kind::Bool: out = *v.as_bool() ? "boolean `true`" : "boolean `false`"; break;
    case Value::Kind::Unsigned: out = "integer `" + std::to_string(*v.as_u64()) + "`"; break;
    case Value::Kind::Signed: out = "integer `" + std::to_string(*v.as_i64()) + "`"; break;
    case Value::Kind::Float:
      out = "floating point `";
      append_float(out, *v.as_f64());
      out.push_back('`');
      break;
    case Value::Kind::String:
      out = "string ";
      append_debug_string(out, *v.as_string());
      break;
    case Value::Kind::Array: out = "sequence"; break;
    case Value::Kind::Object: out = "map"; break;
  }
  return out;
}

std::string elements_text(std::size_t n, std::string_view prefix) {
  std::string out(prefix);
  out.append(std::to_string(n)).append(n == 1 ? " element" : " elements");
  return out;
}

// A document tree keeps the last of repeated keys, at the first key's position.
Value last_wins_copy(const Value& v) {
  if (const Array* a = v.as_array()) {
    Array out;
    out.reserve(a->size());
    for (const Value& e : *a) out.push_back(last_wins_copy(e));
    Value r(std::move(out));
    r.set_span(v.span());
    return r;
  }
  if (const Object* o = v.as_object()) {
    Value r(Object{});
    for (const Member& m : *o) {
      Object& dst = *r.as_object();
      auto it = std::find_if(dst.begin(), dst.end(), [&](const Member& x) { return x.key == m.key; });
      if (it != dst.end()) {
        it->value = last_wins_copy(m.value);
      } else {
        dst.push_back(Member{m.key, last_wins_copy(m.value), m.key_span});
      }
    }
    r.set_span(v.span());
    return r;
  }
  return v;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) { append_debug_string(out, s); }

// ---------------------------------------------------------------------------
// Decoding

void Decoding::set_syntax_error(Error e, std::size_t offset) {
  syntax_ = std::move(e);
  syntax_offset_ = offset;
}

void Decoding::record(std::size_t primary, std::size_t secondary, std::size_t report, std::string message,
                      ErrorCategory category) {
  if (has_error_ && (primary > primary_ || (primary == primary_ && secondary >= secondary_))) return;
  has_error_ = true;
  primary_ = primary;
  secondary_ = secondary;
  report_ = report;
  message_ = std::move(message);
  category_ = category;
}

std::optional<Error> Decoding::error() const {
  if (syntax_ && (!has_error_ || syntax_offset_ < primary_ ||
                  (syntax_offset_ == primary_ && syntax_offset_ < secondary_))) {
    return syntax_;
  }
  if (!has_error_) return std::nullopt;
  Error e{category_, message_, 0, 0};
  if (report_ != kNone && !source_.empty()) {
    Position p = position_of(source_, report_);
    e.line = p.line;
    e.column = p.column;
  }
  return e;
}

std::size_t Decoding::skip_ws(std::size_t i) const {
  while (i < source_.size()) {
    char c = source_[i];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++i;
  }
  return i;
}

// ---------------------------------------------------------------------------
// Node

Node Node::child(const Value* v, Parent p) const {
  Node c(d_, v, p);
  c.buffered_ = buffered_;
  c.anchor_ = anchor_;
  return c;
}

std::string_view Node::source() const {
  Span s = v_->span();
  if (!s.known() || s.end == kNone) return {};
  return source_of(d_->source_, *v_);
}

bool Node::failed() const { return d_->failed(); }

Node::At Node::at_end() const {
  Span s = v_->span();
  if (!s.known()) return {0, kNone};
  return {s.end, s.end};
}

Node::At Node::at_type() const {
  Span s = v_->span();
  if (!s.known()) return {0, kNone};
  // A container of the wrong type is refused before its bracket is read.
  if (v_->is_array() || v_->is_object()) return {s.begin, s.begin};
  return {s.end, s.end};
}

Node::At Node::at_key_end(const Member& m) const {
  if (!m.key_span.known()) return {0, kNone};
  // The reader stands after the key and its whitespace; giving up on the
  // object, it still consumes a closing brace found there.
  std::size_t i = d_->skip_ws(m.key_span.end);
  if (i < d_->source_.size() && d_->source_[i] == '}') return {i, i + 1};
  return {i, i};
}

void Node::record(At at, std::string message, ErrorCategory category) const {
  if (buffered_) {
    d_->record(anchor_.order, at.order, anchor_.report, std::move(message), category);
  } else {
    d_->record(at.order, at.order, at.order == kNone ? kNone : at.report, std::move(message), category);
  }
}

void Node::invalid_type(std::string_view expected) const {
  std::string m = "invalid type: " + unexpected(*v_);
  m.append(", expected ").append(expected);
  record(at_type(), std::move(m), ErrorCategory::Data);
}

void Node::invalid_value(std::string_view expected) const {
  std::string m = "invalid value: " + unexpected(*v_);
  m.append(", expected ").append(expected);
  record(at_end(), std::move(m), ErrorCategory::Data);
}

void Node::invalid_length(std::size_t len, std::string_view expected) const {
  std::string m = "invalid length " + std::to_string(len);
  m.append(", expected ").append(expected);
  record(at_end(), std::move(m), ErrorCategory::Data);
}

void Node::unknown_variant(std::span<const std::string_view> variants) const {
  const std::string* s = v_->as_string();
  std::string m = "unknown variant `";
  m.append(s ? *s : std::string()).append("`, ");
  if (variants.empty()) {
    m.append("there are no variants");
  } else {
    m.append("expected ");
    append_one_of(m, variants);
  }
  record(at_end(), std::move(m), ErrorCategory::Data);
}

void Node::custom(std::string message) const { record(at_end(), std::move(message), ErrorCategory::Data); }

std::size_t Node::size() const {
  const Array* a = v_->as_array();
  return a && a->size() > skip_elements_ ? a->size() - skip_elements_ : 0;
}

Node Node::element(std::size_t i) const {
  return child(&(*v_->as_array())[i + skip_elements_], Parent::Array);
}

std::size_t Node::member_count() const {
  const Object* o = v_->as_object();
  return o ? o->size() : 0;
}

std::string_view Node::member_key(std::size_t i) const { return (*v_->as_object())[i].key; }

Node Node::member(std::size_t i) const { return child(&(*v_->as_object())[i].value, Parent::Object); }

void Node::extra_elements(std::size_t consumed) const {
  std::size_t have = size();
  if (have == consumed && !buffered_ && v_->span().end == kNone) {
    // The array broke off after the elements wanted: what follows them is
    // judged as the end of the array would be.
    trailing_after(consumed);
    return;
  }
  if (have <= consumed) return;
  if (buffered_) {
    std::string m = "invalid length " + std::to_string(have) + ", expected ";
    m.append(elements_text(consumed, "")).append(" in sequence");
    record(at_end(), std::move(m), ErrorCategory::Data);
    return;
  }
  Span s = (*v_->as_array())[consumed + skip_elements_].span();
  At at = s.known() ? At{s.begin, s.begin + 1} : At{0, kNone};
  record(at, "trailing characters", ErrorCategory::Syntax);
}

void Node::trailing_after(std::size_t consumed) const {
  std::string_view src = d_->source_;
  Span s = v_->span();
  if (src.empty() || !s.known()) return;
  std::size_t i = consumed == 0 ? s.begin + 1 : (*v_->as_array())[consumed - 1 + skip_elements_].span().end;
  if (i == kNone) return;
  i = d_->skip_ws(i);
  if (i >= src.size()) {
    record(At{i, i}, "EOF while parsing a list", ErrorCategory::Eof);
    return;
  }
  std::string_view msg = "trailing characters";
  if (src[i] == ',') {
    i = d_->skip_ws(i + 1);
    if (i < src.size() && src[i] == ']') msg = "trailing comma";
  }
  record(At{i, std::min(i + 1, src.size())}, std::string(msg), ErrorCategory::Syntax);
}

Node Node::buffered_content() const {
  Node c = *this;
  if (buffered_) return c;
  c.buffered_ = true;
  Span s = v_->span();
  if (!s.known()) {
    c.anchor_ = {0, kNone};
  } else if (s.end == kNone) {
    c.anchor_ = {kNone, kNone};
  } else if (parent_ == Parent::None || d_->source_.empty()) {
    const bool positioned = parent_ == Parent::None && d_->top_tagged_ == TopLevelTagged::Positioned;
    c.anchor_ = {s.end, positioned ? s.end : kNone};
  } else {
    // Where the enclosing container's reader stands after giving up on this
    // value: past the whitespace, past its own closing bracket, or (in an
    // array) past a comma and the whitespace behind it.
    std::string_view src = d_->source_;
    std::size_t j = d_->skip_ws(s.end);
    if (j < src.size()) {
      if (parent_ == Parent::Object && src[j] == '}') {
        ++j;
      } else if (parent_ == Parent::Array && src[j] == ']') {
        ++j;
      } else if (parent_ == Parent::Array && src[j] == ',') {
        j = d_->skip_ws(j + 1);
      }
    }
    c.anchor_ = {j, j};
  }
  return c;
}

std::optional<Tagged> Node::tagged(std::string_view tag_key, std::string_view expecting,
                                   std::span<const std::string_view> variants) const {
  std::optional<std::size_t> found;
  bool bad = false;
  auto check_tag = [&](const Node& t) {
    const std::string* s = t.value().as_string();
    if (!s) {
      t.invalid_type(kVariantIdentifier);
      bad = true;
      return;
    }
    auto it = std::find(variants.begin(), variants.end(), std::string_view(*s));
    if (it == variants.end()) {
      t.unknown_variant(variants);
      bad = true;
      return;
    }
    found = static_cast<std::size_t>(it - variants.begin());
  };
  std::string missing = "missing field `" + std::string(tag_key) + "`";
  if (const Object* o = v_->as_object()) {
    bool seen = false;
    for (std::size_t i = 0; i < o->size(); ++i) {
      const Member& m = (*o)[i];
      if (m.key != tag_key) continue;
      if (!seen) {
        seen = true;
        check_tag(member(i));
        continue;
      }
      record(at_key_end(m), "duplicate field `" + std::string(tag_key) + "`", ErrorCategory::Data);
      bad = true;
      break;
    }
    if (!seen) {
      record(at_end(), std::move(missing), ErrorCategory::Data);
      return std::nullopt;
    }
  } else if (v_->is_array()) {
    if (size() == 0) {
      record(at_end(), std::move(missing), ErrorCategory::Data);
      return std::nullopt;
    }
    check_tag(element(0));
  } else {
    invalid_type(expecting);
    return std::nullopt;
  }
  if (bad || !found) return std::nullopt;
  Node content = buffered_content();
  if (v_->is_object()) {
    content.skip_key_set_ = true;
    content.skip_key_ = tag_key;
  } else {
    content.skip_elements_ += 1;
  }
  return Tagged{*found, content};
}

std::optional<std::size_t> Node::unit_variant(std::span<const std::string_view> variants) const {
  auto lookup = [&](const Node& name_node, std::string_view name) -> std::optional<std::size_t> {
    auto it = std::find(variants.begin(), variants.end(), name);
    if (it == variants.end()) {
      name_node.unknown_variant(variants);
      return std::nullopt;
    }
    return static_cast<std::size_t>(it - variants.begin());
  };
  if (const std::string* s = v_->as_string()) return lookup(*this, *s);
  const Object* o = v_->as_object();
  // {"name": null}: the name picks the variant, and a unit variant carries null.
  auto only_member = [&]() -> std::optional<std::size_t> {
    const Member& m = o->front();
    Value key_value(m.key);
    key_value.set_span(m.key_span);
    Node key_node = child(&key_value, Parent::Object);
    auto idx = lookup(key_node, m.key);
    if (!idx) return std::nullopt;
    if (!m.value.is_null()) {
      member(0).invalid_type("unit");
      return std::nullopt;
    }
    return idx;
  };
  if (buffered_) {
    if (!o) {
      invalid_type("string or map");
      return std::nullopt;
    }
    if (o->size() != 1) {
      invalid_value("map with a single key");
      return std::nullopt;
    }
    return only_member();
  }
  // Streaming: a string or a one-member object {"name": null}; anything else
  // is not an enum at all ("expected value" at its first byte).
  Span s = v_->span();
  if (!o || o->empty()) {
    std::size_t at = o ? s.end - 1 : s.begin;
    record(s.known() ? At{at, at + 1} : At{0, kNone}, "expected value", ErrorCategory::Syntax);
    return std::nullopt;
  }
  auto idx = only_member();
  if (!idx) return std::nullopt;
  const Member& m = o->front();
  if (o->size() > 1) {
    std::size_t at = m.value.span().known() ? d_->skip_ws(m.value.span().end) : kNone;
    record(at == kNone ? At{0, kNone} : At{at, at}, "expected value", ErrorCategory::Syntax);
    return std::nullopt;
  }
  return idx;
}

// ---------------------------------------------------------------------------
// RecordReader

RecordReader::RecordReader(const Node& node, std::string_view expecting, std::size_t field_count)
    : node_(node), expecting_(expecting), count_(field_count) {
  if (node.value().is_object()) {
    shape_ = Shape::Object;
  } else if (node.value().is_array()) {
    shape_ = Shape::Array;
  } else {
    shape_ = Shape::Invalid;
    node.invalid_type(expecting);
  }
}

bool RecordReader::skipped_member(const Member& m) const {
  return node_.skip_key_set_ && m.key == node_.skip_key_;
}

std::optional<Node> RecordReader::field(std::string_view name, Presence presence,
                                        std::initializer_list<std::string_view> aliases) {
  std::size_t index = next_++;
  declared_.push_back(name);
  accepted_.push_back(name);
  accepted_.insert(accepted_.end(), aliases.begin(), aliases.end());
  if (shape_ == Shape::Invalid) return std::nullopt;

  if (shape_ == Shape::Array) {
    if (index < node_.size()) return node_.element(index);
    if (presence != Presence::Default) {
      std::string expected(expecting_);
      expected.append(elements_text(count_, " with "));
      node_.invalid_length(index, expected);
    }
    return std::nullopt;
  }

  auto matches = [&](const std::string& key) {
    if (key == name) return true;
    for (std::string_view a : aliases) {
      if (key == a) return true;
    }
    return false;
  };
  const Object& o = *node_.value().as_object();
  std::optional<Node> first;
  for (std::size_t i = 0; i < o.size(); ++i) {
    const Member& m = o[i];
    if (skipped_member(m) || !matches(m.key)) continue;
    if (!first) {
      first = node_.member(i);
      continue;
    }
    node_.record(node_.at_key_end(m), "duplicate field `" + std::string(name) + "`", ErrorCategory::Data);
    break;
  }
  if (!first && presence == Presence::Required) {
    node_.record(node_.at_end(), "missing field `" + std::string(name) + "`", ErrorCategory::Data);
  }
  return first;
}

void RecordReader::deny_unknown() {
  if (shape_ != Shape::Object) return;
  for (const Member& m : *node_.value().as_object()) {
    if (skipped_member(m)) continue;
    if (std::find(accepted_.begin(), accepted_.end(), std::string_view(m.key)) != accepted_.end()) continue;
    std::string msg = "unknown field `" + m.key + "`, ";
    if (declared_.empty()) {
      msg.append("there are no fields");
    } else {
      msg.append("expected ");
      append_one_of(msg, declared_);
    }
    node_.record(node_.at_key_end(m), std::move(msg), ErrorCategory::Data);
    return;  // later ones come later in reading order
  }
}

void RecordReader::object_only() {
  if (shape_ != Shape::Array) return;
  shape_ = Shape::Invalid;
  node_.invalid_type(expecting_);
}

void RecordReader::deny_repeated_unknown() {
  if (shape_ != Shape::Object) return;
  const Object& o = *node_.value().as_object();
  for (std::size_t i = 0; i < o.size(); ++i) {
    const Member& m = o[i];
    if (skipped_member(m)) continue;
    if (std::find(accepted_.begin(), accepted_.end(), std::string_view(m.key)) != accepted_.end()) continue;
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = !skipped_member(o[j]) && o[j].key == m.key;
    if (!seen) continue;
    node_.record(node_.at_key_end(m), "duplicate field `" + m.key + "`", ErrorCategory::Data);
    return;  // later ones come later in reading order
  }
}

bool RecordReader::finish() {
  if (!finished_) {
    finished_ = true;
    if (shape_ == Shape::Array) node_.extra_elements(count_);
  }
  return ok();
}

// ---------------------------------------------------------------------------
// Standard decoders

namespace detail {

bool read_integer(const Node& n, std::string_view expected, int64_t min, uint64_t max, uint64_t& u,
                  int64_t& s) {
  const Value& v = n.value();
  if (auto x = v.as_u64()) {
    if (*x > max) {
      n.invalid_value(expected);
      return false;
    }
    u = *x;
    return true;
  }
  if (v.is_signed()) {
    int64_t x = *v.as_i64();
    if (x < min) {
      n.invalid_value(expected);
      return false;
    }
    s = x;
    return true;
  }
  n.invalid_type(expected);
  return false;
}

std::string array_expecting(std::size_t n) { return "an array of length " + std::to_string(n); }

}  // namespace detail

void decode_json(const Node& n, bool& out) {
  if (auto b = n.value().as_bool()) {
    out = *b;
  } else {
    n.invalid_type("a boolean");
  }
}

void decode_json(const Node& n, double& out) {
  if (auto d = n.value().as_f64()) {
    out = *d;
  } else {
    n.invalid_type("f64");
  }
}

void decode_json(const Node& n, float& out) {
  if (auto d = n.value().as_f64()) {
    out = static_cast<float>(*d);
  } else {
    n.invalid_type("f32");
  }
}

void decode_json(const Node& n, std::string& out) {
  if (const std::string* s = n.value().as_string()) {
    out = *s;
  } else {
    n.invalid_type("a string");
  }
}

void decode_json(const Node& n, Value& out) { out = last_wins_copy(n.value()); }

void decode_json(const Node& n, RawJson& out) {
  std::string_view src = n.source();
  out.text = src.empty() ? to_string(n.value()) : std::string(src);
}

std::optional<std::vector<uint8_t>> hex_string_bytes(const Node& n) {
  const std::string* text = n.value().as_string();
  if (!text) {
    n.invalid_type("a string of hex digits");
    return std::nullopt;
  }
  auto bytes = hex::decode(*text);
  if (!bytes) {
    n.custom(std::move(bytes.error()));
    return std::nullopt;
  }
  return std::move(*bytes);
}

void decode_json(const Node& n, Usize& out) {
  uint64_t u = 0;
  int64_t s = 0;
  if (detail::read_integer(n, "usize", 0, std::numeric_limits<std::size_t>::max(), u, s)) out.value = u;
}

}  // namespace orv::json
