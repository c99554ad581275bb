/*
 * Turns the OrvMesh constructor keywords into a MeshPlan, throwing for the first one refused.
 * plan_mesh converts all eighteen arguments before it parses any, so a wrong type in the last
 * keyword is raised ahead of a malformed address in the first. For the policy, authorities and
 * exports, helpers walk the Python dicts and lists, fill plain structs and hand them to the core's
 * parsers. Errors the core reports as SubnetError leave through subnet_refusal, while checks made
 * here raise key, type, value or identity errors. Nothing is shared between calls, so a refused
 * call leaves no state behind.
 */
#include "mesh/mesh_options.h"

#include "common/hex.h"
#include "core/convert.h"
#include "core/error_envelopes.h"
#include "mesh/org/subnet_config.h"
#include "subnet/provisioning.h"
#include "wire/channel_name.h"

namespace orv::py::mesh {
namespace {

using orv::mesh::millis;

Error option_key_error(std::string message) { return Error::pending(PyExc_KeyError, std::move(message)); }

[[noreturn]] void subnet_refusal(subnet::SubnetError e) { throw subnet_provision_error(subnet::to_string(e)); }

// Unwraps a core result by moving its value out. The dereference is reached only on success, since
// subnet_refusal does not return.
template <class T>
T or_subnet_refusal(Result<T, subnet::SubnetError> r) {
  if (!r) subnet_refusal(r.error());
  return std::move(*r);
}

// The value under `key` of a dict, or nullptr (borrowed).
PyObject* option_item(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);
  // A missing key gives null with no exception set, so only a pending exception is thrown on. The
  // caller then sees nullptr for a missing key but Py_None for a key set to None, and must tell
  // the two apart.
  if (v == nullptr && PyErr_Occurred()) throw_current();
  return v;
}
// A key that is present with the value None passes this check and is left to the conversion that
// follows.
PyObject* needed_option(PyObject* dict, const char* key, const char* missing) {
  PyObject* v = option_item(dict, key);
  if (v == nullptr) throw option_key_error(missing);
  return v;
}

std::string level_text(std::string_view what, uint64_t value) {
  return "subnet: " + std::string(what) + " value " + std::to_string(value) + " exceeds u8 range";
}

// Takes one to four levels, each fitting a byte. For example, [3, 300] is refused with "subnet:
// level 1 value 300 exceeds u8 range". The number must be checked before the cast, which would
// turn 300 into 44.
orv::subnet::SubnetId own_subnet(const std::vector<uint32_t>& levels) {
  if (levels.empty()) throw identity_error("subnet: levels must have at least one entry");
  if (levels.size() > 4)
    throw identity_error("subnet: levels must have at most 4 entries, got " + std::to_string(levels.size()));
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] > 255) throw identity_error(level_text("level " + std::to_string(i), levels[i]));
    bytes.push_back(uint8_t(levels[i]));
  }
  return or_subnet_refusal(subnet::pack_path(bytes));
}

// A dict with no 'rules', or with None there, gives a default policy and no error. Otherwise rules
// are added in list order and the first bad one ends the call.
std::shared_ptr<const subnet::SubnetPolicy> policy_of(PyObject* dict) {
  subnet::SubnetPolicy policy;
  PyObject* rules = option_item(dict, "rules");
  if (rules != nullptr && rules != Py_None) {
    if (!PyList_Check(rules)) throw type_error("subnet: 'rules' must be a list");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rules); ++i) {
      PyObject* r = PyList_GET_ITEM(rules, i);
      if (!PyDict_Check(r)) throw type_error("subnet: each rule must be a dict");
      PyObject* prefix = option_item(r, "tag_prefix");
      if (prefix == nullptr) throw identity_error("subnet: rule missing 'tag_prefix'");
      std::string tag_prefix = from_python<std::string>(prefix);
      PyObject* level_obj = option_item(r, "level");
      if (level_obj == nullptr) throw identity_error("subnet: rule missing 'level'");
      const uint32_t level = from_python<uint32_t>(level_obj);
      // The two checks differ only in their message: level 300 is reported as exceeding the u8
      // range, level 7 as outside 0..=3. The byte check must stay first or its message could never
      // appear.
      if (level > 255) throw identity_error(level_text("rule level", level));
      if (level > 3) throw identity_error("subnet: rule level must be 0..=3, got " + std::to_string(level));
      subnet::SubnetRule rule;
      rule.tag_prefix = std::move(tag_prefix);
      rule.level = uint8_t(level);
      PyObject* values = option_item(r, "values");
      if (values != nullptr && values != Py_None) {
        if (!PyDict_Check(values)) throw type_error("subnet: rule 'values' must be a dict");
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        // Dicts iterate in insertion order, so with several bad values the one inserted first is
        // reported. k and v are borrowed references, and pos has to start at 0.
        while (PyDict_Next(values, &pos, &k, &v)) {
          std::string name = from_python<std::string>(k);
          const uint32_t value = from_python<uint32_t>(v);
          if (value > 255) throw identity_error(level_text("rule value for " + name, value));
          if (value == 0)
            throw identity_error("subnet: rule value for " + name + " must be in 1..=255 (0 is reserved)");
          // map takes the rule by move and returns the extended one, so the result must be
          // assigned back or the earlier values are lost. add_rule below works the same way on the
          // policy.
          rule = subnet::SubnetRule::map(std::move(rule), std::move(name), uint8_t(value));
        }
      }
      policy = subnet::SubnetPolicy::add_rule(std::move(policy), std::move(rule));
    }
  }
  return std::make_shared<const subnet::SubnetPolicy>(std::move(policy));
}

