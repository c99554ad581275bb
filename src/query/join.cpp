/*
 * Joins two complete row lists by a key taken from each row, either through a hash table on one
 * side or by sorting both. run_join picks the method and which side is the build side. Tables and
 * sorted runs hold pointers into the input lists, so those lists must stay unchanged until the
 * last row is emitted. An emitter shared by the three methods encodes each pair, or a lone row of
 * an outer join, into one payload. The memory threshold applies to the hash table; the sort-merge
 * path does not check it.
 */
#include "query/join.h"

#include <algorithm>

#include "query/key_hash.h"
#include "query/row_fields.h"
#include "query/sentinel.h"

namespace orv::query {

namespace {

// Flat charge per build row for table bookkeeping, added to its key and payload bytes.
constexpr uint64_t kBuildEntryOverhead = 64;

// An unsigned sum that wraps is smaller than either operand, which is how overflow is noticed.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// Collects the joined rows in emission order.
class Emitter {
 public:
  // Writes left and then right, each as a presence byte followed by the row if there is one. A
  // null side becomes a single 0, so a left row without a partner is 1, the row, 0.
  QueryResult<void> emit(const ResultRow* left, const ResultRow* right) {
    std::vector<uint8_t> payload;
    // Starts at the two presence bytes; the full size is reserved so that the buffer need not grow
    // while it is written.
    size_t size = 2;
    if (left) size += static_cast<size_t>(row_record_size(*left));
    if (right) size += static_cast<size_t>(row_record_size(*right));
    payload.reserve(size);
    codec::Writer w(payload);
    for (const ResultRow* side : {left, right}) {
      if (!side) {
        w.u8(0);
      } else {
        w.u8(1);
        encode_row(w, *side);
      }
    }
    // The writer's status is looked at once, after both sides, and a failed payload is dropped
    // before it reaches the output.
    if (auto s = w.status(); !s) {
      return fail(MeshError::executor(0, "encode JoinedRowPayload: " + s.error().message));
    }
    // A joined row has no origin or seq of its own; those of its sides are inside the payload.
    out_.push_back(ResultRow{0, 0, std::move(payload)});
    return {};
  }

  Rows take() { return std::move(out_); }

 private:
  Rows out_;
};

using Keyed = std::vector<std::pair<std::string, const ResultRow*>>;

// Rows stay in their input lists; tables and sorted runs point into them.
// The build table is open-addressed over the keys' seeded hashes; each slot
// heads a chain through one flat entry list in build-input order, so filling
// it costs no allocation per key.
struct BuildTable {
  static constexpr size_t kEnd = SIZE_MAX;
  struct Entry {
    const ResultRow* row;
    size_t next = kEnd;
    bool matched = false;
  };
  struct Slot {
    uint64_t hash = 0;
    size_t first = kEnd, last = kEnd;  // first == kEnd: empty
  };
  Keyed keys;  // entry i has key keys[i].first
  std::vector<Entry> entries;
  std::vector<Slot> slots;  // a power of two, at most half full

  explicit BuildTable(size_t n) {
    // At least 16 slots and at least two per row: 8 rows take 16 slots, 9 take 32. The spare slots
    // matter, because slot_for stops only at a match or an empty slot.
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    slots.resize(cap);
    entries.reserve(n);
  }

  // Probes onward from the hash's low bits, wrapping at the end, and returns the key's slot or the
  // empty one where it belongs. The mask works only because the slot count is a power of two.
  // Hashes are compared first, and the key bytes decide, so two keys with one hash stay apart.
  Slot& slot_for(std::string_view key, uint64_t h) {
    for (size_t i = h & (slots.size() - 1);; i = (i + 1) & (slots.size() - 1)) {
      Slot& s = slots[i];
      if (s.first == kEnd || (s.hash == h && keys[s.first].first == key)) return s;
    }
  }

  // Must be called with 0, 1, 2 and so on, since entry i has to line up with keys[i].
  void add(size_t i) {
    const uint64_t h = KeyHash{}(keys[i].first);
    Slot& s = slot_for(keys[i].first, h);
    entries.push_back({keys[i].second});
    if (s.first == kEnd) {
      s = Slot{h, i, i};
    } else {
      // Appending at the tail keeps input order: for keys a, b, a, entry 0 links to entry 2 and
      // the slot for a has first 0 and last 2.
      entries[s.last].next = i;
      s.last = i;
    }
  }

