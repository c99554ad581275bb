#include "query/join.h"

#include <algorithm>
#include <unordered_map>

#include "behavior/tag.h"
#include "query/row_fields.h"
#include "query/sentinel.h"

namespace orv::query {

namespace {

// Room an emitted row is charged beyond its payload, as the cache charges it.
constexpr uint64_t kRowOverhead = 40;
constexpr uint64_t kBuildEntryOverhead = 64;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// Collects joined rows and charges their bytes against the threshold before
// each one is built.
class Emitter {
 public:
  explicit Emitter(std::string_view op) : op_(op) {}

  QueryResult<void> emit(const ResultRow* left, const ResultRow* right) {
    uint64_t size = 2 + kRowOverhead;
    if (left) size += row_record_size(*left);
    if (right) size += row_record_size(*right);
    used_ = saturating_add(used_, size);
    if (used_ > kJoinMemoryThreshold) return fail(MeshError::join_memory_exceeded(kJoinMemoryThreshold, op_));
    std::vector<uint8_t> payload;
    payload.reserve(size - kRowOverhead);
    codec::Writer w(payload);
    for (const ResultRow* side : {left, right}) {
      if (!side) {
        w.u8(0);
      } else {
        w.u8(1);
        encode_row(w, *side);
      }
    }
    if (auto s = w.status(); !s) {
      return fail(MeshError::executor(0, "encode JoinedRowPayload: " + s.error().message));
    }
    out_.push_back(ResultRow{0, 0, std::move(payload)});
    return {};
  }

  Rows take() { return std::move(out_); }

