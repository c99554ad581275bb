/*
 * Writes window, aggregate and join results as compact byte records and reads them back. The
 * encoders append fields in a fixed order with no field names, so each decoder has to read the
 * same fields in the same order and choose the same branches by kind. Rows inside records go
 * through encode_row and decode_row. Decoding stops at the first codec error, which decode_with
 * turns into an empty optional for callers.
 */
#include "query/sentinel.h"

namespace orv::query {

namespace {

// Indexed by the numeric value of the kind, so the order of both tables must follow the enums.
constexpr std::string_view kAggregateNames[] = {"count", "sum", "avg", "min", "max", "distinct_count", "percentile"};
constexpr std::string_view kGroupNames[] = {"origin", "seq", "origin_seq"};

void encode_opt_row(codec::Writer& w, const std::optional<ResultRow>& row) {
  w.option(row, [](codec::Writer& w2, const ResultRow& r) { encode_row(w2, r); });
}

// Bytes that a varint takes at seven bits each: 0 to 127 need 1, 128 needs 2, and the largest
// 64-bit value needs 10.
uint64_t varint_size(uint64_t v) {
  uint64_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Runs one record reader from the first byte and drops the error detail. T cannot be deduced from
// the arguments, so callers name it.
template <class T, class F>
std::optional<T> decode_with(std::span<const uint8_t> bytes, F&& read) {
  codec::Reader r(bytes);
  auto v = read(r);
  if (!v) return std::nullopt;
  return std::move(*v);
}

codec::CodecResult<std::optional<double>> read_opt_f64(codec::Reader& r) {
  return r.option([](codec::Reader& r2) { return r2.f64(); });
}

}  // namespace

std::string_view aggregate_kind_name(AggregateValue::Kind k) { return kAggregateNames[static_cast<uint8_t>(k)]; }
std::string_view group_kind_name(GroupKey::Kind k) { return kGroupNames[static_cast<uint8_t>(k)]; }

void encode_row(codec::Writer& w, const ResultRow& row) {
  w.u64(row.origin);
  w.u64(row.seq);
  w.bytes(row.payload);
}

// Must stay in step with encode_row. For origin 42, seq 7 and payload "hi" it gives 1 + 1 + 1 + 2
// = 5; the third 1 is the payload's length prefix.
uint64_t row_record_size(const ResultRow& row) {
  return varint_size(row.origin) + varint_size(row.seq) + varint_size(row.payload.size()) + row.payload.size();
}

codec::CodecResult<ResultRow> decode_row(codec::Reader& r) {
  ResultRow row;
  auto o = r.u64();
  if (!o) return fail(o.error());
  auto s = r.u64();
  if (!s) return fail(s.error());
  auto p = r.bytes();
  if (!p) return fail(p.error());
  row.origin = *o;
  row.seq = *s;
  row.payload = std::move(*p);
  return row;
}

// Rows are written in the order they are held; nothing is sorted here, so the caller supplies the
// ascending order.
std::vector<uint8_t> encode(const WindowBoundary& v) {
  std::vector<uint8_t> out;
  codec::Writer w(out);
  w.u64(v.start);
  w.u64(v.end);
  w.seq(v.rows, [](codec::Writer& w2, const ResultRow& r) { encode_row(w2, r); });
  return out;
}

std::vector<uint8_t> encode(const AggregateRowPayload& v) {
  std::vector<uint8_t> out;
  codec::Writer w(out);
  w.option(v.group, [](codec::Writer& w2, const GroupKey& g) {
    w2.variant_index(static_cast<uint32_t>(g.kind));
    // The two tests together write origin alone, seq alone, or origin then seq. An OriginSeq group
    // of 42 and 7 becomes 1, 2, 42, 7: presence, kind, origin, seq.
    if (g.kind != GroupKey::Kind::Seq) w2.u64(g.origin);
    if (g.kind != GroupKey::Kind::Origin) w2.u64(g.seq);
  });
  w.variant_index(static_cast<uint32_t>(v.value.kind));
  switch (v.value.kind) {
    case AggregateValue::Kind::Count:
    case AggregateValue::Kind::DistinctCount: w.u64(v.value.count); break;
    // Sum carries no presence byte, so a missing value is written as 0.0 and comes back as a
    // present 0.0. The kinds under default do write presence, which keeps an average over nothing
    // apart from zero.
    case AggregateValue::Kind::Sum: w.f64(v.value.value.value_or(0.0)); break;
    default: w.option(v.value.value, [](codec::Writer& w2, double d) { w2.f64(d); }); break;
  }
  return out;
}

std::vector<uint8_t> encode(const JoinedRowPayload& v) {
  std::vector<uint8_t> out;
  codec::Writer w(out);
  encode_opt_row(w, v.left);
  encode_opt_row(w, v.right);
  return out;
}

std::optional<WindowBoundary> decode_window(std::span<const uint8_t> bytes) {
  return decode_with<WindowBoundary>(bytes, [](codec::Reader& r) -> codec::CodecResult<WindowBoundary> {
    WindowBoundary b;
    auto s = r.u64();
    if (!s) return fail(s.error());
    auto e = r.u64();
    if (!e) return fail(e.error());
    auto rows = r.seq(decode_row);
    if (!rows) return fail(rows.error());
    b.start = *s;
    b.end = *e;
    b.rows = std::move(*rows);
    return b;
  });
}

std::optional<AggregateRowPayload> decode_aggregate(std::span<const uint8_t> bytes) {
  return decode_with<AggregateRowPayload>(bytes, [](codec::Reader& r) -> codec::CodecResult<AggregateRowPayload> {
    AggregateRowPayload p;
    auto group = r.option([](codec::Reader& r2) -> codec::CodecResult<GroupKey> {
      // The argument is the number of kinds, so 3 and above fail here and the cast below yields a
      // declared kind. The aggregate index is bounded the same way by 7; a new kind needs its
      // bound raised too.
      auto idx = r2.variant_index(3);
      if (!idx) return fail(idx.error());
      GroupKey g;
      g.kind = static_cast<GroupKey::Kind>(*idx);
      // Mirrors the encoder's branches. The member that the kind does not use is not in the record
      // and keeps its default 0.
      if (g.kind != GroupKey::Kind::Seq) {
        auto o = r2.u64();
        if (!o) return fail(o.error());
        g.origin = *o;
      }
      if (g.kind != GroupKey::Kind::Origin) {
        auto s = r2.u64();
        if (!s) return fail(s.error());
        g.seq = *s;
      }
      return g;
    });
    if (!group) return fail(group.error());
    p.group = *group;
    auto idx = r.variant_index(7);
    if (!idx) return fail(idx.error());
    p.value.kind = static_cast<AggregateValue::Kind>(*idx);
    switch (p.value.kind) {
      case AggregateValue::Kind::Count:
      case AggregateValue::Kind::DistinctCount: {
        auto n = r.u64();
        if (!n) return fail(n.error());
        p.value.count = *n;
        break;
      }
      // Read as a bare double to match the encoder; reading it as an optional would take the first
      // byte of the number for a presence tag.
      case AggregateValue::Kind::Sum: {
        auto d = r.f64();
        if (!d) return fail(d.error());
        p.value.value = *d;
        break;
      }
      default: {
        auto d = read_opt_f64(r);
        if (!d) return fail(d.error());
        p.value.value = *d;
        break;
      }
    }
    return p;
  });
}

// Each side has its own presence byte, so a row missing on the left or the right still decodes.
std::optional<JoinedRowPayload> decode_joined(std::span<const uint8_t> bytes) {
  return decode_with<JoinedRowPayload>(bytes, [](codec::Reader& r) -> codec::CodecResult<JoinedRowPayload> {
    JoinedRowPayload p;
    auto l = r.option(decode_row);
    if (!l) return fail(l.error());
    auto rr = r.option(decode_row);
    if (!rr) return fail(rr.error());
    p.left = std::move(*l);
    p.right = std::move(*rr);
    return p;
  });
}

}  // namespace orv::query
