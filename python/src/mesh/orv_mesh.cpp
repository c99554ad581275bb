// OrvMesh and AsyncOrvMesh: one mesh node through a blocking class with a
// runtime of its own, and an awaitable twin on the binding runtime that
// shares the node.
//
// OrvMesh's node slot is emptied only by shutdown, which takes the object
// exclusively (a call in progress on the same object makes it fail with
// "Already borrowed"); every other member holds a shared use for its whole
// call, its blocking wait included, with the interpreter lock released.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "bus/records.h"
#include "common/async.h"
#include "common/codec.h"
#include "common/hex.h"
#include "core/awaitable.h"
#include "core/binding_runtime.h"
#include "core/convert.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/handoff.h"
#include "core/runtime_guard.h"
#include "behavior/capability_document.h"
#include "mesh/discovery/announce.h"
#include "mesh/dict_checks.h"
#include "core/error.h"
#include "core/error_envelopes.h"
#include "core/exceptions.h"
#include "mesh/capability_dicts.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/island_args.h"
#include "mesh/islands/island_documents.h"
#include "mesh/islands/island_ops.h"
#include "mesh/mesh_family.h"
#include "mesh/mesh_node.h"
#include "mesh/mesh_options.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mesh {

using orv::mesh::AdapterError;
using orv::mesh::MeshNode;
using orv::mesh::MeshResult;