  // Calls f(entry) for each build row under `key`, in build-input order;
  // false when the key is not in the table.
  template <class F>
  QueryResult<bool> for_each_under(std::string_view key, F&& f) {
    const Slot& s = slot_for(key, KeyHash{}(key));
    if (s.first == kEnd) return false;
    for (size_t i = s.first; i != kEnd; i = entries[i].next) {
      if (auto r = f(entries[i]); !r) return fail(std::move(r.error()));
    }
    return true;
  }
  // Calls f(entry) for each unmatched build row: keys in table order, rows in list order.
  template <class F>
  QueryResult<void> for_each_unmatched(F&& f) {
    for (const Slot& s : slots) {
      for (size_t i = s.first; i != kEnd; i = entries[i].next) {
        if (entries[i].matched) continue;
        if (auto r = f(entries[i]); !r) return r;
      }
    }
    return {};
  }
};

QueryResult<BuildTable> build_join_table(Keyed pairs) {
  // The whole estimate is checked before the table takes any room.
  uint64_t estimate = 0;
  for (const auto& [key, row] : pairs) {
    // A row with an 8-byte key and a 100-byte payload counts 8 + 100 + 64 = 172. A sum equal to
    // the threshold still passes.
    estimate = saturating_add(estimate, saturating_add(key.size() + row->payload.size(), kBuildEntryOverhead));
    if (estimate > kJoinMemoryThreshold) {
      return fail(MeshError::join_memory_exceeded(kJoinMemoryThreshold, kBroadcastHashName));
    }
  }
  BuildTable table(pairs.size());
  // The keys move in before the first add, because slot_for compares against them.
  table.keys = std::move(pairs);
  for (size_t i = 0; i < table.keys.size(); ++i) table.add(i);
  return table;
}

// Splits rows into keyed pairs and rows without a key, in input order.
void split_keyed(const Rows& rows, const JoinKeyMode& mode, Keyed& keyed, std::vector<const ResultRow*>* keyless) {
  keyed.reserve(rows.size());
  for (const auto& row : rows) {
    if (auto key = join_key_bytes(row, mode)) {
      keyed.emplace_back(std::move(*key), &row);
    } else if (keyless) {
      keyless->push_back(&row);
    }
  }
}

}  // namespace

// Only build rows can survive without a match; unmatched probe rows are dropped. An outer join
// must therefore build on the side it keeps, and build_is_right restores the left and right order
// in the payload. Matches come in probe order, then unmatched build rows, then build rows without
// a key.
QueryResult<Rows> hash_join(Rows build, Rows probe, const JoinKeyMode& mode, bool keep_unmatched_build,
                            bool build_is_right) {
  Keyed keyed;
  std::vector<const ResultRow*> keyless;
  split_keyed(build, mode, keyed, keep_unmatched_build ? &keyless : nullptr);
  auto table = build_join_table(std::move(keyed));
  if (!table) return fail(std::move(table.error()));
  Emitter out;
  auto emit = [&](const ResultRow* build_row, const ResultRow* probe_row) {
    return build_is_right ? out.emit(probe_row, build_row) : out.emit(build_row, probe_row);
  };
  for (const auto& row : probe) {
    auto key = join_key_bytes(row, mode);
    if (!key) continue;
    auto r = table->for_each_under(*key, [&](BuildTable::Entry& e) {
      // The mark stays across probe rows, so a build row matched by at least one of them is left
      // out of the unmatched pass.
      e.matched = true;
      return emit(e.row, &row);
    });
    if (!r) return fail(std::move(r.error()));
  }
  if (keep_unmatched_build) {
    auto r = table->for_each_unmatched([&](const BuildTable::Entry& e) { return emit(e.row, nullptr); });
    if (!r) return fail(std::move(r.error()));
    for (const ResultRow* row : keyless) {
      if (auto r2 = emit(row, nullptr); !r2) return fail(std::move(r2.error()));
    }
  }
  return out.take();
}

QueryResult<Rows> full_outer_hash_join(Rows left, Rows right, const JoinKeyMode& mode) {
  Keyed keyed;
  std::vector<const ResultRow*> keyless;
  split_keyed(right, mode, keyed, &keyless);
  auto table = build_join_table(std::move(keyed));
  if (!table) return fail(std::move(table.error()));
  Emitter out;
  for (const auto& row : left) {
    auto key = join_key_bytes(row, mode);
    // Starting from false sends a left row without a key down the same path as one whose key has
    // no match.
    QueryResult<bool> found = false;
    if (key) {
      found = table->for_each_under(*key, [&](BuildTable::Entry& e) {
        e.matched = true;
        return out.emit(&row, e.row);
      });
      if (!found) return fail(std::move(found.error()));
    }
    if (!*found) {
      if (auto r = out.emit(&row, nullptr); !r) return fail(std::move(r.error()));
    }
  }
  // Right rows left over can be known only after the whole left side has probed.
  auto r = table->for_each_unmatched([&](const BuildTable::Entry& e) { return out.emit(nullptr, e.row); });
  if (!r) return fail(std::move(r.error()));
  for (const ResultRow* row : keyless) {
    if (auto r2 = out.emit(nullptr, row); !r2) return fail(std::move(r2.error()));
  }
  return out.take();
}

QueryResult<Rows> sort_merge_join(Rows left, Rows right, const JoinKeyMode& mode, JoinKind kind) {
  // Reads the enum's number: 0 keeps neither side, 1 the left, 2 the right and 3 both. Renumbering
  // JoinKind would change which unmatched rows appear.
  const bool keep_left = (static_cast<uint8_t>(kind) & 1) != 0;
  const bool keep_right = static_cast<uint8_t>(kind) > 1;
  Keyed lk, rk;
  std::vector<const ResultRow*> ll, rl;
  split_keyed(left, mode, lk, &ll);
  split_keyed(right, mode, rk, &rl);
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Stable sorting keeps rows with equal keys in input order, so the output order is determined by
  // the inputs.
  std::stable_sort(lk.begin(), lk.end(), by_key);
  std::stable_sort(rk.begin(), rk.end(), by_key);
  Emitter out;
  size_t i = 0, j = 0;
  while (i < lk.size() && j < rk.size()) {
    const int c = lk[i].first.compare(rk[j].first);
    if (c < 0) {
      if (keep_left) {
        if (auto r = out.emit(lk[i].second, nullptr); !r) return fail(std::move(r.error()));
      }
      ++i;
    } else if (c > 0) {
      if (keep_right) {
        if (auto r = out.emit(nullptr, rk[j].second); !r) return fail(std::move(r.error()));
      }
      ++j;
    } else {
      // Finds the end of the equal-key run on both sides and emits every pairing: 2 left rows and
      // 3 right rows give 6. Both cursors then jump past their runs.
      size_t ie = i, je = j;
      while (ie < lk.size() && lk[ie].first == lk[i].first) ++ie;
      while (je < rk.size() && rk[je].first == rk[j].first) ++je;
      for (size_t a = i; a < ie; ++a) {
        for (size_t b = j; b < je; ++b) {
          if (auto r = out.emit(lk[a].second, rk[b].second); !r) return fail(std::move(r.error()));
        }
      }
      i = ie;
      j = je;
    }
  }
  // The merge stops when one side runs out, so at most one of the two leftover loops has rows to
  // emit. Rows without a key follow their side's leftovers.
  if (keep_left) {
    for (; i < lk.size(); ++i) {
      if (auto r = out.emit(lk[i].second, nullptr); !r) return fail(std::move(r.error()));
    }
    for (const ResultRow* row : ll) {
      if (auto r = out.emit(row, nullptr); !r) return fail(std::move(r.error()));
    }
  }
  if (keep_right) {
    for (; j < rk.size(); ++j) {
      if (auto r = out.emit(nullptr, rk[j].second); !r) return fail(std::move(r.error()));
    }
    for (const ResultRow* row : rl) {
      if (auto r = out.emit(nullptr, row); !r) return fail(std::move(r.error()));
    }
  }
  return out.take();
}

QueryResult<Rows> run_join(Rows left, Rows right, const JoinKeyMode& mode, JoinKind kind, JoinStrategy strategy) {
  if (strategy == JoinStrategy::SortMerge) return sort_merge_join(std::move(left), std::move(right), mode, kind);
  switch (kind) {
    case JoinKind::Inner: return hash_join(std::move(left), std::move(right), mode, false, false);
    case JoinKind::LeftOuter: return hash_join(std::move(left), std::move(right), mode, true, false);
    // The arguments swap so that the right side is built and kept; the last flag puts the sides
    // back in order.
    case JoinKind::RightOuter: return hash_join(std::move(right), std::move(left), mode, true, true);
    case JoinKind::FullOuter: return full_outer_hash_join(std::move(left), std::move(right), mode);
  }
  // Reached only by a kind outside the four cases, which yields no rows.
  return Rows{};
}

}  // namespace orv::query
