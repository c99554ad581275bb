// Receive-queue positions from consumers' cursors: any text parses or is
// refused, compares consistently, and polling from it never loses order or
// crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_target.h"
#include "p2p/event_id.h"
#include "p2p/receive_queues.h"

ORV_FUZZ_TARGET(p2p_event_id_fuzz, data, size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto pair = orv::p2p::parse_event_id(text)) {
    // What parses prints back to an id that parses to the same pair.
    auto again = orv::p2p::parse_event_id(orv::p2p::format_event_id(pair->first, pair->second));
    if (!again || *again != *pair) __builtin_trap();
  }
  if (orv::p2p::event_id_after(text, text)) __builtin_trap();

  orv::p2p::ReceiveQueues queues(64);
  for (uint64_t p = 0; p < 12; ++p) {
    std::vector<orv::bus::SharedBytes> events(3, orv::bus::SharedBytes::copy_of(std::string_view("e")));
    queues.push(0, p, events);
  }
  auto r = queues.poll(0, text, 5);
  if (r.events.size() > 5) __builtin_trap();
  for (size_t i = 1; i < r.events.size(); ++i)
    if (!orv::p2p::event_id_after(r.events[i].id, r.events[i - 1].id)) __builtin_trap();
  for (const auto& e : r.events)
    if (!orv::p2p::event_id_after(e.id, text)) __builtin_trap();
  return 0;
}