namespace {

constexpr const char* kMeshShutDown = "OrvMesh has been shut down";

extern const Class<OrvMeshValue> orv_mesh_class;
extern const Class<AsyncMeshValue> async_mesh_class;

orv::Runtime& blocking_runtime(RuntimeGuard& guard) {
  if (orv::Runtime::on_worker_thread()) panic(orv::kBlockOnInsideRuntime);
  return guard.runtime();
}

// Runs `work` on the object's runtime with the interpreter lock released.
// A call may wait for a peer for many seconds (a handshake alone retries for
// 15 s), so Ctrl-C cancels it; the shutdown alone runs to its end, since a
// node left half stopped would keep its socket and tasks.
template <class T>
T wait_mesh_released(RuntimeGuard& guard, asio::awaitable<T> work, bool interruptible = true) {
  orv::Runtime& rt = blocking_runtime(guard);
  Result<T, orv::RuntimeError> r;
  {
    AllowThreads released;
    r = interruptible ? wait_released(rt, std::move(work)) : orv::block_on(rt, std::move(work));
  }
  if (!r) {
    if (r.error().exception) std::rethrow_exception(r.error().exception);
    throw runtime_error(r.error().message);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

const std::shared_ptr<MeshNode>& live_node(const OrvMeshValue& v) {
  if (!v.node) throw runtime_error(kNodeShutDown);
  return v.node;
}

std::string address_text(const SocketAddr& a) { return a.to_string(); }

// ---- shared by both classes ----

struct ConnectArgs {
  SocketAddr addr;
  crypto::Key32 key;
  uint64_t peer;
};
ConnectArgs connect_args(Args& a) {
  const auto addr_text = a.get<std::string>(0);
  const auto key_text = a.get<std::string>(1);
  const auto peer = a.get<uint64_t>(2);
  auto addr = SocketAddr::parse(addr_text);
  if (!addr) throw value_error("invalid address: " + addr.error());
  auto key = hex::decode(key_text);
  if (!key) throw value_error("invalid hex: " + key.error());
  if (key->size() != 32) throw value_error("public key must be 32 bytes");
  ConnectArgs out{*addr, {}, peer};
  std::copy(key->begin(), key->end(), out.key.begin());
  return out;
}

bus::EventRecord record_of(orv::mesh::ShardEvent&& e) {
  bus::EventRecord r;
  r.id = e.id();
  if (codec::valid_utf8(e.payload.span())) r.raw.assign(reinterpret_cast<const char*>(e.payload.data()), e.payload.size());
  r.insertion_ts = e.insertion_ts;
  r.shard_id = e.shard_id;
  return r;
}

// Every shard once, from a shard one further on per call, until `limit`.
std::vector<orv::mesh::ShardEvent> sweep_events(MeshNode& node, std::atomic<uint16_t>& rotation, uint64_t limit) {
  std::vector<orv::mesh::ShardEvent> out;
  const uint16_t n = std::max<uint16_t>(node.num_shards(), 1);
  const uint16_t start = uint16_t(rotation.fetch_add(1, std::memory_order_relaxed) % n);
  for (uint32_t i = 0; i < n && out.size() < limit; ++i) {
    auto page = node.poll_shard(uint16_t((i + start) % n), limit - out.size());
    for (auto& e : page.events) out.push_back(std::move(e));
  }
  return out;
}

std::vector<bus::EventRecord> records_of(std::vector<orv::mesh::ShardEvent> events) {
  std::vector<bus::EventRecord> out;
  out.reserve(events.size());
  for (auto& e : events) out.push_back(record_of(std::move(e)));
  return out;
}

std::vector<bus::EventRecord> sweep(MeshNode& node, std::atomic<uint16_t>& rotation, uint64_t limit) {
  return records_of(sweep_events(node, rotation, limit));
}

// Events an awaited poll swept, on their way to the caller: given back to
// the front of their queues unless claimed, so a poll whose awaitable was
// cancelled meanwhile loses none of them to the next. It holds the turn of
// the node's awaited polls meanwhile: a poll that swept earlier would take
// later events before these.
using Swept = Handoff<std::vector<orv::mesh::ShardEvent>>;

Swept hand_over(std::shared_ptr<MeshNode> node, std::vector<orv::mesh::ShardEvent> events,
                std::optional<orv::SemaphorePermit> turn) {
  if (events.empty()) return Swept();
  auto back = [node](std::vector<orv::mesh::ShardEvent> e) { node->give_back_polled(std::move(e)); };
  return Swept(std::move(events), std::move(back), std::move(turn));
}

std::string repr_text(const char* cls, const MeshNode& node) {
  return std::string(cls) + "(addr=" + address_text(node.local_addr()) + ", peers=" +
         std::to_string(node.peer_count()) + ", nodes=" + std::to_string(node.discovery().discovered_nodes()) + ")";
}

Ref start_node(const std::shared_ptr<MeshNode>& node, orv::Runtime& rt) {
  if (node->start(rt) == orv::mesh::StartOutcome::ShutDown) throw runtime_error(kNodeShutDown);
  return none();
}

[[noreturn]] void raise_or(const AdapterError& e, std::string_view prefix) {
  throw runtime_error(std::string(prefix) + e.to_string());
}


// ---- channels: registration, subscription, publish ----

[[noreturn]] void channel_fail(std::string message, bool auth = false) {
  throw Error::pending(auth ? Exc::ChannelAuthError : Exc::ChannelError, "channel: " + message);
}

// A text in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

orv::wire::ChannelName checked_channel(const std::string& text) {
  auto name = orv::wire::ChannelName::parse(text);
  if (!name) channel_fail("invalid name: " + name.error().to_string());
  return std::move(*name);
}

// A membership refusal names the publisher's reason; anything else is
// passed on as the error's own text.
[[noreturn]] void raise_channel_error(const AdapterError& e) {
  constexpr std::string_view prefix = "membership request rejected: ";
  if (e.kind == AdapterError::Kind::Connection && std::string_view(e.detail).starts_with(prefix)) {
    std::string_view rest = std::string_view(e.detail).substr(prefix.size());
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
    if (rest == "Some(Unauthorized)") channel_fail("unauthorized", true);
    if (rest == "Some(IdentityNotEstablished)") channel_fail("identity not established for this session", true);
    if (rest == "Some(UnknownChannel)") channel_fail("unknown channel");
    if (rest == "Some(RateLimited)") channel_fail("rate limited");
    if (rest == "Some(TooManyChannels)") channel_fail("too many channels");
    channel_fail("rejected (" + std::string(rest) + ")");
  }
  channel_fail(e.to_string());
}

struct PublishArgs {
  orv::mesh::PublishConfig config;
  orv::wire::SharedBytes payload;
};
// Arguments in order, then the name, the reliability and the failure words.
PublishArgs publish_args(Args& a, const std::function<void()>& live_check) {
  const auto channel = a.get<std::string>(0);
  if (!PyBytes_Check(a.raw(1))) a.fail(1, Error::pending(PyExc_TypeError, "payload must be bytes"));
  const auto payload = a.get<Bytes>(1);
  const auto reliability = a.get<std::optional<std::string>>(2);
  const auto on_failure = a.get<std::optional<std::string>>(3);
  const auto max_inflight = a.get<std::optional<uint32_t>>(4);
  if (live_check) live_check();
  PublishArgs out;
  out.config.channel = checked_channel(channel);
  if (reliability) {
    auto r = orv::mesh::parse_reliability(*reliability);
    if (!r) channel_fail("invalid reliability " + debug_quoted(*reliability));
    out.config.reliable = *r;
  }
  if (on_failure) {
    auto f = orv::mesh::parse_on_failure(*on_failure);
    if (!f) channel_fail("invalid on_failure " + debug_quoted(*on_failure));
    out.config.on_failure = *f;
  }
  out.config.max_inflight = max_inflight.value_or(32);
  out.payload = orv::wire::SharedBytes::copy_of(payload);
  return out;
}

Ref report_dict(const orv::mesh::PublishReport& report) {
  Ref d = take(PyDict_New());
  PyDict_SetItemString(d.get(), "attempted", to_python(report.attempted).get());
  PyDict_SetItemString(d.get(), "delivered", to_python(report.delivered).get());
  Ref errors = take(PyList_New(0));
  for (const auto& e : report.errors) {
    Ref entry = take(PyDict_New());
    PyDict_SetItemString(entry.get(), "node_id", to_python(e.node_id).get());
    PyDict_SetItemString(entry.get(), "message", to_python(e.error.to_string()).get());
    PyList_Append(errors.get(), entry.get());
  }
  PyDict_SetItemString(d.get(), "errors", errors.get());
  return d;
}

struct MembershipArgs {
  uint64_t publisher = 0;
  orv::wire::ChannelName channel{std::string_view("x")};
  std::optional<std::vector<uint8_t>> chain;  // one token, as a chain
  std::optional<std::string> queue_group;
};
MembershipArgs membership_args(Args& a, bool with_token, const std::function<void()>& live_check) {
  MembershipArgs out;
  out.publisher = a.get<uint64_t>(0);
  const auto channel = a.get<std::string>(1);
  std::optional<std::vector<uint8_t>> token;
  if (with_token && a.present(2) && a.raw(2) != Py_None) {
    if (!PyBytes_Check(a.raw(2))) a.fail(2, Error::pending(PyExc_TypeError, "token must be bytes"));
    auto b = a.get<Bytes>(2);
    token.emplace(b.begin(), b.end());
  }
  if (with_token) out.queue_group = a.get<std::optional<std::string>>(3);
  if (live_check) live_check();
  out.channel = checked_channel(channel);
  if (out.queue_group)
    if (auto problem = orv::mesh::queue_group_problem(*out.queue_group)) throw value_error(*problem);
  if (token) {
    if (token->size() != orv::identity::kTokenSize) throw token_error("invalid_format");
    token->insert(token->begin(), uint8_t{1});
    out.chain = std::move(token);
  }
  return out;
}

asio::awaitable<MeshResult<void>> run_membership(std::shared_ptr<MeshNode> node, MembershipArgs m, bool subscribe) {
  // The request goes out even when the proof fails; the publisher's answer decides.
  if (m.chain)
    co_return co_await orv::mesh::subscribe_with_token(std::move(node), m.publisher, std::move(m.channel),
                                                       std::move(*m.chain), false, std::move(m.queue_group));
  orv::mesh::MembershipRequest request{m.publisher, std::move(m.channel), subscribe, std::nullopt,
                                       std::move(m.queue_group)};
  co_return co_await orv::mesh::membership_request(std::move(node), std::move(request));
}

asio::awaitable<MeshResult<orv::mesh::PublishReport>> run_publish(std::shared_ptr<MeshNode> node, PublishArgs p) {
  co_return co_await orv::mesh::publish(std::move(node), std::move(p.config), std::move(p.payload));
}

struct PushArgs {
  SocketAddr addr;
  std::vector<orv::wire::SharedBytes> events;
};
PushArgs push_args(Args& a, const std::function<void()>& live_check) {
  const auto addr_text = a.get<std::string>(0);
  const auto json = a.get<std::string>(1);
  if (live_check) live_check();
  auto addr = SocketAddr::parse(addr_text);
  if (!addr) throw value_error("invalid address: " + addr.error());
  PushArgs out{*addr, {}};
  out.events.push_back(orv::wire::SharedBytes::copy_of(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size())));
  return out;
}

asio::awaitable<MeshResult<void>> run_push(std::shared_ptr<MeshNode> node, PushArgs p) {
  co_return co_await orv::mesh::push_to(*node, p.addr, std::move(p.events), 0);
}

Ref mesh_push_to(Shared<OrvMeshValue>& self, Args& a) {
  PushArgs p = push_args(a, [&] { live_node(*self); });
  auto r = wait_mesh_released(*self->guard, run_push(live_node(*self), std::move(p)));
  if (!r) raise_or(r.error(), "send: ");
  return to_python(true);
}

Ref mesh_register_channel(Shared<OrvMeshValue>& self, Args& a) {
  const auto name = a.get<std::string>(0);
  const auto visibility = a.get<std::optional<std::string>>(1);
  const auto reliable = a.get<std::optional<bool>>(2);
  const auto require_token = a.get<std::optional<bool>>(3);
  const auto roots = a.get<std::optional<std::vector<std::vector<uint8_t>>>>(4);
  const auto priority = a.get<std::optional<uint8_t>>(5);
  const auto max_rate = a.get<std::optional<uint32_t>>(6);
  const auto publish_caps = a.get<std::optional<Dict>>(7);
  const auto subscribe_caps = a.get<std::optional<Dict>>(8);
  orv::mesh::ChannelConfig c;
  c.name = checked_channel(name);
  if (visibility) {
    auto v = orv::mesh::parse_channel_visibility(*visibility);
    if (!v) channel_fail("invalid visibility " + debug_quoted(*visibility) +
                         " (expected subnet-local | parent-visible | exported | global)");
    c.visibility = *v;
  }
  c.reliable = reliable.value_or(false);
  c.require_token = require_token.value_or(false);
  if (roots) {
    for (const auto& r : *roots) {
      if (r.size() != 32) channel_fail("token_roots entry must be 32 bytes, got " + std::to_string(r.size()));
      std::array<uint8_t, 32> id;
      std::copy(r.begin(), r.end(), id.begin());
      c.token_roots.emplace_back(id);
    }
    c.require_token = true;
  }
  c.priority = priority.value_or(0);
  c.max_rate_pps = max_rate;
  if (publish_caps) c.publish_caps = capability_filter_from_dict(publish_caps->obj);
  if (subscribe_caps) c.subscribe_caps = capability_filter_from_dict(subscribe_caps->obj);
  // The node outlives this object's shutdown only through its registry.
  self->channels->ensure_registry().register_exact(std::move(c));
  return none();
}

Ref mesh_subscribe(Shared<OrvMeshValue>& self, Args& a) {
  MembershipArgs m = membership_args(a, true, [&] { live_node(*self); });
  auto r = wait_mesh_released(*self->guard, run_membership(live_node(*self), std::move(m), true));
  if (!r) raise_channel_error(r.error());
  return none();
}

Ref mesh_unsubscribe(Shared<OrvMeshValue>& self, Args& a) {
  MembershipArgs m = membership_args(a, false, [&] { live_node(*self); });
  auto r = wait_mesh_released(*self->guard, run_membership(live_node(*self), std::move(m), false));
  if (!r) raise_channel_error(r.error());
  return none();
}

Ref mesh_publish(Shared<OrvMeshValue>& self, Args& a) {
  PublishArgs p = publish_args(a, [&] { live_node(*self); });
  auto r = wait_mesh_released(*self->guard, run_publish(live_node(*self), std::move(p)));
  if (!r) raise_channel_error(r.error());
  return report_dict(*r);
}

// ---- announcements and node search (both classes) ----

// Capability documents go through the one reader both faces use (reserved-
// prefix tags are refused alike). Filters, requirements and scopes are plain
// records, read from their dicts directly.
behavior::CapabilitySet capabilities_of(const Dict& d) { return capabilities_from_dict(d.obj); }
behavior::CapabilityFilter filter_of(const Dict& d) { return capability_filter_from_dict(d.obj); }
behavior::CapabilityRequirement requirement_of(const Dict& d) { return capability_requirement_from_dict(d.obj); }
behavior::ScopeFilter scope_of(const Dict& d) { return scope_filter_from_dict(d.obj); }

std::vector<std::string> text_list(PyObject* o) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) throw not_instance_error(o, "Sequence");
  Ref fast = take(PySequence_Fast(o, "expected a sequence of str"));
  std::vector<std::string> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
    if (!PyUnicode_Check(item)) throw not_instance_error(item, "str");
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(item, &len);
    if (s == nullptr) throw_current();
    out.emplace_back(s, size_t(len));
  }
  return out;
}

