/*
 * Builds a node's owner state from its authority directory and reads standalone audience secrets.
 * Loading goes in a fixed order: directory, membership, audience key, revocation store, then
 * validation of the membership against the store's floors. The state is returned as shared and
 * const once all of these succeed, so a caller never sees a partial one. Both key readers share
 * the handle check and the wiped buffer.
 */
#include "org/owner_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "identity/authority_dir.h"
#include "identity/authority_file.h"
#include "subnet/enrollment_store.h"

namespace orv::org {
namespace {

namespace stdfs = std::filesystem;
using A = OrgAdoptionError;

std::mutex g_hook_mu;
std::function<void(const stdfs::path&)> g_key_opened_hook;

// The hook is copied under the lock and run after its release, so a hook that sets another hook
// does not deadlock on the non-recursive mutex.
void run_key_opened_hook(const stdfs::path& path) {
  std::function<void(const stdfs::path&)> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_key_opened_hook;
  }
  if (hook) hook(path);
}

bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The access check of a key file, on its open handle. `stat_detail` names
// the failing query in the I/O error.
Result<void, A> check_key_handle(const fs::File& file, std::string_view shown, std::string_view stat_detail) {
  // The open descriptor is queried instead of the path, so the answer concerns the very file whose
  // bytes are read later.
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) {
    return fail(A::authority_io(shown, std::string(stat_detail) + ": " + std::strerror(errno)));
  }
  if (!trusted_owner(st.st_uid)) {
    // A foreign owner is refused whatever this call returns; its result just supplies a more exact
    // reason when it has one.
    auto acl = identity::verify_audience_key_handle(file.fd(), stdfs::path(shown));
    return fail(A::audience_key_permissive_acl(shown, acl ? "owned by untrusted principal" : acl.error().reason));
  }
  // The mask covers all group and other bits: 0640 leaves 040 and is refused, while 0600 leaves 0.
  // The reported mode drops the file type bits.
  if (st.st_mode & 077) return fail(A::audience_key_permissive_mode(shown, st.st_mode & 07777));
  return {};
}

// Wipes a buffer of key bytes when it goes.
struct Wiped {
  std::vector<uint8_t> bytes;
  // As a destructor this also covers the early error returns, where the buffer may already hold
  // key bytes.
  ~Wiped() { secure_wipe(bytes.data(), bytes.size()); }
};

}  // namespace

namespace testing {
// The hook is shared by the whole process, so a test that sets it must clear it again; an empty
// function does so.
void set_key_opened_hook(std::function<void(const stdfs::path&)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_key_opened_hook = std::move(hook);
}
}  // namespace testing

Result<std::shared_ptr<const OrgOwnerState>, A> OrgOwnerState::load(std::string_view authority_dir,
                                                                     const EntityId& node_id) {
  // Made absolute first, so the paths kept in the store and shown in errors do not depend on a
  // later change of working directory.
  auto abs = subnet::absolutize(stdfs::path(authority_dir));
  if (!abs) return fail(A::authority_io(authority_dir, "normalize authority directory: " + abs.error().message));
  const stdfs::path dir = *abs;
  const stdfs::path membership_path = dir / kMembershipFileName;
  const stdfs::path key_path = dir / kAudienceKeyFileName;
  const stdfs::path state_path = dir / kRevocationStateFileName;

  // The directory comes before the files in it: whoever controls the directory could replace them
  // between the steps below. An untrusted directory keeps its own error kind, and other failures
  // become I/O errors.
  if (auto secured = identity::AuthorityDir::secure(dir); !secured) {
    const auto& a = secured.error();
    if (a.kind == identity::AuthorityErrorKind::UntrustedDirectory) {
      return fail(A::untrusted_authority_directory(a.path, a.reason));
    }
    return fail(A::authority_io(a.path, a.reason));
  }

  auto membership_bytes = identity::read_owned_authority_file(membership_path);
  if (!membership_bytes) {
    // A missing file is told apart from an unreadable one, because its error points the operator
    // to provisioning.
    if (membership_bytes.error().kind == fs::FsErrorKind::NotFound) {
      return fail(A::authority_file_missing(membership_path.string()));
    }
    return fail(A::authority_io(membership_path.string(), membership_bytes.error().message));
  }
  auto config = json::read<NodeAuthorityConfig>(
      std::string_view(reinterpret_cast<const char*>(membership_bytes->data()), membership_bytes->size()));
  if (!config) return fail(A::authority_file_corrupt(membership_path.string(), config.error().to_string()));
  // Validation repeats this test, but here the error carries the full path and comes before the
  // key is touched.
  if (config->version != 1) return fail(A::unsupported_version(membership_path.string(), config->version));

  auto key_file = identity::open_authority_file(key_path);
  if (!key_file) {
    if (key_file.error().kind == fs::FsErrorKind::NotFound) return fail(A::authority_file_missing(key_path.string()));
    return fail(A::authority_io(key_path.string(), key_file.error().message));
  }
  run_key_opened_hook(key_path);
  if (auto ok = check_key_handle(*key_file, key_path.string(), "read audience key security descriptor"); !ok) {
    return fail(std::move(ok.error()));
  }
  Wiped key;
  {
    // One byte past the key's size tells a longer file; its length comes
    // from the handle, so a huge file is not read into memory to be refused.
    auto bytes = identity::read_bounded(*key_file, kKeyFileSize + 1);
    if (!bytes) return fail(A::authority_io(key_path.string(), bytes.error().message));
    // Moving hands over the buffer itself, so no second, unwiped copy of the key stays behind.
    key.bytes = std::move(*bytes);
  }
  if (key.bytes.size() != kKeyFileSize) {
    uint64_t found = key.bytes.size();
    struct stat st;
    // The bounded read stops at 98 bytes, so for a longer file the true size is taken from the
    // handle: 2097153 bytes are reported as such, not as 98. If the query fails, the count read so
    // far stands.
    if (found > kKeyFileSize && ::fstat(key_file->fd(), &st) == 0 && uint64_t(st.st_size) > found) found = st.st_size;
    return fail(A::authority_file_corrupt(kAudienceKeyFileName, "expected exactly " + std::to_string(kKeyFileSize) +
                                                                     " bytes, found " + std::to_string(found)));
  }
  // The length test above guarantees that this byte exists.
  if (key.bytes[0] != 2) return fail(A::unsupported_version(kAudienceKeyFileName, key.bytes[0]));

  auto state = std::make_shared<OrgOwnerState>();
  state->config = std::move(*config);
  // After the version byte, three 32-byte fields start at 1, 33 and 65 and end exactly at 97.
  std::memcpy(state->audience.first.data(), key.bytes.data() + 1, 32);
  std::memcpy(state->audience.discovery_id.data(), key.bytes.data() + 33, 32);
  std::memcpy(state->audience.sealing_key.data(), key.bytes.data() + 65, 32);

  auto core = RevocationStore::open(state_path);
  if (!core) return fail(A::revocation_store(core.error().message));
  state->revocation = std::move(*core);
  // The store must be open by now, since its floors decide whether the certificate's generation
  // still counts.
  if (auto ok = OwnerMembership::validate(state->config, node_id, *state->revocation->floors()); !ok) {
    return fail(std::move(ok.error()));
  }
  // Validation ran with its default of checking the structure, which is what this flag vouches
  // for.
  state->cert_verified = true;
  return std::shared_ptr<const OrgOwnerState>(std::move(state));
}

