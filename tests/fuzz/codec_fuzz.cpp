// Reads a nested record from arbitrary bytes; whatever decodes must encode
// back to exactly the bytes consumed (canonical input) or to a form that
// decodes to the same record (non-shortest varints are accepted on read).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/codec.h"
#include "fuzz_target.h"

namespace {
using namespace orv::codec;

// One element of Record's sequence; the defaulted comparison is enough because it holds no
// floating-point field.
struct Inner {
  uint16_t a = 0;
  int64_t b = 0;
  std::string s;
  bool operator==(const Inner&) const = default;
};

struct Record {
  bool flag = false;
  uint32_t kind = 0;  // enum variant index of three variants
  std::optional<uint64_t> maybe;
  std::vector<Inner> items;
  std::map<std::string, std::vector<uint8_t>> blobs;
  TimeSpan span;
  std::optional<orv::SocketAddr> addr;
  unsigned __int128 big = 0;
  double f = 0;
  char32_t c = U'a';
  std::array<uint8_t, 4> fixed{};
  // Written out because a defaulted comparison would use == on f, where a NaN differs from itself
  // and a faithful round trip would abort. Comparing bits also tells -0.0 from 0.0. A field added
  // to Record must be added here too, or its loss in a round trip goes unseen.
  bool operator==(const Record& o) const {
    // Compare floats by bits so NaN payloads round-trip too.
    return flag == o.flag && kind == o.kind && maybe == o.maybe && items == o.items && blobs == o.blobs &&
           span == o.span && addr == o.addr && big == o.big &&
           std::memcmp(&f, &o.f, sizeof f) == 0 && c == o.c && fixed == o.fixed;
  }
};

// The calls must keep the order and types of the reads in decode. No field names are passed on
// either side, so swapping two calls here alone would make one field's bytes be read as another's.
void encode(Writer& w, const Record& r) {
  w.boolean(r.flag);
  w.variant_index(r.kind);
  w.option(r.maybe, [](Writer& x, uint64_t v) { x.u64(v); });
  w.seq(r.items, [](Writer& x, const Inner& i) {
    x.u16(i.a);
    x.i64(i.b);
    x.str(i.s);
  });
  w.map(
      r.blobs, [](Writer& x, const std::string& k) { x.str(k); },
      [](Writer& x, const std::vector<uint8_t>& v) { x.bytes(v); });
  w.time_span(r.span);
  w.option(r.addr, [](Writer& x, const orv::SocketAddr& a) { x.socket_addr(a); });
  w.u128(r.big);
  w.f64(r.f);
  w.character(r.c);
  w.fixed(r.fixed);
}

// Returns at the first field that fails, so the caller gets a whole record or an error, never a
// half-filled one.
CodecResult<Record> decode(Reader& rd) {
  Record r;
  auto flag = rd.boolean();
  if (!flag) return std::unexpected(flag.error());
  r.flag = *flag;
  auto kind = rd.variant_index(3);
  if (!kind) return std::unexpected(kind.error());
  r.kind = *kind;
  auto maybe = rd.option([](Reader& x) { return x.u64(); });
  if (!maybe) return std::unexpected(maybe.error());
  r.maybe = *maybe;
  // The return type is spelled out because the lambda returns both std::unexpected and a plain
  // Inner, from which no single type can be deduced.
  auto items = rd.seq([](Reader& x) -> CodecResult<Inner> {
    Inner i;
    auto a = x.u16();
    if (!a) return std::unexpected(a.error());
    auto b = x.i64();
    if (!b) return std::unexpected(b.error());
    auto s = x.str();
    if (!s) return std::unexpected(s.error());
    i.a = *a;
    i.b = *b;
    i.s = std::move(*s);
    return i;
  });
  if (!items) return std::unexpected(items.error());
  r.items = std::move(*items);
  auto blobs = rd.map<std::map<std::string, std::vector<uint8_t>>>([](Reader& x) { return x.str(); },
                                                                  [](Reader& x) { return x.bytes(); });
  if (!blobs) return std::unexpected(blobs.error());
  r.blobs = std::move(*blobs);
  auto span = rd.time_span();
  if (!span) return std::unexpected(span.error());
  r.span = *span;
  auto addr = rd.option([](Reader& x) { return x.socket_addr(); });
  if (!addr) return std::unexpected(addr.error());
  r.addr = *addr;
  auto big = rd.u128();
  if (!big) return std::unexpected(big.error());
  r.big = *big;
  auto f = rd.f64();
  if (!f) return std::unexpected(f.error());
  r.f = *f;
  auto c = rd.character();
  if (!c) return std::unexpected(c.error());
  r.c = *c;
  auto fx = rd.array<4>();
  if (!fx) return std::unexpected(fx.error());
  r.fixed = *fx;
  return r;
}
}  // namespace

ORV_FUZZ_TARGET(codec_fuzz, data, size) {
  Reader rd(std::span<const uint8_t>(data, size));
  auto rec = decode(rd);
  // Refused input is an ordinary outcome. Input left over after the first record is not checked
  // either.
  if (!rec) return 0;
  std::vector<uint8_t> out;
  Writer w(out);
  encode(w, *rec);
  // The writer must accept every value the reader let through.
  if (!w.ok()) std::abort();
  Reader again(out);
  auto rec2 = decode(again);
  // The second read must use up all of the output; the null test comes first because it guards the
  // dereference.
  if (!rec2 || !(*rec2 == *rec) || again.remaining() != 0) std::abort();
  return 0;
}
