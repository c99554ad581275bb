// The memories model: texts with a caller-chosen id, tags, a source label,
// two caller-supplied times and a pinned flag, folded from the channel
// "daduzo/memories". Events (kind: body): 16 stored (id, content, tags,
// source, now), 17 retagged (id, tags, now), 18 pinned / 19 unpinned (id,
// now), 20 deleted (id).
//
// Records are shared with listings and watches; the fold copies a record
// that someone else still holds before it changes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/matcher.h"
#include "db/model.h"
#include "db/watch.h"

namespace orv::db {

struct Memory {
  uint64_t id = 0;
  std::string content;
  std::vector<std::string> tags;
  std::string source;
  uint64_t created_ns = 0;
  uint64_t updated_ns = 0;
  bool pinned = false;
  bool operator==(const Memory&) const = default;
};

using MemoryRef = std::shared_ptr<const Memory>;
using MemoriesState = std::unordered_map<uint64_t, std::shared_ptr<Memory>>;

struct MemoriesFilter {
  std::optional<std::string> source;
  std::optional<ContentMatcher> content_contains;
  std::optional<std::string> tag;
  std::optional<std::vector<std::string>> any_tag;
  std::optional<std::vector<std::string>> all_tags;
  std::optional<bool> pinned;
  std::optional<uint64_t> created_after_ns, created_before_ns, updated_after_ns, updated_before_ns;
  std::optional<ListOrder> order_by;
  std::optional<uint64_t> limit;

  bool matches(const Memory& m) const;
  std::vector<MemoryRef> apply(const MemoriesState& state) const;
};

struct MemoriesTraits {
  using State = MemoriesState;
  static constexpr const char* kName = "memories";
  static constexpr const char* kChannel = "daduzo/memories";
  static constexpr bool kCheckpoint = true;
  static ApplyResult apply(State& state, const redex::RedexEvent& event);
  static void encode_state(const State& state, std::vector<uint8_t>& out);
  static Result<State, CodecError> decode_state(std::span<const uint8_t> bytes);
};

using MemoryWatch = ListWatch<MemoryRef>;

// Same length and, position by position, the same record or equal fields.
bool same_memories(const std::vector<MemoryRef>& a, const std::vector<MemoryRef>& b);

// `[{"id":1,"content":"hi","tags":["a","b"],"source":"","created_ns":5,"updated_ns":5,"pinned":false}]`
std::string memories_json(const std::vector<MemoryRef>& memories);

class MemoriesAdapter {
 public:
  static DaduzoResult<MemoriesAdapter> open(redex::Redex& redex, uint64_t origin_hash, bool persistent, Runtime& rt);
  static DaduzoResult<MemoriesAdapter> open_from_snapshot(redex::Redex& redex, uint64_t origin_hash,
                                                          std::span<const uint8_t> state,
                                                          std::optional<uint64_t> last_seq, bool persistent,
                                                          Runtime& rt);

  DaduzoResult<uint64_t> store(uint64_t id, std::string_view content, const std::vector<std::string>& tags,
                               std::string_view source, uint64_t now_ns) const;
  DaduzoResult<uint64_t> retag(uint64_t id, const std::vector<std::string>& tags, uint64_t now_ns) const;
  DaduzoResult<uint64_t> pin(uint64_t id, uint64_t now_ns) const { return set_pin(18, id, now_ns); }
  DaduzoResult<uint64_t> unpin(uint64_t id, uint64_t now_ns) const { return set_pin(19, id, now_ns); }
  DaduzoResult<uint64_t> remove(uint64_t id) const;

  std::vector<MemoryRef> list(const MemoriesFilter& filter) const;
  uint64_t count() const;
  DaduzoResult<ModelSnapshot> snapshot() const { return model_.snapshot(); }
  std::shared_ptr<MemoryWatch> watch(MemoriesFilter filter) const;
  std::pair<std::vector<MemoryRef>, std::shared_ptr<MemoryWatch>> snapshot_and_watch(MemoriesFilter filter) const;

  FoldCore& core() const noexcept { return model_.core(); }
  const Model<MemoriesTraits>& model() const noexcept { return model_; }

 private:
  explicit MemoriesAdapter(Model<MemoriesTraits> m) : model_(std::move(m)) {}
  DaduzoResult<uint64_t> set_pin(uint8_t kind, uint64_t id, uint64_t now_ns) const;
  Model<MemoriesTraits> model_;
};

}  // namespace orv::db