Result<GrantAudienceSecret, A> AudienceSecret::read(std::string_view path) {
  auto file = identity::open_authority_file(stdfs::path(path));
  if (!file) return fail(A::authority_io(path, "open audience secret: " + file.error().message));
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) {
    return fail(A::authority_io(path, "stat audience secret: " + std::string(std::strerror(errno))));
  }
  // The type is taken from the open handle, before a byte is read.
  if (!S_ISREG(st.st_mode)) return fail(A::authority_io(path, "audience secret is not a regular file"));
  if (auto ok = check_key_handle(*file, path, "read audience key security descriptor (open handle)"); !ok) {
    return fail(std::move(ok.error()));
  }
  Wiped buf;
  buf.bytes.assign(kKeyFileSize, 0);
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop continues from `got` until 97 are
  // in; an interrupted call is repeated.
  while (got < kKeyFileSize) {
    ssize_t n = ::read(file->fd(), buf.bytes.data() + got, kKeyFileSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A result of 0 means end of file and sets no errno, so it needs a text of its own.
      std::string why = n < 0 ? std::strerror(errno) : "failed to fill whole buffer";
      return fail(A::authority_io(path, "audience secret is shorter than " + std::to_string(kKeyFileSize) +
                                            " bytes: " + why));
    }
    got += static_cast<size_t>(n);
  }
  // One more read past the expected length shows whether the file goes on: 0 means it ends there,
  // 1 means trailing bytes. This holds even if the file grew after it was opened.
  uint8_t probe;
  ssize_t extra;
  do {
    extra = ::read(file->fd(), &probe, 1);
  } while (extra < 0 && errno == EINTR);
  if (extra < 0) {
    return fail(A::authority_io(path, "audience secret trailing-byte probe: " + std::string(std::strerror(errno))));
  }
  if (extra > 0) {
    return fail(A::authority_file_corrupt(path, "audience secret has trailing bytes after " +
                                                    std::to_string(kKeyFileSize)));
  }
  const uint8_t* b = buf.bytes.data();
  // The range covers bytes 1 to 32, the grant id. A wrong version and an all-zero id share one
  // error text.
  bool grant_zero = std::all_of(b + 1, b + 33, [](uint8_t x) { return x == 0; });
  if (b[0] != 1 || grant_zero) return fail(A::authority_file_corrupt(path, "audience secret failed to decode"));
  GrantAudienceSecret secret;
  std::memcpy(secret.grant_id.data(), b + 1, 32);
  std::memcpy(secret.discovery_id.data(), b + 33, 32);
  std::memcpy(secret.sealing_key.data(), b + 65, 32);
  return secret;
}

}  // namespace orv::org
