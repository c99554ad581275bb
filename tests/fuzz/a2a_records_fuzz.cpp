// Feeds arbitrary bytes to every A2A record reader (the first byte picks
// one): briefs, offers, catalog requests and pages, acks, prepare replies,
// task records and states, status replies, byte-array bodies and the
// failure document header. Whatever reads must write back to text that
// reads to an equal record; nothing may crash, hang or read past the input.
// ORV_A2A_FUZZ_READER=<0..10> gives every input to that one reader, so that
// each can be fuzzed for a whole run of its own.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "a2a/body.h"
#include "a2a/brief.h"
#include "a2a/canonical_hash.h"
#include "a2a/failure_schematic.h"
#include "a2a/offer.h"
#include "a2a/prepare_reply.h"
#include "a2a/task_record.h"
#include "common/hash.h"
#include "common/hex.h"
#include "common/json.h"
#include "fuzz_target.h"

using namespace orv::a2a;

namespace {

template <class T, class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first) {
    (void)first.error().size();
    return;
  }
  std::string written = write(*first);
  auto second = read(written);
  if (!second || !(*second == *first)) std::abort();
  if (write(*second) != written) std::abort();
}

int only_reader = -1;

}  // namespace

ORV_FUZZ_INITIALIZE(a2a_records_fuzz, argc, argv) {
  if (const char* r = std::getenv("ORV_A2A_FUZZ_READER")) only_reader = std::atoi(r) % 11;
  return 0;
}

ORV_FUZZ_TARGET(a2a_records_fuzz, data, size) {
  if (size == 0) return 0;
  const uint8_t pick = only_reader >= 0 ? static_cast<uint8_t>(only_reader) : data[0] % 11;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (pick) {
    case 0:
      round_trip<TaskBrief>(text, decode_task_brief, [](const TaskBrief& b) { return to_json(b); });
      if (auto b = decode_task_brief(text)) {
        A2aOffer o;
        if (compute_commitment(o, *b).size() != 64) std::abort();
        // Strings that read are UTF-8, where the streamed escapes must equal
        // the JSON writer's text hashed whole.
        CanonicalHasher h;
        h.string(b->prompt);
        std::string quoted;
        orv::json::append_quoted(quoted, b->prompt);
        if (h.hex() != orv::hex::encode(orv::hash::blake3(orv::hash::as_bytes(quoted)))) std::abort();
      }
      break;
    case 1:
      round_trip<A2aOffer>(text, parse_offer, [](const A2aOffer& o) { return to_json(o); });
      if (auto o = parse_offer(text); o && compute_offer_hash(*o).size() != 64) std::abort();
      break;
    case 2:
      round_trip<A2aCatalogPage>(text, parse_catalog_page, [](const A2aCatalogPage& p) { return to_json(p); });
      break;
    case 3:
      round_trip<A2aCatalogRequest>(text, parse_catalog_request,
                                    [](const A2aCatalogRequest& r) { return to_json(r); });
      break;
    case 4: round_trip<TaskAck>(text, TaskAck::parse, [](const TaskAck& a) { return a.to_json(); }); break;
    case 5:
      round_trip<PrepareReply>(text, PrepareReply::parse, [](const PrepareReply& r) { return r.to_json(); });
      break;
    case 6:
      round_trip<TaskRecord>(text, parse_task_record, [](const TaskRecord& r) {
        std::string out;
        r.to_status_json(out);
        return out;
      });
      break;
    case 7:
      round_trip<TaskState>(text, parse_task_state, [](const TaskState& s) { return to_json(s); });
      break;
    case 8:
      round_trip<std::optional<TaskRecord>>(text, parse_status_reply, status_reply_json);
      break;
    case 9: {
      auto bytes = read_body_bytes(text);
      std::vector<uint8_t> lenient = decode_body_bytes(text);
      if (bytes) {
        if (lenient != *bytes) std::abort();
        if (decode_body_bytes(encode_body_bytes(*bytes)) != *bytes) std::abort();
      } else if (!lenient.empty()) {
        std::abort();
      }
      (void)decode_task_id_request(text);
      break;
    }
    case 10: {
      auto doc = FailureSchematic::from_header_value(text);
      if (!doc) break;
      std::string written = doc->to_json();
      auto again = FailureSchematic::from_header_value(written);
      if (!again || !(*again == *doc) || again->to_json() != written) std::abort();
      break;
    }
  }
  return 0;
}
