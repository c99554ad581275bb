/*
 * Rebuilds tool records from the indexed software tags of capability entries, merges them into one
 * descriptor per (tool_id, version), and streams the differences between successive listings. Tags
 * pass through tools_from_tags into list_tools, which adds the metadata fields and counts nodes;
 * diff_tools then compares two such listings. The watch task keeps the last listing as its
 * baseline and repeats that path on each wake or tick, pushing the changes into a bounded channel.
 * The task and the ToolWatch handle share two channels, one for wakes and one for changes, and
 * either side ends the watch by closing both.
 */
#include "mesh/discovery/tools.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>

#include "behavior/capability_aggregation.h"
#include "common/async.h"
#include "common/json.h"
#include "mesh/duration.h"
#include "mesh/mesh_node.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {
namespace {

using behavior::CapabilityEntry;
using behavior::Tag;
using behavior::TagAxis;

// Digits with one optional leading '+', within 32 bits.
std::optional<uint32_t> parse_u32(std::string_view text) {
  // One sign at most is dropped, so "+7" gives 7, while "+" leaves empty text and "++7" leaves a
  // non-digit, and both are refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars reports a value past 32 bits as an error, so "4294967295" parses and "4294967296"
  // does not.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces: "net,,disk" gives three strings with an empty middle one, and empty input
// gives one empty string. A caller that wants no pieces for empty text must test for it first.
std::vector<std::string> split_commas(std::string_view v) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = v.find(',');
    out.emplace_back(v.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    v.remove_prefix(comma + 1);
  }
}

// Returns a view into the caller's text, so the result must be copied before that text goes away.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Looks up a key such as "tool::search::tags" and copies the value out, so the result does not
// depend on the entry staying alive. An absent key gives nullopt, which differs from a key with
// empty text.
std::optional<std::string> metadata_of(const CapabilityEntry& e, const std::string& tool_id, std::string_view field) {
  auto it = e.metadata.find("tool::" + tool_id + "::" + std::string(field));
  if (it == e.metadata.end()) return std::nullopt;
  return it->second;
}

void write_optional(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.value(*v);
  else w.null();
}

void write_texts(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  w.key(key).begin_array();
  for (const auto& s : v) w.value(s);
  w.end_array();
}

std::string regex_refusal(const behavior::TagMatcher& m) {
  return "MeshNode::list_tools given a matcher this binary can't evaluate: TagMatcher::Regex { pattern: \"" +
         m.pattern +
         "\" }. Regular-expression matching is not available in this build; use an Exact / Prefix / Axis / "
         "AxisKey / VersionRange matcher instead";
}

}  // namespace

std::vector<ToolJson> tools_from_tags(std::span<const std::string> tag_texts) {
  // Fields stay unset until a tag gives them, so the defaults below replace only what no tag gave:
  // a version tag with an empty value yields an empty version, not "1.0.0".
  struct Partial {
    std::optional<std::string> tool_id, name, version;
    std::optional<std::vector<std::string>> requires_;
    std::optional<uint32_t> estimated_time_ms;
    std::optional<bool> stateless;
  };
  // Ordered by index, which gives the ascending output. Indexes may have gaps, and the tags of one
  // tool may come in any order.
  std::map<uint32_t, Partial> by_index;
  for (const std::string& text : tag_texts) {
    const behavior::TagParts t = behavior::read_tag(text);
    if (!t.is_namespaced_or_kv() || t.axis != TagAxis::Software) continue;
    std::string_view key = t.first;
    if (key.size() < 5 || !key.starts_with("tool.")) continue;
    key.remove_prefix(5);
    const size_t dot = key.find('.');
    if (dot == std::string_view::npos) continue;
    const auto index = parse_u32(key.substr(0, dot));
    if (!index) continue;
    // The record is created before the field is looked at, so a tag with an unknown field, such as
    // "software.tool.3.color=red", still yields a tool made of defaults.
    Partial& p = by_index[*index];
    const std::string_view field = key.substr(dot + 1);
    const std::string_view v = t.kind == Tag::Kind::KeyValue ? t.second : std::string_view{};
    if (field == "tool_id") p.tool_id = std::string(v);
    else if (field == "name") p.name = std::string(v);
    else if (field == "version") p.version = std::string(v);
    else if (field == "requires") {
      // Without the check an empty value would become a list holding one empty name.
      if (!v.empty()) p.requires_ = split_commas(v);
    } else if (field == "stateless") p.stateless = v == "true";
    else if (field == "estimated_time_ms") {
      // A time that does not parse leaves the field as it was, unlike stateless above, where any
      // text but "true" counts as false.
      if (auto n = parse_u32(v)) p.estimated_time_ms = *n;
    }
  }
  std::vector<ToolJson> out;
  out.reserve(by_index.size());
  for (auto& [_, p] : by_index) {
    ToolJson t;
    t.tool_id = p.tool_id.value_or("");
    t.name = p.name.value_or("");
    t.version = p.version.value_or("1.0.0");
    t.requirements = p.requires_.value_or(std::vector<std::string>{});
    t.estimated_time_ms = p.estimated_time_ms.value_or(0);
    t.stateless = p.stateless.value_or(true);
    out.push_back(std::move(t));
  }
  return out;
}

