// Org routing: one 64-key apply of the route table beside the same 64
// inserts into an ordered map, and the cost of a duplicate org-scoped
// announcement copy beside the one signature check it no longer needs.
#include <benchmark/benchmark.h>

#include <map>

#include "mesh/org/org_route_table.h"
#include "mesh/relay/scoped_relay.h"
#include "org/test_support.h"

namespace {

using namespace orv;

// Writes n big-endian after a leading 1 and leaves the rest zero, so different n give different
// rows: 63 becomes 1, 0, 63 and 258 becomes 1, 1, 2.
mesh::OrgAudienceRow row(uint16_t n) {
  mesh::OrgAudienceRow r{};
  r[0] = 1;
  r[1] = uint8_t(n >> 8);
  r[2] = uint8_t(n);
  return r;
}

// Allocates a new record on each call, a cost that the table's resolver and the map baseline both
// pay per key.
std::shared_ptr<const mesh::OrgRoute> record_for(const mesh::OrgAudienceRow& key) {
  auto r = std::make_shared<mesh::OrgRoute>();
  r->key = key;
  r->members.push_back(org::MemberRecord{});
  r->expires_at = 1000;
  return r;
}

class Always final : public mesh::OrgRouteCommitter {
 public:
  // Stores at once on the calling thread and reports success, so no commit is turned down.
  bool run(const std::function<void()>& store) override {
    store();
    return true;
  }
};

class InlineResolver final : public mesh::OrgRouteResolver {
 public:
  // Returns one route per work item with its key and version unchanged, which ties each result to
  // the request it answers.
  Batch prepare(const std::vector<std::pair<mesh::OrgAudienceRow, uint64_t>>& work) override {
    Batch b;
    for (const auto& [key, version] : work) b.routes.push_back({key, version, record_for(key), nullptr});
    return b;
  }
  std::unique_ptr<mesh::OrgRouteCommitter> commit(const std::vector<std::pair<mesh::OrgAudienceRow, uint64_t>>&,
                                                  const Batch&) override {
    return std::make_unique<Always>();
  }
  uint8_t refusal() override { return mesh::kRefusalRequeueWake; }
};

void BM_RouteTableApply64(benchmark::State& state) {
  mesh::OrgRouteTable table(std::make_shared<InlineResolver>(),
                            std::make_shared<org::ChangeSignal>(std::make_shared<org::WakeHub>()),
                            std::make_shared<mesh::OrgRouteStats>());
  table.attach(1);
  org::RouteUpdate update{org::RouteUpdate::Kind::Changed, {}, false};
  // The 64 distinct keys are collected once, outside the timing. Each iteration applies the same
  // update, so from the second on it repeats keys already applied.
  for (uint16_t i = 0; i < 64; ++i) update.keys.insert(row(i));
  for (auto _ : state) benchmark::DoNotOptimize(table.apply(1, update));
}
BENCHMARK(BM_RouteTableApply64);

void BM_OrderedMapInsert64Baseline(benchmark::State& state) {
  std::map<mesh::OrgAudienceRow, std::shared_ptr<const mesh::OrgRoute>, org::OrgAudienceRowLess> map;
  for (auto _ : state) {
    // The first pass inserts 64 entries and later passes replace them, so the map stays at 64.
    for (uint16_t i = 0; i < 64; ++i) map.insert_or_assign(row(i), record_for(row(i)));
    benchmark::DoNotOptimize(map.size());
  }
}
BENCHMARK(BM_OrderedMapInsert64Baseline);

std::vector<uint8_t> signed_frame(const org::testing::TestOrg& o, const org::testing::TestMember& m) {
  org::OrgScopedAnnouncement a;
  a.signer = m.id();
  a.owner_org = o.id();
  a.owner_cert = o.cert(m.id());
  a.version = 1;
  a.expires_at = org::testing::kNow + 600;
  a.ciphertext.assign(272, 6);
  // Signed last, since the payload is taken from the fields set above; changing one afterwards
  // would invalidate the signature.
  a.signature = m.key->sign(a.signing_payload());
  // Two bytes precede the record; the verify baseline skips them with subspan(2) before decoding.
  std::vector<uint8_t> out{1, 1};
  auto record = a.encode_frame();
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

void BM_ScopedDuplicateCopy(benchmark::State& state) {
  org::testing::TestOrg o;
  org::testing::TestMember m;
  const auto frame = signed_frame(o, m);
  mesh::ScopedAnnouncementReplayGuard guard;
  mesh::ScopedAnnouncementHooks hooks{[](const org::OrgScopedAnnouncement&, uint64_t) { return true; },
                                      [](std::vector<uint8_t>, uint64_t) {}};
  std::span<const uint8_t> event(frame);
  // The first copy, from 7, goes through the guard before timing starts, so each timed copy, from
  // 8, is a duplicate.
  mesh::receive_scoped_announcements(guard, hooks, 7, std::span(&event, 1), org::testing::kNow);
  for (auto _ : state) mesh::receive_scoped_announcements(guard, hooks, 8, std::span(&event, 1), org::testing::kNow);
}
BENCHMARK(BM_ScopedDuplicateCopy);

void BM_Ed25519VerifyBaseline(benchmark::State& state) {
  org::testing::TestOrg o;
  org::testing::TestMember m;
  const auto frame = signed_frame(o, m);
  // Decoded once outside the loop, which leaves only the signature check in the timing.
  auto record = org::OrgScopedAnnouncement::decode_frame(std::span(frame).subspan(2));
  for (auto _ : state) benchmark::DoNotOptimize(record->signature_valid());
}
BENCHMARK(BM_Ed25519VerifyBaseline);

}  // namespace
