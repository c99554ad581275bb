// The node's 0x0500 branch: genuine packets from a peer with a session,
// each carrying one fuzzed migration message, to a node without a daemon
// runtime and to one with a runtime started (the input's first byte picks
// which). The refusal rule is also run on the bytes directly: a node
// without a runtime answers exactly the opening messages that decode, each
// with an 11-byte ComputeNotSupported naming the same daemon. Nothing may
// crash, and the hosting node holds no snapshot chunks for anyone.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "compute/daemon_runtime.h"
#include "compute/migration_message.h"
#include "fuzz_target.h"
#include "mesh_fuzz_fixture.h"

ORV_FUZZ_TARGET(mesh_migration_branch_fuzz, data, size) {
  using namespace orv;
  static mesh::fuzzing::MeshFixture bare;
  static mesh::fuzzing::MeshFixture hosting;
  static compute::DaemonRuntime* runtime = [] {
    auto* r = new compute::DaemonRuntime(hosting.node);
    if (!r->start()) std::abort();
    return r;
  }();
  static uint64_t sequence = 0;
  if (size < 1) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);

  auto decoded = compute::decode_migration_message(body);
  const bool opening = decoded && (std::holds_alternative<compute::TakeSnapshot>(*decoded) ||
                                   std::holds_alternative<compute::SnapshotReady>(*decoded));
  auto refusal = mesh::migration_refusal_for(body);
  if (opening != refusal.has_value()) std::abort();
  if (refusal) {
    if (refusal->size() != 11) std::abort();
    auto back = compute::decode_migration_message(*refusal);
    auto* failed = back ? std::get_if<compute::MigrationFailed>(&*back) : nullptr;
    if (!failed || failed->reason.kind != compute::MigrationFailureReason::Kind::ComputeNotSupported) std::abort();
    const uint64_t origin = std::visit([](const auto& m) { return m.daemon_origin; }, *decoded);
    if (failed->daemon_origin != origin) std::abort();
  }

  if (body.size() > wire::kMaxChunkLen) return 0;
  auto& fx = (data[0] & 1) ? hosting : bare;
  std::vector<std::vector<uint8_t>> events{std::vector<uint8_t>(body.begin(), body.end())};
  fx.deliver(fx.peer.packet(mesh::kMigrationSubprotocol, 0, sequence++, events));
  if (runtime->reassembler().daemon_count() != 0 || runtime->daemon_count() != 0) std::abort();
  return 0;
}