// Both branches write the same fields, so a new field has to be added to each, and at its
// byte-order place in the first.
void write_descriptor(json::Writer& w, const ToolDescriptor& d, bool sorted_keys) {
  w.begin_object();
  if (sorted_keys) {
    write_optional(w, "description", d.description);
    w.key("estimated_time_ms").value(d.estimated_time_ms);
    write_optional(w, "input_schema", d.input_schema);
    w.key("name").value(d.name);
    w.key("node_count").value(d.node_count);
    write_optional(w, "output_schema", d.output_schema);
    // Left out entirely when absent, while the other optional fields are written as null.
    if (d.pricing_terms) w.key("pricing_terms").value(*d.pricing_terms);
    write_texts(w, "requires", d.requires_);
    w.key("stateless").value(d.stateless);
    w.key("streaming").value(d.streaming);
    write_texts(w, "tags", d.tags);
    w.key("tool_id").value(d.tool_id);
    w.key("version").value(d.version);
  } else {
    w.key("tool_id").value(d.tool_id);
    w.key("name").value(d.name);
    w.key("version").value(d.version);
    write_optional(w, "description", d.description);
    write_optional(w, "input_schema", d.input_schema);
    write_optional(w, "output_schema", d.output_schema);
    write_texts(w, "requires", d.requires_);
    w.key("estimated_time_ms").value(d.estimated_time_ms);
    w.key("stateless").value(d.stateless);
    w.key("streaming").value(d.streaming);
    write_texts(w, "tags", d.tags);
    if (d.pricing_terms) w.key("pricing_terms").value(*d.pricing_terms);
    w.key("node_count").value(d.node_count);
  }
  w.end_object();
}

std::string tools_json(const std::vector<ToolDescriptor>& tools) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& d : tools) write_descriptor(w, d, false);
  w.end_array();
  return out;
}