// `node` is looked up once the arguments have bound: a wrong type is
// reported before a shut-down node, a dict that does not convert after it.
template <class NodeOf>
Ref find_nodes_of(NodeOf node, Args& a, bool scoped) {
  const Dict filter = a.get<Dict>(0);
  std::optional<Dict> scope_dict;
  if (scoped) scope_dict = a.get<Dict>(1);
  auto& svc = node().discovery().announcements();
  auto f = filter_of(filter);
  if (!scoped) return to_python(svc.find_nodes(f));
  return to_python(svc.find_nodes_scoped(f, scope_of(*scope_dict)));
}

template <class NodeOf>
Ref find_best_of(NodeOf node, Args& a, bool scoped) {
  const Dict requirement = a.get<Dict>(0);
  std::optional<Dict> scope_dict;
  if (scoped) scope_dict = a.get<Dict>(1);
  auto& svc = node().discovery().announcements();
  auto r = requirement_of(requirement);
  return to_python(scoped ? svc.find_best_node_scoped(r, scope_of(*scope_dict)) : svc.find_best_node(r));
}

// A peer's unsigned announcement straight into the index, for tests of
// placement code.
template <class NodeOf>
Ref inject_peer(NodeOf node, Args& a, bool with_tags) {
  const uint64_t id = a.get<uint64_t>(0);
  std::vector<std::string> tags;
  if (with_tags) {
    try {
      tags = text_list(a.raw(1));
    } catch (Error& e) {
      a.fail(1, std::move(e));
    }
  }
  MeshNode& live = node();
  behavior::CapabilityAnnouncement ann;
  ann.node_id = id;
  ann.version = 1;
  ann.timestamp_ns = Clock::system()->wall_ns();
  ann.ttl_secs = 300;
  for (auto& t : tags) ann.capabilities.insert_parsed(std::move(t));
  live.discovery().announcements().index_announcement(std::move(ann), false);
  return none();
}

// ---- OrvMesh ----

Ref mesh_new(PyTypeObject* subtype, Args& a) {
  MeshPlan plan = plan_mesh(a);
  auto guard = RuntimeGuard::create(orv::RuntimeOptions{});
  if (!guard) throw runtime_error("runtime: " + guard.error().message);
  if (plan.identity_seed && plan.identity_seed->size() != 32)
    throw value_error("identity_seed must be 32 bytes, got " + std::to_string(plan.identity_seed->size()));
  auto identity = plan.identity_seed ? orv::identity::EntityKeypair::from_seed(
                                           std::span<const uint8_t, 32>(plan.identity_seed->data(), 32))
                                     : orv::identity::EntityKeypair::generate();
  if (plan.identity_seed) {
    plan.config.identity_seeded = true;
    secure_wipe(plan.identity_seed->data(), plan.identity_seed->size());
  }
  auto built = wait_mesh_released(**guard, MeshNode::create(std::move(identity), std::move(plan.config)));
  if (!built) throw runtime_error("MeshNode: " + built.error().to_string());
  OrvMeshValue v;
  v.guard = std::move(*guard);
  v.exports = std::move(plan.exports);
  v.rotation = std::make_shared<std::atomic<uint16_t>>(0);
  v.permissive_channels = plan.permissive_channels;
  // One pointer that also holds the runtime, made once: every copy the
  // face hands out shares it, so weak references taken from any of them
  // last as long as the node is held anywhere. Members go in reverse order:
  // the node first, then the runtime.
  struct Kept {
    std::shared_ptr<RuntimeGuard> guard;
    std::shared_ptr<MeshNode> node;
  };
  auto kept = std::make_shared<Kept>(Kept{v.guard, std::move(*built)});
  v.node = std::shared_ptr<MeshNode>(kept, kept->node.get());
  // Channels: the strict default unless the host opted in.
  v.node->channel_guard().set_permissive(v.permissive_channels);
  v.channels = std::shared_ptr<orv::mesh::ChannelGuard>(v.node, &v.node->channel_guard());
  return orv_mesh_class.create(subtype, std::move(v));
}