 private:
  std::string_view op_;
  uint64_t used_ = 0;
  Rows out_;
};

struct BuildEntry {
  ResultRow row;
  bool matched = false;
};

// Keyed at random per process, so input cannot aim its keys at one bucket.
struct KeyHash {
  size_t operator()(const std::string& s) const noexcept { return behavior::keyed_text_hash(s); }
};

using BuildTable = std::unordered_map<std::string, std::vector<BuildEntry>, KeyHash>;

QueryResult<BuildTable> build_join_table(std::vector<std::pair<std::string, ResultRow>> pairs) {
  BuildTable table;
  uint64_t estimate = 0;
  for (auto& [key, row] : pairs) {
    estimate = saturating_add(estimate, saturating_add(key.size() + row.payload.size(), kBuildEntryOverhead));
    if (estimate > kJoinMemoryThreshold) {
      return fail(MeshError::join_memory_exceeded(kJoinMemoryThreshold, kBroadcastHashName));
    }
    table[std::move(key)].push_back(BuildEntry{std::move(row), false});
  }
  return table;
}

// Splits rows into keyed pairs and rows without a key, in input order.
void split_keyed(Rows rows, const JoinKeyMode& mode, std::vector<std::pair<std::string, ResultRow>>& keyed,
                 Rows* keyless) {
  for (auto& row : rows) {
    if (auto key = join_key_bytes(row, mode)) {
      keyed.emplace_back(std::move(*key), std::move(row));
    } else if (keyless) {
      keyless->push_back(std::move(row));
    }
  }
}

}  // namespace

QueryResult<Rows> hash_join(Rows build, Rows probe, const JoinKeyMode& mode, bool keep_unmatched_build,
                            bool build_is_right) {
  std::vector<std::pair<std::string, ResultRow>> keyed;
  Rows keyless;
  split_keyed(std::move(build), mode, keyed, keep_unmatched_build ? &keyless : nullptr);
  auto table = build_join_table(std::move(keyed));
  if (!table) return fail(std::move(table.error()));
  Emitter out(kBroadcastHashName);
  for (const auto& row : probe) {
    auto key = join_key_bytes(row, mode);
    if (!key) continue;
    auto it = table->find(*key);
    if (it == table->end()) continue;
    for (auto& e : it->second) {
      e.matched = true;
      auto r = build_is_right ? out.emit(&row, &e.row) : out.emit(&e.row, &row);
      if (!r) return fail(std::move(r.error()));
    }
  }
  if (keep_unmatched_build) {
    auto emit_alone = [&](const ResultRow& row) { return build_is_right ? out.emit(nullptr, &row) : out.emit(&row, nullptr); };
    for (const auto& [key, list] : *table) {
      for (const auto& e : list) {
        if (e.matched) continue;
        if (auto r = emit_alone(e.row); !r) return fail(std::move(r.error()));
      }
    }
    for (const auto& row : keyless) {
      if (auto r = emit_alone(row); !r) return fail(std::move(r.error()));
    }
  }
  return out.take();
}

QueryResult<Rows> full_outer_hash_join(Rows left, Rows right, const JoinKeyMode& mode) {
  std::vector<std::pair<std::string, ResultRow>> keyed;
  Rows keyless;
  split_keyed(std::move(right), mode, keyed, &keyless);
  auto table = build_join_table(std::move(keyed));
  if (!table) return fail(std::move(table.error()));
  Emitter out(kBroadcastHashName);
  for (const auto& row : left) {
    auto key = join_key_bytes(row, mode);
    auto it = key ? table->find(*key) : table->end();
    if (it == table->end()) {
      if (auto r = out.emit(&row, nullptr); !r) return fail(std::move(r.error()));
      continue;
    }
    for (auto& e : it->second) {
      e.matched = true;
      if (auto r = out.emit(&row, &e.row); !r) return fail(std::move(r.error()));
    }
  }
  for (const auto& [key, list] : *table) {
    for (const auto& e : list) {
      if (e.matched) continue;
      if (auto r = out.emit(nullptr, &e.row); !r) return fail(std::move(r.error()));
    }
  }
  for (const auto& row : keyless) {
    if (auto r = out.emit(nullptr, &row); !r) return fail(std::move(r.error()));
  }
  return out.take();
}

QueryResult<Rows> sort_merge_join(Rows left, Rows right, const JoinKeyMode& mode, JoinKind kind) {
  const bool keep_left = (static_cast<uint8_t>(kind) & 1) != 0;
  const bool keep_right = static_cast<uint8_t>(kind) > 1;
  std::vector<std::pair<std::string, ResultRow>> lk, rk;
  Rows ll, rl;
  split_keyed(std::move(left), mode, lk, &ll);
  split_keyed(std::move(right), mode, rk, &rl);
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::stable_sort(lk.begin(), lk.end(), by_key);
  std::stable_sort(rk.begin(), rk.end(), by_key);
  Emitter out(kSortMergeName);
  size_t i = 0, j = 0;
  while (i < lk.size() && j < rk.size()) {
    const int c = lk[i].first.compare(rk[j].first);
    if (c < 0) {
      if (keep_left) {
        if (auto r = out.emit(&lk[i].second, nullptr); !r) return fail(std::move(r.error()));
      }
      ++i;
    } else if (c > 0) {
      if (keep_right) {
        if (auto r = out.emit(nullptr, &rk[j].second); !r) return fail(std::move(r.error()));
      }
      ++j;
    } else {
      size_t ie = i, je = j;
      while (ie < lk.size() && lk[ie].first == lk[i].first) ++ie;
      while (je < rk.size() && rk[je].first == rk[j].first) ++je;
      for (size_t a = i; a < ie; ++a) {
        for (size_t b = j; b < je; ++b) {
          if (auto r = out.emit(&lk[a].second, &rk[b].second); !r) return fail(std::move(r.error()));
        }
      }
      i = ie;
      j = je;
    }
  }
  if (keep_left) {
    for (; i < lk.size(); ++i) {
      if (auto r = out.emit(&lk[i].second, nullptr); !r) return fail(std::move(r.error()));
    }
    for (const auto& row : ll) {
      if (auto r = out.emit(&row, nullptr); !r) return fail(std::move(r.error()));
    }
  }
  if (keep_right) {
    for (; j < rk.size(); ++j) {
      if (auto r = out.emit(nullptr, &rk[j].second); !r) return fail(std::move(r.error()));
    }
    for (const auto& row : rl) {
      if (auto r = out.emit(nullptr, &row); !r) return fail(std::move(r.error()));
    }
  }
  return out.take();
}

QueryResult<Rows> run_join(Rows left, Rows right, const JoinKeyMode& mode, JoinKind kind, JoinStrategy strategy) {
  if (strategy == JoinStrategy::SortMerge) return sort_merge_join(std::move(left), std::move(right), mode, kind);
  switch (kind) {
    case JoinKind::Inner: return hash_join(std::move(left), std::move(right), mode, false, false);
    case JoinKind::LeftOuter: return hash_join(std::move(left), std::move(right), mode, true, false);
    case JoinKind::RightOuter: return hash_join(std::move(right), std::move(left), mode, true, true);
    case JoinKind::FullOuter: return full_outer_hash_join(std::move(left), std::move(right), mode);
  }
  return Rows{};
}

}  // namespace orv::query
