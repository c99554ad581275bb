/*
 * Turns an enrollment record into pretty JSON and back, and moves it between memory and an
 * owner-only file. Saving renders the text, remembers what the file held and replaces it through a
 * fresh temporary name, then puts the old content back if the failure came after the rename.
 * Loading opens the path once, judges type, owner and mode on that descriptor, then reads it and
 * hands the bytes to the parser. The parser knows nothing of paths and reports plain strings,
 * which the loader wraps with the path and a kind. State shared between calls is the save counter
 * and the pair of hook atomics.
 */
#include "sdk/device_enrollment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "common/fs.h"
#include "sdk/secret_file.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/json_record.h"
#include "sdk/device_registry.h"

namespace orv::sdk {
namespace {

namespace stdfs = std::filesystem;

// Only for putting back what a failed save replaced: far above any real
// enrollment (eight links are under 3 KiB of hex).
constexpr size_t kMaxEnrollmentBytes = 1u << 20;

// The record as JSON carries it. Seed and chain are still hex text here, so a bad digit or length
// is reported by parse_device_enrollment and not by the JSON reader.
struct FileForm {
  std::string device_seed;
  std::string chain;
  std::string rendezvous;
  uint64_t enrolled_at = 0;
};

void decode_json(const json::Node& n, FileForm& out) {
  // An array of four values is accepted as well as an object, in the order of the calls below. The
  // name and the 4 show up in the error for a wrong count, as in "invalid length 3, expected
  // struct DeviceEnrollmentFile with 4 elements".
  json::RecordReader r(n, "struct DeviceEnrollmentFile", 4);
  out.device_seed = r.required<std::string>("device_seed");
  out.chain = r.required<std::string>("chain");
  out.rendezvous = r.required<std::string>("rendezvous");
  out.enrolled_at = r.required<uint64_t>("enrolled_at");
}

DeviceEnrollmentError io_error(std::string_view path, std::string_view detail) {
  return {DeviceEnrollmentErrorKind::Io, "device enrollment I/O at " + std::string(path) + ": " + std::string(detail)};
}

// Same text prefix as io_error, but the caller picks the kind, so a refused file can be told from
// a failed read by kind alone.
DeviceEnrollmentError refusal(DeviceEnrollmentErrorKind kind, std::string_view path, std::string_view detail) {
  return {kind, "device enrollment I/O at " + std::string(path) + ": " + std::string(detail)};
}

// The current content of `path` when it is a regular file we can read, for
// putting back after a save that failed once its rename had happened.
std::optional<std::string> current_content(const stdfs::path& path) {
  auto bytes = fs::read_file(path, kMaxEnrollmentBytes);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::atomic<void (*)(void*)> g_opened_hook{nullptr};
std::atomic<void*> g_opened_arg{nullptr};

}  // namespace

namespace testing {
void set_load_opened_hook(void (*hook)(void*), void* arg) noexcept {
  // The argument is stored before the hook, so a loader that sees a newly installed hook also sees
  // the argument that belongs to it.
  g_opened_arg.store(arg);
  g_opened_hook.store(hook);
}
}  // namespace testing

std::string device_enrollment_text(const DeviceEnrollmentFile& f) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  // Both byte fields are written as bare hex. The parser takes them with or without a leading 0x.
  w.key("device_seed").value(hex::encode(f.device_seed));
  w.key("chain").value(hex::encode(f.chain.to_bytes()));
  w.key("rendezvous").value(f.rendezvous);
  w.key("enrolled_at").value(f.enrolled_at);
  w.end_object();
  return out;
}

Result<DeviceEnrollmentFile, std::string> parse_device_enrollment(std::string_view text) {
  auto parsed = json::read<FileForm>(text);
  if (!parsed) return fail(parsed.error().to_string());
  auto seed = decode_hex_key_0x(parsed->device_seed);
  if (!seed) return fail(std::string("device_seed is not valid hex"));
  // 62 digits decode to 31 bytes and are refused here; 63 digits are an odd count and already
  // failed as hex above. The memcpy of 32 bytes below depends on this check.
  if (seed->size() != 32) return fail(std::string("device_seed is not a 32-byte ed25519 seed"));
  auto chain_bytes = decode_hex_key_0x(parsed->chain);
  if (!chain_bytes) return fail(std::string("chain is not valid hex"));
  auto chain = identity::DelegationChain::from_bytes(*chain_bytes);
  // An empty string is valid hex for zero bytes, so an empty chain passes the decoder and is
  // refused here.
  if (!chain) return fail("chain: " + chain.error().message);
  DeviceEnrollmentFile out{.chain = std::move(*chain),
                           .rendezvous = std::move(parsed->rendezvous),
                           .enrolled_at = parsed->enrolled_at};
  std::memcpy(out.device_seed.data(), seed->data(), 32);
  std::fill(seed->begin(), seed->end(), uint8_t{0});
  return out;
}

Result<void, DeviceEnrollmentError> save_device_enrollment(std::string_view path_text, const DeviceEnrollmentFile& f) {
  const stdfs::path path(path_text);
  const stdfs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return fail(io_error(path_text, "create " + dir.string() + ": " + ec.message()));
  }
  const std::string text = device_enrollment_text(f);
  // Read before the replacement, because once the rename has happened the old content can no
  // longer be reached by name.
  const std::optional<std::string> before = current_content(path);
  // "<stem>.tmp.<pid>.<n>", created anew 0600 with O_EXCL|O_NOFOLLOW, so the
  // seed is never readable by others, not even for an instant, and nothing
  // planted at the name can catch it.
  static std::atomic<uint64_t> saves{0};
  // Each call takes a new number, so the save and a later put-back use different names. In process
  // 42 a first save of enrollment.json goes through enrollment.tmp.42.0 and its put-back through
  // enrollment.tmp.42.1.
  auto temp = [&] {
    return with_extension_replaced(path, "tmp." + std::to_string(::getpid()) + "." + std::to_string(saves.fetch_add(1)));
  };
  auto saved = replace_secret_file(path, text, temp());
  if (!saved) {
    // The directory flush comes after the rename: the new file may already
    // be in place. A failed save must leave the old one.
    if (auto now = current_content(path); now && *now == text && before != now) {
      // Reached only when the file holds the new text and did not hold it before; any other
      // content is left alone. The result of the put-back is dropped, since the error to report is
      // the one that made the save fail.
      if (before) (void)replace_secret_file(path, *before, temp());
      else ::unlink(path.c_str());
    }
    return fail(io_error(path_text, saved.error().message));
  }
  return {};
}

