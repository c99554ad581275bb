/*
 * Keeps a map of memory records by folding events into it, and offers filtered lists, watches,
 * snapshots and JSON over it. The adapter's write methods only encode a body and append it as an
 * event; MemoriesTraits::apply is what changes the map. Each body writer must therefore keep the
 * field order that the matching case in apply reads, and encode_state and decode_state are tied in
 * the same way. Lists hand out shared pointers to the map's own records, so apply replaces a
 * record that others hold instead of editing it.
 */
#include "db/memories.h"

#include <algorithm>

#include "common/json.h"

namespace orv::db {

using redex::RedexEvent;

namespace {

bool has_tag(const Memory& m, const std::string& tag) {
  return std::find(m.tags.begin(), m.tags.end(), tag) != m.tags.end();
}

Result<std::vector<std::string>, CodecError> read_tags(codec::Reader& r) {
  auto n = r.u64();
  if (!n) return fail(n.error());
  std::vector<std::string> tags;
  // The count comes from the input, so the reservation is capped by the bytes left: each string
  // needs at least a length byte. A huge count with 10 bytes left reserves 10 slots, and the loop
  // ends at the first failed read.
  tags.reserve(static_cast<size_t>(std::min<uint64_t>(*n, r.remaining())));
  for (uint64_t i = 0; i < *n; ++i) {
    auto t = r.str();
    if (!t) return fail(t.error());
    tags.push_back(std::move(*t));
  }
  return tags;
}

// The record to change: the map's own, or a private copy when another
// holder can still see it.
Memory& writable(std::shared_ptr<Memory>& slot) {
  // A count of 1 means only the map holds the record, and it may be edited in place. Otherwise the
  // slot gets a copy, and lists handed out earlier keep the old values. The count can be relied on
  // only while nobody else can copy the pointer out of the map.
  if (slot.use_count() != 1) slot = std::make_shared<Memory>(*slot);
  return *slot;
}

}  // namespace

// Unset criteria are skipped and set ones must all hold. Time bounds are inclusive:
// created_after_ns of 100 keeps a record created at 100.
bool MemoriesFilter::matches(const Memory& m) const {
  if (source && m.source != *source) return false;
  if (content_contains && !content_contains->matches(m.content)) return false;
  if (tag && !has_tag(m, *tag)) return false;
  // An empty any_tag list means no restriction. Without the empty test none_of would be true for
  // it and every record would be refused; all_of below is already true for an empty list.
  if (any_tag && !any_tag->empty() &&
      std::none_of(any_tag->begin(), any_tag->end(), [&](const std::string& t) { return has_tag(m, t); })) {
    return false;
  }
  if (all_tags && !std::all_of(all_tags->begin(), all_tags->end(), [&](const std::string& t) { return has_tag(m, t); })) {
    return false;
  }
  if (pinned && m.pinned != *pinned) return false;
  if (created_after_ns && m.created_ns < *created_after_ns) return false;
  if (created_before_ns && m.created_ns > *created_before_ns) return false;
  if (updated_after_ns && m.updated_ns < *updated_after_ns) return false;
  if (updated_before_ns && m.updated_ns > *updated_before_ns) return false;
  return true;
}

std::vector<MemoryRef> MemoriesFilter::apply(const MemoriesState& state) const {
  std::vector<MemoryRef> out;
  out.reserve(4);
  for (const auto& [key, m] : state) {
    if (matches(*m)) out.push_back(m);
  }
  // Sorting must come before the cut, so that limit keeps the first records of the requested
  // order. Without order_by the cut follows the map's iteration order.
  if (order_by) sort_by_order(out, *order_by, [](const MemoryRef& m) -> const Memory& { return *m; });
  if (limit && *limit < out.size()) out.resize(static_cast<size_t>(*limit));
  return out;
}

bool same_memories(const std::vector<MemoryRef>& a, const std::vector<MemoryRef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Equal pointers settle most pairs cheaply, and contents are compared only when the pointers
    // differ. This works because writable never edits a record that a list still holds. Order
    // counts: the same records in another order are not equal.
    if (a[i] != b[i] && !(*a[i] == *b[i])) return false;
  }
  return true;
}

