// Events of the model channels come from any writer of the log: any bytes
// are folded into each model's state or refused, never a crash. The first
// byte picks the model; the rest is a list of length-prefixed payloads.
#include <cstddef>
#include <cstdint>
#include <span>

#include "db/memories.h"
#include "db/tasks.h"
#include "db/workflow.h"
#include "fuzz_target.h"

namespace {

template <class Traits>
void fold_all(std::span<const uint8_t> in) {
  typename Traits::State state;
  uint64_t seq = 0;
  while (!in.empty()) {
    size_t n = std::min<size_t>(in[0], in.size() - 1);
    auto payload = in.subspan(1, n);
    in = in.subspan(1 + n);
    // Half the payloads get a valid checksum, so the bodies are reached.
    std::vector<uint8_t> p(payload.begin(), payload.end());
    if (p.size() >= orv::db::kEnvelopeLen && (seq & 1) == 0) orv::db::seal_event(p);
    orv::redex::RedexEvent e;
    e.payload = orv::redex::Bytes::copy_of(p);
    e.entry.seq = seq++;
    (void)Traits::apply(state, e);
  }
  std::vector<uint8_t> out;
  Traits::encode_state(state, out);
  auto back = Traits::decode_state(out);
  if (!back) __builtin_trap();
}

}  // namespace

ORV_FUZZ_TARGET(db_fold_events_fuzz, data, size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      fold_all<orv::db::TasksTraits>(in);
      break;
    case 1:
      fold_all<orv::db::MemoriesTraits>(in);
      break;
    default:
      fold_all<orv::db::WorkflowTraits>(in);
  }
  return 0;
}
