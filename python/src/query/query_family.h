// The ZazuVU family of the module: MeshQuery, ResultRow, ExecuteOptions,
// CachePolicy, InMemoryChainReader, MeshQueryRunner, AsyncMeshQueryRunner,
// AggregateResult, GroupKey, JoinedRow, WindowBoundary, LineageEntry,
// Predicate and QueryBuilder. Every value class is immutable.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "behavior/predicate.h"
#include "common/decimal.h"
#include "core/function.h"
#include "core/list_arguments.h"
#include "core/module_builder.h"
#include "core/ref.h"
#include "query/chain_reader.h"
#include "query/executor.h"
#include "query/plan.h"

namespace orv::py::query {

namespace core = orv::query;

struct QueryValue {
  core::MeshQuery q;
};
struct PredicateValue {
  behavior::PredicatePtr p;
};
struct LineageEntryValue {
  core::LineageEntry e;
};
struct ReaderValue {
  std::shared_ptr<core::InMemoryChainReader> store;
};
struct CachePolicyValue {
  core::CachePolicy policy;
};
struct OptionsValue {
  core::ExecuteOptions options;
};

extern const Class<QueryValue> query_class;
extern const Class<PredicateValue> predicate_class;
extern const Class<LineageEntryValue> lineage_entry_class;
extern const Class<ReaderValue> reader_class;
extern const Class<CachePolicyValue> cache_policy_class;
extern const Class<OptionsValue> options_class;

// ZazuVuError with the engine's text and its `kind` attribute.
Error zazu_error(const core::MeshError& e);
// ZazuVuError with a fixed message and no kind.
Error refusal(std::string message);

// The shortest plain decimal that reads back ("2", "-0.5", "NaN", "inf").
using orv::plain_decimal;
// A duration from seconds, rounded to the nearest nanosecond (ties to even);
// OverflowError naming `argument` when it does not fit 64-bit seconds.
codec::TimeSpan seconds_to_span(double seconds, const char* argument);

// A new list of ResultRow objects.
Ref rows_to_list(const core::Rows& rows);
Ref make_result_row(core::ResultRow row);

PyTypeObject* query_type();
PyTypeObject* builder_type();
PyTypeObject* result_row_type();
PyTypeObject* aggregate_result_type();
PyTypeObject* group_key_type();
PyTypeObject* joined_row_type();
PyTypeObject* window_boundary_type();
PyTypeObject* runner_type();
PyTypeObject* async_runner_type();

void register_query_classes(ModuleBuilder& m);
// RegistryClient, FoldQueryClient, AsyncRegistryClient, AsyncFoldQueryClient
// (client_fold.cpp, client_registry.cpp).
void register_client_classes(ModuleBuilder& m);

}  // namespace orv::py::query
