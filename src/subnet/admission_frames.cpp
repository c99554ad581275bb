/*
 * Converts admission frames between their byte layout and the variant of frame structs. Decoding
 * checks a frame's length before reading its fields and returns nothing on a mismatch, so a frame
 * that comes back has its full set of fields. Encoding visits the variant and starts each frame
 * from the same nine-byte header. The offsets are written out by hand in both directions, so a
 * layout change has to be made in the decoder, the encoder and the presentation's write and read
 * together.
 */
#include "subnet/admission_frames.h"

#include <cstring>

#include "subnet/bytes.h"
#include "subnet/subnet_error.h"

namespace orv::subnet {
namespace {

constexpr std::string_view kPresentationLabel = "orv-subnet-presentation-v1";
// message() is documented as 200 bytes, which is this length plus the 174 signed bytes.
static_assert(kPresentationLabel.size() == 26);

// 9 + 238 + 2 = 249, which is also the offset where the credential set begins.
constexpr size_t kPresentationFrameBase = 249;  // type, id, presentation, set length

std::vector<uint8_t> framed(uint8_t type, uint64_t request_id, size_t body) {
  // The body starts zeroed, and the caller fills it from offset 9 on.
  std::vector<uint8_t> b(9 + body);
  b[0] = type;
  store_le(&b[1], request_id);
  return b;
}

}  // namespace

std::string_view presentation_label() noexcept { return kPresentationLabel; }

// The caller provides at least kSize writable bytes. The signature comes last, at 174 to 237, so
// the bytes it covers form one unbroken prefix.
void SubnetPresentation::write(uint8_t* p) const {
  p[0] = version;
  std::memcpy(p + 1, presenter.data(), 32);
  std::memcpy(p + 33, credential_digest.data(), 32);
  store_le(p + 65, session_id);
  std::memcpy(p + 73, verifier.data(), 32);
  std::memcpy(p + 105, challenge.data(), 32);
  std::memcpy(p + 137, authority.data(), 32);
  store_le(p + 169, scope.value());
  p[173] = rights;
  std::memcpy(p + 174, signature.data(), 64);
}

// Needs kSize readable bytes and judges no values; the version and rights are checked by
// decode_admission_frame.
SubnetPresentation SubnetPresentation::read(const uint8_t* p) {
  SubnetPresentation s;
  s.version = p[0];
  s.presenter = load_array<32>(p + 1);
  s.credential_digest = load_array<32>(p + 33);
  s.session_id = load_le<uint64_t>(p + 65);
  s.verifier = load_array<32>(p + 73);
  s.challenge = load_array<32>(p + 105);
  s.authority = load_array<32>(p + 137);
  s.scope = SubnetId(load_le<uint32_t>(p + 169));
  s.rights = p[173];
  s.signature = load_array<64>(p + 174);
  return s;
}

std::vector<uint8_t> SubnetPresentation::message() const {
  uint8_t b[kSize];
  // This writes the signature too, but only the first 174 bytes are copied below, so the message
  // is the same before and after signing.
  write(b);
  std::vector<uint8_t> m(kPresentationLabel.size() + 174);
  std::memcpy(m.data(), kPresentationLabel.data(), kPresentationLabel.size());
  std::memcpy(m.data() + kPresentationLabel.size(), b, 174);
  return m;
}

std::optional<AdmissionFrame> decode_admission_frame(std::span<const uint8_t> b) {
  if (b.size() < 9) return std::nullopt;
  const uint64_t id = load_le<uint64_t>(b.data() + 1);
  const uint8_t* p = b.data() + 9;
  switch (b[0]) {
    case 1:
      if (b.size() != 9) return std::nullopt;
      return ChallengeRequest{id};
    case 2: {
      if (b.size() != 81) return std::nullopt;
      Challenge c{id, load_array<32>(p), load_le<uint64_t>(p + 32), load_array<32>(p + 40)};
      return c;
    }
    case 3: {
      // Without this check the set length at offset 247 could be read past the end of the payload.
      if (b.size() < kPresentationFrameBase) return std::nullopt;
      Presentation f;
      f.request_id = id;
      f.presentation = SubnetPresentation::read(p);
      size_t n = load_le<uint16_t>(p + SubnetPresentation::kSize);
      // The length must match exactly: with n = 100 only a 349-byte frame passes, so neither a
      // cut-off set nor trailing bytes get through.
      if (f.presentation.version != 1 || f.presentation.rights < 1 || f.presentation.rights > 7 ||
          n > kMaxPresentedSetLen || b.size() != kPresentationFrameBase + n) {
        return std::nullopt;
      }
      // The received bytes are kept beside the decoded set because the encoder writes these and
      // never looks at credentials.
      f.credential_bytes.assign(b.begin() + kPresentationFrameBase, b.end());
      auto set = SubnetCredentialSet::decode(f.credential_bytes);
      if (!set) return std::nullopt;
      f.credentials = std::move(*set);
      return f;
    }
    case 4:
      // 0xFF lies above the last code, so it is let through by name; values between the two are
      // dropped.
      if (b.size() != 10 || (p[0] != kVerdictAccepted && p[0] > kLastAuthCode)) return std::nullopt;
      return Verdict{id, p[0]};
    case 5:
      if (b.size() != 45) return std::nullopt;
      return Withdrawal{id, load_array<32>(p), SubnetId(load_le<uint32_t>(p + 32))};
    case 6:
      if (b.size() != 10 || p[0] > 1) return std::nullopt;
      return WithdrawalResult{id, p[0] == 1};
    default:
      return std::nullopt;
  }
}

std::vector<uint8_t> encode_admission_frame(const AdmissionFrame& frame) {
  struct Encoder {
    std::vector<uint8_t> operator()(const ChallengeRequest& f) const { return framed(1, f.request_id, 0); }
    std::vector<uint8_t> operator()(const Challenge& f) const {
      auto b = framed(2, f.request_id, 72);
      std::memcpy(&b[9], f.verifier.data(), 32);
      store_le(&b[41], f.session_id);
      std::memcpy(&b[49], f.challenge.data(), 32);
      return b;
    }
    std::vector<uint8_t> operator()(const Presentation& f) const {
      auto b = framed(3, f.request_id, SubnetPresentation::kSize + 2 + f.credential_bytes.size());
      f.presentation.write(&b[9]);
      store_le(&b[9 + SubnetPresentation::kSize], static_cast<uint16_t>(f.credential_bytes.size()));
      std::memcpy(&b[kPresentationFrameBase], f.credential_bytes.data(), f.credential_bytes.size());
      return b;
    }
    std::vector<uint8_t> operator()(const Verdict& f) const {
      auto b = framed(4, f.request_id, 1);
      b[9] = f.code;
      return b;
    }
    std::vector<uint8_t> operator()(const Withdrawal& f) const {
      auto b = framed(5, f.request_id, 36);
      std::memcpy(&b[9], f.authority.data(), 32);
      store_le(&b[41], f.scope.value());
      return b;
    }
    std::vector<uint8_t> operator()(const WithdrawalResult& f) const {
      auto b = framed(6, f.request_id, 1);
      b[9] = f.removed ? 1 : 0;
      return b;
    }
  };
  // Each alternative needs its own overload in Encoder; a new frame type without one does not
  // compile.
  return std::visit(Encoder{}, frame);
}

uint64_t request_id_of(const AdmissionFrame& frame) noexcept {
  // Every frame struct must name this field request_id for the generic lambda to compile.
  return std::visit([](const auto& f) { return f.request_id; }, frame);
}

bool is_request(const AdmissionFrame& frame) noexcept {
  return std::holds_alternative<ChallengeRequest>(frame) || std::holds_alternative<Presentation>(frame) ||
         std::holds_alternative<Withdrawal>(frame);
}

}  // namespace orv::subnet
