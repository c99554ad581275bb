/*
 * Keeps enrolled devices and per-issuer revocation floors in two JSON files and builds the error
 * values reported for them. A change to either file is a read, an edit in memory and a replacement
 * by rename, made under a lock file beside it. For the registry this path is update, which upsert,
 * revoke, forget and store_resolved hand a function that edits the map and says whether to save.
 * Loads take no lock, since a rename shows a reader the old file or the new one. store_resolved
 * joins the two stores: it reads the floors while it holds the registry lock, to decide whether a
 * device goes in as revoked.
 */
#include "sdk/device_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/fs.h"
#include "sdk/secret_file.h"
#include "common/json.h"
#include "common/json_record.h"
#include "identity/issuer_revocations.h"

namespace orv::sdk {
namespace {

namespace stdfs = std::filesystem;


// One device as JSON carries it. The id stays hex text until load decodes it, so a bad id is
// reported as a corrupt registry with its own message.
struct FileDevice {
  std::string device;
  std::string name;
  std::vector<std::string> tags;
  uint64_t enrolled_at = 0;
  std::optional<uint64_t> revoked_at;
};
struct DeviceFile {
  std::vector<FileDevice> devices;
};

void decode_json(const json::Node& n, FileDevice& out) {
  json::RecordReader r(n, "struct StoredDevice", 5);
  out.device = r.required<std::string>("device");
  out.name = r.required<std::string>("name");
  out.tags = r.or_default<std::vector<std::string>>("tags");
  out.enrolled_at = r.required<uint64_t>("enrolled_at");
  out.revoked_at = r.optional<uint64_t>("revoked_at");
}
void decode_json(const json::Node& n, DeviceFile& out) {
  json::RecordReader r(n, "struct DeviceFile", 1);
  out.devices = r.or_default<std::vector<FileDevice>>("devices");
}

// Gives 0 to 15 for a digit in either case ('f' is 5 + 10 = 15) and -1 for other characters. Both
// decoders below test for the negative value before they shift.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The system's reason alone: the fs layer says "write /dir/.devices.json.tmp-…:
// No space left on device", naming the file itself or its temporary file,
// both in the registry's directory.
std::string reason_of(const fs::FsError& e, const stdfs::path& path) {
  const std::string dir = path.parent_path().string();
  // The directory is found first so that a ": " inside its name is not taken for the separator. In
  // "write /x: y/d.json: No space left on device" the directory "/x: y" starts at 6 and the search
  // goes on from 11, past its colon.
  auto at = dir.empty() ? std::string::npos : e.message.find(dir);
  if (at == std::string::npos) at = 0;
  auto colon = e.message.find(": ", at + dir.size());
  return colon == std::string::npos ? e.message : e.message.substr(colon + 2);
}

std::string to_json(const DeviceMap& devices) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object().key("devices").begin_array();
  for (const auto& [key, d] : devices) {
    w.begin_object();
    w.key("device").value(key.to_hex());
    w.key("name").value(d.name);
    w.key("tags").begin_array();
    for (const std::string& t : d.tags) w.value(t);
    w.end_array();
    w.key("enrolled_at").value(d.enrolled_at);
    // The member is written for each device, with null for one that is not revoked.
    w.key("revoked_at");
    if (d.revoked_at) w.value(*d.revoked_at);
    else w.null();
    w.end_object();
  }
  w.end_array().end_object();
  return out;
}

}  // namespace

uint16_t OperatorEnrollmentError::code() const {
  switch (kind) {
    case OperatorEnrollmentErrorKind::NoOutstandingInvite: return 2;
    case OperatorEnrollmentErrorKind::Denied: return 7;
    case OperatorEnrollmentErrorKind::FloorZero:
    case OperatorEnrollmentErrorKind::Registry:
    // These three kinds share one code, so the number does not tell them apart; kind and message
    // do.
    case OperatorEnrollmentErrorKind::Revocations: return 6;
    // Passes on the code of the enrollment failure inside. An error that carries no inner kind is
    // reported as Token.
    case OperatorEnrollmentErrorKind::Enrollment: return rejection_code(enrollment.value_or(EnrollmentErrorKind::Token));
  }
  // The switch has no default, so a compiler with switch warnings on can point out a new kind that
  // is not handled here.
  bug("unknown OperatorEnrollmentErrorKind");
}