PyObject* mesh_repr(PyObject* self) {
  return entry([&] {
    auto use = orv_mesh_class.borrow(self);
    if (!use->node) return to_python("OrvMesh(shutdown)");
    return to_python(repr_text("OrvMesh", *use->node));
  });
}

Ref mesh_start(Shared<OrvMeshValue>& self, Args&) {
  const auto& node = live_node(*self);
  orv::Runtime& rt = blocking_runtime(*self->guard);
  return start_node(node, rt);
}

}  // namespace

std::shared_ptr<MeshNode> node_keeping_runtime(const OrvMeshValue& mesh) { return mesh.node; }

namespace {

void shut_down(OrvMeshValue& self) {
  std::shared_ptr<MeshNode> node = std::move(self.node);
  self.node.reset();
  if (!node) return;
  wait_mesh_released(*self.guard, node->shutdown(), false);
}

Ref mesh_shutdown(Exclusive<OrvMeshValue>& self, Args&) {
  shut_down(*self);
  return none();
}

PyObject* mesh_enter(PyObject* self, PyObject*) {
  return entry([&] {
    auto use = orv_mesh_class.borrow(self);
    return Ref::borrow(self);
  });
}

Ref mesh_exit(Exclusive<OrvMeshValue>& self, Args&) {
  shut_down(*self);
  return to_python(false);
}

Ref mesh_accept(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t peer = a.get<uint64_t>(0);
  auto node = live_node(*self);
  auto r = wait_mesh_released(*self->guard, node->accept(peer));
  if (!r) raise_or(r.error(), "accept: ");
  return to_python(address_text(*r));
}

Ref mesh_connect(Shared<OrvMeshValue>& self, Args& a) {
  ConnectArgs c = connect_args(a);
  auto node = live_node(*self);
  auto r = wait_mesh_released(*self->guard, node->connect(c.addr, c.key, c.peer));
  if (!r) raise_or(r.error(), "connect: ");
  return none();
}

Ref mesh_poll(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t limit = a.get<uint64_t>(0);
  auto node = live_node(*self);
  std::vector<bus::EventRecord> events;
  {
    AllowThreads released;
    events = sweep(*node, *self->rotation, limit);
  }
  return bus::stored_event_list(events);
}

Ref mesh_poll_shard(Shared<OrvMeshValue>& self, Args& a) {
  const uint16_t shard = a.get<uint16_t>(0);
  const uint64_t limit = a.get<uint64_t>(1);
  auto node = live_node(*self);
  std::vector<bus::EventRecord> events;
  for (auto& e : node->poll_shard(shard, limit).events) events.push_back(record_of(std::move(e)));
  return bus::stored_event_list(events);
}

Ref mesh_nat_type(Shared<OrvMeshValue>& self, Args&) {
  switch (live_node(*self)->nat_class()) {
    case 1:
      return to_python("open");
    case 2:
      return to_python("cone");
    case 3:
      return to_python("symmetric");
    default:
      return to_python("unknown");
  }
}

Ref mesh_add_route(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t dest = a.get<uint64_t>(0);
  const auto hop_text = a.get<std::string>(1);
  const auto& node = live_node(*self);
  auto hop = SocketAddr::parse(hop_text);
  if (!hop) throw value_error("invalid address: " + hop.error());
  node->add_route(dest, *hop);
  return none();
}

Ref mesh_num_shards(Shared<OrvMeshValue>& self, Args&) { return to_python(live_node(*self)->num_shards()); }
Ref mesh_peer_count(Shared<OrvMeshValue>& self, Args&) {
  return to_python(uint64_t(live_node(*self)->peer_count()));
}
Ref mesh_discovered(Shared<OrvMeshValue>& self, Args&) { return to_python(live_node(*self)->discovery().discovered_nodes()); }

Ref node_id_of(const MeshNode& n) { return to_python(n.node_id()); }
Ref entity_id_of(const MeshNode& n) { return bytes(n.identity().entity_id().bytes); }
Ref public_key_of(const MeshNode& n) { return to_python(hex::encode(n.static_public_key())); }

Ref get_node_id(Shared<OrvMeshValue>& self) { return node_id_of(*live_node(*self)); }
Ref get_entity_id(Shared<OrvMeshValue>& self) { return entity_id_of(*live_node(*self)); }
Ref get_public_key(Shared<OrvMeshValue>& self) { return public_key_of(*live_node(*self)); }
Ref get_local_addr(Shared<OrvMeshValue>& self) { return to_python(address_text(live_node(*self)->local_addr())); }

constexpr const char* kMeshDoc =
    "OrvMesh(bind_addr, psk, heartbeat_interval_ms=None, session_timeout_ms=None, num_shards=None, "
    "identity_seed=None, capability_gc_interval_ms=None, require_signed_capabilities=None, subnet=None, "
    "subnet_policy=None, reflex_override=None, try_port_mapping=None, auto_direct_upgrade=None, "
    "permissive_channels=None, subnet_authorities=None, subnet_attachment=None, subnet_control_channel=None, "
    "subnet_exports=None)\n--\n\n"
    "A multi-peer mesh node for Python.\n\n"
    "Example:\n"
    "    >>> from orv import OrvMesh\n"
    "    >>> mesh = OrvMesh(\"127.0.0.1:9000\", \"0\" * 64)\n"
    "    >>> mesh.start()\n"
    "    >>> mesh.shutdown()";

const ConstructorDecl<OrvMeshValue> kMeshNew{&orv_mesh_class, kMeshDoc, mesh_new};
Ref mesh_announce_capabilities(Shared<OrvMeshValue>& self, Args& a) {
  const Dict caps = a.get<Dict>(0);
  const auto& node = live_node(*self);
  auto set = capabilities_of(caps);
  auto r = wait_mesh_released(*self->guard, node->discovery().announcements().announce_capabilities(std::move(set)));
  if (!r) throw runtime_error("capability: " + r.error().to_string());
  return none();
}
auto live_node_of(const OrvMeshValue& v) {
  return [&v]() -> MeshNode& { return *live_node(v); };
}
Ref mesh_find_nodes(Shared<OrvMeshValue>& self, Args& a) { return find_nodes_of(live_node_of(*self), a, false); }
Ref mesh_find_nodes_scoped(Shared<OrvMeshValue>& self, Args& a) { return find_nodes_of(live_node_of(*self), a, true); }
Ref mesh_find_best_node(Shared<OrvMeshValue>& self, Args& a) { return find_best_of(live_node_of(*self), a, false); }
Ref mesh_find_best_node_scoped(Shared<OrvMeshValue>& self, Args& a) {
  return find_best_of(live_node_of(*self), a, true);
}
Ref mesh_inject_peer(Shared<OrvMeshValue>& self, Args& a) { return inject_peer(live_node_of(*self), a, false); }
Ref mesh_inject_peer_tags(Shared<OrvMeshValue>& self, Args& a) { return inject_peer(live_node_of(*self), a, true); }

const MethodDecl<OrvMeshValue> kAnnounce{&orv_mesh_class, "announce_capabilities",
                                         "announce_capabilities($self, caps)\n--\n\n"
                                         "Announce the capability dict as this node's capabilities (signed, indexed "
                                         "locally, broadcast to the peers).",
                                         mesh_announce_capabilities};
const MethodDecl<OrvMeshValue> kFindNodes{&orv_mesh_class, "find_nodes",
                                          "find_nodes($self, filter)\n--\n\nNode ids whose latest announcement "
                                          "matches the filter dict, ascending. Local.",
                                          mesh_find_nodes};
const MethodDecl<OrvMeshValue> kFindNodesScoped{&orv_mesh_class, "find_nodes_scoped",
                                                "find_nodes_scoped($self, filter, scope)\n--\n\n"
                                                "find_nodes narrowed by a scope dict.",
                                                mesh_find_nodes_scoped};
const MethodDecl<OrvMeshValue> kFindBest{&orv_mesh_class, "find_best_node",
                                         "find_best_node($self, requirement)\n--\n\nThe best node for the "
                                         "requirement dict (ties to the lowest id), or None.",
                                         mesh_find_best_node};
const MethodDecl<OrvMeshValue> kFindBestScoped{&orv_mesh_class, "find_best_node_scoped",
                                               "find_best_node_scoped($self, requirement, scope)\n--\n\n"
                                               "find_best_node among the nodes inside a scope dict.",
                                               mesh_find_best_node_scoped};
const MethodDecl<OrvMeshValue> kInjectPeer{&orv_mesh_class, "_test_inject_synthetic_peer",
                                           "_test_inject_synthetic_peer($self, node_id)\n--\n\n"
                                           "Index an unsigned announcement of `node_id` with no capabilities.",
                                           mesh_inject_peer};
const MethodDecl<OrvMeshValue> kInjectPeerTags{&orv_mesh_class, "_test_inject_synthetic_peer_with_tags",
                                               "_test_inject_synthetic_peer_with_tags($self, node_id, tags)\n--\n\n"
                                               "As _test_inject_synthetic_peer, with these tags.",
                                               mesh_inject_peer_tags};
const MethodDecl<OrvMeshValue> kStart{&orv_mesh_class, "start",
                                      "start($self)\n--\n\nStart the receive loop and heartbeats.", mesh_start};
const ExclusiveMethodDecl<OrvMeshValue> kShutdown{
    &orv_mesh_class, "shutdown",
    "shutdown($self)\n--\n\nShutdown the mesh node. Idempotent \xE2\x80\x94 a second call is a no-op.",
    mesh_shutdown};
const ExclusiveMethodDecl<OrvMeshValue> kMeshExit{&orv_mesh_class, "__exit__",
                                                  "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
    "Context-manager exit: shuts the node down; returns False so that an exception in flight propagates.", mesh_exit};
const MethodDecl<OrvMeshValue> kAccept{&orv_mesh_class, "accept",
                                       "accept($self, peer_node_id)\n--\n\n"
                                       "Accept an incoming connection (responder side).",
                                       mesh_accept};
const MethodDecl<OrvMeshValue> kConnect{&orv_mesh_class, "connect",
                                        "connect($self, peer_addr, peer_public_key, peer_node_id)\n--\n\n"
                                        "Connect to a peer (initiator side).",
                                        mesh_connect};
const MethodDecl<OrvMeshValue> kPoll{
    &orv_mesh_class, "poll",
    "poll($self, limit)\n--\n\nPoll for received events across **every** shard.\n\n"
    "The sweep starts from a rotating shard, so no shard can be starved by a busier one; events are not returned "
    "in shard order.",
    mesh_poll};
const MethodDecl<OrvMeshValue> kPollShard{&orv_mesh_class, "poll_shard",
                                          "poll_shard($self, shard_id, limit)\n--\n\n"
                                          "Take up to `limit` received events of one inbound shard.",
                                          mesh_poll_shard};
const MethodDecl<OrvMeshValue> kNatType{
    &orv_mesh_class, "nat_type",
    "nat_type($self)\n--\n\nThe node's NAT class: \"open\", \"cone\", \"symmetric\" or \"unknown\" (the state "
    "before classification, which runs in the background after start() once at least two peers are connected).",
    mesh_nat_type};
const MethodDecl<OrvMeshValue> kAddRoute{&orv_mesh_class, "add_route",
                                         "add_route($self, dest_node_id, next_hop_addr)\n--\n\nAdd a route.",
                                         mesh_add_route};
const MethodDecl<OrvMeshValue> kNumShards{&orv_mesh_class, "num_shards",
                                          "num_shards($self)\n--\n\nThe number of inbound shards.", mesh_num_shards};
const MethodDecl<OrvMeshValue> kPeerCount{&orv_mesh_class, "peer_count",
                                          "peer_count($self)\n--\n\nThe number of connected peers.", mesh_peer_count};
const MethodDecl<OrvMeshValue> kDiscovered{&orv_mesh_class, "discovered_nodes",
                                           "discovered_nodes($self)\n--\n\nNodes discovered through pingwaves.",
                                           mesh_discovered};
const GetterDecl<OrvMeshValue> kNodeId{&orv_mesh_class, "node_id", "The node id.", get_node_id};
const GetterDecl<OrvMeshValue> kEntityId{&orv_mesh_class, "entity_id", "The 32-byte entity id.", get_entity_id};
const GetterDecl<OrvMeshValue> kPublicKey{&orv_mesh_class, "public_key",
                                          "The static public key peers connect with, as hex.", get_public_key};
const GetterDecl<OrvMeshValue> kLocalAddr{&orv_mesh_class, "local_addr", "The bound address.", get_local_addr};

const MethodDecl<OrvMeshValue> kRegisterChannel{
    &orv_mesh_class, "register_channel",
    "register_channel($self, name, *, visibility=None, reliable=None, require_token=None, token_roots=None, "
    "priority=None, max_rate_pps=None, publish_caps=None, subscribe_caps=None)\n--\n\n"
    "Register (or replace) a channel this node publishes on, with its access policy.",
    mesh_register_channel};
const MethodDecl<OrvMeshValue> kSubscribeChannel{
    &orv_mesh_class, "subscribe_channel",
    "subscribe_channel($self, publisher_node_id, channel, token=None, *, queue_group=None)\n--\n\n"
    "Ask the publisher to add this node to the channel; `token` is one 169-byte permission token. "
    "With `queue_group` (1 to 255 bytes) the node joins that group: each event reaches one member of it.",
    mesh_subscribe};
const MethodDecl<OrvMeshValue> kUnsubscribeChannel{
    &orv_mesh_class, "unsubscribe_channel",
    "unsubscribe_channel($self, publisher_node_id, channel)\n--\n\nAsk the publisher to remove this node.",
    mesh_unsubscribe};
const MethodDecl<OrvMeshValue> kPublish{
    &orv_mesh_class, "publish",
    "publish($self, channel, payload, *, reliability=None, on_failure=None, max_inflight=None)\n--\n\n"
    "Publish one payload to every subscriber of `channel`.\n\n"
    "Returns {\"attempted\": int, \"delivered\": int, \"errors\": [{\"node_id\": int, \"message\": str}]}. "
    "reliability: \"fire_and_forget\" (default) or \"reliable\"; on_failure: \"best_effort\" (default), "
    "\"fail_fast\" or \"collect\"; max_inflight: Concurrent per-peer sends. Default 32.",
    mesh_publish};

// ---- islands ----

Ref outcome_text(orv::mesh::ReservationOutcome o) {
  return to_python(orv::mesh::kReservationOutcomeNames[static_cast<size_t>(o)]);
}
template <class T>
T gang_result(MeshResult<T> r) {
  if (!r) throw runtime_error("gang: " + r.error().to_string());
  return std::move(*r);
}

Ref mesh_match_islands(Shared<OrvMeshValue>& self, Args& a) {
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
  auto island = gang_result(wait_mesh_released(*self->guard, ops.claim_island(std::move(criteria), until)));
  return island ? to_python(*island) : none();
}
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
  auto capabilities = a.get<std::vector<std::string>>(2);
  const float load = orv::mesh::narrow_to_f32(a.get<double>(3));
  const uint32_t p50 = a.get<uint32_t>(4);
  orv::mesh::IslandOps ops(live_node(*self));
  return to_python(gang_result(wait_mesh_released(
      *self->guard, ops.publish_island_topology(id, std::move(units), std::move(capabilities), load, p50))));
}
Ref mesh_fail_island_exchange(Shared<OrvMeshValue>& self, Args& a) {
  live_node(*self)->fail_fold_publications_for_testing(a.get<std::string>(0));
  return none();
}

