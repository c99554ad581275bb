#include "org/capability_body.h"

#include "common/codec.h"
#include "org/org_grants.h"

namespace orv::org {

std::vector<uint8_t> encode_compact(const behavior::CapabilitySet& set) {
  std::vector<uint8_t> out;
  out.push_back(0x01);
  codec::Writer w(out);
  w.length(set.tags().size());
  for (const behavior::Tag& tag : set.tags()) w.str(tag.render());
  w.length(set.metadata().size());
  for (const auto& [key, value] : set.metadata()) {
    w.str(key);
    w.str(value);
  }
  return out;
}

std::optional<behavior::CapabilitySet> decode_body(std::span<const uint8_t> body) {
  if (body.empty()) return std::nullopt;
  if (body[0] == '{') {
    auto set = behavior::CapabilitySet::from_json(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!set) return std::nullopt;
    return std::move(*set);
  }
  if (body[0] != 0x01) return std::nullopt;
  codec::Reader r(body.subspan(1));
  behavior::CapabilitySet set;
  auto tags = r.length();
  if (!tags) return std::nullopt;
  for (uint64_t i = 0; i < *tags; ++i) {
    auto text = r.str();
    if (!text) return std::nullopt;
    auto tag = behavior::Tag::parse(std::move(*text));
    if (!tag) return std::nullopt;
    set.insert(std::move(*tag));
  }
  auto entries = r.length();
  if (!entries) return std::nullopt;
  for (uint64_t i = 0; i < *entries; ++i) {
    auto key = r.str();
    if (!key) return std::nullopt;
    auto value = r.str();
    if (!value) return std::nullopt;
    set.metadata().insert_or_assign(std::move(*key), std::move(*value));
  }
  return set;
}

std::vector<Digest32> capability_hashes(const behavior::CapabilitySet& set) {
  std::vector<Digest32> out;
  out.reserve(set.tags().size());
  for (const behavior::Tag& tag : set.tags()) out.push_back(capability_hash(tag.render()));
  return out;
}

uint8_t check_grant_body(std::span<const uint8_t> body, const Digest32& capability) {
  auto set = decode_body(body);
  if (!set || set->tags().size() != 1 || !set->metadata().empty()) return kGrantBodyNotCanonical;
  auto again = encode_compact(*set);
  if (again.size() != body.size() || !std::equal(again.begin(), again.end(), body.begin())) {
    return kGrantBodyNotCanonical;
  }
  return capability_hash(set->tags().begin()->render()) == capability ? kGrantBodyOk : kGrantBodyOtherCapability;
}

}  // namespace orv::org
