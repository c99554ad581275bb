// The join operators. Every output row has origin 0, seq 0 and a
// JoinedRowPayload holding the source rows. The hash joins bound their build
// table by an estimate of its bytes before any row is emitted; the sort-merge
// join has no such bound.
#pragma once

#include <optional>

#include "query/plan.h"

namespace orv::query {

inline constexpr std::string_view kBroadcastHashName = "broadcast-hash";

QueryResult<Rows> hash_join(Rows build, Rows probe, const JoinKeyMode& mode, bool keep_unmatched_build,
                            bool build_is_right);
QueryResult<Rows> full_outer_hash_join(Rows left, Rows right, const JoinKeyMode& mode);
QueryResult<Rows> sort_merge_join(Rows left, Rows right, const JoinKeyMode& mode, JoinKind kind);

// The operator the node's strategy and kind select.
QueryResult<Rows> run_join(Rows left, Rows right, const JoinKeyMode& mode, JoinKind kind, JoinStrategy strategy);

}  // namespace orv::query
