/*
 * Turns signed statements about a quote's payment into JSON and back, and links a new one to the
 * last of its chain by hash. The value built by to_json_value feeds the hash, the signing and the
 * signature check, so a change to how a member is written reaches all three. Tiers and statuses
 * take the form of a bare string or a one-member object, which variant_of tells apart before the
 * decoders read any content. Decoders return nothing and report trouble on the node instead.
 */
#include "payments/verification_event.h"

#include <array>
#include <map>

#include "payments/canonical_json.h"
#include "payments/labelled_hash.h"

namespace orv::payments {

namespace {

// Indexed by InvalidationReason: to_json looks a name up by the enum value and ReasonField casts
// the matched index back, so a name out of place would change meaning in both directions.
constexpr std::array<std::string_view, 5> kReasonNames = {"reorg", "expired", "replay", "amount_mismatch", "rejected"};
constexpr std::array<std::string_view, 1> kKindNames = {"overpayment"};

std::string expected_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? (names.size() == 2 ? " or " : ", ") : ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  if (names.size() > 2) out = "one of " + out;
  return out;
}

// An externally tagged variant: a string naming a unit variant, or an
// object with one member whose key names the variant.
struct VariantView {
  std::string name;
  std::optional<json::Node> content;
};

// An empty result means the mismatch was already reported on the node, so callers just return. A
// string yields the name with no content; a one-member object yields the key and its value node.
// An object with no member, or with two, falls through to the type error.
std::optional<VariantView> variant_of(const json::Node& n, std::string_view expecting,
                                      std::span<const std::string_view> names) {
  if (const std::string* s = n.value().as_string()) {
    for (auto name : names) {
      if (*s == name) return VariantView{*s, std::nullopt};
    }
    n.unknown_variant(names);
    return std::nullopt;
  }
  if (n.value().is_object() && n.member_count() == 1) {
    std::string key(n.member_key(0));
    for (auto name : names) {
      if (key == name) return VariantView{key, n.member(0)};
    }
    n.custom("unknown variant `" + key + "`, expected " + expected_list(names));
    return std::nullopt;
  }
  n.invalid_type(expecting);
  return std::nullopt;
}

}  // namespace

std::string_view text_of(InvalidationReason r) {
  static constexpr std::array<std::string_view, 5> kText = {"Reorg", "Expired", "Replay", "AmountMismatch", "Rejected"};
  return kText[static_cast<std::size_t>(r)];
}
std::string_view text_of(ExceptionKind) { return "Overpayment"; }

// Strict order: Confirmed(5) ranks above Confirmed(3), but Confirmed(3) does not rank above
// itself, nor Final above Final.
bool VerificationTier::ranks_above(const VerificationTier& o) const {
  if (kind != o.kind) return kind > o.kind;
  return kind == Kind::Confirmed && confirmations > o.confirmations;
}

bool VerificationTier::satisfies(const VerificationTier& required) const {
  if (kind != required.kind) return kind > required.kind;
  // Within one kind the test is at least, so Confirmed(3) meets Confirmed(3) and Confirmed(2) does
  // not; Observed and Final meet their own kind whatever the count.
  return kind != Kind::Confirmed || confirmations >= required.confirmations;
}

std::string VerificationTier::text() const {
  switch (kind) {
    case Kind::Observed:
      return "Observed";
    case Kind::Confirmed:
      return "Confirmed(" + std::to_string(confirmations) + ")";
    case Kind::Final:
      break;
  }
  return "Final";
}

json::Value VerificationTier::to_json() const {
  if (kind == Kind::Observed) return "observed";
  if (kind == Kind::Final) return "final";
  json::Value v = json::Object{};
  v.set("confirmed", confirmations);
  return v;
}

void decode_json(const json::Node& n, VerificationTier& out) {
  static constexpr std::array<std::string_view, 3> kNames = {"observed", "confirmed", "final"};
  auto v = variant_of(n, "enum VerificationTier", kNames);
  if (!v) return;
  if (v->name == "confirmed") {
    // The bare string carries no count, so it is refused rather than read as zero confirmations.
    if (!v->content) {
      n.invalid_type("newtype variant");
      return;
    }
    out = {VerificationTier::Kind::Confirmed, v->content->as<uint32_t>()};
    return;
  }
  // An explicit null is taken as no content: {"final":null} reads like the plain string, while
  // {"final":1} is a type error.
  if (v->content && !v->content->value().is_null()) {
    v->content->invalid_type("unit variant");
    return;
  }
  out = {v->name == "observed" ? VerificationTier::Kind::Observed : VerificationTier::Kind::Final, 0};
}

json::Value VerificationStatus::to_json() const {
  if (kind == Kind::Verified) return "verified";
  json::Value inner = json::Object{};
  json::Value v = json::Object{};
  if (kind == Kind::Invalidated) {
    inner.set("reason", kReasonNames[static_cast<std::size_t>(reason)]);
    v.set("invalidated", std::move(inner));
  } else {
    inner.set("kind", kKindNames[0]);
    v.set("exception", std::move(inner));
  }
  return v;
}

namespace {
// Wrapping the enum gives it a decoder of its own that the record reader can be asked for by type;
// the caller then unwraps value.
struct ReasonField {
  InvalidationReason value = InvalidationReason::Rejected;
};
void decode_json(const json::Node& n, ReasonField& out) {
  if (auto i = n.unit_variant(kReasonNames)) out.value = static_cast<InvalidationReason>(*i);
}
struct KindField {
  ExceptionKind value = ExceptionKind::Overpayment;
};
void decode_json(const json::Node& n, KindField& out) {
  if (auto i = n.unit_variant(kKindNames)) out.value = static_cast<ExceptionKind>(*i);
}
}  // namespace

