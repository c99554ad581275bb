// Feeds arbitrary bytes to every enrollment record decoder (the first byte
// picks one). Whatever decodes must encode back to the same bytes; the
// outcome's chain is also put through the device's acceptance; nothing may
// crash or read past the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_target.h"
#include "identity/entity_keypair.h"
#include "sdk/enrollment_client.h"
#include "sdk/enrollment_records.h"

using namespace orv::sdk;

ORV_FUZZ_TARGET(enrollment_records_fuzz, data, size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0] % 6;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (pick) {
    case 0:
      if (auto t = InviteToken::from_bytes(in); t && t->to_bytes() != std::vector<uint8_t>(in.begin(), in.end())) {
        std::abort();
      }
      break;
    case 1:
      if (auto t = InviteToken::decode(text); t && *InviteToken::decode(t->encode()) != *t) std::abort();
      break;
    case 2:
      if (auto r = JoinRequest::from_bytes(in)) {
        if (r->to_bytes() != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
        (void)r->verify();
      }
      break;
    case 3:
      if (auto o = JoinOutcome::from_bytes(in)) {
        if (o->to_bytes() != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
        orv::identity::EntityId device, root;
        auto chain = o->into_chain(device, root);
        if (chain) std::abort();  // nothing signs for an all-zero root
      }
      break;
    case 4:
      if (auto r = RenewalRequest::from_bytes(in)) {
        if (r->to_bytes() != std::vector<uint8_t>(in.begin(), in.end())) std::abort();
        (void)r->signature_valid();
      }
      break;
    case 5:
      if (auto l = RendezvousLocator::parse(text); l && RendezvousLocator::parse(l->to_string()) != l) std::abort();
      break;
  }
  return 0;
}
