/*
 * Converts signed control facts between wire bytes and a variant of structs, and checks their
 * signatures. decode_fact picks a layout from the first byte and encode_fact picks it from the
 * variant's alternative, so the offsets in the two must change together. Decoding looks at form
 * and field ranges, not at the signature. fact_signature_valid handles that by encoding the fact
 * again, cutting out the signed part and pairing it with the kind's label.
 */
#include "subnet/control_fact.h"

#include "subnet/bytes.h"

namespace orv::subnet {
namespace {

constexpr std::string_view kDescriptorLabel = "orv-subnet-descriptor-v1";
constexpr std::string_view kGatewayLabel = "orv-subnet-gateway-ad-v1";
constexpr std::string_view kExportPolicyLabel = "orv-subnet-export-policy-v1";
constexpr std::string_view kSubnetFloorLabel = "orv-subnet-floor-v1";
constexpr std::string_view kSubjectFloorLabel = "orv-subnet-subject-floor-v1";
// Labels are part of what is signed, so editing one makes existing signatures fail; the sizes
// catch a dropped or added character at compile time.
static_assert(kDescriptorLabel.size() == 24 && kGatewayLabel.size() == 24 && kExportPolicyLabel.size() == 27 &&
              kSubnetFloorLabel.size() == 19 && kSubjectFloorLabel.size() == 27);

// Reads through byte 73, so the caller must have checked the length first. The version at byte 1
// is left to the caller too.
FactHead read_head(const uint8_t* p) {
  FactHead h;
  h.authority = load_array<32>(p + 2);
  h.scope = SubnetId(load_le<uint32_t>(p + 34));
  h.topology_epoch = load_le<uint32_t>(p + 38);
  h.signer = load_array<32>(p + 42);
  return h;
}

// store_le takes its width from the argument's type: the uint32_t epoch fills bytes 38 to 41 and
// the signer follows at 42. A wider field type would spill into its neighbour.
void write_head(uint8_t* p, FactKind kind, const FactHead& h) {
  p[0] = static_cast<uint8_t>(kind);
  p[1] = 1;
  std::memcpy(p + 2, h.authority.data(), 32);
  store_le(p + 34, h.scope.value());
  store_le(p + 38, h.topology_epoch);
  std::memcpy(p + 42, h.signer.data(), 32);
}

}  // namespace

std::string_view fact_kind_name(FactKind kind) noexcept {
  switch (kind) {
    case FactKind::Descriptor: return "descriptor";
    case FactKind::GatewayAdvertisement: return "gateway_advertisement";
    case FactKind::ExportPolicy: return "export_policy";
    case FactKind::RevocationFloor: return "revocation_floor";
    case FactKind::SubjectFloor: return "subject_floor";
  }
  return "";
}

std::string_view fact_label(FactKind kind) noexcept {
  switch (kind) {
    case FactKind::Descriptor: return kDescriptorLabel;
    case FactKind::GatewayAdvertisement: return kGatewayLabel;
    case FactKind::ExportPolicy: return kExportPolicyLabel;
    case FactKind::RevocationFloor: return kSubnetFloorLabel;
    case FactKind::SubjectFloor: return kSubjectFloorLabel;
  }
  return "";
}

// Each case settles the exact length before reading its fields, so missing and trailing bytes are
// both refused as invalid_format. A returned fact is well formed, but its signature is still
// unchecked.
Result<SubnetControlFact, SubnetError> decode_fact(std::span<const uint8_t> b) {
  using E = SubnetError;
  if (b.empty() || b[0] < 1 || b[0] > 5) return fail(E::invalid_format);
  const uint8_t* p = b.data();
  const size_t n = b.size();
  switch (static_cast<FactKind>(b[0])) {
    case FactKind::Descriptor: {
      if (n != Descriptor::kSize || p[1] != 1) return fail(E::invalid_format);
      Descriptor f;
      f.head = read_head(p);
      f.sequence = load_le<uint64_t>(p + 74);
      f.opaque = load_le<uint64_t>(p + 82);
      f.signature = load_array<64>(p + 90);
      return SubnetControlFact(std::move(f));
    }
    case FactKind::GatewayAdvertisement: {
      if (n != GatewayAdvertisement::kSize || p[1] != 1) return fail(E::invalid_format);
      GatewayAdvertisement f;
      f.head = read_head(p);
      f.gateway = load_array<32>(p + 74);
      f.opaque = load_le<uint64_t>(p + 106);
      f.sequence = load_le<uint64_t>(p + 114);
      f.not_before = load_le<uint64_t>(p + 122);
      f.not_after = load_le<uint64_t>(p + 130);
      f.signature = load_array<64>(p + 138);
      // Equal bounds make an empty window and are refused. The current time plays no part here.
      if (f.not_before >= f.not_after) return fail(E::invalid_validity_window);
      return SubnetControlFact(std::move(f));
    }
    case FactKind::ExportPolicy: {
      // The minimum length comes first because p[74], the entry count, is read next. The count
      // then fixes the length: 2 entries need 163 + 16 = 179 bytes, and the cap of 16 allows at
      // most 291.
      if (n < ExportPolicy::kMinSize || p[1] != 1 || p[74] > ExportPolicy::kMaxEntries ||
          n != ExportPolicy::kMinSize + 8 * size_t(p[74])) {
        return fail(E::invalid_format);
      }
      ExportPolicy f;
      f.head = read_head(p);
      size_t count = p[74];
      f.entries.reserve(count);
      for (size_t i = 0; i < count; ++i) f.entries.push_back(load_le<uint64_t>(p + 75 + 8 * i));
      // Fields after the entries shift with the count. With 2 entries o is 91, so the signature
      // starts at 115 and ends at 179, the full length.
      size_t o = 75 + 8 * count;
      f.sequence = load_le<uint64_t>(p + o);
      f.not_before = load_le<uint64_t>(p + o + 8);
      f.not_after = load_le<uint64_t>(p + o + 16);
      f.signature = load_array<64>(p + o + 24);
      if (f.not_before >= f.not_after) return fail(E::invalid_validity_window);
      return SubnetControlFact(std::move(f));
    }
    case FactKind::RevocationFloor: {
      if (n != SubnetFloor::kSize || p[1] != 1) return fail(E::invalid_format);
      SubnetFloor f;
      f.head = read_head(p);
      f.floor = load_le<uint32_t>(p + 74);
      f.sequence = load_le<uint64_t>(p + 78);
      f.extra = load_le<uint64_t>(p + 86);
      f.signature = load_array<64>(p + 94);
      return SubnetControlFact(std::move(f));
    }
    case FactKind::SubjectFloor: {
      if (n != SubjectFloor::kSize || p[1] != 1) return fail(E::invalid_format);
      SubjectFloor f;
      f.head = read_head(p);
      f.subject = load_array<32>(p + 74);
      f.rights = p[106];
      f.floor = load_le<uint32_t>(p + 107);
      f.sequence = load_le<uint64_t>(p + 111);
      f.extra = load_le<uint64_t>(p + 119);
      f.signature = load_array<64>(p + 127);
      // The range 1 to 7 admits any non-empty combination of the three low bits.
      if (f.rights < 1 || f.rights > 7) return fail(E::invalid_rights);
      return SubnetControlFact(std::move(f));
    }
  }
  return fail(E::invalid_format);
}

// The visitor has one overload per alternative, so a new fact type without one fails to compile.
// Each writes at the offsets that decode_fact reads.
std::vector<uint8_t> encode_fact(const SubnetControlFact& fact) {
  struct Encoder {
    std::vector<uint8_t> operator()(const Descriptor& f) const {
      std::vector<uint8_t> b(Descriptor::kSize);
      write_head(b.data(), f.kKind, f.head);
      store_le(&b[74], f.sequence);
      store_le(&b[82], f.opaque);
      std::memcpy(&b[90], f.signature.data(), 64);
      return b;
    }
    std::vector<uint8_t> operator()(const GatewayAdvertisement& f) const {
      std::vector<uint8_t> b(GatewayAdvertisement::kSize);
      write_head(b.data(), f.kKind, f.head);
      std::memcpy(&b[74], f.gateway.data(), 32);
      store_le(&b[106], f.opaque);
      store_le(&b[114], f.sequence);
      store_le(&b[122], f.not_before);
      store_le(&b[130], f.not_after);
      std::memcpy(&b[138], f.signature.data(), 64);
      return b;
    }
    std::vector<uint8_t> operator()(const ExportPolicy& f) const {
      size_t count = f.entries.size();
      std::vector<uint8_t> b(ExportPolicy::kMinSize + 8 * count);
      write_head(b.data(), f.kKind, f.head);
      b[74] = static_cast<uint8_t>(count);
      for (size_t i = 0; i < count; ++i) store_le(&b[75 + 8 * i], f.entries[i]);
      size_t o = 75 + 8 * count;
      store_le(&b[o], f.sequence);
      store_le(&b[o + 8], f.not_before);
      store_le(&b[o + 16], f.not_after);
      std::memcpy(&b[o + 24], f.signature.data(), 64);
      return b;
    }
    std::vector<uint8_t> operator()(const SubnetFloor& f) const {
      std::vector<uint8_t> b(SubnetFloor::kSize);
      write_head(b.data(), f.kKind, f.head);
      store_le(&b[74], f.floor);
      store_le(&b[78], f.sequence);
      store_le(&b[86], f.extra);
      std::memcpy(&b[94], f.signature.data(), 64);
      return b;
    }
    std::vector<uint8_t> operator()(const SubjectFloor& f) const {
      std::vector<uint8_t> b(SubjectFloor::kSize);
      write_head(b.data(), f.kKind, f.head);
      std::memcpy(&b[74], f.subject.data(), 32);
      b[106] = f.rights;
      store_le(&b[107], f.floor);
      store_le(&b[111], f.sequence);
      store_le(&b[119], f.extra);
      std::memcpy(&b[127], f.signature.data(), 64);
      return b;
    }
  };
  return std::visit(Encoder{}, fact);
}

FactKind fact_kind(const SubnetControlFact& fact) noexcept {
  // kKind is a static constant of each struct, so the kind follows from the alternative held and
  // cannot disagree with it.
  return std::visit([](const auto& f) { return f.kKind; }, fact);
}

const FactHead& fact_head(const SubnetControlFact& fact) noexcept {
  // The explicit return type matters: without it the lambda would return a copy and the caller
  // would get a dangling reference.
  return std::visit([](const auto& f) -> const FactHead& { return f.head; }, fact);
}

const Signature& fact_signature(const SubnetControlFact& fact) noexcept {
  return std::visit([](const auto& f) -> const Signature& { return f.signature; }, fact);
}

// Drops the kind byte and the 64 signature bytes, so a 154-byte descriptor leaves 89. The kind
// stays bound to the signature through its label, which fact_signature_valid picks from the
// alternative.
std::vector<uint8_t> fact_signed_body(const SubnetControlFact& fact) {
  std::vector<uint8_t> b = encode_fact(fact);
  return std::vector<uint8_t>(b.begin() + 1, b.end() - 64);
}

std::vector<uint8_t> export_policy_signing_body(const ExportPolicy& fact) {
  return fact_signed_body(SubnetControlFact(fact));
}

// Uses the signer key named in the fact itself. Whether that key is one of the authority's roots
// is a separate question, not answered here.
bool fact_signature_valid(const SubnetControlFact& fact) {
  return signature_valid(fact_head(fact).signer, fact_label(fact_kind(fact)), fact_signed_body(fact),
                         fact_signature(fact));
}

}  // namespace orv::subnet
