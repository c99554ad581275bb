/*
 * Writes JSON values in one fixed byte form and checks versioned object tags. write_canonical_json
 * first searches the whole value for a float and hands it to the JSON writer, with sorted keys,
 * when there is none. Tag checking accepts equal text at once and otherwise parses both tags, to
 * tell a malformed tag, a different name and a different version apart.
 */
#include "payments/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace orv::payments {

std::string ObjectTagError::to_string() const {
  switch (kind) {
    case Kind::UnsupportedVersion:
      return "unsupported_version: " + name + " got @" + std::to_string(got_version) + ", this build speaks @" +
             std::to_string(speaks_version);
    case Kind::WrongObject:
      return "wrong_object: expected `" + expected + "`, got `" + got + "`";
    case Kind::MalformedTag:
      break;
  }
  // MalformedTag leaves the switch for this return. With no default label, a compiler can warn
  // when a new kind is not handled.
  return "malformed_tag: `" + got + "`";
}

std::string EnvelopeError::to_string() const {
  switch (kind) {
    case EnvelopeErrorKind::Canonicalize:
      return "envelope does not canonicalize: " + detail;
    case EnvelopeErrorKind::FloatRefused:
      return "floats are not representable in payment envelopes (got " + detail + ")";
    case EnvelopeErrorKind::Unsigned:
      return "envelope is unsigned";
    case EnvelopeErrorKind::BadSignature:
      return "envelope signature does not verify against the signer identity";
    case EnvelopeErrorKind::SigningFailed:
      return "signing failed: " + detail;
    case EnvelopeErrorKind::TagMismatch:
      return "envelope object tag mismatch: " + tag.to_string();
    case EnvelopeErrorKind::FieldInvalid:
      break;
  }
  return "envelope field invalid: " + detail;
}

std::string float_display(const json::Value& number) {
  auto value = number.as_f64().value_or(0);
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same value. The
  // scientific form puts one digit before the point, so the rest of the function only has to move
  // the point.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // These texts have no exponent, so they must leave before the search for 'e' below.
  if (sci == "inf" || sci == "nan") return out + std::string(sci);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  bool negative = !exp_text.empty() && exp_text.front() == '-';
  // to_chars writes a plus sign, as in "1e+03", and from_chars does not accept one, so the sign is
  // taken off by hand.
  if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (negative) exponent = -exponent;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // digits d0 d1 ... with the point after d0, scaled by 10^exponent.
  int point = 1 + exponent;
  // point is the number of digits before the decimal point. 0.0025 is "2.5e-03": digits "25",
  // point -2, giving "0." then "00" then "25". 1000 is "1e+03": digits "1", point 4, so three
  // zeros follow. 1.5 has digits "15" and point 1, and is split into "1.5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

// The first float the canonical write would meet: depth first, object
// members in the byte order of their keys (the order they are written in);
// iterative so that nesting cannot exhaust the stack.
const json::Value* first_float(const json::Value& root) {
  std::vector<const json::Value*> stack{&root};
  std::vector<const json::Member*> members;
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (v->is_float()) return v;
    if (const auto* a = v->as_array()) {
      // Pushed last to first, so the first element is popped first and its whole subtree is
      // searched before the next element.
      for (auto it = a->rbegin(); it != a->rend(); ++it) stack.push_back(&*it);
    } else if (const auto* o = v->as_object()) {
      // The buffer is reused for each object. Clearing it is harmless to pending work because the
      // stack points at the values themselves, not at entries of this vector.
      members.clear();
      for (const auto& m : *o) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const json::Member* x, const json::Member* y) { return x->key < y->key; });
      for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back(&(*it)->value);
    }
  }
  return nullptr;
}

}  // namespace

Result<void, EnvelopeError> write_canonical_json(const json::Value& value, std::string& out) {
  // The search runs before the writer touches out, so a refused float leaves out as the caller
  // passed it.
  if (const json::Value* f = first_float(value)) return fail(EnvelopeError::float_refused(float_display(*f)));
  json::Writer(out).value(value, /*sorted_keys=*/true);
  return {};
}

Result<std::string, EnvelopeError> canonical_json(const json::Value& value) {
  std::string out;
  out.reserve(256);
  auto r = write_canonical_json(value, out);
  if (!r) return fail(std::move(r.error()));
  return out;
}

Result<SchemaId, ObjectTagError> SchemaId::parse(std::string_view text) {
  auto malformed = [&] {
    return fail(ObjectTagError{ObjectTagError::Kind::MalformedTag, {}, {}, std::string(text), 0, 0});
  };
  // The last '@' separates the version, so a name may itself contain one: "x@1@2" is name "x@1",
  // version 2.
  std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at == 0) return malformed();
  std::string_view v = text.substr(at + 1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return malformed();
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return malformed();
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps n at most 2^32-1 before the next multiplication, so the
    // 64-bit sum cannot wrap however many digits follow.
    if (n > UINT32_MAX) return malformed();
  }
  return SchemaId{std::string(text.substr(0, at)), static_cast<uint32_t>(n)};
}

Result<void, ObjectTagError> check_envelope_object_tag(std::string_view expected, std::string_view actual) {
  if (actual == expected) return {};
  auto got = SchemaId::parse(actual);
  // The received tag is parsed before the expected one, so a malformed received tag is the one
  // reported.
  if (!got) return fail(std::move(got.error()));
  auto want = SchemaId::parse(expected);
  if (!want) return fail(std::move(want.error()));
  if (got->name != want->name) {
    return fail(ObjectTagError{ObjectTagError::Kind::WrongObject, {}, std::string(expected), std::string(actual), 0, 0});
  }
  if (got->version != want->version) {
    return fail(ObjectTagError{ObjectTagError::Kind::UnsupportedVersion, want->name, {}, {}, got->version, want->version});
  }
  // Reached when the texts differ but mean the same, as "orv.billing.event@01" does against
  // "orv.billing.event@1".
  return {};
}

}  // namespace orv::payments