// Only for the three kinds whose text is the same each time. The others need a path, a detail or
// an inner error and have builders of their own; asking for one of them here ends in bug().
OperatorEnrollmentError operator_error(OperatorEnrollmentErrorKind kind) {
  OperatorEnrollmentError e;
  e.kind = kind;
  switch (kind) {
    case OperatorEnrollmentErrorKind::NoOutstandingInvite: e.message = "no outstanding invite matches this request"; break;
    case OperatorEnrollmentErrorKind::Denied: e.message = "enrollment denied by the operator"; break;
    case OperatorEnrollmentErrorKind::FloorZero:
      e.message = "revocation floor generation must be >= 1 (0 leaves the device fully authorized)";
      break;
    default: bug("operator_error(kind) is for the fixed-text kinds");
  }
  return e;
}

// Keeps the inner kind beside the message, because code() needs it to find the rejection code.
OperatorEnrollmentError operator_error(const EnrollmentError& inner) {
  OperatorEnrollmentError e;
  e.kind = OperatorEnrollmentErrorKind::Enrollment;
  e.enrollment = inner.kind;
  e.message = inner.message;
  return e;
}

// `corrupt` picks the wording and is also stored, so callers can tell content that does not parse
// (true) from a failed file operation (false) without reading the text.
OperatorEnrollmentError registry_error(bool corrupt, const stdfs::path& path, std::string_view detail) {
  OperatorEnrollmentError e;
  e.kind = OperatorEnrollmentErrorKind::Registry;
  e.corrupt = corrupt;
  e.message = (corrupt ? "device registry at " + path.string() + " is corrupt: "
                       : "device registry I/O at " + path.string() + ": ") +
              std::string(detail);
  return e;
}

// The length is measured after a lower-case 0x is dropped: 0x and 64 digits pass, while 0X and 64
// digits fail with "got 66". Positions in the error also count from after the prefix.
Result<EntityId, std::string> parse_device_id_hex(std::string_view text) {
  if (text.size() >= 2 && text.starts_with("0x")) text.remove_prefix(2);
  if (text.size() != 64) return fail("device id must be 64 hex chars, got " + std::to_string(text.size()));
  EntityId id;
  for (size_t i = 0; i < 64; ++i) {
    int v = hex_value(text[i]);
    if (v < 0) return fail("device id has non-hex char at " + std::to_string(i));
    // The even digit assigns the byte and the odd one fills its low half: "a7" gives a0, then a7.
    // As the first step is an assignment, old content of the byte does not matter.
    if (i % 2 == 0) id.bytes[i / 2] = static_cast<uint8_t>(v << 4);
    else id.bytes[i / 2] |= static_cast<uint8_t>(v);
  }
  return id;
}

// Decodes any even number of digits, so "1f" gives the one byte 31. Empty text, or 0x alone, gives
// an empty vector and not nullopt, so callers that need a certain length must check it themselves.
std::optional<std::vector<uint8_t>> decode_hex_key_0x(std::string_view text) {
  if (text.size() >= 2 && text.starts_with("0x")) text.remove_prefix(2);
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The lock is a file of its own because a save renames a new inode over the registry. A lock held
// on the registry itself would stay with the replaced inode, and the next writer would lock
// another one.
stdfs::path DeviceRegistry::lock_path(const stdfs::path& path) {
  stdfs::path p = path;
  p += ".lock";
  return p;
}

Result<DeviceMap, OperatorEnrollmentError> DeviceRegistry::load(const stdfs::path& path) {
  auto bytes = fs::read_private_file(path, SIZE_MAX);
  if (!bytes) {
    // A missing file is an empty registry, which lets the first update on a new path go through
    // like any other.
    if (bytes.error().kind == fs::FsErrorKind::NotFound) return DeviceMap{};
    return fail(registry_error(false, path, reason_of(bytes.error(), path)));
  }
  auto parsed = json::read<DeviceFile>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) return fail(registry_error(true, path, parsed.error().to_string()));
  DeviceMap out;
  for (FileDevice& f : parsed->devices) {
    auto id = parse_device_id_hex(f.device);
    // One bad id fails the whole load. If the entry were skipped, the next save would write the
    // registry back without that device.
    if (!id) return fail(registry_error(true, path, id.error()));
    // When an id is listed twice, the later entry replaces the earlier one.
    out[*id] = StoredDevice{*id, std::move(f.name), std::move(f.tags), f.enrolled_at, f.revoked_at};
  }
  return out;
}

stdfs::path DeviceRegistry::temp_path(const stdfs::path& path, long pid) {
  // Appended to the whole name, not put in place of the extension:
  // registries named a.json and a.bak in one directory lock different
  // files, so with a shared a.tmp.<pid> one save would unlink or rename the
  // other's devices.
  stdfs::path tmp = path;
  tmp += ".tmp." + std::to_string(pid);
  return tmp;
}