const MethodDecl<OrvMeshValue> kMatchIslands{
    &orv_mesh_class, "match_islands",
    "match_islands($self, tags_all, " ORV_ISLAND_CRITERIA_KEYWORDS ")\n--\n\n"
    "Ids of the known islands that fit the criteria, best first. Local.",
    mesh_match_islands};
const MethodDecl<OrvMeshValue> kClaimIsland{
    &orv_mesh_class, "claim_island",
    "claim_island($self, tags_all, until_unix_us, " ORV_ISLAND_CRITERIA_KEYWORDS ")\n--\n\n"
    "Reserves the first matching island this node can win; its id, or None.",
    mesh_claim_island};
const MethodDecl<OrvMeshValue> kReserveIsland{&orv_mesh_class, "reserve_island",
                                              "reserve_island($self, island, until_unix_us)\n--\n\n"
                                              "Reserve an island for this node: \"won\" or \"lost\".",
                                              mesh_reserve_island};
const MethodDecl<OrvMeshValue> kReleaseIsland{&orv_mesh_class, "release_island",
                                              "release_island($self, island)\n--\n\n"
                                              "Release an island this node holds: \"won\" or \"lost\".",
                                              mesh_release_island};
const MethodDecl<OrvMeshValue> kPublishIsland{
    &orv_mesh_class, "publish_island_topology",
    "publish_island_topology($self, id, units, capabilities, load, p50_latency_us)\n--\n\n"
    "Publish this node's island; the number of peers it was sent to.",
    mesh_publish_island_topology};
