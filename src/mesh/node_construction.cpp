// MeshNode::create: configuration checks, owner state, keys, the two
// sockets, tables, folds, liveness, subnet state and org authority, in that
// order. All or nothing: a failed step drops what was built (sockets close
// with their transports) and returns one line of text.
#include <atomic>
#include <utility>

#include "common/async.h"
#include "common/crypto.h"
#include "mesh/discovery/announce.h"
#include "mesh/mesh_node.h"
#include "mesh/sensing/sensing_node.h"
#include "mesh/org/org_scoped_branch.h"
#include "org/authority_install.h"
#include "org/owner_state.h"
#include "sensing/org_audience.h"
#include "subnet/enrollment_store.h"
#include "wire/channel_name.h"
#include "wire/router_loop.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {
namespace {

std::atomic<uint64_t> g_next_instance{1};

constexpr uint64_t kRouterQueue = 4096;
constexpr uint64_t kChannelIdBit = uint64_t{1} << 48;

MeshResult<std::shared_ptr<MeshNode>> fatal(std::string text) { return fail(AdapterError::fatal(std::move(text))); }

// Acks go out on 0x0A00 from a detached task of the node.
class NodeAckSender final : public wire::AckSender {
 public:
  explicit NodeAckSender(std::weak_ptr<MeshNode> node) : node_(std::move(node)) {}
  void send_ack(uint64_t peer, const wire::AckMsg& ack) override {
    auto node = node_.lock();
    if (!node) return;
    // No session or a blocked address: no Ack; the requester's own wait
    // runs out.
    auto out = node->sessions().outbound_for(peer);
    if (!out || node->sessions().is_blocked(out->destination)) return;
    auto bytes = wire::encode_membership(ack);
    spawn([](std::shared_ptr<wire::Transport> t, Outbound o, wire::SharedBytes b) -> asio::awaitable<void> {
      (void)co_await NodeSessions::send_single(std::move(t), std::move(o), kMembership, std::move(b));
    }(node->transport(), std::move(*out), wire::SharedBytes::copy_of(std::span<const uint8_t>(bytes))));
  }

 private:
  std::weak_ptr<MeshNode> node_;
};

}  // namespace