// Each case decodes all its fields before it touches the map, so a malformed body returns an error
// with the state unchanged.
ApplyResult MemoriesTraits::apply(State& state, const RedexEvent& event) {
  auto meta = check_event("memories", event.seq(), event.payload.span());
  if (!meta) return fail(ApplyError{true, std::move(meta.error())});
  codec::Reader r(event.payload.span().subspan(kEnvelopeLen));
  // A failed id is reported only inside the known kinds, so an unknown kind with an empty body
  // still passes.
  auto id = r.u64();
  switch (meta->kind) {
    case 16: {
      if (!id) return fail(body_error(id.error()));
      auto content = r.str();
      if (!content) return fail(body_error(content.error()));
      auto tags = read_tags(r);
      if (!tags) return fail(body_error(tags.error()));
      auto source = r.str();
      if (!source) return fail(body_error(source.error()));
      auto now = r.u64();
      if (!now) return fail(body_error(now.error()));
      auto it = state.find(*id);
      if (it == state.end()) {
        state.emplace(*id, std::make_shared<Memory>(
                               Memory{*id, std::move(*content), std::move(*tags), std::move(*source), *now, *now, false}));
      } else {
        // Storing over an existing id replaces content, tags and source but keeps created_ns and
        // pinned. Storing at time 5 and again at 9 leaves created_ns 5 and updated_ns 9.
        Memory& m = writable(it->second);
        m.content = std::move(*content);
        m.tags = std::move(*tags);
        m.source = std::move(*source);
        m.updated_ns = *now;
      }
      return {};
    }
    case 17: {
      if (!id) return fail(body_error(id.error()));
      auto tags = read_tags(r);
      if (!tags) return fail(body_error(tags.error()));
      auto now = r.u64();
      if (!now) return fail(body_error(now.error()));
      // An id that is not in the map is ignored without an error, though its body still had to
      // decode.
      if (auto it = state.find(*id); it != state.end()) {
        Memory& m = writable(it->second);
        m.tags = std::move(*tags);
        m.updated_ns = *now;
      }
      return {};
    }
    case 18:
    case 19: {
      if (!id) return fail(body_error(id.error()));
      auto now = r.u64();
      if (!now) return fail(body_error(now.error()));
      if (auto it = state.find(*id); it != state.end()) {
        Memory& m = writable(it->second);
        // Kinds 18 and 19 share one body layout, and the kind alone decides: 18 pins, 19 unpins.
        m.pinned = meta->kind == 18;
        m.updated_ns = *now;
      }
      return {};
    }
    case 20:
      if (!id) return fail(body_error(id.error()));
      // Drops only the map's reference; lists that hold the record keep it alive. Erasing an
      // absent id does nothing.
      state.erase(*id);
      return {};
    // Unknown kinds count as applied, so they do not stop the fold.
    default:
      return {};
  }
}

void MemoriesTraits::encode_state(const State& state, std::vector<uint8_t>& out) {
  put_varint(out, state.size());
  for (const auto& [key, m] : state) {
    // The map key is written besides the record's own id, and decode_state reads both back
    // separately.
    put_varint(out, key);
    put_varint(out, m->id);
    put_str(out, m->content);
    put_str_list(out, m->tags);
    put_str(out, m->source);
    put_varint(out, m->created_ns);
    put_varint(out, m->updated_ns);
    out.push_back(m->pinned ? 1 : 0);
  }
}

Result<MemoriesState, CodecError> MemoriesTraits::decode_state(std::span<const uint8_t> bytes) {
  codec::Reader r(bytes);
  auto count = r.u64();
  if (!count) return fail(count.error());
  MemoriesState state;
  // Caps the first allocation whatever the count claims; larger states still load, as the map
  // grows on insertion.
  state.reserve(static_cast<size_t>(std::min<uint64_t>(*count, 65536)));
  for (uint64_t i = 0; i < *count; ++i) {
    auto key = r.u64();
    if (!key) return fail(key.error());
    auto m = std::make_shared<Memory>();
    auto id = r.u64();
    if (!id) return fail(id.error());
    m->id = *id;
    auto content = r.str();
    if (!content) return fail(content.error());
    m->content = std::move(*content);
    auto tags = read_tags(r);
    if (!tags) return fail(tags.error());
    m->tags = std::move(*tags);
    auto source = r.str();
    if (!source) return fail(source.error());
    m->source = std::move(*source);
    auto created = r.u64();
    if (!created) return fail(created.error());
    auto updated = r.u64();
    if (!updated) return fail(updated.error());
    auto pinned = r.boolean();
    if (!pinned) return fail(pinned.error());
    m->created_ns = *created;
    m->updated_ns = *updated;
    m->pinned = *pinned;
    // Reached only once the whole record has decoded. If a key occurs twice, the later record
    // wins.
    state[*key] = std::move(m);
  }
  return state;
}

std::string memories_json(const std::vector<MemoryRef>& memories) {
  std::string out = "[";
  for (size_t i = 0; i < memories.size(); ++i) {
    const Memory& m = *memories[i];
    // A comma goes before each element but the first, so an empty list gives "[]".
    if (i) out += ',';
    out += "{\"id\":" + std::to_string(m.id) + ",\"content\":";
    json::append_quoted(out, m.content);
    out += ",\"tags\":[";
    for (size_t j = 0; j < m.tags.size(); ++j) {
      if (j) out += ',';
      json::append_quoted(out, m.tags[j]);
    }
    out += "],\"source\":";
    json::append_quoted(out, m.source);
    out += ",\"created_ns\":" + std::to_string(m.created_ns) + ",\"updated_ns\":" + std::to_string(m.updated_ns) +
           ",\"pinned\":" + (m.pinned ? "true" : "false") + "}";
  }
  out += ']';
  return out;
}