std::vector<subnet::SubnetAuthority> authorities_of(PyObject* list) {
  std::vector<subnet::SubnetAuthority> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* d = from_python<Dict>(PyList_GET_ITEM(list, i)).obj;
    orv::mesh::SubnetAuthorityEntry e;
    e.authority_hex = from_python<std::string>(needed_option(d, "authority_hex", "missing 'authority_hex'"));
    e.root_hexes = from_python<std::vector<std::string>>(needed_option(d, "root_hexes", "missing 'root_hexes'"));
    e.maximum_grant_lifetime_secs =
        from_python<uint64_t>(needed_option(d, "maximum_grant_lifetime_secs", "missing 'maximum_grant_lifetime_secs'"));
    out.push_back(or_subnet_refusal(orv::mesh::parse_subnet_authority(e)));
  }
  // Runs once over the complete list, so an entry that is malformed by itself is reported before
  // anything found here. An empty list is validated too.
  if (auto v = orv::mesh::validate_subnet_authorities(out); !v) subnet_refusal(v.error());
  return out;
}

std::shared_ptr<const orv::mesh::SubnetExportMap> exports_of(PyObject* list) {
  std::vector<orv::mesh::SubnetExport> exports;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* d = from_python<Dict>(PyList_GET_ITEM(list, i)).obj;
    orv::mesh::SubnetExportEntry e;
    e.name = from_python<std::string>(needed_option(d, "name", "export missing 'name'"));
    e.access = from_python<std::string>(needed_option(d, "access", "export missing 'access'"));
    PyObject* binding = from_python<Dict>(needed_option(d, "binding", "export missing 'binding'")).obj;
    // Only looked up here and converted after topology_epoch. A missing 'subnet' is therefore
    // raised before a missing epoch, but a 'subnet' of the wrong type only after the epoch has
    // been read.
    PyObject* subnet_ref = needed_option(binding, "subnet", "binding missing 'subnet'");
    e.topology_epoch =
        from_python<uint32_t>(needed_option(binding, "topology_epoch", "binding missing 'topology_epoch'"));
    PyObject* ref = from_python<Dict>(subnet_ref).obj;
    e.authority_hex =
        from_python<std::string>(needed_option(ref, "authority_hex", "subnet ref missing 'authority_hex'"));
    PyObject* path = from_python<Dict>(needed_option(ref, "path", "subnet ref missing 'path'")).obj;
    auto levels = from_python<std::vector<uint32_t>>(needed_option(path, "levels", "subnet path missing 'levels'"));
    for (uint32_t l : levels) {
      // Must come before the cast, which would turn 256 into level 0 and so name another subnet.
      if (l > 255) subnet_refusal(subnet::SubnetError::invalid_path_level);
      e.levels.push_back(uint8_t(l));
    }
    exports.push_back(or_subnet_refusal(orv::mesh::parse_subnet_export(e)));
  }
  return std::make_shared<const orv::mesh::SubnetExportMap>(or_subnet_refusal(orv::mesh::build_export_map(exports)));
}

}  // namespace

// The input is signed so that a value such as -1 reaches path_level and is refused as a subnet
// error. The number of levels is not limited here, and an empty list gives an empty result.
std::vector<std::uint8_t> path_levels(const std::vector<std::int64_t>& levels) {
  std::vector<std::uint8_t> out;
  for (auto l : levels) out.push_back(or_subnet_refusal(subnet::path_level(l)));
  return out;
}