Result<std::vector<ToolDescriptor>, std::string> list_tools(const behavior::Fold& capability_fold,
                                                            const std::optional<behavior::TagMatcher>& matcher) {
  std::optional<behavior::CompiledTagMatcher> compiled;
  if (matcher) {
    if (matcher->kind == behavior::TagMatcher::Kind::Regex) return fail(regex_refusal(*matcher));
    auto c = behavior::compile(*matcher);
    if (!c) return fail(std::move(c.error()));
    compiled = std::move(*c);
  }
  // Node ids are kept in a set, not counted, because one node can reach the same slot through
  // several entries or several indexes of one entry.
  struct Slot {
    ToolDescriptor descriptor;
    std::set<uint64_t> nodes;
  };
  // Ordered by (tool_id, version) as byte strings: the listing's order.
  std::map<std::pair<std::string, std::string>, Slot> slots;
  capability_fold.read([&](const behavior::FoldEntries& entries) {
    for (const auto& [key, entry] : entries) {
      const auto* e = std::get_if<CapabilityEntry>(&entry.payload);
      if (!e) continue;
      // The matcher selects whole entries: one matching tag lets through every tool of that entry,
      // even tools the tag has nothing to do with.
      if (compiled && !compiled->matches_any(e->tags)) continue;
      for (ToolJson& t : tools_from_tags(e->tags)) {
        ToolDescriptor d;
        // Metadata keys carry no version, so two versions of a tool in one entry share the same
        // description, pricing terms and tags.
        d.description = metadata_of(*e, t.tool_id, "description");
        d.input_schema = t.input_schema ? t.input_schema : metadata_of(*e, t.tool_id, "input_schema");
        d.output_schema = t.output_schema ? t.output_schema : metadata_of(*e, t.tool_id, "output_schema");
        d.pricing_terms = metadata_of(*e, t.tool_id, "pricing_terms");
        // Only the text "1" turns streaming on; a missing key compares unequal and gives false.
        d.streaming = metadata_of(*e, t.tool_id, "streaming") == std::optional<std::string>("1");
        if (auto tags = metadata_of(*e, t.tool_id, "tags")) {
          for (const std::string& piece : split_commas(*tags)) {
            if (auto trimmed = trim(piece); !trimmed.empty()) d.tags.emplace_back(trimmed);
          }
        }
        // Moved only now, because the metadata lookups above need t.tool_id.
        d.tool_id = std::move(t.tool_id);
        d.name = std::move(t.name);
        d.version = std::move(t.version);
        d.requires_ = std::move(t.requirements);
        d.estimated_time_ms = t.estimated_time_ms;
        d.stateless = t.stateless;
        // The key copies both strings, which has to happen before d is moved into the slot.
        Slot& slot = slots[{d.tool_id, d.version}];
        slot.descriptor = std::move(d);  // the last entry visited wins
        slot.nodes.insert(key.id);
      }
    }
  });
  std::vector<ToolDescriptor> out;
  out.reserve(slots.size());
  for (auto& [_, slot] : slots) {
    // Filled in once all entries are merged, since each overwrite of the descriptor puts its count
    // back to 0. The count stops at UINT32_MAX instead of wrapping.
    slot.descriptor.node_count = uint32_t(std::min<size_t>(slot.nodes.size(), UINT32_MAX));
    out.push_back(std::move(slot.descriptor));
  }
  return out;
}

std::string ToolListChange::to_json() const {
  // Indexed by the numeric value of Kind, so this order must follow the enum's.
  static constexpr std::string_view kTypes[] = {"added", "removed", "node_count_changed"};
  std::string out;
  json::Writer w(out);
  w.begin_object().key("descriptor");
  write_descriptor(w, descriptor, true);
  if (kind == Kind::NodeCountChanged) w.key("prev_node_count").value(prev_node_count);
  w.key("type").value(kTypes[static_cast<uint8_t>(kind)]);
  w.end_object();
  return out;
}

std::vector<ToolListChange> diff_tools(const std::vector<ToolDescriptor>& before,
                                       const std::vector<ToolDescriptor>& after) {
  using SlotKey = std::pair<std::string_view, std::string_view>;
  // Keys and pointers borrow from the two arguments; the records pushed below copy the
  // descriptors. A slot is tool_id plus version, so a move from 1.0.0 to 1.1.0 shows as one Added
  // and one Removed.
  std::map<SlotKey, const ToolDescriptor*> old_slots, new_slots;
  for (const auto& d : before) old_slots[{d.tool_id, d.version}] = &d;
  for (const auto& d : after) new_slots[{d.tool_id, d.version}] = &d;
  std::vector<ToolListChange> out;
  for (const auto& [k, d] : new_slots)
    if (!old_slots.contains(k)) out.push_back({ToolListChange::Kind::Added, *d, 0});
  for (const auto& [k, d] : old_slots)
    if (!new_slots.contains(k)) out.push_back({ToolListChange::Kind::Removed, *d, 0});
  for (const auto& [k, d] : new_slots) {
    auto it = old_slots.find(k);
    // Only the count is compared: a new name or description in an existing slot gives no record.
    if (it != old_slots.end() && it->second->node_count != d->node_count)
      out.push_back({ToolListChange::Kind::NodeCountChanged, *d, it->second->node_count});
  }
  return out;
}