const MethodDecl<OrvMeshValue> kFailIslandExchange{&orv_mesh_class, "_test_fail_island_exchange",
                                                   "_test_fail_island_exchange($self, text)\n--\n\n"
                                                   "Make every later island publication fail with `text`.",
                                                   mesh_fail_island_exchange};

const MethodDecl<OrvMeshValue> kPushTo{&orv_mesh_class, "push_to",
                                       "push_to($self, peer_addr, json)\n--\n\nSend raw JSON to a direct peer.",
                                       mesh_push_to};

PyMethodDef mesh_methods[] = {
    method<kStart>(),
    method<kShutdown>(),
    {"__enter__", reinterpret_cast<PyCFunction>(&mesh_enter), METH_NOARGS, "__enter__($self)\n--\n\n"
    "Context-manager entry: returns the node itself."},
    method<kMeshExit>(),
    method<kAccept>(),
    method<kConnect>(),
    method<kPoll>(),
    method<kPollShard>(),
    method<kNatType>(),
    method<kAddRoute>(),
    method<kNumShards>(),
    method<kPeerCount>(),
    method<kDiscovered>(),
    method<kAnnounce>(),
    method<kFindNodes>(),
    method<kFindNodesScoped>(),
    method<kFindBest>(),
    method<kFindBestScoped>(),
    method<kInjectPeer>(),
    method<kInjectPeerTags>(),
    method<kRegisterChannel>(),
    method<kSubscribeChannel>(),
    method<kUnsubscribeChannel>(),
    method<kPublish>(),
    method<kPushTo>(),
    method<kMatchIslands>(),
    method<kClaimIsland>(),
    method<kReserveIsland>(),
    method<kReleaseIsland>(),
    method<kPublishIsland>(),
    method<kFailIslandExchange>(),
    kMethodEnd,
};
PyGetSetDef mesh_getset[] = {getter<kNodeId>(), getter<kEntityId>(), getter<kPublicKey>(), getter<kLocalAddr>(),
                             kGetSetEnd};
PyType_Slot mesh_slots[] = {constructor<kMeshNew>(), {Py_tp_repr, reinterpret_cast<void*>(&mesh_repr)}, {0, nullptr}};

const Class<OrvMeshValue> orv_mesh_class({.name = "_orv.OrvMesh",
                                          .doc = kMeshDoc,
                                          .methods = mesh_methods,
                                          .getset = mesh_getset,
                                          .slots = mesh_slots,
                                          .flags = Py_TPFLAGS_BASETYPE});

// ---- AsyncOrvMesh ----

Ref async_new(PyTypeObject* subtype, Args& a) {
  auto mesh = a.borrow(0, orv_mesh_class);
  if (!mesh->node) throw runtime_error(kMeshShutDown);
  return async_mesh_class.create(subtype, AsyncMeshValue{mesh->guard, mesh->node, mesh->rotation, mesh->async_polls});
}

PyObject* async_repr(PyObject* self) {
  return entry([&] {
    auto use = async_mesh_class.borrow(self);
    return to_python(repr_text("AsyncOrvMesh", *use->node));
  });
}

orv::Runtime& bridge_runtime() {
  orv::Runtime* rt = binding_runtime();
  if (rt == nullptr) throw runtime_error(kBridgeNotInitialized);
  return *rt;
}

Ref async_start(Shared<AsyncMeshValue>& self, Args&) { return start_node(self->node, bridge_runtime()); }

Ref async_shutdown(Shared<AsyncMeshValue>& self, Args&) {
  return spawn_awaitable(
      [](std::shared_ptr<MeshNode> node) -> asio::awaitable<void> { co_await node->shutdown(); }(self->node),
      [] { return none(); });
}