void decode_json(const json::Node& n, VerificationStatus& out) {
  static constexpr std::array<std::string_view, 3> kNames = {"verified", "invalidated", "exception"};
  auto v = variant_of(n, "enum VerificationStatus", kNames);
  if (!v) return;
  if (v->name == "verified") {
    // Resets reason and exception too, since equality compares them even when the status is
    // verified.
    out = {};
    return;
  }
  // Both remaining variants need a body, so the bare string "invalidated" is refused here; past
  // this point content can be dereferenced.
  if (!v->content) {
    n.invalid_type("struct variant");
    return;
  }
  if (v->name == "invalidated") {
    json::RecordReader r(*v->content, "struct variant VerificationStatus::Invalidated", 1);
    out.kind = VerificationStatus::Kind::Invalidated;
    out.reason = r.required<ReasonField>("reason").value;
  } else {
    json::RecordReader r(*v->content, "struct variant VerificationStatus::Exception", 1);
    out.kind = VerificationStatus::Kind::Exception;
    out.exception = r.required<KindField>("kind").value;
  }
}

namespace {
struct VerifierField {
  VerifierRef value;
};
void decode_json(const json::Node& n, VerifierField& out) {
  json::RecordReader r(n, "struct VerifierRef", 2);
  out.value.identity = r.optional<EntityId>("identity");
  out.value.endpoint = r.required<std::string>("endpoint");
}
}  // namespace

void decode_json(const json::Node& n, VerificationEvent& out) {
  if (!record_is_object(n, "struct VerificationEvent")) return;
  json::RecordReader r(n, "struct VerificationEvent", 10);
  out.object = r.required<std::string>("object");
  out.quote_id = r.required<std::string>("quote_id");
  out.transaction = r.optional<std::string>("transaction");
  out.tier = r.required<VerificationTier>("tier");
  out.status = r.required<VerificationStatus>("status");
  out.verifier = r.required<VerifierField>("verifier").value;
  out.prev = r.optional<std::string>("prev");
  out.checked_at_ns = r.required<uint64_t>("checked_at_ns");
  out.signer = r.required<EntityId>("signer");
  out.signature = r.or_default<SignatureField>("signature").value;
  // These ten names are the members read above. A field added to the record must be added here as
  // well, or it would be kept among the extras too.
  out.extras = collect_extras(n, {"object", "quote_id", "transaction", "tier", "status", "verifier", "prev",
                                  "checked_at_ns", "signer", "signature"});
}

// Absent optional members are left out rather than written as null, which matters because the
// result is hashed and signed. The signature is included once it is set.
json::Value VerificationEvent::to_json_value() const {
  json::Value v = json::Object{};
  v.set("object", object);
  v.set("quote_id", quote_id);
  if (transaction) v.set("transaction", *transaction);
  v.set("tier", tier.to_json());
  v.set("status", status.to_json());
  json::Value ver = json::Object{};
  if (verifier.identity) ver.set("identity", verifier.identity->to_hex());
  ver.set("endpoint", verifier.endpoint);
  v.set("verifier", std::move(ver));
  if (prev) v.set("prev", *prev);
  v.set("checked_at_ns", checked_at_ns);
  v.set("signer", signer.to_hex());
  if (signature) v.set("signature", hex_lower(*signature));
  add_extras(v, extras);
  return v;
}

// Covers the whole event, signature included when present, so a chain link also fixes the
// signature of the event it points to.
Result<std::string, EnvelopeError> VerificationEvent::event_hash() const {
  auto text = canonical_json(to_json_value());
  if (!text) return fail(std::move(text.error()));
  return blake3_hex(*text);
}

Result<void, EnvelopeError> VerificationEvent::verify_signature() const {
  return verify_envelope(signer, signature, to_json_value());
}

Result<VerificationEvent, EnvelopeError> VerificationEvent::deserialize(std::string_view text) {
  return read_envelope<VerificationEvent>(text);
}

Result<VerificationEvent, EnvelopeError> VerificationEvent::issue(
    const EntityKeypair& keypair, const std::vector<VerificationEvent>& chain, std::string quote_id,
    std::optional<std::string> transaction, VerificationTier tier, VerificationStatus status, VerifierRef verifier,
    uint64_t checked_at_ns, std::vector<std::pair<std::string, json::Value>> extension) {
  VerificationEvent e;
  // The first event gets no prev. After that only the last element is hashed, so the chain must be
  // passed oldest first; its earlier links are not checked here.
  if (!chain.empty()) {
    auto h = chain.back().event_hash();
    if (!h) return fail(std::move(h.error()));
    e.prev = std::move(*h);
  }
  for (auto& [k, v] : extension) e.extras.insert_or_assign(std::move(k), std::move(v));
  e.quote_id = std::move(quote_id);
  e.transaction = std::move(transaction);
  e.tier = tier;
  e.status = status;
  e.verifier = std::move(verifier);
  e.checked_at_ns = checked_at_ns;
  // The signer has to be set before the value is built for signing, because it is one of the
  // signed members. The signature is stored afterwards, so the value handed over for signing does
  // not contain it.
  e.signer = keypair.entity_id();
  auto sig = sign_envelope(keypair, e.signer, e.to_json_value());
  if (!sig) return fail(std::move(sig.error()));
  e.signature = *sig;
  return e;
}

}  // namespace orv::payments