// An optional keyword left at None skips its assignment, so the default in MeshConfig stands. The
// indices follow the text signature and must move with it.
MeshPlan plan_mesh(Args& a) {
  // Step 1: every argument converted, in signature order.
  const auto bind_text = a.get<std::string>(0);
  const auto psk_text = a.get<std::string>(1);
  const auto heartbeat_ms = a.get<std::optional<uint64_t>>(2);
  const auto session_timeout_ms = a.get<std::optional<uint64_t>>(3);
  const auto num_shards = a.get<std::optional<uint16_t>>(4);
  const auto seed = a.get<std::optional<Bytes>>(5);
  const auto gc_ms = a.get<std::optional<uint64_t>>(6);
  const auto require_signed = a.get<std::optional<bool>>(7);
  const auto subnet_levels = a.get<std::optional<std::vector<uint32_t>>>(8);
  const auto policy = a.get<std::optional<Dict>>(9);
  const auto reflex = a.get<std::optional<std::string>>(10);
  a.get<std::optional<bool>>(11);  // try_port_mapping: checked for its type, then dropped
  const auto auto_upgrade = a.get<std::optional<bool>>(12);
  const auto permissive = a.get<std::optional<bool>>(13);
  const auto authorities = a.get<std::optional<List>>(14);
  const auto attachment = a.get<std::optional<std::vector<uint32_t>>>(15);
  const auto control_channel = a.get<std::optional<std::string>>(16);
  const auto exports = a.get<std::optional<List>>(17);

  // Steps 2-4: address, key, defaults.
  auto bind = SocketAddr::parse(bind_text);
  if (!bind) throw value_error("invalid address: " + bind.error());
  auto psk = hex::decode(psk_text);
  if (!psk) throw value_error("invalid PSK hex: " + psk.error());
  if (psk->size() != 32) throw value_error("PSK must be 32 bytes (64 hex chars)");
  MeshPlan plan;
  orv::mesh::MeshConfig& c = plan.config;
  c.bind_addr = *bind;
  // The fixed-extent span requires exactly 32 bytes, which the size check above ensures: 62 hex
  // characters decode to 31 bytes and are refused there. The wipe has to follow this line because
  // the span reads from the same buffer.
  c.psk = SecretKey32(std::span<const uint8_t, 32>(psk->data(), 32));
  secure_wipe(psk->data(), psk->size());

  // Steps 5, 6. A zero period or shard count would make a zero-period timer
  // or a division by zero: refused as the C face refuses it.
  if (heartbeat_ms) {
    if (*heartbeat_ms == 0) throw value_error("heartbeat_interval_ms must be > 0");
    c.heartbeat_interval = millis(*heartbeat_ms);
  }
  if (session_timeout_ms) {
    if (*session_timeout_ms == 0) throw value_error("session_timeout_ms must be > 0");
    c.session_timeout = millis(*session_timeout_ms);
  }
  if (gc_ms) c.capability_gc_interval = millis(*gc_ms);
  if (num_shards) c.num_shards = *num_shards;
  if (require_signed) c.require_signed_capabilities = *require_signed;

  // Steps 7-10.
  if (subnet_levels) c.subnet = own_subnet(*subnet_levels);
  if (policy) c.subnet_policy = policy_of(policy->obj);
  if (reflex) {
    auto r = SocketAddr::parse(*reflex);
    if (!r) throw value_error("invalid reflex_override: " + r.error());
    c.reflex_override = *r;
  }
  if (auto_upgrade) c.auto_direct_upgrade = *auto_upgrade;
  if (authorities) c.subnet_authorities = authorities_of(authorities->obj);
  // Stricter wording is not applied here as it is for subnet_levels: 300 raises the
  // invalid_path_level refusal without naming the position, and the length of the list is left to
  // pack_path.
  if (attachment) {
    std::vector<uint8_t> bytes;
    for (uint32_t l : *attachment) {
      if (l > 255) subnet_refusal(subnet::SubnetError::invalid_path_level);
      bytes.push_back(uint8_t(l));
    }
    c.subnet_attachment = or_subnet_refusal(subnet::pack_path(bytes));
  }
  if (control_channel) {
    // Used only as a check; the configuration stores the text as the caller gave it.
    auto name = wire::ChannelName::validate(*control_channel);
    if (!name) throw value_error("invalid subnet_control_channel: " + name.error().to_string());
    c.subnet_control_channel = *control_channel;
  }
  // Never null: without the keyword the plan gets an empty map, so later users need no null check.
  plan.exports = exports ? exports_of(exports->obj) : std::make_shared<const orv::mesh::SubnetExportMap>();
  // An empty bytes object still gives an engaged, empty seed, which stays distinct from None.
  if (seed) plan.identity_seed.emplace(seed->begin(), seed->end());
  plan.permissive_channels = permissive.value_or(false);
  return plan;
}

}  // namespace orv::py::mesh