DaduzoResult<MemoriesAdapter> MemoriesAdapter::open(redex::Redex& redex, uint64_t origin_hash, bool persistent,
                                                    Runtime& rt) {
  auto m = Model<MemoriesTraits>::open(redex, origin_hash, persistent, rt);
  if (!m) return fail(std::move(m.error()));
  return MemoriesAdapter(std::move(*m));
}

DaduzoResult<MemoriesAdapter> MemoriesAdapter::open_from_snapshot(redex::Redex& redex, uint64_t origin_hash,
                                                                  std::span<const uint8_t> state,
                                                                  std::optional<uint64_t> last_seq, bool persistent,
                                                                  Runtime& rt) {
  auto m = Model<MemoriesTraits>::restore(redex, origin_hash, state, last_seq, persistent, rt);
  if (!m) return fail(std::move(m.error()));
  return MemoriesAdapter(std::move(*m));
}

DaduzoResult<uint64_t> MemoriesAdapter::store(uint64_t id, std::string_view content,
                                              const std::vector<std::string>& tags, std::string_view source,
                                              uint64_t now_ns) const {
  // These fields must stay in the order that case 16 of apply reads: id, content, tags, source,
  // time.
  return core().append(16, [&](std::vector<uint8_t>& b) {
    put_varint(b, id);
    put_str(b, content);
    put_str_list(b, tags);
    put_str(b, source);
    put_varint(b, now_ns);
  });
}

DaduzoResult<uint64_t> MemoriesAdapter::retag(uint64_t id, const std::vector<std::string>& tags,
                                              uint64_t now_ns) const {
  return core().append(17, [&](std::vector<uint8_t>& b) {
    put_varint(b, id);
    put_str_list(b, tags);
    put_varint(b, now_ns);
  });
}

// The body is the same for pinning and unpinning, so the caller's kind must be 18 or 19 for apply
// to read it as such.
DaduzoResult<uint64_t> MemoriesAdapter::set_pin(uint8_t kind, uint64_t id, uint64_t now_ns) const {
  return core().append(kind, [&](std::vector<uint8_t>& b) {
    put_varint(b, id);
    put_varint(b, now_ns);
  });
}

DaduzoResult<uint64_t> MemoriesAdapter::remove(uint64_t id) const {
  // The body is the id alone, with no time, which is all that case 20 reads.
  return core().append(20, [&](std::vector<uint8_t>& b) { put_varint(b, id); });
}

std::vector<MemoryRef> MemoriesAdapter::list(const MemoriesFilter& filter) const {
  return model_.read([&](const MemoriesState& s) { return filter.apply(s); });
}

uint64_t MemoriesAdapter::count() const {
  return model_.read([](const MemoriesState& s) { return static_cast<uint64_t>(s.size()); });
}

std::shared_ptr<MemoryWatch> MemoriesAdapter::watch(MemoriesFilter filter) const {
  // A fixed order is needed because same_memories compares by position; in bare map order, a mere
  // rehash could look like a change.
  if (!filter.order_by) filter.order_by = ListOrder::IdAsc;
  auto box = model_.box();
  // The closure owns its copies of box and filter, so it does not depend on this adapter object.
  // It holds the shared lock while the filter walks the map and copies the pointers.
  auto compute = [box, filter = std::move(filter)] {
    std::shared_lock<WriterFirstLock> lock(*box->lock);
    return filter.apply(box->state);
  };
  return std::make_shared<MemoryWatch>(core().changes(), std::move(compute), same_memories);
}

std::pair<std::vector<MemoryRef>, std::shared_ptr<MemoryWatch>> MemoriesAdapter::snapshot_and_watch(
    MemoriesFilter filter) const {
  // Set before the snapshot is taken, so that the snapshot and the later results use the same
  // order.
  if (!filter.order_by) filter.order_by = ListOrder::IdAsc;
  auto box = model_.box();
  // Must run before filter is moved into the closure below.
  std::vector<MemoryRef> snap = list(filter);
  auto compute = [box, filter = std::move(filter)] {
    std::shared_lock<WriterFirstLock> lock(*box->lock);
    return filter.apply(box->state);
  };
  // The watch is given the snapshot before it is moved into the result. A record stored between
  // the two steps makes the next computed list differ from snap, so same_memories returns false
  // for that pair.
  auto w = std::make_shared<MemoryWatch>(core().changes(), std::move(compute), same_memories, snap);
  return {std::move(snap), std::move(w)};
}

}  // namespace orv::db
