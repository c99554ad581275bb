// The DazaDE and deck family of the module: operator identities, the
// operator registry and verifier, the deck client with its admin commands,
// ICE proposals and audit queries, and the configuration readers they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/function.h"
#include "core/module_builder.h"
#include "core/ref.h"
#include "dazade/deck.h"
#include "dazade/deck_stream.h"
#include "dazade/daemon_sdk.h"
#include "compute/causal.h"

namespace orv::py::dazade {

// "0x" and lower-case hex digits, as the reprs write operator ids.
std::string hex_id(uint64_t v);
// The value under `key` of a dict (plain lookup), nullptr when absent;
// errors of the lookup itself pass on.
PyObject* dict_lookup(PyObject* dict, const char* key);
// A log level from its accepted spellings (trace 0 .. error 4), and the
// refusal text that names any other.
std::optional<uint8_t> log_level_of(std::string_view text);
std::string log_level_refusal(std::string_view text);

// "<<dazade-sdk-kind:invalid_config>>..." etc. from a core error.
Error dazade_error(const orv::dazade::DazaDeError& e);
Error deck_error(const orv::dazade::DazaDeError& e);

// The DazaDE configuration dict: this_node, tick_interval_ms,
// event_queue_capacity, action_queue_capacity; DazaDeSdkError invalid_config.
orv::dazade::DazaDeConfig dazade_config_from_dict(PyObject* dict);
// The deck configuration dict; DeckSdkError invalid_config.
orv::dazade::DeckClientConfig deck_config_from_dict(PyObject* dict);
// One OperatorSignature dict; DeckSdkError invalid_signature.
orv::dazade::OperatorSignature read_signature(PyObject* dict);
// The signatures argument as its dicts (TypeError naming "signatures"),
// then those dicts read in order: the reading comes after every argument
// is converted.
std::vector<Ref> signature_dicts(PyObject* list);
std::vector<orv::dazade::OperatorSignature> read_signatures(const std::vector<Ref>& dicts);

struct OperatorIdentityValue {
  std::shared_ptr<const orv::identity::EntityKeypair> keypair;
  uint64_t operator_id = 0;
};
Ref make_operator_identity(std::shared_ptr<const orv::identity::EntityKeypair> keypair);
Ref operator_signature_dict(const OperatorIdentityValue& id, std::span<const uint8_t> payload);

// The registry a Python OperatorRegistry holds: the table behind its mutex.
struct RegistryValue {
  struct Table {
    std::mutex mu;
    orv::dazade::OperatorRegistry registry;
  };
  std::shared_ptr<Table> table;
  orv::dazade::OperatorRegistry snapshot() const;
};
const Class<RegistryValue>& operator_registry_class();
const Class<OperatorIdentityValue>& operator_identity_class();

// What the deck objects share: the core client.
using CoreClient = std::shared_ptr<orv::dazade::DeckClient>;
// The DeckClient(operator_seed, dazade_config, deck_config, operator_registry)
// construction: argument checks, configuration, and a started DazaDE runtime
// owned by the caller.
struct StandaloneDeck {
  CoreClient core;
  std::shared_ptr<orv::dazade::DazaDeRuntime> dazade;
};
StandaloneDeck standalone_deck(Args& a);
// The core of a DeckClient (TypeError naming `client` for another object).
CoreClient deck_core(PyObject* client);
Ref make_admin_commands(CoreClient core);
Ref make_ice_commands(CoreClient core);
Ref make_audit_query(CoreClient core);
Ref make_async_admin_commands(CoreClient core);
Ref make_async_ice_commands(CoreClient core);
Ref make_async_proposal(CoreClient core, orv::dazade::IceAction action, uint64_t issued_at_ms);

// Signs a SimulatedIceProposal (OperatorIdentity.sign_proposal).
std::vector<uint8_t> simulated_signing_payload(PyObject* simulated);

Ref summary_dict(const orv::dazade::StatusSummary& s);
// The log filter dict: min_level, daemon_id, node_id, since_seq.
orv::dazade::LogFilter log_filter_from_dict(PyObject* dict);
// A new stream object of the class matching the stream's kind.
Ref make_stream(orv::dazade::DeckStream stream);
// Moves the inner stream out of a SnapshotStream or StatusSummaryStream,
// leaving it closed (DeckSdkError stream_closed when it already was).
std::shared_ptr<orv::dazade::DeckStream> take_sync_stream(PyObject* stream, orv::dazade::DeckStream::Kind kind);
void register_async_deck_classes(ModuleBuilder& m);

// A Python object following the daemon protocol as a hosted daemon;
// DazaDeSdkError invalid_daemon for a missing name or process or a bad
// capability list, or the daemon's own exception from name() or a
// capability callable.
ORV_PY_API std::unique_ptr<orv::compute::MeshDaemon> python_daemon_adapter(PyObject* daemon);
ORV_PY_API Ref control_event_dict(const orv::compute::ControlEvent& e);

// The core SDK of a running DazaDeDaemonSdk (TypeError naming `sdk` for
// another object; DeckSdkError already_shutdown once it was consumed).
// `convert_rest` runs while the SDK is borrowed and before the consumed
// check, so the later arguments are converted even against a shut-down SDK.
std::shared_ptr<orv::dazade::DazaDeDaemonSdk> running_sdk(PyObject* sdk, const std::function<void()>& convert_rest);

void register_sdk_classes(ModuleBuilder& m);
void register_deck_classes(ModuleBuilder& m);

}  // namespace orv::py::dazade
