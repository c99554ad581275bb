/*
 * Implements the tasks model: the adapter's write methods append events, TasksTraits::apply folds
 * them into a map by id, and listings and watches run a filter over that map under the read lock.
 * Writes never touch the map themselves, so a change shows only once the fold has reached its
 * event. The body layouts written by the adapter and read by the fold must stay in step, and so
 * must encode_state and decode_state.
 */
#include "db/tasks.h"

#include <algorithm>

#include "common/json.h"

namespace orv::db {

using redex::RedexEvent;

const char* task_status_text(TaskStatus s) { return s == TaskStatus::Pending ? "pending" : "completed"; }

// The match is exact and case-sensitive.
std::optional<TaskStatus> parse_task_status(std::string_view t) {
  if (t == "pending") return TaskStatus::Pending;
  if (t == "completed") return TaskStatus::Completed;
  return std::nullopt;
}

bool TasksFilter::matches(const Task& t) const {
  if (status && t.status != *status) return false;
  // Both ends of a time range are inclusive: with created_after_ns 10, a task created at 10
  // passes.
  if (created_after_ns && t.created_ns < *created_after_ns) return false;
  if (created_before_ns && t.created_ns > *created_before_ns) return false;
  if (updated_after_ns && t.updated_ns < *updated_after_ns) return false;
  if (updated_before_ns && t.updated_ns > *updated_before_ns) return false;
  // The text search comes last, so it runs only on tasks that passed the comparisons above.
  if (title_contains && !title_contains->matches(t.title)) return false;
  return true;
}

std::vector<Task> TasksFilter::apply(const TasksState& state) const {
  std::vector<Task> out;
  out.reserve(4);
  for (const auto& [key, task] : state) {
    // Tasks are copied out, so the result stays valid after the caller gives up the state lock.
    if (matches(task)) out.push_back(task);
  }
  // Sorting must come before the cut, or the limit would keep whichever tasks the map happened to
  // yield first. Without an order that is what the limit does.
  if (order_by) sort_by_order(out, *order_by, [](const Task& t) -> const Task& { return t; });
  // The cast cannot lose bits, as the limit is already known to be below size(). A limit of 0
  // gives an empty list.
  if (limit && *limit < out.size()) out.resize(static_cast<size_t>(*limit));
  return out;
}

// Each case reads its whole body before it changes the state, so an event that fails to decode
// leaves the state as it was. Times are taken from the event without comparison: the later event
// wins even if its time is smaller.
ApplyResult TasksTraits::apply(State& state, const RedexEvent& event) {
  auto meta = check_event("tasks", event.seq(), event.payload.span());
  if (!meta) return fail(ApplyError{true, std::move(meta.error())});
  codec::Reader r(event.payload.span().subspan(kEnvelopeLen));
  switch (meta->kind) {
    case 1:
    case 2: {
      auto id = r.u64();
      if (!id) return fail(body_error(id.error()));
      auto title = r.str();
      if (!title) return fail(body_error(title.error()));
      auto now = r.u64();
      if (!now) return fail(body_error(now.error()));
      if (meta->kind == 1) {
        // Creating an existing id replaces the whole task. One created at 5 and completed at 9,
        // then created again at 12, is pending with both times 12.
        state[*id] = Task{*id, std::move(*title), TaskStatus::Pending, *now, *now};
      } else if (auto it = state.find(*id); it != state.end()) {
        it->second.title = std::move(*title);
        it->second.updated_ns = *now;
      }
      return {};
    }
    case 3: {
      auto id = r.u64();
      if (!id) return fail(body_error(id.error()));
      auto now = r.u64();
      if (!now) return fail(body_error(now.error()));
      if (auto it = state.find(*id); it != state.end()) {
        it->second.status = TaskStatus::Completed;
        it->second.updated_ns = *now;
      }
      return {};
    }
    case 4: {
      auto id = r.u64();
      if (!id) return fail(body_error(id.error()));
      state.erase(*id);
      return {};
    }
    default:
      // An unknown kind counts as applied, so it does not stop the fold.
      return {};
  }
}

// One pending task with id 1, title "a" and both times 5 becomes 01 01 01 01 61 00 05 05: count,
// key, id, title length, title, status, times. Entries follow the map's order, so equal states may
// give different bytes.
void TasksTraits::encode_state(const State& state, std::vector<uint8_t>& out) {
  put_varint(out, state.size());
  for (const auto& [key, t] : state) {
    put_varint(out, key);
    put_varint(out, t.id);
    put_str(out, t.title);
    out.push_back(static_cast<uint8_t>(t.status));
    put_varint(out, t.created_ns);
    put_varint(out, t.updated_ns);
  }
}

Result<TasksState, CodecError> TasksTraits::decode_state(std::span<const uint8_t> bytes) {
  codec::Reader r(bytes);
  auto count = r.u64();
  if (!count) return fail(count.error());
  TasksState state;
  // The count comes from the input, so the space reserved up front is capped. A larger map still
  // loads and grows as entries are read.
  state.reserve(static_cast<size_t>(std::min<uint64_t>(*count, 16384)));
  for (uint64_t i = 0; i < *count; ++i) {
    auto key = r.u64();
    if (!key) return fail(key.error());
    auto id = r.u64();
    if (!id) return fail(id.error());
    auto title = r.str();
    if (!title) return fail(title.error());
    // The argument is the number of TaskStatus values and must grow with the enum, since the
    // result is cast to it below.
    auto status = r.variant_index(2);
    if (!status) return fail(status.error());
    auto created = r.u64();
    if (!created) return fail(created.error());
    auto updated = r.u64();
    if (!updated) return fail(updated.error());
    // If a key occurs twice, the later entry wins.
    state[*key] = Task{*id, std::move(*title), static_cast<TaskStatus>(*status), *created, *updated};
  }
  return state;
}

std::string tasks_json(const std::vector<Task>& tasks) {
  std::string out = "[";
  for (size_t i = 0; i < tasks.size(); ++i) {
    const Task& t = tasks[i];
    if (i) out += ',';
    out += "{\"id\":" + std::to_string(t.id) + ",\"title\":";
    // The title is free text from the caller and has to be escaped; the other values are numbers
    // or fixed words.
    json::append_quoted(out, t.title);
    out += ",\"status\":\"";
    out += task_status_text(t.status);
    out += "\",\"created_ns\":" + std::to_string(t.created_ns) + ",\"updated_ns\":" + std::to_string(t.updated_ns) +
           "}";
  }
  out += ']';
  return out;
}

DaduzoResult<TasksAdapter> TasksAdapter::open(redex::Redex& redex, uint64_t origin_hash, bool persistent,
                                              Runtime& rt) {
  auto m = Model<TasksTraits>::open(redex, origin_hash, persistent, rt);
  if (!m) return fail(std::move(m.error()));
  return TasksAdapter(std::move(*m));
}

DaduzoResult<TasksAdapter> TasksAdapter::open_from_snapshot(redex::Redex& redex, uint64_t origin_hash,
                                                            std::span<const uint8_t> state,
                                                            std::optional<uint64_t> last_seq, bool persistent,
                                                            Runtime& rt) {
  // Leaves the publish argument at its default of true, so a persistent open stores this snapshot
  // as the channel's checkpoint.
  auto m = Model<TasksTraits>::restore(redex, origin_hash, state, last_seq, persistent, rt);
  if (!m) return fail(std::move(m.error()));
  return TasksAdapter(std::move(*m));
}

DaduzoResult<uint64_t> TasksAdapter::create(uint64_t id, std::string_view title, uint64_t now_ns) const {
  return core().append(1, [&](std::vector<uint8_t>& b) {
    put_varint(b, id);
    put_str(b, title);
    put_varint(b, now_ns);
  });
}

// Appends without looking the id up. Whether the task exists is decided when the event is folded,
// so success here does not mean that anything was renamed.
DaduzoResult<uint64_t> TasksAdapter::rename(uint64_t id, std::string_view title, uint64_t now_ns) const {
  return core().append(2, [&](std::vector<uint8_t>& b) {
    put_varint(b, id);
    put_str(b, title);
    put_varint(b, now_ns);
  });
}

DaduzoResult<uint64_t> TasksAdapter::complete(uint64_t id, uint64_t now_ns) const {
  return core().append(3, [&](std::vector<uint8_t>& b) {
    put_varint(b, id);
    put_varint(b, now_ns);
  });
}

DaduzoResult<uint64_t> TasksAdapter::remove(uint64_t id) const {
  return core().append(4, [&](std::vector<uint8_t>& b) { put_varint(b, id); });
}

std::vector<Task> TasksAdapter::list(const TasksFilter& filter) const {
  return model_.read([&](const TasksState& s) { return filter.apply(s); });
}

uint64_t TasksAdapter::count() const {
  return model_.read([](const TasksState& s) { return static_cast<uint64_t>(s.size()); });
}

std::shared_ptr<TaskWatch> TasksAdapter::watch(TasksFilter filter) const {
  // Results are compared element by element, so without a fixed order the same tasks in another
  // map order would count as a change.
  if (!filter.order_by) filter.order_by = ListOrder::IdAsc;
  auto box = model_.box();
  // Capturing the box by shared pointer keeps the state and its lock alive for a watch that
  // outlives the adapter.
  auto compute = [box, filter = std::move(filter)] {
    std::shared_lock<WriterFirstLock> lock(*box->lock);
    return filter.apply(box->state);
  };
  return std::make_shared<TaskWatch>(core().changes(), std::move(compute),
                                     [](const auto& a, const auto& b) { return a == b; });
}

std::pair<std::vector<Task>, std::shared_ptr<TaskWatch>> TasksAdapter::snapshot_and_watch(TasksFilter filter) const {
  if (!filter.order_by) filter.order_by = ListOrder::IdAsc;
  auto box = model_.box();
  auto hub = core().changes();
  // Must run before the filter is moved into compute below.
  std::vector<Task> snap = list(filter);
  auto compute = [box, filter = std::move(filter)] {
    std::shared_lock<WriterFirstLock> lock(*box->lock);
    return filter.apply(box->state);
  };
  // The watch gets a copy of the listing as its starting point. A change folded after the listing
  // was taken therefore differs from it and is not lost between the two.
  auto w = std::make_shared<TaskWatch>(std::move(hub), std::move(compute),
                                       [](const auto& a, const auto& b) { return a == b; }, snap);
  return {std::move(snap), std::move(w)};
}

}  // namespace orv::db
