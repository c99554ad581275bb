// The module's 43 exception types.
//
// Each type is made by the interpreter from a qualified name ("_orv.X", so
// that __module__ reads "_orv"), a base and a docstring, the first time
// anything asks for it; it is then kept for the life of the process, whatever
// happens to the module object (a re-import registers the same classes).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/python.h"

namespace orv::py {

enum class Exc : int {
  RpcError,
  RpcNoRouteError,
  RpcTimeoutError,
  RpcServerError,
  RpcTransportError,
  RpcCodecError,
  RpcAppError,
  RpcCancelledError,
  RpcCapabilityDeniedError,
  OrgError,
  OrgCredentialsError,
  OrgDiscoveryError,
  OrgAdmissionDeniedError,
  OrgUnclassifiedError,
  DaemonError,
  MigrationError,
  GroupError,
  ChannelError,
  ChannelAuthError,
  RegistryClientError,
  UnknownTemplate,
  DuplicateGroupName,
  SpawnRejected,
  SpawnNotSupported,
  FoldQueryClientError,
  UnknownFoldKind,
  BackpressureError,
  NotConnectedError,
  SessionSupersededError,
  PinsError,
  IdentityError,
  TokenError,
  SubnetProvisionError,
  PaymentRefused,
  JournalOwnedElsewhere,
  DaduzoError,
  OrvDbError,
  RedexError,
  BlobError,
  TransferError,
  ZazuVuError,
  DazaDeSdkError,
  DeckSdkError,
};

inline constexpr std::size_t kExceptionCount = 43;

// The class object (borrowed; it lives for the rest of the process). Creates
// it, and first its base, when nobody asked before. Needs the lock, which it
// gives up for a moment the first time so that a thread creating the same
// type can finish. A refusal by the interpreter is an invariant break.
ORV_PY_API PyObject* exception_type(Exc exc);

// The short name ("RpcTimeoutError").
ORV_PY_API std::string_view exception_name(Exc exc) noexcept;

// The type of a short name, for code that receives names as data.
ORV_PY_API std::optional<Exc> exception_by_name(std::string_view name) noexcept;

// The exception an invariant break reaches Python as. It derives directly
// from BaseException, so `except Exception` does not swallow a bug. Not one
// of the 43 and not registered in the module. Created on first use.
ORV_PY_API PyObject* internal_failure_type();

}  // namespace orv::py