Result<std::optional<DeviceEnrollmentFile>, DeviceEnrollmentError> load_device_enrollment(std::string_view path_text) {
  const std::string path(path_text);
  // c_str() would end at the NUL and open a different, shorter name, so such a path is refused
  // before the open.
  if (path.find('\0') != std::string::npos) {
    return fail(io_error(path_text, "cannot read " + path + ": Invalid argument"));
  }
  // O_NONBLOCK: a FIFO does not block the open until a writer comes. A
  // link is read through: the checks below judge the file it leads to.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    // ENOENT also comes for a link whose target is missing, so that reads as not enrolled too.
    // Other open failures are errors.
    if (err == ENOENT) return std::optional<DeviceEnrollmentFile>{};
    return fail(io_error(path_text, "cannot read " + path + ": " + std::strerror(err)));
  }
  fs::File file(fd, path);
  if (auto hook = g_opened_hook.load()) hook(g_opened_arg.load());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(io_error(path_text, "cannot read " + path + ": " + std::strerror(errno)));
  }
  // A directory opens read-only without complaint and a FIFO opens at once, so this check is what
  // stops them, before a byte is read.
  if (!S_ISREG(st.st_mode)) {
    return fail(refusal(DeviceEnrollmentErrorKind::NotRegularFile, path_text,
                        path + " is not a regular file; refusing to read secret material from it "
                               "(kind: not_regular_file)"));
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return fail(refusal(DeviceEnrollmentErrorKind::ForeignOwner, path_text,
                        path + " is owned by uid " + std::to_string(st.st_uid) + ", not by this process (uid " +
                            std::to_string(me) +
                            "); refusing to trust secret material supplied by another user (kind: foreign_owner)"));
  }
  // The mask covers the six group and other bits: 0644 & 077 is 044 and refused, 0600 & 077 is 0
  // and passes. The owner's own bits are not judged.
  if (st.st_mode & 077) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "0o%o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(refusal(DeviceEnrollmentErrorKind::PermissiveMode, path_text,
                        path + " has mode " + mode +
                            "; it holds secret material and must not be group- or world-accessible. Run `chmod 600 " +
                            path + "` (kind: permissive_mode)"));
  }
  // O_NONBLOCK was wanted for the open alone, so it is cleared before the read.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(io_error(path_text, std::strerror(errno)));
  auto bytes = file.read_all(std::numeric_limits<size_t>::max());
  if (!bytes) return fail(io_error(path_text, bytes.error().message));
  auto parsed = parse_device_enrollment(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  std::fill(bytes->begin(), bytes->end(), uint8_t{0});
  if (!parsed) {
    return fail(DeviceEnrollmentError{DeviceEnrollmentErrorKind::Corrupt,
                                      "device enrollment at " + path + " is corrupt: " + parsed.error()});
  }
  return std::optional<DeviceEnrollmentFile>(std::move(*parsed));
}

}  // namespace orv::sdk