namespace {

// Builds "<op> <path>: <reason>", the shape reason_of cuts down: "create /d/devices.json.tmp.7:
// File exists" becomes "File exists".
fs::FsError io_failure(std::string_view op, const stdfs::path& p, int err) {
  return {fs::FsErrorKind::Io, std::string(op) + " " + p.string() + ": " + std::strerror(err)};
}

// Through "<name>.tmp.<pid>" beside the file:
// made fresh and owner-only (whatever was left or planted at the name goes
// first), written, synced, renamed over the file, the directory synced. A
// failure before the rename removes the temporary file: left, on a full
// disk it would hold the space, and a save of another process would never
// replace it.
Result<void, fs::FsError> replace_through_pid_temp(const stdfs::path& path, std::string_view data) {
  // A bare file name has no parent part, and the directory sync at the end needs a directory it
  // can open.
  const stdfs::path dir = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
  const stdfs::path tmp = DeviceRegistry::temp_path(path, static_cast<long>(::getpid()));
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(io_failure("remove", tmp, errno));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail(io_failure("create", tmp, errno));
  fs::File file(fd, tmp);
  Result<void, fs::FsError> done;
  // The umask can only narrow the creation mode; this makes it exact.
  if (::fchmod(fd, 0600) != 0) done = fail(io_failure("chmod", tmp, errno));
  // Each step runs only if those before it succeeded, so `done` keeps the first error. The sync
  // has to come before the rename: otherwise a crash could leave the registry's name on a file
  // whose data never reached the disk.
  if (done) done = file.write_all(data);
  if (done) done = file.sync();
  if (done) done = file.close();
  if (!done) {
    (void)file.close();
    ::unlink(tmp.c_str());
    return done;
  }
  if (auto renamed = fs::rename_file(tmp, path); !renamed) {
    ::unlink(tmp.c_str());
    return renamed;
  }
  // An error from here is returned although the new content is already in place. update deals with
  // that case by comparing and putting the old devices back.
  return fs::sync_directory(dir);
}

}  // namespace

// Takes no lock. The temporary name depends on the path and the pid alone, so two saves of one
// path in one process must not overlap, and a load followed by a save belongs inside update.
Result<void, OperatorEnrollmentError> DeviceRegistry::save(const stdfs::path& path, const DeviceMap& devices) {
  auto written = replace_through_pid_temp(path, to_json(devices));
  if (!written) return fail(registry_error(false, path, reason_of(written.error(), path)));
  return {};
}

// Runs `change` on the current devices under the lock and saves the result. When `change` returns
// false the file is left untouched and the call still succeeds, so a caller that must know the
// difference has to record it in a captured variable.
Result<void, OperatorEnrollmentError> DeviceRegistry::update(const stdfs::path& path,
                                                             const std::function<bool(DeviceMap&)>& change) {
  const stdfs::path dir = path.parent_path();
  // The lock file lives in the same directory, so the directory has to exist before the lock is
  // taken.
  if (!dir.empty()) {
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return fail(registry_error(false, path, ec.message()));
  }
  // Taken before the load: two writers that both read first would each save a map without the
  // other's change.
  auto lock = fs::FileLock::lock(lock_path(path));
  if (!lock) return fail(registry_error(false, path, lock.error().message));
  auto devices = load(path);
  if (!devices) return fail(devices.error());
  // Copied before `change` edits the map, since a failed save is compared with it and undone from
  // it.
  const DeviceMap before = *devices;
  if (!change(*devices)) return {};
  auto saved = save(path, *devices);
  if (!saved) {
    // A failure after the rename (the directory flush) leaves the new file
    // in place; put the old one back so a failed call changes nothing.
    if (auto now = load(path); now && *now != before) (void)save(path, before);
    return saved;
  }
  return {};
}

// Replaces the whole record. An entry without revoked_at therefore clears an earlier revocation;
// store_resolved is the call that carries it over.
Result<void, OperatorEnrollmentError> DeviceRegistry::upsert(const stdfs::path& path, const StoredDevice& entry) {
  return update(path, [&](DeviceMap& m) {
    m[entry.device] = entry;
    return true;
  });
}

// The result tells whether the device had a record. A missing device is no error, and revoking one
// again replaces the earlier time with `at`.
Result<bool, OperatorEnrollmentError> DeviceRegistry::revoke(const stdfs::path& path, const EntityId& device,
                                                            uint64_t at) {
  bool found = false;
  // Saved also when the device has no record, as the floor beside it was.
  auto done = update(path, [&](DeviceMap& m) {
    auto it = m.find(device);
    if (it != m.end()) {
      found = true;
      it->second.revoked_at = at;
    }
    return true;
  });
  if (!done) return fail(done.error());
  return found;
}