asio::awaitable<MeshResult<std::shared_ptr<MeshNode>>> MeshNode::create(identity::EntityKeypair identity,
                                                                       MeshConfig config) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) bug("MeshNode::create outside a runtime");
  if (auto checked = check_config(config); !checked) co_return fatal("invalid config: " + checked.error());

  // 1. Exports by name.
  auto exports = build_export_map(config.subnet_exports);
  if (!exports) co_return fatal(subnet::to_string(exports.error()));

  // 2. Owner state.
  std::shared_ptr<const org::OrgOwnerState> owner_state;
  if (config.node_authority_dir) {
    auto load = [dir = *config.node_authority_dir, id = identity.entity_id()] { return org::OrgOwnerState::load(dir, id); };
    auto loaded = co_await spawn_blocking(std::move(load));
    if (!loaded) co_return fatal("node authority startup refusal: " + loaded.error().message);
    owner_state = std::move(*loaded);
  } else if (config.emit_owner_cert) {
    co_return fatal("emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted authority");
  }

  // 3. Static keypair.
  wire::StaticKeypair static_keypair;
  if (config.static_secret) {
    static_keypair.private_key = *config.static_secret;
    static_keypair.public_key = crypto::x25519_public_from_secret(*config.static_secret);
  } else {
    static_keypair = wire::generate_static_keypair();
  }

  // 4, 5. The main socket, then the router's own loopback socket.
  // The main socket has a thread of its own: it reads datagrams in batches
  // and runs the receive path on them, and sends are plain non-blocking
  // calls from the sending task's thread.
  auto transport = wire::Transport::bind(runtime->io_context(), config.bind_addr, config.recv_buffer_size,
                                         config.send_buffer_size, wire::TransportOptions{.own_receive_thread = true});
  if (!transport) co_return fail(AdapterError::connection("bind failed: " + transport.error().message()));
  auto router_socket = wire::Transport::bind(runtime->io_context(), SocketAddr::v4({127, 0, 0, 1}, 0),
                                             config.recv_buffer_size, config.send_buffer_size);
  if (!router_socket) co_return fail(AdapterError::connection("router bind failed: " + router_socket.error().message()));
  auto router = wire::Router::make(std::max<uint64_t>(config.router_max_hops, 1), kRouterQueue);
  if (!router) co_return fatal("router: " + router.error());

  std::shared_ptr<MeshNode> node(new MeshNode());
  MeshNode& n = *node;
  n.clock_ = config.clock ? config.clock : Clock::system();
  n.transport_ = std::move(*transport);
  n.router_socket_ = std::move(*router_socket);
  n.router_ = std::move(*router);
  n.sessions_.tables_.routes_ = std::make_unique<RouteTable>(to_ns(saturating_mul(config.session_timeout, 3)), n.clock_);

  // 6-8. Tables and folds, the admission rate limiter.
  n.islands_.create_folds(*runtime, n.clock_);
  if (config.admission_rate_capacity == 0) co_return fatal("invalid admission rate-limit config: admission_rate_capacity is 0");
  if (config.admission_rate_burst == 0) co_return fatal("invalid admission rate-limit config: admission_rate_burst is 0");
  if (config.admission_rate_refill == 0) co_return fatal("invalid admission rate-limit config: admission_rate_refill is 0");
  n.org_.state_.rate_limiter_ = std::make_unique<org::AdmissionRateLimiter>(
      org::AdmissionRateLimit{config.admission_rate_burst, config.admission_rate_refill, config.admission_rate_capacity});

  // 9. Liveness (callbacks once the node is assembled).
  n.sessions_.tables_.liveness_ = std::make_unique<PeerLivenessTable>(to_ns(config.session_timeout), 3, 2, n.clock_);

  // 10, 11. Subnet state and the floor store.
  n.org_.state_.exports_ = std::make_shared<const SubnetExportMap>(std::move(*exports));
  n.org_.state_.authorities_ = std::make_shared<const std::vector<subnet::SubnetAuthority>>(config.subnet_authorities);
  n.org_.state_.subnet_exports_ = std::make_shared<org::SubnetExports>();
  n.org_.state_.subnet_exports_->topology_epoch.store(n.org_.topology_epoch(), std::memory_order_release);
  // The authority records are fixed for the node's life; a binding resolves
  // to the fingerprint of the record its authority id names, 0 for none.
  n.org_.state_.subnet_exports_->resolve = [authorities = n.org_.state_.authorities_](const org::SubnetExportBinding& b) -> uint64_t {
    const subnet::SubnetAuthority* a = subnet::find_authority(*authorities, b.authority);
    return a ? org::authority_resolution(*a) : 0;
  };
  n.org_.state_.floors_ = std::make_shared<subnet::SubnetFloorState>();
  if (config.subnet_floor_dir) {
    auto open = [dir = *config.subnet_floor_dir] { return subnet::AuthorityStore::open(dir); };
    auto opened = co_await spawn_blocking(std::move(open));
    if (!opened) co_return fatal("subnet floor store: " + opened.error().message);
    for (const auto& fact : opened->entries) {
      if (auto r = subnet::replay_fact(fact, *n.org_.state_.authorities_, *n.org_.state_.floors_); !r)
        co_return fatal("subnet floor store replay refused: " + subnet::to_string(r.error()));
    }
    auto storage = std::make_unique<subnet::EnrollmentStorage>(std::move(opened->storage));
    n.org_.state_.floor_store_ = std::make_shared<subnet::SubnetFloorStore>(std::move(storage), std::move(opened->entries));
  }

  // 12. Control channel.
  if (config.subnet_control_channel) {
    auto name = wire::ChannelName::parse(*config.subnet_control_channel);
    if (!name) co_return fatal("invalid subnet_control_channel: " + name.error().to_string());
    n.control_channel_id_ = name->hash() | kChannelIdBit;
  }

  // 13, 14. Identity, keys, instance; the reflex override.
  n.identity_ = std::make_shared<const identity::EntityKeypair>(std::move(identity));
  n.node_id_ = n.identity_->node_id();
  n.discovery_.state_.graph_ = std::make_unique<ProximityGraph>(node_key(n.node_id_));
  n.islands_.bind_local_publisher(n.node_id_);
  n.static_keypair_ = std::move(static_keypair);
  n.instance_ = g_next_instance.fetch_add(1, std::memory_order_relaxed);
  if (config.sensing_owner_root) {
    n.sensing_owner_root_ = *config.sensing_owner_root;
  } else {
    n.sensing_owner_root_ = n.identity_->entity_id().bytes;
  }
  if (config.reflex_override) {
    n.traversal_.install_configured_override(*config.reflex_override);
  }

  // 15. Org admission replay guard.
  auto guard = org::AdmissionReplayGuard::create(config.admission_replay);
  if (!guard) co_return fatal(guard.error());
  n.org_.state_.replay_guard_ = std::move(*guard);

  // 16. The rest.
  n.handshakes_.state_.responder_budget_ = std::make_unique<HandshakePacingBudget>(n.clock_);
  n.handshakes_.state_.initiator_budget_ = std::make_unique<HandshakePacingBudget>(n.clock_);
  n.org_.state_.admission_permits_ = std::make_unique<Semaphore>(std::max<uint64_t>(config.admission_serving_permits, 1));
  n.receive_.state_.shard_queues_ = std::make_unique<InboundShardQueues>(std::max<uint16_t>(config.num_shards, 1), config.shard_queue_events,
                                                                config.shard_queue_bytes);
  n.sessions_.tables_.call_registry_ = org::call_registry_for_node(n.instance_);
  n.sessions_.tables_.bindings_.store(std::make_shared<const EntityBindingSnapshot>());
  n.channels_.state_.roster_ = std::make_shared<wire::ChannelRoster>();
  n.channels_.state_.pending_acks_ = std::make_shared<wire::PendingAcks>();
  wire::MembershipSettings membership;
  membership.replay_window_ns = to_ns(saturating_mul(config.membership_timeout, 2));
  membership.throttle = {config.auth_failure_limit, to_ns(config.auth_failure_window), to_ns(config.auth_block_duration)};
  membership.channel_limit = 1024;
  std::weak_ptr<MeshNode> weak = node;
  // Channel access: strict until a registry or the permissive policy is chosen.
  n.channels_.state_.channel_guard_ = std::make_shared<ChannelGuard>(weak, n.channels_.state_.roster_, n.clock_);
  // A subscriber's subnet is what the policy gave its last announcement;
  // its capabilities are what it last announced.
  n.channels_.state_.channel_guard_->set_lookups([weak](uint64_t peer) -> std::optional<uint32_t> {
    auto self = weak.lock();
    return self ? self->sessions().peer_subnet(peer) : std::nullopt;
  }, [weak](uint64_t peer) {
    auto self = weak.lock();
    if (!self) return behavior::CapabilitySet{};
    return behavior::node_tag_set(self->islands().folds().capability, peer).value_or(behavior::CapabilitySet{});
  }, {});
  n.channels_.state_.membership_ = std::make_shared<wire::MembershipHandler>(
      membership, n.channels_.state_.roster_, n.channels_.state_.channel_guard_, std::make_shared<NodeAckSender>(weak),
      n.channels_.state_.pending_acks_, n.clock_);
  n.sessions().liveness().set_callbacks(
      [weak](const std::shared_ptr<const PeerLivenessEvent>& e) {
        if (auto self = weak.lock()) self->node_event_hook(*e);
      },
      [weak](const std::shared_ptr<const PeerLivenessEvent>& e) {
        if (auto self = weak.lock()) self->node_recovery_hook(*e);
      });
  n.config_ = std::move(config);

  // 18. Org authority and owner-certificate emission.
  if (owner_state) {
    // A configured sensing root equal to the org's commitment would let the
    // node's own rows and the org's rows share interest keys.
    if (n.config_.sensing_owner_root &&
        *n.config_.sensing_owner_root == sensing::org_audience_root(owner_state->owner_org())) {
      co_return fatal("node authority install: " +
                      org::OrgAdoptionError::sensing_root_collision(owner_state->owner_org()).message);
    }
    if (auto r = org::install_org_authority(n.org_.state_.org_slots_, *n.sessions().call_registry(), owner_state); !r)
      co_return fatal("node authority install: " + r.error().message);
    n.org_.watch_installed_floors();
    n.org_.state_.owner_state_ = std::move(owner_state);
  }
  if (n.config_.emit_owner_cert) {
    if (!n.org_.state_.org_slots_.owner_state.load())
      co_return fatal("owner-cert emission: " + org::OrgAdoptionError::no_installed_authority().message);
    n.org_.state_.org_slots_.emit_owner_cert.store(true);
    uint64_t g = n.org_.state_.emission_generation_.load();
    if (g != UINT64_MAX) n.org_.state_.emission_generation_.store(g + 1);
  }

  // 19. Announcements: the 0x0C00 branch and the source of the greeting.
  n.discovery_.state_.announcements_ = std::make_shared<AnnouncementService>(node, AnnounceSettings{});
  n.receive_.set_subprotocol_handler(kAnnouncement, n.discovery_.state_.announcements_);
  n.discovery_.set_announcement_source(n.discovery_.state_.announcements_);
  auto scoped = std::make_shared<OrgScopedBranch>(node, n.clock_);
  if (n.org_.state_.org_slots_.owner_state.load()) n.org_.attach_org_routing(*scoped);
  n.receive_.set_subprotocol_handler(kOrgAnnouncement, scoped);
  if (n.config_.sensing_enabled)
    n.sensing_ = std::make_shared<NodeSensing>(
        node, n.clock_, n.node_id_, n.sensing_owner_root_, n.config_.sensing_owner_root.has_value(),
        sensing::Duration::from_nanos(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(n.config_.sensing_refresh_period).count())));
  co_return node;
}

}  // namespace orv::mesh
