/*
 * Converts fold publications to and from the compact record encoding, signs them, and derives a
 * capability publication from an announcement. Each decode reads fields in the order its encode
 * writes them, so the two must change together. Envelope signing and envelope encoding share one
 * helper, which keeps the signed bytes identical to those written ahead of the signature. Decoding
 * runs through a chain that holds the first error, so a decode can check once after its last
 * field.
 */
#include "behavior/fold_envelope.h"

#include <algorithm>

#include "behavior/decimal.h"
#include "behavior/tag_codec.h"

namespace orv::behavior {

namespace {

using codec::CodecResult;
using codec::Reader;
using codec::Writer;

// Reads each field in turn and stops at the first failure; the record's
// decode returns that failure.
class FieldReader {
 public:
  explicit FieldReader(Reader& r) : r_(r) {}
  // The target is assigned only on success, and after a failure no further callable runs, so later
  // fields keep their defaults. Returning the object itself allows chaining; the order of the
  // chain is the order of the bytes.
  template <class T, class F>
  FieldReader& operator()(T& into, F&& read) {
    if (!error_) {
      auto v = read(r_);
      if (v) {
        into = std::move(*v);
      } else {
        error_ = v.error();
      }
    }
    return *this;
  }
  const std::optional<codec::CodecError>& error() const { return error_; }