// Both channels are closed because the task may be waiting on either: on wake_ between refreshes,
// or for room in changes_ while sending.
void ToolWatch::close() const {
  changes_.close();
  wake_.close();
}

namespace {

// Waits for a token of the fold change subscription; `closed` says the
// subscription ended instead (the consumer closed or the counter is gone).
asio::awaitable<void> wait_wake(Channel<uint8_t> wake, bool* closed) {
  auto got = co_await wake.receive();
  if (!got) *closed = true;
}

// Taking the shared_ptr by value keeps the node alive for as long as the task runs.
asio::awaitable<void> watch_tools_task(std::shared_ptr<MeshNode> node, std::optional<uint64_t> interval_ms,
                                       Channel<uint8_t> wake, Channel<ToolListChange> out,
                                       std::vector<ToolDescriptor> snapshot) {
  const ShutdownWatch watch = node->shutdown_watch();
  auto next_tick = std::chrono::steady_clock::now();  // the first tick is due at once
  for (;;) {
    if (watch.raised() || out.is_closed()) break;
    bool closed = false;
    if (interval_ms) {
      const auto now = std::chrono::steady_clock::now();
      const auto wait = next_tick > now ? next_tick - now : std::chrono::steady_clock::duration::zero();
      auto woke = co_await with_cancel(watch.token, detail::race(wait_wake(wake, &closed), sleep_for(wait)));
      if (!woke) break;
      // The schedule moves only when a tick was due, so a wake from a fold change does not
      // postpone the next tick. It moves one interval at a time: after a 200 ms stall with a 50 ms
      // interval, the loop re-lists without sleeping until next_tick is ahead of the clock again.
      if (std::chrono::steady_clock::now() >= next_tick) next_tick += std::chrono::milliseconds(*interval_ms);
    } else {
      auto woke = co_await with_cancel(watch.token, wait_wake(wake, &closed));
      if (!woke) break;
    }
    if (closed || watch.raised()) break;
    auto listed = list_tools(node->islands().folds().capability, std::nullopt);
    if (!listed) break;
    bool gone = false;
    for (ToolListChange& change : diff_tools(snapshot, *listed)) {
      // Waits for room: an unread consumer holds the task here, and the
      // fold changes made meanwhile fold into the next refresh.
      auto sent = co_await with_cancel(watch.token, out.send(std::move(change)));
      // An empty outer result means shutdown cut the wait short; an empty inner one means the
      // channel was closed.
      if (!sent || !*sent) {
        gone = true;
        break;
      }
    }
    if (gone) break;
    // Replaced only after every change was sent, so the next diff starts from what the consumer
    // was given.
    snapshot = std::move(*listed);
  }
  // Queued changes stay readable; the receiver then sees the end.
  out.close();
  wake.close();
}

}  // namespace

ToolWatch start_tools_watch(Runtime& rt, const std::shared_ptr<MeshNode>& node, std::optional<uint64_t> interval_ms) {
  // Zero has to mean no interval: a step of 0 would never bring next_tick ahead of the clock, and
  // the loop would re-list without pause.
  if (interval_ms && *interval_ms == 0) interval_ms.reset();
  Channel<ToolListChange> changes(kToolWatchCapacity);
  // Subscribed before the snapshot: a change made while it is taken wakes
  // the task.
  Channel<uint8_t> wake = node->islands().folds().capability.revision_watch().subscribe();
  auto snapshot = list_tools(node->islands().folds().capability, std::nullopt);
  // Tools in the snapshot are the baseline and are not reported. With an empty baseline the first
  // refresh reports every listed tool as Added.
  spawn(rt, watch_tools_task(node, interval_ms, wake, changes, snapshot ? std::move(*snapshot) : std::vector<ToolDescriptor>{}));
  return ToolWatch(changes, wake);
}

}  // namespace orv::mesh
