// Islands from Python: matching the known islands to criteria, claiming,
// reserving and releasing one, and publishing this node's own, on OrvMesh.
#include <string>
#include <vector>

#include "core/convert.h"
#include "core/function.h"
#include "mesh/islands/island_args.h"
#include "mesh/islands/island_documents.h"
#include "mesh/islands/island_ops.h"
#include "mesh/mesh_calls.h"
#include "mesh/mesh_family.h"
#include "mesh/mesh_node.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mesh {

using orv::mesh::MeshResult;

namespace {

// The enum's value is the index into the name table, so the table needs one entry for each
// enumerator, in the same order.
Ref outcome_text(orv::mesh::ReservationOutcome o) {
  return to_python(orv::mesh::kReservationOutcomeNames[static_cast<size_t>(o)]);
}
// Raises the operation's own failure as a RuntimeError that starts with "gang: ". A runtime
// failure never gets here, because wait_mesh_released has already thrown it without that prefix.
// On success the value is moved out, so r is spent.
template <class T>
T gang_result(MeshResult<T> r) {
  if (!r) throw runtime_error("gang: " + r.error().to_string());
  return std::move(*r);
}

// Runs directly on the calling thread with no runtime wait. On a node that is shut down, a wrongly
// typed tags_all still raises its conversion error, while an unknown selection word gives way to
// the shutdown error.
Ref mesh_match_islands(Shared<OrvMeshValue>& self, Args& a) {
  // With rest_at 1, tags_any is argument 1 and prefer_capability, the eleventh, is argument 11. In
  // claim_island the deadline moves them to 2 through 12.
  auto args = convert_island_criteria(a, a.get<std::vector<std::string>>(0), 1);
  const auto& node = live_node(*self);
  return to_python(orv::mesh::IslandOps(node).match_islands(resolve_island_criteria(std::move(args))));
}
Ref mesh_claim_island(Shared<OrvMeshValue>& self, Args& a) {
  // The deadline sits between tags_all and tags_any: parameter order.
  auto tags_all = a.get<std::vector<std::string>>(0);
  const uint64_t until = a.get<uint64_t>(1);
  auto args = convert_island_criteria(a, std::move(tags_all), 2);
  const auto& node = live_node(*self);
  orv::mesh::IslandOps ops(node);
  auto criteria = resolve_island_criteria(std::move(args));
  // Two layers come off here: a failure raises, and an empty result means no island was won and
  // becomes None. The test below is on the optional and not on the id, so an id of 0 would still
  // be returned as a number.
  auto island = gang_result(wait_mesh_released(*self->guard, ops.claim_island(std::move(criteria), until)));
  return island ? to_python(*island) : none();
}
// Losing the island is an ordinary result, returned as text; only a failed operation raises. Both
// integers are converted before the liveness check, so a bad one is reported even after shutdown.
Ref mesh_reserve_island(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t island = a.get<uint64_t>(0);
  const uint64_t until = a.get<uint64_t>(1);
  orv::mesh::IslandOps ops(live_node(*self));
  return outcome_text(gang_result(wait_mesh_released(*self->guard, ops.reserve_island(island, until))));
}
Ref mesh_release_island(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t island = a.get<uint64_t>(0);
  orv::mesh::IslandOps ops(live_node(*self));
  return outcome_text(gang_result(wait_mesh_released(*self->guard, ops.release_island(island))));
}
Ref mesh_publish_island_topology(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t id = a.get<uint64_t>(0);
  auto units = a.get<std::vector<uint32_t>>(1);
  // Runs between the conversions, so anything it throws reaches the caller before capabilities,
  // load or p50 are looked at. No return value is kept.
  orv::mesh::unit_set(units);
  auto capabilities = a.get<std::vector<std::string>>(2);
  const float load = orv::mesh::narrow_to_f32(a.get<double>(3));
  const uint32_t p50 = a.get<uint32_t>(4);
  orv::mesh::IslandOps ops(live_node(*self));
  return to_python(gang_result(wait_mesh_released(
      *self->guard, ops.publish_island_topology(id, std::move(units), std::move(capabilities), load, p50))));
}
// Here the liveness check comes first, unlike in the methods above: the object expression is
// evaluated before the call's arguments, so a node that is shut down raises even when the text has
// the wrong type.
Ref mesh_fail_island_exchange(Shared<OrvMeshValue>& self, Args& a) {
  live_node(*self)->islands().fail_fold_publications_for_testing(a.get<std::string>(0));
  return none();
}

const MethodDecl<OrvMeshValue> kMatchIslands{
    &orv_mesh(), "match_islands",
    "match_islands($self, tags_all, " ORV_ISLAND_CRITERIA_KEYWORDS ")\n--\n\n"
    "Ids of the known islands that fit the criteria, best first. Local.",
    mesh_match_islands};
// The order of names in the signature must match the indices mesh_claim_island reads:
// until_unix_us stands second because it is read as argument 1.
const MethodDecl<OrvMeshValue> kClaimIsland{
    &orv_mesh(), "claim_island",
    "claim_island($self, tags_all, until_unix_us, " ORV_ISLAND_CRITERIA_KEYWORDS ")\n--\n\n"
    "Reserves the first matching island this node can win; its id, or None.",
    mesh_claim_island};
const MethodDecl<OrvMeshValue> kReserveIsland{&orv_mesh(), "reserve_island",
                                              "reserve_island($self, island, until_unix_us)\n--\n\n"
                                              "Reserve an island for this node: \"won\" or \"lost\".",
                                              mesh_reserve_island};
const MethodDecl<OrvMeshValue> kReleaseIsland{&orv_mesh(), "release_island",
                                              "release_island($self, island)\n--\n\n"
                                              "Release an island this node holds: \"won\" or \"lost\".",
                                              mesh_release_island};
const MethodDecl<OrvMeshValue> kPublishIsland{
    &orv_mesh(), "publish_island_topology",
    "publish_island_topology($self, id, units, capabilities, load, p50_latency_us)\n--\n\n"
    "Publish this node's island; the number of peers it was sent to.",
    mesh_publish_island_topology};
const MethodDecl<OrvMeshValue> kFailIslandExchange{&orv_mesh(), "_test_fail_island_exchange",
                                                   "_test_fail_island_exchange($self, text)\n--\n\n"
                                                   "Make every later island publication fail with `text`.",
                                                   mesh_fail_island_exchange};

// The table carries no length, so kMethodEnd has to stay last. It is static because method
// descriptors point into it for as long as the type lives.
PyMethodDef island_methods[] = {method<kMatchIslands>(),  method<kClaimIsland>(),   method<kReserveIsland>(),
                                method<kReleaseIsland>(), method<kPublishIsland>(), method<kFailIslandExchange>(),
                                kMethodEnd};

}  // namespace

// Adds no name to the module, hence the unnamed builder. The methods go into the dictionary of the
// OrvMesh type.
void register_island_methods(ModuleBuilder&) { add_methods(orv_mesh().type(), island_methods); }

}  // namespace orv::py::mesh