 private:
  Reader& r_;
  std::optional<codec::CodecError> error_;
};

auto read_u8 = [](Reader& r) { return r.u8(); };
auto read_u32 = [](Reader& r) { return r.u32(); };
auto read_u64 = [](Reader& r) { return r.u64(); };
auto read_str = [](Reader& r) { return r.str(); };

template <class F>
auto read_option(F f) {
  // The element reader is captured by value because the returned callable is used after this
  // function has ended.
  return [f](Reader& r) { return r.option(f); };
}
template <class F>
auto read_seq(F f) {
  return [f](Reader& r) { return r.seq(f); };
}

void write_str(Writer& w, const std::string& s) { w.str(s); }

}  // namespace

// These bytes become part of what the envelope signature covers. Reordering, adding or dropping a
// field changes them, and signatures made over the earlier layout no longer match.
void CapabilityEntry::encode(Writer& w) const {
  w.u64(class_id);
  w.seq(tags, write_str);
  w.option(hardware, [](Writer& w, const HardwareSummary& h) {
    w.option(h.gpu_vendor, write_str);
    w.u8(h.gpu_count);
    w.option(h.memory_gb, [](Writer& w, uint32_t v) { w.u32(v); });
    w.option(h.vram_gb, [](Writer& w, uint32_t v) { w.u32(v); });
  });
  w.u8(static_cast<uint8_t>(state));
  w.option(region, write_str);
  w.option(extra, [](Writer& w, uint64_t v) { w.u64(v); });
  w.option(reflex_addr, [](Writer& w, const SocketAddr& a) { w.socket_addr(a); });
  w.seq(allowed_nodes, [](Writer& w, uint64_t v) { w.u64(v); });
  w.seq(allowed_subnets, [](Writer& w, const SubnetIdBytes& b) { w.fixed(b); });
  w.seq(allowed_groups, [](Writer& w, const GroupIdBytes& b) { w.fixed(b); });
  w.map(metadata, write_str, write_str);
}

CodecResult<CapabilityEntry> CapabilityEntry::decode(Reader& r) {
  CapabilityEntry e;
  // Read as a plain byte so its range can be checked before the cast to the enum: 3 is accepted, 4
  // fails the decode.
  uint8_t state = 0;
  FieldReader f(r);
  f(e.class_id, read_u64)(e.tags, read_seq(read_str));
  f(e.hardware, read_option([](Reader& r) -> CodecResult<HardwareSummary> {
    HardwareSummary h;
    FieldReader g(r);
    g(h.gpu_vendor, read_option(read_str))(h.gpu_count, read_u8)(h.memory_gb, read_option(read_u32))(
        h.vram_gb, read_option(read_u32));
    // The nested reader keeps its own error; returning it here hands it to the outer chain, which
    // then skips the remaining fields.
    if (g.error()) return fail(*g.error());
    return h;
  }));
  f(state, read_u8)(e.region, read_option(read_str))(e.extra, read_option(read_u64));
  f(e.reflex_addr, read_option([](Reader& r) { return r.socket_addr(); }));
  f(e.allowed_nodes, read_seq(read_u64));
  f(e.allowed_subnets, read_seq([](Reader& r) { return r.array<16>(); }));
  f(e.allowed_groups, read_seq([](Reader& r) { return r.array<32>(); }));
  f(e.metadata, [](Reader& r) { return r.map<std::map<std::string, std::string>>(read_str, read_str); });
  if (f.error()) return fail(*f.error());
  // The four states are all a peer may send; no rule gives another byte a
  // meaning.
  if (state > static_cast<uint8_t>(EntryState::Faulty)) return fail(codec::make_error(codec::CodecErrorKind::kCustomRead));
  e.state = static_cast<EntryState>(state);
  return e;
}

void ReservationRecord::encode(Writer& w) const {
  w.u64(island);
  w.variant_index(static_cast<uint32_t>(state.kind));
  // A Free record carries only the island and the kind. A holder or end time left set on it is not
  // written, so it comes back as 0 and is not covered by the signature.
  if (state.kind != ReservationState::Kind::Free) {
    w.u64(state.holder);
    w.u64(state.until_unix_us);
  }
}

CodecResult<ReservationRecord> ReservationRecord::decode(Reader& r) {
  ReservationRecord rec;
  uint32_t index = 0;
  FieldReader f(r);
  f(rec.island, read_u64)(index, [](Reader& r) { return r.variant_index(3); });
  // Index 0 is Free and has no further fields; reading them anyway would consume bytes that belong
  // to the envelope's signature.
  if (!f.error() && index != 0) f(rec.state.holder, read_u64)(rec.state.until_unix_us, read_u64);
  if (f.error()) return fail(*f.error());
  rec.state.kind = static_cast<ReservationState::Kind>(index);
  return rec;
}

void IslandRecord::encode(Writer& w) const {
  w.u64(id);
  w.seq(units, [](Writer& w, uint32_t u) { w.u32(u); });
  w.u64(host);
  w.seq(capabilities, write_str);
  w.f32(load);
  w.u32(p50_latency_us);
}

CodecResult<IslandRecord> IslandRecord::decode(Reader& r) {
  IslandRecord rec;
  FieldReader f(r);
  f(rec.id, read_u64)(rec.units, read_seq(read_u32))(rec.host, read_u64)(rec.capabilities, read_seq(read_str));
  f(rec.load, [](Reader& r) { return r.f32(); })(rec.p50_latency_us, read_u32);
  if (f.error()) return fail(*f.error());
  return rec;
}

namespace {

void encode_signed_fields(const FoldEnvelope& e, Writer& w) {
  w.u16(e.kind);
  w.u64(e.context);
  w.u64(e.publisher);
  w.u64(e.generation);
  w.u64(e.published_at_unix_us);
  w.option(e.ttl_secs, [](Writer& w, uint32_t v) { w.u32(v); });
  w.u8(e.flags);
  // Only the record's own fields are written, with no marker for which record it is. That is why
  // decoding has to be told the layout.
  std::visit([&w](const auto& p) { p.encode(w); }, e.payload);
}

}  // namespace

CodecResult<std::vector<uint8_t>> FoldEnvelope::signed_bytes() const {
  std::vector<uint8_t> out;
  Writer w(out);
  encode_signed_fields(*this, w);
  // Write failures surface only in the writer's status, so skipping this check could pass off
  // incomplete bytes as the signed form.
  if (auto s = w.status(); !s) return fail(s.error());
  return out;
}

// Call this last: changing any field but the signature afterwards leaves a signature that no
// longer matches. A publication that cannot be encoded counts as a programming error and is not
// reported to the caller.
void FoldEnvelope::sign(const identity::EntityKeypair& keypair) {
  auto bytes = signed_bytes();
  if (!bytes) bug("FoldEnvelope::sign: publication does not encode");
  const auto sig = keypair.sign(*bytes);
  signature.assign(sig.begin(), sig.end());
}

void FoldEnvelope::encode(Writer& w) const {
  encode_signed_fields(*this, w);
  w.bytes(signature);
}

CodecResult<FoldEnvelope> FoldEnvelope::decode(Reader& r, FoldKind layout) {
  FoldEnvelope e;
  FieldReader f(r);
  f(e.kind, [](Reader& r) { return r.u16(); })(e.context, read_u64)(e.publisher, read_u64)(e.generation, read_u64);
  f(e.published_at_unix_us, read_u64)(e.ttl_secs, read_option(read_u32))(e.flags, read_u8);
  // Assigning the decoded record to the variant also selects the alternative, so the payload held
  // afterwards follows the layout argument.
  switch (layout) {
    case FoldKind::Capability: f(e.payload, [](Reader& r) { return CapabilityEntry::decode(r); }); break;
    case FoldKind::Resource: f(e.payload, [](Reader& r) { return ReservationRecord::decode(r); }); break;
    case FoldKind::Island: f(e.payload, [](Reader& r) { return IslandRecord::decode(r); }); break;
  }
  f(e.signature, [](Reader& r) { return r.bytes(); });
  if (f.error()) return fail(*f.error());
  return e;
}

std::optional<HardwareSummary> summarize_hardware(const HardwareCapabilities& hw) {
  if (hw.memory_gb == 0 && !hw.gpu) return std::nullopt;
  const size_t gpus = hw.additional_gpus.size() + (hw.gpu ? 1 : 0);
  uint32_t vram = hw.gpu ? hw.gpu->vram_gb : 0;
  // The sum stops at the largest value instead of wrapping. A primary GPU of 24 with two
  // additional ones of 24 gives a count of 3 and 72 in total.
  for (const GpuInfo& g : hw.additional_gpus) vram = saturating_add(vram, g.vram_gb);
  HardwareSummary h;
  // Clamped before narrowing, since 256 GPUs would otherwise become a count of 0.
  h.gpu_count = static_cast<uint8_t>(std::min<size_t>(gpus, 255));
  if (hw.gpu) h.gpu_vendor = std::string(gpu_vendor_name(hw.gpu->vendor));
  if (hw.memory_gb != 0) h.memory_gb = hw.memory_gb;
  // Absent means no GPU at all; a GPU that reports 0 still yields a present 0.
  if (gpus != 0) h.vram_gb = vram;
  return h;
}

FoldEnvelope capability_entry_from_announcement(const CapabilityAnnouncement& a,
                                                const std::optional<OwnerBinding>& owner, uint64_t wall_now_ns) {
  // The class stays 0 and the state stays Idle, as nothing below sets them from the announcement.
  CapabilityEntry e;
  e.hardware = summarize_hardware(TagCodec(a.capabilities).hardware());
  // Sorted rather than in the set's (random) order, so that every node
  // derives the same entry, and the same region, from one announcement.
  for (std::string_view t : a.capabilities.sorted_texts()) e.tags.emplace_back(t);
  static constexpr std::string_view kRegion = "scope:region:";
  // The first match in sorted order wins: with scope:region:eu and scope:region:us the region is
  // eu.
  for (const std::string& t : e.tags) {
    if (t.starts_with(kRegion)) {
      e.region = t.substr(kRegion.size());
      break;
    }
  }
  e.reflex_addr = a.reflex_addr;
  e.allowed_nodes = a.allowed_nodes;
  e.allowed_subnets = a.allowed_subnets;
  e.allowed_groups = a.allowed_groups;
  e.metadata = a.capabilities.metadata();
  e.rtc_bootstrap = a.rtc_bootstrap;
  e.rtc_stun_addr = a.rtc_stun_addr;
  e.rtc_addr = a.rtc_addr;
  e.noise_pubkey = a.noise_pubkey;
  e.owner = owner;

  FoldEnvelope env;
  env.kind = static_cast<uint16_t>(FoldKind::Capability);
  env.publisher = a.node_id;
  // Versions 0 and 1 both give generation 1, so generation 0, which a fold restore rejects, never
  // results from an announcement.
  env.generation = a.version == 0 ? 1 : a.version;
  env.published_at_unix_us = a.timestamp_ns / 1000;
  uint32_t ttl = a.ttl_secs;
  // A relayed announcement loses the part of its age beyond 30 seconds: a lifetime of 60 at age 50
  // leaves 40, and at age 95 leaves 0. A direct one, or a wall clock of 0, keeps the full
  // lifetime.
  if (a.hop_count != 0 && wall_now_ns != 0) {
    // A timestamp ahead of the local clock counts as age 0; the unsigned subtraction would
    // otherwise wrap to a huge age.
    const uint64_t age = wall_now_ns > a.timestamp_ns ? (wall_now_ns - a.timestamp_ns) / 1'000'000'000 : 0;
    const uint64_t over = age > 30 ? age - 30 : 0;
    ttl = over >= ttl ? 0 : static_cast<uint32_t>(ttl - over);
  }
  env.ttl_secs = ttl;
  env.payload = std::move(e);
  env.signature.assign(64, 0);
  return env;
}

}  // namespace orv::behavior
