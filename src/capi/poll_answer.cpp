/*
 * Builds the two JSON texts by streaming members into a string through json::Writer, so the order
 * of the calls is the order of the keys in the output. Neither function changes its input or
 * reports an error: a payload that cannot be shown is only counted.
 */
#include "capi/poll_answer.h"

#include "capi/args.h"
#include "common/json.h"

namespace orv::capi {

std::string render_poll_answer(const bus::PollResponse& resp) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  // Payloads {}, abc and a lone byte FF give count 2 and parse_errors 2: abc is counted in both,
  // FF only as an error.
  uint64_t count = 0, parse_errors = 0;
  w.begin_object().key("events").begin_array();
  for (const bus::StoredEvent& e : resp.events) {
    std::string_view payload = e.payload.view();
    if (auto v = parse_json_arg(payload)) {
      w.raw(json::source_of(payload, *v));
      ++count;
      continue;
    }
    ++parse_errors;
    if (is_utf8(payload)) {
      w.value(payload);
      ++count;
    }
  }
  w.end_array().key("next_id");
  if (resp.next_id) {
    w.value(*resp.next_id);
  } else {
    w.null();
  }
  w.key("has_more").value(resp.has_more);
  w.key("count").value(count);
  w.key("parse_errors").value(parse_errors);
  // The key is left out when no shard failed, so its presence alone signals a partial answer.
  if (!resp.failed_shards.empty()) {
    w.key("failed_shards").begin_array();
    for (uint16_t id : resp.failed_shards) w.value(id);
    w.end_array();
  }
  w.end_object();
  return out;
}

std::string render_buffer_too_small(uint64_t polled, const std::optional<std::string>& cursor) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("buffer_too_small").value(true);
  w.key("count").value(uint64_t{0});
  w.key("events").begin_array().end_array();
  w.key("events_dropped").value(polled);
  w.key("has_more").value(true);
  w.key("next_id");
  if (cursor) {
    w.value(*cursor);
  } else {
    w.null();
  }
  w.key("parse_errors").value(uint64_t{0});
  w.end_object();
  return out;
}

}  // namespace orv::capi