// A handshake whose awaitable is cancelled must have let go of the socket and
// of its pending registration before the canceller goes on: the accept or
// connect that follows, often at once and to the same peer, would otherwise
// race the one still unwinding for the peer's datagrams and lose the answer
// to it. So the cancel stops the handshake itself and waits, with the lock
// released, until its frame is gone (whether it ever ran or not).
class HandshakeStop {
 public:
  // Held only by the handshake's frame; its end is the handshake's end.
  class Hold {
   public:
    explicit Hold(std::shared_ptr<HandshakeStop> stop) : stop_(std::move(stop)) {}
    ~Hold() { stop_->ended(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    orv::CancellationToken token() const { return stop_->source_.token(); }

   private:
    std::shared_ptr<HandshakeStop> stop_;
  };

  // Runs as the awaitable's cancel hook, on the loop's thread with the lock.
  void stop_and_wait() {
    source_.cancel();
    AllowThreads unlocked;
    std::unique_lock lock(mu_);
    // Unwinding takes microseconds; the bound only keeps a wedged runtime
    // from holding the loop.
    ended_cv_.wait_for(lock, kUnwindBound, [&] { return ended_; });
  }

 private:
  static constexpr std::chrono::seconds kUnwindBound{5};

  void ended() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    ended_cv_.notify_all();
  }

