// The operator's inventory of enrolled devices: one JSON file ("devices.json"
// beside the revocation store by default), shared by every process of the
// user. Writers serialize on "<file>.lock" (flock); every write replaces the
// file atomically through an owner-only temporary file and counts as done
// only once the rename and its directory are on disk, so readers need no
// lock and never see half a file.
//
//   {"devices": [{"device": "<64 hex>", "name": "...", "tags": ["..."],
//                 "enrolled_at": 1700000000, "revoked_at": null}]}
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "identity/entity_id.h"
#include "sdk/enrollment_records.h"

namespace orv::sdk {

struct StoredDevice {
  EntityId device;
  std::string name;
  std::vector<std::string> tags;
  uint64_t enrolled_at = 0;
  std::optional<uint64_t> revoked_at;
  friend bool operator==(const StoredDevice&, const StoredDevice&) = default;
};
using DeviceMap = std::map<EntityId, StoredDevice>;

enum class OperatorEnrollmentErrorKind { NoOutstandingInvite, Denied, FloorZero, Enrollment, Registry, Revocations };

// The operator side's errors; `message` is the display text the device
// receives as the rejection message.
struct OperatorEnrollmentError : AreaError<OperatorEnrollmentErrorKind> {
  bool corrupt = false;                          // Registry, Revocations
  std::optional<EnrollmentErrorKind> enrollment;  // Enrollment
  uint16_t code() const;
};
OperatorEnrollmentError operator_error(OperatorEnrollmentErrorKind kind);
OperatorEnrollmentError operator_error(const EnrollmentError& e);
OperatorEnrollmentError registry_error(bool corrupt, const std::filesystem::path& path, std::string_view detail);

// "device id must be 64 hex chars, got {n}" / "device id has non-hex char at {i}".
Result<EntityId, std::string> parse_device_id_hex(std::string_view text);

class DeviceRegistry {
 public:
  // A missing file is an empty registry.
  static Result<DeviceMap, OperatorEnrollmentError> load(const std::filesystem::path& path);
  // Replaces the file; callers that must not lose concurrent updates hold
  // the lock (update() does).
  static Result<void, OperatorEnrollmentError> save(const std::filesystem::path& path, const DeviceMap& devices);
  // Load, change, save under the lock. `change` returns false to leave the
  // file as it is. Nothing is written when loading fails.
  static Result<void, OperatorEnrollmentError> update(const std::filesystem::path& path,
                                                      const std::function<bool(DeviceMap&)>& change);
  static Result<void, OperatorEnrollmentError> upsert(const std::filesystem::path& path, const StoredDevice& entry);
  // Records `at` as the device's revocation time (replacing an earlier
  // one); false when the device is not recorded.
  static Result<bool, OperatorEnrollmentError> revoke(const std::filesystem::path& path, const EntityId& device,
                                                      uint64_t at);
  // Removes the device; false when it was not recorded.
  static Result<bool, OperatorEnrollmentError> forget(const std::filesystem::path& path, const EntityId& device);
  // Stores `entry` with its revocation settled, in one transaction under the
  // registry's lock: a recorded revocation is kept; a floor on the device's
  // key marks it revoked at its enrolled_at. Reading the record and the
  // floors under that lock is what keeps a revoke or forget that finished
  // while the caller decided from an older read. With `renewal` a device
  // whose record is gone is not stored again: the result is empty.
  static Result<std::optional<StoredDevice>, OperatorEnrollmentError> store_resolved(
      const std::filesystem::path& registry, const std::filesystem::path& revocations, StoredDevice entry,
      bool renewal);
  static std::filesystem::path lock_path(const std::filesystem::path& path);
  // The temporary file of a save: the file name followed by ".tmp.<pid>".
  static std::filesystem::path temp_path(const std::filesystem::path& path, long pid);
};

// The revocation floors file, issuer -> floor. A missing file is empty; an
// unreadable one, one owned by someone else or writable by others is the
// I/O kind; one that does not parse is the corrupt kind.
struct RevocationStore {
  static Result<std::map<EntityId, uint32_t>, OperatorEnrollmentError> load(const std::filesystem::path& path);
  // Raises the issuer's floor to at least `generation` under the file's
  // ".lock" companion and rewrites the file (owner-only, durable before
  // success). Floors never drop.
  static Result<void, OperatorEnrollmentError> raise_floor(const std::filesystem::path& path, const EntityId& issuer,
                                                           uint32_t generation);
};

// A hex key as persisted enrollment files hold it: optional "0x", an even
// number of hex digits of either case; none for anything else.
std::optional<std::vector<uint8_t>> decode_hex_key_0x(std::string_view text);

}  // namespace orv::sdk
