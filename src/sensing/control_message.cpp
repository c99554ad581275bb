/*
 * Turns sensing control messages into bytes and back, and checks that a decoded registration
 * matches the digests it carries. Encoding and decoding walk the same fields in the same order, so
 * a change to one needs the same change in the other. Decoding settles only the shape of a
 * message; verified_interest then rebuilds the interest from the fields and recomputes its
 * digests, and verified_org_interest adds the checks for org registrations. The builders fill the
 * same fields from an interest, which is why a message built here passes the digest comparison.
 */
#include "sensing/control_message.h"

#include "sensing/wire_elements.h"

namespace orv::sensing {

std::string_view wire_refusal_text(WireRefusal r) noexcept {
  switch (r) {
    case WireRefusal::kTooLong:
      return "message longer than 4096 bytes";
    case WireRefusal::kTruncated:
      return "message ends inside a field";
    case WireRefusal::kBadVarint:
      return "malformed varint";
    case WireRefusal::kBadUtf8:
      return "text is not UTF-8";
    case WireRefusal::kBadLength:
      return "fixed-size field of the wrong length";
    case WireRefusal::kBadOption:
      return "presence byte is neither 0 nor 1";
    case WireRefusal::kBadVariant:
      return "variant index out of range";
    case WireRefusal::kBadDuration:
      return "duration overflows";
    case WireRefusal::kTrailingBytes:
      return "bytes after the last field";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new refusal lacks a text.
  return "unknown refusal";
}

namespace {

using wire::Read;

// Goes out through the same byte string call as the variable-length constraints. The reading side
// insists on 32 bytes through fixed_string.
void write_key32(codec::Writer& w, const Digest32& k) { w.bytes(k); }

// Writes the kind and then only the member that belongs to it, so values left in the other members
// are lost on the wire.
void write_selector(codec::Writer& w, const TargetSelector& s) {
  w.variant_index(static_cast<uint32_t>(s.kind));
  switch (s.kind) {
    case TargetSelector::Kind::kAny:
      break;
    case TargetSelector::Kind::kNode:
      w.u64(s.node);
      break;
    case TargetSelector::Kind::kNodes:
      w.seq(s.nodes, [](codec::Writer& ww, uint64_t id) { ww.u64(id); });
      break;
    case TargetSelector::Kind::kGroup:
      write_key32(w, s.group);
      break;
    case TargetSelector::Kind::kAttributes:
      w.seq(s.attributes, [](codec::Writer& ww, const auto& p) {
        ww.str(p.first);
        ww.str(p.second);
      });
      break;
  }
}

void write_qualifier(codec::Writer& w, const TargetCount& c) {
  w.variant_index(static_cast<uint32_t>(c.kind));
  // The number follows only for kinds that have one. The reader asks has_value() on the kind it
  // has just read, so both sides agree on whether to expect it.
  if (c.has_value()) w.u16(c.n);
}

Read<TargetSelector> read_selector(codec::Reader& r) {
  // The limit matches the five kinds handled below, and the tag is cast straight to the enum. A
  // new kind needs its number, this limit and both switches changed together.
  auto tag = wire::variant(r, 5);
  if (!tag) return fail(tag.error());
  TargetSelector s;
  s.kind = static_cast<TargetSelector::Kind>(*tag);
  switch (s.kind) {
    case TargetSelector::Kind::kAny:
      break;
    case TargetSelector::Kind::kNode: {
      auto v = wire::uint(r);
      if (!v) return fail(v.error());
      s.node = *v;
      break;
    }
    case TargetSelector::Kind::kNodes: {
      auto v = r.seq([](codec::Reader& rr) { return rr.u64(); });
      // Sequences are read with the codec's own error type, so the error is translated here into a
      // wire refusal.
      if (!v) return fail(wire::refusal_of(v.error()));
      s.nodes = std::move(*v);
      break;
    }
    case TargetSelector::Kind::kGroup: {
      auto v = wire::fixed_string<32>(r);
      if (!v) return fail(v.error());
      s.group = *v;
      break;
    }
    case TargetSelector::Kind::kAttributes: {
      // The element reader must answer in codec results as seq calls it, so a failed key or value
      // is passed on unchanged and translated once, after the whole sequence.
      auto v = r.seq([](codec::Reader& rr) -> codec::CodecResult<std::pair<std::string, std::string>> {
        auto k = rr.str();
        if (!k) return fail(k.error());
        auto val = rr.str();
        if (!val) return fail(val.error());
        return std::pair(std::move(*k), std::move(*val));
      });
      if (!v) return fail(wire::refusal_of(v.error()));
      s.attributes = std::move(*v);
      break;
    }
  }
  return s;
}

Read<TargetCount> read_qualifier(codec::Reader& r) {
  auto tag = wire::variant(r, 4);
  if (!tag) return fail(tag.error());
  TargetCount c;
  c.kind = static_cast<TargetCount::Kind>(*tag);
  if (c.has_value()) {
    auto n = wire::short_uint(r);
    if (!n) return fail(n.error());
    c.n = *n;
  }
  return c;
}

// The interest part shared by both field orders: name through qualifier.
void write_head(codec::Writer& w, const RegistrationFields& f) {
  w.str(f.name);
  w.bytes(f.constraints);
  write_key32(w, f.constraints_digest);
  wire::write_optional_duration(w, f.window_a);
  wire::write_optional_duration(w, f.window_b);
  write_selector(w, f.selector);
  write_qualifier(w, f.qualifier);
}

// The bool carries no meaning beyond success; the result exists to hand back a refusal. On failure
// f may be partly filled, but read_message then returns the refusal and drops the message.
Read<bool> read_head(codec::Reader& r, RegistrationFields& f) {
  ORV_SENSING_TAKE(f.name, wire::text(r));
  std::span<const uint8_t> c;
  ORV_SENSING_TAKE(c, wire::byte_string(r));
  // c is only a span, so the bytes are copied and the message owns its constraints.
  f.constraints.assign(c.begin(), c.end());
  ORV_SENSING_TAKE(f.constraints_digest, wire::fixed_string<32>(r));
  ORV_SENSING_TAKE(f.window_a, wire::optional_duration(r));
  ORV_SENSING_TAKE(f.window_b, wire::optional_duration(r));
  ORV_SENSING_TAKE(f.selector, read_selector(r));
  ORV_SENSING_TAKE(f.qualifier, read_qualifier(r));
  return true;
}

Read<SensingControlMessage> read_message(codec::Reader& r) {
  auto kind = wire::variant(r, 5);
  if (!kind) return fail(kind.error());
  SensingControlMessage m;
  m.kind = static_cast<SensingControlMessage::Kind>(*kind);
  auto& f = m.fields;
  // The two layouts share the head but not the rest. Register forms end with digest, interval,
  // ttl, owner root and origin; routed forms start with the target and put the owner root before
  // the digest. The order here must match encode().
  switch (m.kind) {
    case SensingControlMessage::Kind::kRegister:
    case SensingControlMessage::Kind::kOrgRegister: {
      if (auto h = read_head(r, f); !h) return fail(h.error());
      ORV_SENSING_TAKE(f.interest_digest, wire::fixed_string<32>(r));
      ORV_SENSING_TAKE(f.interval, wire::duration(r));
      ORV_SENSING_TAKE(f.ttl, wire::duration(r));
      ORV_SENSING_TAKE(f.owner_root, wire::fixed_string<32>(r));
      ORV_SENSING_TAKE(m.origin, wire::uint(r));
      break;
    }
    case SensingControlMessage::Kind::kRouted:
    case SensingControlMessage::Kind::kOrgRouted: {
      ORV_SENSING_TAKE(m.target, wire::uint(r));
      if (auto h = read_head(r, f); !h) return fail(h.error());
      uint32_t marker = 0;
      // Only one variant is allowed, so index 0 passes and others are refused. The value tells
      // nothing more and is dropped.
      ORV_SENSING_TAKE(marker, wire::variant(r, 1));
      (void)marker;
      ORV_SENSING_TAKE(f.owner_root, wire::fixed_string<32>(r));
      ORV_SENSING_TAKE(f.interest_digest, wire::fixed_string<32>(r));
      ORV_SENSING_TAKE(f.interval, wire::duration(r));
      ORV_SENSING_TAKE(f.ttl, wire::duration(r));
      break;
    }
    case SensingControlMessage::Kind::kWithdraw:
      ORV_SENSING_TAKE(m.subject, wire::fixed_string<32>(r));
      ORV_SENSING_TAKE(m.subject_origin, wire::optional_uint(r));
      break;
  }
  // The certificate comes after the complete body, which lets the org and plain kinds share one
  // layout above.
  if (m.is_org()) ORV_SENSING_TAKE(m.owner_cert, wire::fixed_string<kOwnerCertBytes>(r));
  return m;
}

}  // namespace

// Writes the complete message first and judges it afterwards: a writer error or a size above the
// limit gives nullopt, so a partial message is never handed out.
std::optional<std::vector<uint8_t>> SensingControlMessage::encode() const {
  std::vector<uint8_t> out;
  codec::Writer w(out);
  w.variant_index(static_cast<uint32_t>(kind));
  switch (kind) {
    case Kind::kRegister:
    case Kind::kOrgRegister:
      write_head(w, fields);
      write_key32(w, fields.interest_digest);
      wire::write_duration(w, fields.interval);
      wire::write_duration(w, fields.ttl);
      write_key32(w, fields.owner_root);
      w.u64(origin);
      break;
    case Kind::kRouted:
    case Kind::kOrgRouted:
      w.u64(target);
      write_head(w, fields);
      w.variant_index(0);  // route marker
      write_key32(w, fields.owner_root);
      write_key32(w, fields.interest_digest);
      wire::write_duration(w, fields.interval);
      wire::write_duration(w, fields.ttl);
      break;
    case Kind::kWithdraw:
      write_key32(w, subject);
      w.option(subject_origin, [](codec::Writer& ww, uint64_t v) { ww.u64(v); });
      break;
  }
  if (is_org()) w.bytes(owner_cert);
  if (!w.ok() || out.size() > kMaxSensingMessageBytes) return std::nullopt;
  return out;
}

Result<SensingControlMessage, WireRefusal> SensingControlMessage::decode(std::span<const uint8_t> in) {
  // Checked before reading, so an oversized input costs no parsing. A message of exactly the limit
  // is accepted.
  if (in.size() > kMaxSensingMessageBytes) return fail(WireRefusal::kTooLong);
  codec::Reader r(in);
  auto m = read_message(r);
  if (!m) return fail(m.error());
  // Leftover bytes are refused, so a message cannot carry a tail that the reader ignored.
  if (r.remaining() != 0) return fail(WireRefusal::kTrailingBytes);
  return std::move(*m);
}

namespace {

// Two intervals meet here and must not be swapped: the interest's own goes to window_a, where the
// interest digest is checked against it, while the requested one goes to interval.
RegistrationFields fields_of(const SensingInterest& interest, Duration requested_interval, Duration requested_lease) {
  RegistrationFields f;
  f.name = interest.name;
  f.constraints = interest.constraints.canonical_bytes();
  // Derived from the very bytes that are sent. The receiver parses those bytes and compares the
  // digest of the result with this one.
  f.constraints_digest = derive_digest(kConstraintsLabel, f.constraints);
  f.window_a = interest.interval;
  f.window_b = interest.extent;
  f.selector = interest.selector;
  f.qualifier = interest.target_count;
  f.interest_digest = interest.digest();
  f.interval = requested_interval;
  f.ttl = requested_lease;
  f.owner_root = interest.owner_root;
  return f;
}

}  // namespace

SensingControlMessage new_plain_registration(uint64_t target_node_id, const SensingInterest& interest,
                                             Duration requested_interval, Duration requested_lease) {
  SensingControlMessage m;
  m.kind = SensingControlMessage::Kind::kRouted;
  m.target = target_node_id;
  m.fields = fields_of(interest, requested_interval, requested_lease);
  return m;
}

SensingControlMessage new_org_registration(uint64_t target_node_id, const SensingInterest& interest,
                                           Duration requested_interval, Duration requested_lease,
                                           const OwnerCertBytes& owner_cert) {
  SensingControlMessage m = new_plain_registration(target_node_id, interest, requested_interval, requested_lease);
  // Changing the kind is enough because both routed kinds use the same fields; the certificate is
  // the one addition.
  m.kind = SensingControlMessage::Kind::kOrgRouted;
  m.owner_cert = owner_cert;
  return m;
}

// Rebuilds the interest from the message and answers it only when both digests agree. The
// constraints are settled first, since the interest digest is taken over an interest that holds
// them.
Result<SensingInterest, SensingDecodeError> verified_interest(const SensingControlMessage& message,
                                                              SensingDecodeCounters& counters) {
  if (!message.carries_interest()) return fail(SensingDecodeError{SensingDecodeError::kNoInterest, 0});
  const auto& f = message.fields;
  // The length is tested before parsing, and the refusal reports the actual size.
  if (f.constraints.size() > kMaxConstraintsBytes) {
    counters.constraints_rejected.fetch_add(1, std::memory_order_relaxed);
    return fail(SensingDecodeError{SensingDecodeError::kConstraintsTooLong, f.constraints.size()});
  }
  auto constraints = SensingConstraints::parse(f.constraints);
  if (!constraints) {
    counters.constraints_rejected.fetch_add(1, std::memory_order_relaxed);
    return fail(constraints.error());
  }
  if (constraints->digest() != f.constraints_digest) {
    // A constraints digest mismatch counts in both counters, as rejected constraints and as a
    // digest mismatch. An interest mismatch further down counts only in the second.
    counters.constraints_rejected.fetch_add(1, std::memory_order_relaxed);
    counters.digest_mismatches.fetch_add(1, std::memory_order_relaxed);
    return fail(SensingDecodeError{SensingDecodeError::kConstraintsDigestMismatch, 0});
  }
  SensingInterest interest;
  interest.name = f.name;
  interest.constraints = std::move(*constraints);
  // The reverse of the mapping in fields_of. If the two windows were crossed on one side only, the
  // digests of interests whose windows differ would no longer match.
  interest.interval = f.window_a;
  interest.extent = f.window_b;
  interest.selector = f.selector;
  interest.target_count = f.qualifier;
  interest.owner_root = f.owner_root;
  // The requested interval and lease are not members of the rebuilt interest, so two messages that
  // differ only in those carry the same interest digest.
  if (interest.digest() != f.interest_digest) {
    counters.digest_mismatches.fetch_add(1, std::memory_order_relaxed);
    return fail(SensingDecodeError{SensingDecodeError::kInterestDigestMismatch, 0});
  }
  return interest;
}

Result<VerifiedOrgRegistration, SensingDecodeError> verified_org_interest(const SensingControlMessage& message,
                                                                         SensingDecodeCounters& counters) {
  if (!message.is_org()) return fail(SensingDecodeError{SensingDecodeError::kNotOrgRegistration, 0});
  VerifiedOrgRegistration out;
  out.form_b = message.kind == SensingControlMessage::Kind::kOrgRouted;
  // Routed messages name their target, register messages have an origin instead. With form_b
  // false, target_node_id therefore holds the origin.
  out.target_node_id = out.form_b ? message.target : message.origin;
  auto interest = verified_interest(message, counters);
  if (!interest) return fail(interest.error());
  // A routed org registration must select exactly the node it is sent to: one with target 5 whose
  // selector names node 6 is refused, and the error carries 5. Register forms skip this test.
  if (out.form_b && !TargetSelector::same_canonical(interest->selector, TargetSelector::single(out.target_node_id))) {
    return fail(SensingDecodeError{SensingDecodeError::kOrgSelectorNotTarget, out.target_node_id});
  }
  out.requested_interval = message.fields.interval;
  out.requested_lease = message.fields.ttl;
  // Moved only now, after the selector has been compared; interest must not be read below this
  // line.
  out.interest = std::move(*interest);
  out.owner_cert = message.owner_cert;
  return out;
}

// Makes the count encoding of the messages available outside this file through the same writer, so
// the two cannot drift apart: the kind, then the number if the kind has one.
void write_option(std::vector<uint8_t>& out, const TargetCount& count) {
  codec::Writer w(out);
  write_qualifier(w, count);
}

}  // namespace orv::sensing