  orv::CancellationSource source_;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
};

template <class T>
asio::awaitable<MeshResult<T>> stoppable(std::shared_ptr<HandshakeStop::Hold> hold, asio::awaitable<MeshResult<T>> work) {
  auto r = co_await orv::with_cancel(hold->token(), std::move(work));
  // Stopped: the awaitable is cancelled already and nobody sees this.
  if (!r) co_return MeshResult<T>(fail(AdapterError::shutdown()));
  co_return std::move(*r);
}

template <class T, class C>
Ref spawn_handshake(asio::awaitable<MeshResult<T>> work, C convert) {
  auto stop = std::make_shared<HandshakeStop>();
  auto hold = std::make_shared<HandshakeStop::Hold>(stop);
  return spawn_awaitable(stoppable<T>(std::move(hold), std::move(work)), std::move(convert),
                         [stop] { stop->stop_and_wait(); });
}

Ref async_accept(Shared<AsyncMeshValue>& self, Args& a) {
  const uint64_t peer = a.get<uint64_t>(0);
  return spawn_handshake(
      [](std::shared_ptr<MeshNode> node, uint64_t id) -> asio::awaitable<MeshResult<SocketAddr>> {
        co_return co_await node->accept(id);
      }(self->node, peer),
      [](MeshResult<SocketAddr> r) {
        if (!r) raise_or(r.error(), "accept: ");
        return to_python(address_text(*r));
      });
}

Ref async_connect(Shared<AsyncMeshValue>& self, Args& a) {
  ConnectArgs c = connect_args(a);
  return spawn_handshake(
      [](std::shared_ptr<MeshNode> node, ConnectArgs args) -> asio::awaitable<MeshResult<uint64_t>> {
        co_return co_await node->connect(args.addr, args.key, args.peer);
      }(self->node, c),
      [](MeshResult<uint64_t> r) {
        if (!r) raise_or(r.error(), "connect: ");
        return none();
      });
}

Ref async_poll(Shared<AsyncMeshValue>& self, Args& a) {
  const uint64_t limit = a.get<uint64_t>(0);
  return spawn_awaitable(
      [](std::shared_ptr<MeshNode> node, std::shared_ptr<std::atomic<uint16_t>> rotation, orv::Semaphore polls,
         uint64_t n) -> asio::awaitable<Swept> {
        std::optional<orv::SemaphorePermit> turn;
        if (auto got = co_await polls.acquire()) turn.emplace(std::move(*got));
        std::vector<orv::mesh::ShardEvent> events = sweep_events(*node, *rotation, n);
        co_return hand_over(std::move(node), std::move(events), std::move(turn));
      }(self->node, self->rotation, self->async_polls, limit),
      [](Swept swept) {
        if (swept.empty()) return bus::stored_event_list({});
        return bus::stored_event_list(records_of(swept.claim()));
      });
}

Ref async_subscribe(Shared<AsyncMeshValue>& self, Args& a) {
  MembershipArgs m = membership_args(a, true, {});
  return spawn_awaitable(run_membership(self->node, std::move(m), true), [](MeshResult<void> r) {
    if (!r) raise_channel_error(r.error());
    return none();
  });
}

Ref async_unsubscribe(Shared<AsyncMeshValue>& self, Args& a) {
  MembershipArgs m = membership_args(a, false, {});
  return spawn_awaitable(run_membership(self->node, std::move(m), false), [](MeshResult<void> r) {
    if (!r) raise_channel_error(r.error());
    return none();
  });
}

Ref async_publish(Shared<AsyncMeshValue>& self, Args& a) {
  PublishArgs p = publish_args(a, {});
  return spawn_awaitable(run_publish(self->node, std::move(p)), [](MeshResult<orv::mesh::PublishReport> r) {
    if (!r) raise_channel_error(r.error());
    return report_dict(*r);
  });
}

Ref async_push_to(Shared<AsyncMeshValue>& self, Args& a) {
  PushArgs p = push_args(a, {});
  return spawn_awaitable(run_push(self->node, std::move(p)), [](MeshResult<void> r) {
    if (!r) raise_or(r.error(), "send: ");
    return to_python(true);
  });
}

Ref async_peer_count(Shared<AsyncMeshValue>& self, Args&) { return to_python(uint64_t(self->node->peer_count())); }
Ref async_discovered(Shared<AsyncMeshValue>& self, Args&) { return to_python(self->node->discovery().discovered_nodes()); }
Ref async_node_id(Shared<AsyncMeshValue>& self) { return node_id_of(*self->node); }
Ref async_entity_id(Shared<AsyncMeshValue>& self) { return entity_id_of(*self->node); }
Ref async_public_key(Shared<AsyncMeshValue>& self) { return public_key_of(*self->node); }

Ref async_announce_capabilities(Shared<AsyncMeshValue>& self, Args& a) {
  auto set = capabilities_of(a.get<Dict>(0));
  return spawn_awaitable(
      [](std::shared_ptr<MeshNode> node, behavior::CapabilitySet caps) -> asio::awaitable<MeshResult<orv::mesh::AnnounceOutcome>> {
        co_return co_await node->discovery().announcements().announce_capabilities(std::move(caps));
      }(self->node, std::move(set)),
      [](MeshResult<orv::mesh::AnnounceOutcome> r) {
        if (!r) throw runtime_error("capability: " + r.error().to_string());
        return none();
      });
}
auto shared_node_of(const AsyncMeshValue& v) {
  return [&v]() -> MeshNode& { return *v.node; };
}
Ref async_find_nodes(Shared<AsyncMeshValue>& self, Args& a) { return find_nodes_of(shared_node_of(*self), a, false); }
Ref async_find_nodes_scoped(Shared<AsyncMeshValue>& self, Args& a) {
  return find_nodes_of(shared_node_of(*self), a, true);
}
Ref async_find_best_node(Shared<AsyncMeshValue>& self, Args& a) { return find_best_of(shared_node_of(*self), a, false); }
Ref async_find_best_node_scoped(Shared<AsyncMeshValue>& self, Args& a) {
  return find_best_of(shared_node_of(*self), a, true);
}

constexpr const char* kAsyncDoc =
    "AsyncOrvMesh(mesh)\n--\n\n"
    "The async sibling of OrvMesh, sharing the same node.\n\n"
    "Network methods return Python awaitables; sync helpers\n"
    "(getters, `find_nodes`, etc.) stay sync.";

const ConstructorDecl<AsyncMeshValue> kAsyncMeshNew{&async_mesh_class, kAsyncDoc, async_new};
const MethodDecl<AsyncMeshValue> kAsyncStart{&async_mesh_class, "start",
                                             "start($self)\n--\n\nStart the receive loop + heartbeats.", async_start};
const MethodDecl<AsyncMeshValue> kAsyncShutdown{&async_mesh_class, "shutdown",
                                                "shutdown($self)\n--\n\nShutdown the underlying mesh node. Idempotent.",
                                                async_shutdown};
const MethodDecl<AsyncMeshValue> kAsyncAccept{
    &async_mesh_class, "accept",
    "accept($self, peer_node_id)\n--\n\nAccept an incoming connection.\n\n"
    "Returns an awaitable resolving to the peer's observed address and port as a string.",
    async_accept};
const MethodDecl<AsyncMeshValue> kAsyncConnect{
    &async_mesh_class, "connect",
    "connect($self, peer_addr, peer_public_key, peer_node_id)\n--\n\nInitiate a handshake to `peer_addr`.\n\n"
    "Returns an awaitable resolving to None on success.",
    async_connect};
const MethodDecl<AsyncMeshValue> kAsyncPoll{&async_mesh_class, "poll",
                                            "poll($self, limit)\n--\n\nPoll for received events.", async_poll};
const MethodDecl<AsyncMeshValue> kAsyncPeerCount{&async_mesh_class, "peer_count",
                                                 "peer_count($self)\n--\n\nThe number of connected peers.",
                                                 async_peer_count};
const MethodDecl<AsyncMeshValue> kAsyncDiscovered{&async_mesh_class, "discovered_nodes",
                                                  "discovered_nodes($self)\n--\n\nNodes discovered through pingwaves.",
                                                  async_discovered};
const MethodDecl<AsyncMeshValue> kAsyncAnnounce{&async_mesh_class, "announce_capabilities",
                                              "announce_capabilities($self, caps)\n--\n\n"
                                              "Broadcast a capability announcement to every directly-\n"
                                              "connected peer and self-index for `find_nodes` matches.",
                                              async_announce_capabilities};
const MethodDecl<AsyncMeshValue> kAsyncFindNodes{&async_mesh_class, "find_nodes",
                                                 "find_nodes($self, filter)\n--\n\nQuery the local capability index.",
                                                 async_find_nodes};
const MethodDecl<AsyncMeshValue> kAsyncFindNodesScoped{&async_mesh_class, "find_nodes_scoped",
                                                       "find_nodes_scoped($self, filter, scope)\n--\n\n"
                                                       "Scoped variant of :meth:`find_nodes`.",
                                                       async_find_nodes_scoped};
const MethodDecl<AsyncMeshValue> kAsyncFindBest{&async_mesh_class, "find_best_node",
                                                "find_best_node($self, requirement)\n--\n\n"
                                                "Highest-scoring node for a placement `requirement`, or\n"
                                                "`None` when nothing matches.",
                                                async_find_best_node};
const MethodDecl<AsyncMeshValue> kAsyncFindBestScoped{&async_mesh_class, "find_best_node_scoped",
                                                      "find_best_node_scoped($self, requirement, scope)\n--\n\n"
                                                      "Scoped variant of :meth:`find_best_node`. Scope narrows\n"
                                                      "the candidate set before scoring.",
                                                      async_find_best_node_scoped};
const GetterDecl<AsyncMeshValue> kAsyncNodeId{&async_mesh_class, "node_id", "The node id.", async_node_id};
const GetterDecl<AsyncMeshValue> kAsyncEntityId{&async_mesh_class, "entity_id", "The 32-byte entity id.",
                                                async_entity_id};
const GetterDecl<AsyncMeshValue> kAsyncPublicKey{&async_mesh_class, "public_key",
                                                 "The static public key peers connect with, as hex.",
                                                 async_public_key};

const MethodDecl<AsyncMeshValue> kAsyncSubscribe{
    &async_mesh_class, "subscribe_channel",
    "subscribe_channel($self, publisher_node_id, channel, token=None, *, queue_group=None)\n--\n\n"
    "Ask the publisher to add this node to the channel (in `queue_group` when given); an awaitable resolving "
    "to None.",
    async_subscribe};
const MethodDecl<AsyncMeshValue> kAsyncUnsubscribe{
    &async_mesh_class, "unsubscribe_channel",
    "unsubscribe_channel($self, publisher_node_id, channel)\n--\n\n"
    "Ask the publisher to remove this node; an awaitable resolving to None.",
    async_unsubscribe};
const MethodDecl<AsyncMeshValue> kAsyncPublish{
    &async_mesh_class, "publish",
    "publish($self, channel, payload, *, reliability=None, on_failure=None, max_inflight=None)\n--\n\n"
    "Publish a payload to every subscriber. Returns an awaitable resolving to the same dict shape as "
    "OrvMesh.publish.",
    async_publish};

const MethodDecl<AsyncMeshValue> kAsyncPushTo{
    &async_mesh_class, "push_to",
    "push_to($self, peer_addr, json)\n--\n\nSend raw JSON to a direct peer. Returns an awaitable resolving to True.",
    async_push_to};

PyMethodDef async_methods[] = {method<kAsyncStart>(),     method<kAsyncShutdown>(), method<kAsyncAccept>(),
                               method<kAsyncConnect>(),   method<kAsyncPoll>(),     method<kAsyncPeerCount>(),
                               method<kAsyncDiscovered>(), method<kAsyncSubscribe>(),
                               method<kAsyncUnsubscribe>(), method<kAsyncPublish>(), method<kAsyncPushTo>(),
                               method<kAsyncAnnounce>(),   method<kAsyncFindNodes>(),  method<kAsyncFindNodesScoped>(),
                               method<kAsyncFindBest>(),   method<kAsyncFindBestScoped>(), kMethodEnd};
PyGetSetDef async_getset[] = {getter<kAsyncNodeId>(), getter<kAsyncEntityId>(), getter<kAsyncPublicKey>(),
                              kGetSetEnd};
PyType_Slot async_slots[] = {
    constructor<kAsyncMeshNew>(), {Py_tp_repr, reinterpret_cast<void*>(&async_repr)}, {0, nullptr}};

const Class<AsyncMeshValue> async_mesh_class({.name = "_orv.AsyncOrvMesh",
                                              .doc = kAsyncDoc,
                                              .methods = async_methods,
                                              .getset = async_getset,
                                              .slots = async_slots,
                                              .flags = Py_TPFLAGS_BASETYPE});

}  // namespace

const Class<OrvMeshValue>& orv_mesh() { return orv_mesh_class; }
const Class<AsyncMeshValue>& async_orv_mesh() { return async_mesh_class; }

void register_mesh_classes(ModuleBuilder& m) {
  m.add_class(orv_mesh_class);
  m.add_class(async_mesh_class);
}

}  // namespace orv::py::mesh
