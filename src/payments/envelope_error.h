// The error of every signed payment record and of the canonical JSON writer.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace orv::payments {

struct ObjectTagError {
  enum class Kind : uint8_t { UnsupportedVersion, WrongObject, MalformedTag };
  Kind kind = Kind::MalformedTag;
  std::string name;       // UnsupportedVersion: the schema name
  std::string expected;   // WrongObject
  std::string got;        // WrongObject: the record's tag; MalformedTag: the offending tag
  uint32_t got_version = 0;
  uint32_t speaks_version = 0;

  std::string to_string() const;
  bool operator==(const ObjectTagError&) const = default;
};

enum class EnvelopeErrorKind : uint8_t {
  Canonicalize,
  FloatRefused,
  Unsigned,
  BadSignature,
  SigningFailed,
  TagMismatch,
  FieldInvalid,
};

struct EnvelopeError {
  EnvelopeErrorKind kind = EnvelopeErrorKind::Canonicalize;
  // Canonicalize, SigningFailed, FieldInvalid: the message; FloatRefused: the
  // refused number in its shortest plain decimal form.
  std::string detail;
  ObjectTagError tag;  // TagMismatch

  static EnvelopeError canonicalize(std::string m) { return {EnvelopeErrorKind::Canonicalize, std::move(m), {}}; }
  static EnvelopeError float_refused(std::string shown) { return {EnvelopeErrorKind::FloatRefused, std::move(shown), {}}; }
  static EnvelopeError unsigned_() { return {EnvelopeErrorKind::Unsigned, {}, {}}; }
  static EnvelopeError bad_signature() { return {EnvelopeErrorKind::BadSignature, {}, {}}; }
  static EnvelopeError signing_failed(std::string m) { return {EnvelopeErrorKind::SigningFailed, std::move(m), {}}; }
  static EnvelopeError tag_mismatch(ObjectTagError t) { return {EnvelopeErrorKind::TagMismatch, {}, std::move(t)}; }
  static EnvelopeError field_invalid(std::string m) { return {EnvelopeErrorKind::FieldInvalid, std::move(m), {}}; }

  std::string to_string() const;
  bool operator==(const EnvelopeError&) const = default;
};

inline constexpr const char* kNotAnObject = "envelope must serialize to a JSON object";
inline constexpr const char* kKeypairMismatch = "keypair does not match the envelope's signer identity";
inline constexpr const char* kPublicOnly = "keypair is public-only; signing is not available";

}  // namespace orv::payments