// False means there was no record to remove. The floors are in another file and stay as they are,
// so a device that is forgotten and enrolls again is still marked revoked by store_resolved.
Result<bool, OperatorEnrollmentError> DeviceRegistry::forget(const stdfs::path& path, const EntityId& device) {
  bool found = false;
  auto done = update(path, [&](DeviceMap& m) {
    found = m.erase(device) > 0;
    return true;  // saved also when nothing was removed
  });
  if (!done) return fail(done.error());
  return found;
}

// Stores `entry` with the revocation it has to carry and returns it as written, or nullopt when a
// renewal finds no record. For an entry enrolled at 90, a record revoked at 50 keeps 50, while a
// floor of 2 with no earlier revocation gives 90.
Result<std::optional<StoredDevice>, OperatorEnrollmentError> DeviceRegistry::store_resolved(
    const stdfs::path& registry, const stdfs::path& revocations, StoredDevice entry, bool renewal) {
  // The change function can only answer save or don't save, so a failure to read the floors is
  // carried out through this variable.
  std::optional<OperatorEnrollmentError> floors_error;
  bool stored = false;
  auto done = update(registry, [&](DeviceMap& m) {
    auto it = m.find(entry.device);
    // A renewal must not bring back a device that has been forgotten; a first enrollment goes on
    // and creates the record.
    if (it == m.end() && renewal) return false;
    // A revocation already on record settles the matter, with its original time, and the floors
    // are not read.
    if (it != m.end() && it->second.revoked_at) {
      entry.revoked_at = it->second.revoked_at;
    } else {
      auto floors = RevocationStore::load(revocations);
      // With the floors unreadable nothing is stored, as the device could otherwise go in as
      // active despite a floor.
      if (!floors) {
        floors_error = floors.error();
        return false;
      }
      // A floor of 0 revokes nothing, so it counts the same as having no floor.
      if (auto f = floors->find(entry.device); f != floors->end() && f->second != 0) {
        entry.revoked_at = entry.enrolled_at;
      }
    }
    m[entry.device] = entry;
    stored = true;
    return true;
  });
  if (!done) return fail(done.error());
  // Tested before `stored`: update succeeds in this case too, and the failure would otherwise come
  // out as an unknown device.
  if (floors_error) return fail(std::move(*floors_error));
  if (!stored) return std::optional<StoredDevice>();
  return std::optional<StoredDevice>(std::move(entry));
}

namespace {

OperatorEnrollmentError revocations_io(const stdfs::path& path, std::string_view detail) {
  OperatorEnrollmentError e;
  e.kind = OperatorEnrollmentErrorKind::Revocations;
  e.message = "revocation store I/O at " + path.string() + ": " + std::string(detail);
  return e;
}

}  // namespace

// Sets the issuer's floor to the higher of the old and new generation, under a lock of its own
// beside the store. The file is written again even when the floor does not move.
Result<void, OperatorEnrollmentError> RevocationStore::raise_floor(const stdfs::path& path, const EntityId& issuer,
                                                                  uint32_t generation) {
  const stdfs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return fail(revocations_io(path, ec.message()));
  }
  stdfs::path lock_file = path;
  lock_file += ".lock";
  auto lock = fs::FileLock::lock(lock_file);
  if (!lock) return fail(revocations_io(path, lock.error().message));
  auto floors = load(path);
  if (!floors) return fail(floors.error());
  // An issuer not yet listed starts at 0 here. A floor of 5 raised to 3 stays 5, and a new issuer
  // raised to 2 gets 2, so a late or repeated call cannot lower a floor.
  uint32_t& floor = (*floors)[issuer];
  floor = std::max(floor, generation);
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object().key("floors").begin_array();
  for (const auto& [key, g] : *floors) w.begin_object().key("issuer").value(key.to_hex()).key("generation").value(g).end_object();
  w.end_array().end_object();
  // Through the whole name plus ".tmp.<pid>", as the registry saves: two
  // stores of one stem raised at once would share a name with the extension
  // replaced, and one's rename would carry the other's floors.
  auto written = replace_secret_file(path, out, DeviceRegistry::temp_path(path, static_cast<long>(::getpid())));
  if (!written) return fail(revocations_io(path, reason_of(written.error(), path)));
  return {};
}

// Translates the reader's error into this module's type, keeping its message and whether the
// content was corrupt. A read that succeeds without a map counts as no floors at all.
Result<std::map<EntityId, uint32_t>, OperatorEnrollmentError> RevocationStore::load(const stdfs::path& path) {
  auto read = identity::read_revocation_file(path);
  if (!read) {
    OperatorEnrollmentError e;
    e.kind = OperatorEnrollmentErrorKind::Revocations;
    e.corrupt = read.error().kind == identity::RevocationFileErrorKind::Corrupt;
    e.message = read.error().message;
    return fail(std::move(e));
  }
  return read->value_or(std::map<EntityId, uint32_t>{});
}

}  // namespace orv::sdk
