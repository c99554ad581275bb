// A device's persisted enrollment: its own secret seed, the root -> device
// grant it was given, where to renew it and when it enrolled. The file holds
// the seed, so it is owner-only from the moment it exists and is refused on
// read when anyone else could have written or read it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "identity/delegation_chain.h"

namespace orv::sdk {

struct DeviceEnrollmentFile {
  std::array<uint8_t, 32> device_seed{};
  identity::DelegationChain chain;
  std::string rendezvous;
  uint64_t enrolled_at = 0;
};

enum class DeviceEnrollmentErrorKind {
  Io,              // open, read, write, rename, directory creation
  NotRegularFile,  // a FIFO, directory, device ...
  ForeignOwner,    // owned by another user
  PermissiveMode,  // group or others hold any permission
  Corrupt,         // does not parse
};
using DeviceEnrollmentError = AreaError<DeviceEnrollmentErrorKind>;

// The written form: pretty JSON, members device_seed, chain, rendezvous,
// enrolled_at, two-space indent, no trailing newline.
std::string device_enrollment_text(const DeviceEnrollmentFile& f);

// Parses the text of an enrollment file; the error is the detail that
// follows "device enrollment at {path} is corrupt: ".
Result<DeviceEnrollmentFile, std::string> parse_device_enrollment(std::string_view text);

// Writes `f` at `path` (parents created): an owner-only temporary file with
// a random name created exclusively, write, fsync, rename, directory fsync.
// A failure leaves the previous file as it was and no temporary behind.
// Errors: "device enrollment I/O at {path}: {error}".
Result<void, DeviceEnrollmentError> save_device_enrollment(std::string_view path, const DeviceEnrollmentFile& f);

// Reads the enrollment at `path`; nullopt when neither it nor its directory
// exists. A symbolic link at `path` is read through. Type, owner and mode are
// checked on the opened handle, so the inode checked is the inode read.
Result<std::optional<DeviceEnrollmentFile>, DeviceEnrollmentError> load_device_enrollment(std::string_view path);

namespace testing {
// Runs `hook(arg)` in every load_device_enrollment between the open and the
// checks of the opened file (nullptr: none), so a test can swap the name.
void set_load_opened_hook(void (*hook)(void*), void* arg) noexcept;
}  // namespace testing

}  // namespace orv::sdk
