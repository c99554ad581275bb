// The payload records of the rows that windows, aggregates and joins emit,
// in the compact binary record encoding. A row inside a record is written as
// origin, seq, payload.
//
// Decoders read from the first byte, ignore bytes after the record and fail
// (never throw) on anything malformed; a claimed count or length larger than
// the bytes left fails before anything is reserved.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/codec.h"
#include "query/plan.h"

namespace orv::query {

struct WindowBoundary {
  uint64_t start = 0;
  uint64_t end = 0;
  Rows rows;  // ascending (seq, origin)
  friend bool operator==(const WindowBoundary&, const WindowBoundary&) = default;
};

struct GroupKey {
  enum class Kind : uint8_t { Origin = 0, Seq = 1, OriginSeq = 2 };
  Kind kind = Kind::Origin;
  uint64_t origin = 0;  // Origin, OriginSeq
  uint64_t seq = 0;     // Seq, OriginSeq
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct AggregateValue {
  enum class Kind : uint8_t { Count = 0, Sum = 1, Avg = 2, Min = 3, Max = 4, DistinctCount = 5, Percentile = 6 };
  Kind kind = Kind::Count;
  uint64_t count = 0;            // Count, DistinctCount
  std::optional<double> value;   // Sum (always present), Avg, Min, Max, Percentile
  friend bool operator==(const AggregateValue&, const AggregateValue&) = default;
};

struct AggregateRowPayload {
  std::optional<GroupKey> group;
  AggregateValue value;
  friend bool operator==(const AggregateRowPayload&, const AggregateRowPayload&) = default;
};

struct JoinedRowPayload {
  std::optional<ResultRow> left;
  std::optional<ResultRow> right;
  friend bool operator==(const JoinedRowPayload&, const JoinedRowPayload&) = default;
};

void encode_row(codec::Writer& w, const ResultRow& row);
codec::CodecResult<ResultRow> decode_row(codec::Reader& r);
// The encoded size of a row record.
uint64_t row_record_size(const ResultRow& row);

std::vector<uint8_t> encode(const WindowBoundary& v);
std::vector<uint8_t> encode(const AggregateRowPayload& v);
std::vector<uint8_t> encode(const JoinedRowPayload& v);

std::optional<WindowBoundary> decode_window(std::span<const uint8_t> bytes);
std::optional<AggregateRowPayload> decode_aggregate(std::span<const uint8_t> bytes);
std::optional<JoinedRowPayload> decode_joined(std::span<const uint8_t> bytes);

// The faces' names: "count", "sum", ... and "origin", "seq", "origin_seq".
std::string_view aggregate_kind_name(AggregateValue::Kind k);
std::string_view group_kind_name(GroupKey::Kind k);

}  // namespace orv::query
