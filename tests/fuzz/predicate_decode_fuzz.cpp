// Predicates from outside, as JSON and in the compact encoding: each reads
// or is refused, rebuilding stays within the limits (so no input costs
// exponential time), the three evaluation orders agree, and a rebuilt
// predicate survives both flat forms unchanged.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "behavior/predicate.h"
#include "behavior/predicate_report.h"
#include "common/error.h"
#include "fuzz_target.h"

using namespace orv::behavior;

namespace {

const std::vector<Tag>& tags() {
  static const std::vector<Tag> t = [] {
    std::vector<Tag> v;
    for (const char* s : {"hardware.gpu", "hardware.vram_gb=24", "software.v=1.2.3", "software.os:linux", "devices.x=",
                          "legacy", "scope:x"}) {
      v.push_back(*Tag::parse(s));
    }
    return v;
  }();
  return t;
}

void check(PredicateWire wire) {
  auto p = Predicate::from_wire(std::move(wire));
  if (!p) return;
  if (p->tree_size() > kMaxPredicateTreeSize || p->depth() > kMaxPredicateDepth) orv::bug("limits not kept");
  static const CapabilitySet::Metadata md{{"region", "eu"}, {"n", "10"}};
  const PredicateContext ctx{tags(), md};
  const bool written = p->evaluate_node(ctx);
  if (p->evaluate_cheaper_first(ctx) != written || p->evaluate_traced(ctx).first != written) {
    orv::bug("evaluation orders disagree");
  }
  const PredicateWire flat = p->to_wire();
  auto from_json = PredicateWire::from_json(flat.to_json());
  // Non-finite numbers are written null and do not read back.
  if (from_json) {
    auto again = Predicate::from_wire(*from_json);
    if (!again || !(*again == *p)) orv::bug("predicate does not survive its JSON form");
  }
  std::vector<uint8_t> bytes;
  if (orv::codec::encode(flat, bytes)) {
    // Compared as bytes: a NaN threshold is never equal to itself.
    auto decoded = orv::codec::decode<PredicateWire>(bytes);
    std::vector<uint8_t> again;
    if (!decoded || !orv::codec::encode(*decoded, again) || again != bytes) {
      orv::bug("flat form does not survive its compact form");
    }
  }
  (void)where_header_value(*p);
}

}  // namespace

ORV_FUZZ_TARGET(predicate_decode_fuzz, data, size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto wire = PredicateWire::from_json(text)) check(std::move(*wire));
  if (auto wire = orv::codec::decode<PredicateWire>(std::span<const uint8_t>(data, size))) check(std::move(*wire));
  return 0;
}
