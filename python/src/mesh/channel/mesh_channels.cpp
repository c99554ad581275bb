// Channels from Python: registering the channels this node publishes on,
// subscribing to and leaving another node's, publishing with a delivery
// report, and raw events pushed straight to a direct peer, on OrvMesh and
// AsyncOrvMesh.
#include <array>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.h"
#include "common/json_record.h"
#include "core/awaitable.h"
#include "core/convert.h"
#include "core/error.h"
#include "core/error_envelopes.h"
#include "core/exceptions.h"
#include "core/function.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/discovery/capability_dicts.h"
#include "mesh/mesh_calls.h"
#include "mesh/mesh_family.h"
#include "mesh/mesh_node.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mesh {

using orv::mesh::AdapterError;
using orv::mesh::MeshNode;
using orv::mesh::MeshResult;

namespace {

[[noreturn]] void channel_fail(std::string message, bool auth = false) {
  throw Error::pending(auth ? Exc::ChannelAuthError : Exc::ChannelError, "channel: " + message);
}

// A text in double quotes, with quotes, backslashes and control characters
// escaped the way every other quoted value in the library's messages is.
std::string debug_quoted(std::string_view text) {
  std::string out;
  orv::json::append_debug_quoted(out, text);
  return out;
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
};
MembershipArgs membership_args(Args& a, bool with_token, const std::function<void()>& live_check) {
  MembershipArgs out;
  out.publisher = a.get<uint64_t>(0);
  const auto channel = a.get<std::string>(1);
  std::optional<std::vector<uint8_t>> token;
  if (with_token && a.present(2) && a.raw(2) != Py_None) {
    auto b = a.get<Bytes>(2);
    token.emplace(b.begin(), b.end());
  }
  if (live_check) live_check();
  out.channel = checked_channel(channel);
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
                                                       std::move(*m.chain), false, std::nullopt);
  orv::mesh::MembershipRequest request{m.publisher, std::move(m.channel), subscribe, std::nullopt, std::nullopt};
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
  // The registry outlives this object's shutdown; the node need not.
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

const MethodDecl<OrvMeshValue> kRegisterChannel{
    &orv_mesh(), "register_channel",
    "register_channel($self, name, *, visibility=None, reliable=None, require_token=None, token_roots=None, "
    "priority=None, max_rate_pps=None, publish_caps=None, subscribe_caps=None)\n--\n\n"
    "Register (or replace) a channel this node publishes on, with its access policy.",
    mesh_register_channel};
const MethodDecl<OrvMeshValue> kSubscribeChannel{
    &orv_mesh(), "subscribe_channel",
    "subscribe_channel($self, publisher_node_id, channel, token=None)\n--\n\n"
    "Ask the publisher to add this node to the channel; `token` is one 169-byte permission token.",
    mesh_subscribe};
const MethodDecl<OrvMeshValue> kUnsubscribeChannel{
    &orv_mesh(), "unsubscribe_channel",
    "unsubscribe_channel($self, publisher_node_id, channel)\n--\n\nAsk the publisher to remove this node.",
    mesh_unsubscribe};
const MethodDecl<OrvMeshValue> kPublish{
    &orv_mesh(), "publish",
    "publish($self, channel, payload, *, reliability=None, on_failure=None, max_inflight=None)\n--\n\n"
    "Publish one payload to every subscriber of `channel`.\n\n"
    "Returns {\"attempted\": int, \"delivered\": int, \"errors\": [{\"node_id\": int, \"message\": str}]}. "
    "reliability: \"fire_and_forget\" (default) or \"reliable\"; on_failure: \"best_effort\" (default), "
    "\"fail_fast\" or \"collect\"; max_inflight: Concurrent per-peer sends. Default 32.",
    mesh_publish};

const MethodDecl<OrvMeshValue> kPushTo{&orv_mesh(), "push_to",
                                       "push_to($self, peer_addr, json)\n--\n\nSend raw JSON to a direct peer.",
                                       mesh_push_to};

// ---- AsyncOrvMesh ----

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

const MethodDecl<AsyncMeshValue> kAsyncSubscribe{
    &async_orv_mesh(), "subscribe_channel",
    "subscribe_channel($self, publisher_node_id, channel, token=None)\n--\n\n"
    "Ask the publisher to add this node to the channel; an awaitable resolving to None.",
    async_subscribe};
const MethodDecl<AsyncMeshValue> kAsyncUnsubscribe{
    &async_orv_mesh(), "unsubscribe_channel",
    "unsubscribe_channel($self, publisher_node_id, channel)\n--\n\n"
    "Ask the publisher to remove this node; an awaitable resolving to None.",
    async_unsubscribe};
const MethodDecl<AsyncMeshValue> kAsyncPublish{
    &async_orv_mesh(), "publish",
    "publish($self, channel, payload, *, reliability=None, on_failure=None, max_inflight=None)\n--\n\n"
    "Publish a payload to every subscriber. Returns an awaitable resolving to the same dict shape as "
    "OrvMesh.publish.",
    async_publish};

const MethodDecl<AsyncMeshValue> kAsyncPushTo{
    &async_orv_mesh(), "push_to",
    "push_to($self, peer_addr, json)\n--\n\nSend raw JSON to a direct peer.",
    async_push_to};

PyMethodDef channel_methods[] = {method<kRegisterChannel>(), method<kSubscribeChannel>(),
                                 method<kUnsubscribeChannel>(), method<kPublish>(), method<kPushTo>(), kMethodEnd};
PyMethodDef async_channel_methods[] = {method<kAsyncSubscribe>(), method<kAsyncUnsubscribe>(), method<kAsyncPublish>(),
                                       method<kAsyncPushTo>(), kMethodEnd};

}  // namespace

void register_channel_methods(ModuleBuilder&) {
  add_methods(orv_mesh().type(), channel_methods);
  add_methods(async_orv_mesh().type(), async_channel_methods);
}

}  // namespace orv::py::mesh
