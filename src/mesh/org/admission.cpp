// Subnet admission over the node's sessions (subprotocol 0x0A02): requests
// from peers are served by one task each under the node's serving permits,
// answers reach the exchanges this node started; and the node's subnet
// provisioning (boundaries, control facts, gateway credentials).
#include <chrono>

#include "common/async.h"
#include "common/random.h"
#include "mesh/mesh_node.h"
#include "mesh/org/node_org.h"
#include "wire/cached_clock.h"

namespace orv::mesh {
namespace {

uint64_t wall_secs() { return wire::cached_unix_nanos() / 1'000'000'000; }

void set_request_id(subnet::AdmissionFrame& f, uint64_t id) {
  std::visit([&](auto& x) { x.request_id = id; }, f);
}

}  // namespace

void NodeOrg::on_admission_events(uint64_t peer, const std::vector<wire::SharedBytes>& events) {
  for (const auto& event : events) {
    auto frame = subnet::decode_admission_frame(event.span());
    if (!frame) continue;
    if (!subnet::is_request(*frame)) {
      std::optional<OneShot<subnet::AdmissionFrame>> slot;
      state_.admission_waiters_.remove_if(subnet::request_id_of(*frame), [&](const AdmissionWaiter& w) {
        if (w.gateway != peer) return false;
        slot = w.reply;
        return true;
      });
      if (slot) slot->set(std::move(*frame));
      continue;
    }
    if (node_.channels().membership().throttle().is_throttled(peer) || node_.is_shut_down()) continue;
    auto permit = state_.admission_permits_->try_acquire();
    if (!permit) continue;
    spawn([](std::weak_ptr<MeshNode> weak, SemaphorePermit held, uint64_t from,
             subnet::AdmissionFrame request) -> asio::awaitable<void> {
      auto node = weak.lock();
      if (!node || node->is_shut_down()) co_return;
      subnet::AdmissionView view;
      view.authorities = node->org().subnet_authorities();
      view.topology_epoch = node->org().topology_epoch();
      view.verifier = node->identity().entity_id().bytes;
      view.floors = &node->org().subnet_floors();
      view.peer_session = node->sessions().session_id_of(from);
      view.now_secs = wall_secs();
      view.mono_ns = node->clock_->monotonic_ns();
      view.binding_of = [](const subnet::SubnetAuthority& a) { return org::authority_resolution(a); };
      MeshNode* raw = node.get();
      view.on_first_pin = [raw] { raw->sessions().refresh_entity_bindings(); };
      auto response = node->org().subnet_admission().handle(from, request, view);
      if (!response) co_return;
      auto bytes = subnet::encode_admission_frame(*response);
      co_await node->sessions().send_to_peer(from, kSubnetAdmission, wire::SharedBytes::copy_of(std::span<const uint8_t>(bytes)));
      held.release();
    }(node_.weak_from_this(), std::move(*permit), peer, std::move(*frame)));
  }
}

asio::awaitable<Result<subnet::AdmissionFrame, std::string>> NodeOrg::subnet_admission_request(
    uint64_t gateway, subnet::AdmissionFrame request) {
  using R = Result<subnet::AdmissionFrame, std::string>;
  const uint64_t id = random::u64();
  set_request_id(request, id);
  const uint64_t serial = node_.proofs().next_serial();
  AdmissionWaiter waiter{gateway, serial, {}};
  auto reply = waiter.reply;
  state_.admission_waiters_.insert(id, std::move(waiter));
  struct Forget {
    NodeOrg& org;
    uint64_t id, serial;
    ~Forget() { org.state_.admission_waiters_.remove_if(id, [&](const AdmissionWaiter& w) { return w.serial == serial; }); }
  } forget{*this, id, serial};
  auto bytes = subnet::encode_admission_frame(request);
  auto sent = co_await node_.sessions().send_to_peer(gateway, kSubnetAdmission, wire::SharedBytes::copy_of(std::span<const uint8_t>(bytes)));
  if (!sent) co_return R(fail(sent.error().to_string()));
  auto got = co_await with_timeout(reply.wait(), node_.config().subnet_admission_timeout);
  if (!got) co_return R(fail("subnet admission timeout (" + wire::format_deadline(node_.config().subnet_admission_timeout) + ")"));
  if (!*got) co_return R(fail(std::string("subnet admission reply channel closed")));
  co_return std::move(**got);
}

Result<void, subnet::SubnetError> NodeOrg::declare_boundaries(subnet::BoundaryInventory inventory) {
  auto installed = std::make_shared<const subnet::BoundaryInventory>(std::move(inventory));
  // The inventory and the export policy made of it change together.
  std::lock_guard lock(state_.subnet_control_mu_);
  state_.subnet_exports_->policy.store(org::export_policy_of(*installed));
  state_.boundaries_.store(std::move(installed));
  refresh_subnet_gateway();
  return {};
}

Result<subnet::FactOutcome, subnet::SubnetError> NodeOrg::apply_control_fact(std::span<const uint8_t> fact) {
  std::lock_guard lock(state_.subnet_control_mu_);
  auto outcome = subnet::SubnetControl::verify_fact(fact, *state_.authorities_, state_.facts_, *state_.floors_,
                                                    state_.admission_.records(), state_.floor_store_.get(), wall_secs());
  // A floor may revoke some of this gateway's own credential sets: those go
  // as an install of them would now be refused, or the exports they carry
  // went on being served until they expired. The exports that rest on the
  // sets it leaves standing go on.
  if (outcome && outcome->applied &&
      (outcome->kind == subnet::FactKind::RevocationFloor || outcome->kind == subnet::FactKind::SubjectFloor) &&
      !state_.gateway_sets_.empty()) {
    const uint32_t epoch = topology_epoch();
    const uint64_t now = wall_secs();
    std::vector<std::vector<uint8_t>> standing;
    for (const auto& set : state_.gateway_sets_) {
      auto alone = subnet::install_gateway_credentials(std::span(&set, 1), *state_.authorities_,
                                                       node_.identity().entity_id().bytes, epoch,
                                                       node_.effective_subnet(), *state_.floors_, now);
      if (alone || alone.error() != subnet::SubnetError::revoked) standing.push_back(set);
    }
    if (standing.size() != state_.gateway_sets_.size()) {
      // The standing sets are checked together as an install would; when
      // they no longer pass (say one has expired, which already stops every
      // export), nothing is kept, for the revoked sets must not stay.
      if (!check_and_store_gateway_sets(std::move(standing))) (void)check_and_store_gateway_sets({});
    }
  }
  return outcome;
}

Result<void, subnet::SubnetError> NodeOrg::install_gateway_credentials(std::span<const std::vector<uint8_t>> sets) {
  // The credentials and the export state made of them change together, and
  // no floor comes between their check and their install.
  std::lock_guard lock(state_.subnet_control_mu_);
  return check_and_store_gateway_sets({sets.begin(), sets.end()});
}

Result<void, subnet::SubnetError> NodeOrg::check_and_store_gateway_sets(std::vector<std::vector<uint8_t>> sets) {
  auto installed = subnet::install_gateway_credentials(sets, *state_.authorities_, node_.identity().entity_id().bytes,
                                                       topology_epoch(), node_.effective_subnet(), *state_.floors_, wall_secs());
  if (!installed) return fail(installed.error());
  if (*installed) {
    state_.gateway_sets_ = std::move(sets);
    auto state = std::make_shared<const subnet::GatewayCredentialState>(std::move(**installed));
    const subnet::SubnetAuthority* authority = subnet::find_authority(*state_.authorities_, state->authority);
    state_.subnet_exports_->state.store(org::export_state_of(*state, authority ? org::authority_resolution(*authority) : 0));
    state_.gateway_.store(std::move(state));
  } else {
    state_.gateway_sets_.clear();
    state_.subnet_exports_->state.store(nullptr);
    state_.gateway_.store(nullptr);
  }
  refresh_subnet_gateway();
  return {};
}

void NodeOrg::refresh_subnet_gateway() {
  auto credentials = gateway_credentials();
  auto inventory = boundaries();
  uint64_t binding = 0;
  if (credentials) {
    if (const subnet::SubnetAuthority* a = subnet::find_authority(subnet_authorities(), credentials->authority))
      binding = org::authority_resolution(*a);
  }
  auto config = gateway_config_of(credentials.get(), inventory.get(), binding);
  // The binding first: an envelope judged under the new configuration
  // compares records with the binding that goes with it.
  node_.relays().set_subnet_binding_value(binding);
  node_.relays().set_subnet_gateway_config(config ? std::make_shared<const SubnetGatewayConfig>(std::move(*config))
                                                  : nullptr);
}

}  // namespace orv::mesh
