/*
 * Loads, changes and saves the pin file, with a companion file as the lock between writers. A
 * transaction takes the PinStoreLock first, and locked_step then loads a snapshot, applies one
 * verb and writes the whole map back. Neither load nor save takes the lock, so code that changes a
 * store without transact or transact_blocking has to hold it from before the load until after the
 * save. Ownership and mode rules sit in stat_refusal, which serves the directory, the pin file and
 * the lock file alike. Text that cannot be decoded is reported as Corrupt, all other failures as
 * Io.
 */
#include "sdk/pin_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/async.h"
#include "common/json.h"
#include "common/user_dirs.h"

namespace orv::sdk {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kPinFileName = "mcp-pins.json";
constexpr std::string_view kStoreDirName = "orv-mesh";

std::string os_text(int code) { return fio::IoError::os(code).to_string(); }

// A bare file name has an empty parent path, which the system calls below cannot use, so it
// becomes the current directory.
stdfs::path dir_of(const stdfs::path& p) {
  stdfs::path parent = p.parent_path();
  return parent.empty() ? stdfs::path(".") : parent;
}

std::string mode_text(mode_t mode) {
  char buf[8];
  // The mask drops the file type bits: a regular file's 0100664 prints as 0664.
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Why an open file or directory may not hold consent decisions, or empty.
std::string stat_refusal(const struct stat& st, bool want_dir) {
  // Type, owner and mode are tested in this order and the first failure is the one reported.
  if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return want_dir ? "is not a directory" : "is not a regular file";
  }
  uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return "is owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " + std::to_string(me) + ")";
  }
  // Only the write bits decide: 0644 passes, 0664 is refused.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "is writable by group or others (mode " + mode_text(st.st_mode) + ")";
  return {};
}

// The directory that holds the store must belong to this user and be
// writable by nobody else, or another user could swap the file.
Result<void, PinStoreError> check_dir(const stdfs::path& pin_path, const stdfs::path& dir) {
  struct stat st{};
  // stat follows links, so a directory reached through a link is judged by its target.
  if (::stat(dir.c_str(), &st) != 0) {
    return fail(PinStoreError::io(pin_path, "directory " + dir.string() + ": " + os_text(errno)));
  }
  if (std::string why = stat_refusal(st, true); !why.empty()) {
    return fail(PinStoreError::io(pin_path, "directory " + dir.string() + " " + why));
  }
  return {};
}

// The file's metadata, read on the open handle, when it may hold consent
// decisions.
Result<struct stat, PinStoreError> check_file(const stdfs::path& shown, const fio::File& f) {
  struct stat st{};
  // Asking the handle and not the name ties the answer to the very file that is read or locked
  // afterwards, even if the name is replaced meanwhile.
  if (::fstat(f.fd(), &st) != 0) return fail(PinStoreError::io(shown, os_text(errno)));
  if (std::string why = stat_refusal(st, false); !why.empty()) return fail(PinStoreError::io(shown, "the file " + why));
  return st;
}

std::string open_failure(int code) {
  // With O_NOFOLLOW, ELOOP is how open reports a link at the last part of the path.
  if (code == ELOOP) return "the file is a symbolic link";
  return os_text(code);
}

// Creates `dir` and its missing ancestors, each 0700 and flushed into its
// parent.
Result<void, fio::IoError> create_private_dirs(const stdfs::path& dir) {
  std::vector<stdfs::path> missing;
  // Climbs from the wanted directory until something exists or a relative path runs out,
  // collecting the innermost directory first.
  for (stdfs::path p = dir; !p.empty() && fio::kind_of(p, true) == fio::Kind::Missing; p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so without this stop the loop would not end.
    if (p == p.parent_path()) break;
  }
  // Reversed so that parents come first: if only a exists for a/b/c, the list holds a/b/c and a/b,
  // and a/b is made before a/b/c.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      // Another process may have created the directory since the look above. That counts as
      // success, but something other than a directory at the name does not.
      if (errno == EEXIST && fio::kind_of(*it, true) == fio::Kind::Directory) continue;
      return fail(fio::IoError::os(errno));
    }
    // A new directory entry survives a crash only once its parent has been flushed.
    if (auto s = fio::sync_dir(dir_of(*it)); !s) return fail(std::move(s.error()));
  }
  return {};
}

// Words a value for the "invalid type" messages: scalars are shown with their value, arrays and
// objects only by kind.
std::string describe(const json::Value& v) {
  using K = json::Value::Kind;
  switch (v.kind()) {
    case K::Null:
      return "null";
    case K::Bool:
      return std::string("boolean `") + (*v.as_bool() ? "true" : "false") + "`";
    case K::Unsigned:
    case K::Signed:
      return "integer `" + json::to_string(v) + "`";
    case K::Float:
      return "floating point `" + json::to_string(v) + "`";
    case K::String:
      return "string " + json::to_string(v);
    case K::Array:
      return "sequence";
    case K::Object:
      return "map";
  }
  return "value";
}

// A decoding error with its byte offset. It becomes line and column only in at(), because decode
// works on the value tree and does not have the text.
struct Fault {
  std::string message;
  std::size_t offset;
};

std::string at(std::string_view text, const Fault& f) {
  // Clamped so that an offset past the end still gives a position within the text.
  json::Position pos = json::position_of(text, std::min(f.offset, text.size()));
  return f.message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

// The one member named `key`, or a duplicate-field fault.
Result<const json::Value*, Fault> unique_member(const json::Object& obj, std::string_view key) {
  // Null on success means the member is absent, and the caller decides whether that matters. The
  // pointer leads into the parsed document and is valid only as long as that lives.
  const json::Value* found = nullptr;
  for (const json::Member& m : obj) {
    if (m.key != key) continue;
    // The scan goes on after the first match because only a full pass can rule out a second one.
    if (found) return fail(Fault{"duplicate field `" + std::string(key) + "`", m.key_span.end});
    found = &m.value;
  }
  return found;
}

// Turns the value tree into the map, stopping at the first fault, so one bad entry refuses the
// whole file. Members with other names are ignored here and, since a save writes only the map, are
// gone after the next one.
Result<PinMap, Fault> decode(const json::Value& root) {
  const json::Object* top = root.as_object();
  if (!top) return fail(Fault{"invalid type: " + describe(root) + ", expected struct PinFile", root.span().end});
  auto pins = unique_member(*top, "pins");
  if (!pins) return fail(std::move(pins.error()));
  PinMap out;
  // An object without "pins" is an empty store, while "pins": null is a fault, because the member
  // exists and is not an array.
  if (!*pins) return out;
  const json::Array* list = (*pins)->as_array();
  if (!list) return fail(Fault{"invalid type: " + describe(**pins) + ", expected a sequence", (*pins)->span().end});
  // Later entries win over earlier ones with the same key.
  for (const json::Value& entry : *list) {
    const json::Object* obj = entry.as_object();
    if (!obj) return fail(Fault{"invalid type: " + describe(entry) + ", expected struct StoredPin", entry.span().end});
    auto cap = unique_member(*obj, "cap_id");
    if (!cap) return fail(std::move(cap.error()));
    auto state = unique_member(*obj, "state");
    if (!state) return fail(std::move(state.error()));
    // Tested after both lookups, so a duplicated field is reported ahead of a missing one.
    if (!*cap) return fail(Fault{"missing field `cap_id`", entry.span().end});
    if (!*state) return fail(Fault{"missing field `state`", entry.span().end});
    const std::string* key = (*cap)->as_string();
    if (!key) return fail(Fault{"invalid type: " + describe(**cap) + ", expected a string", (*cap)->span().end});
    const std::string* st = (*state)->as_string();
    if (!st) {
      return fail(Fault{"invalid type: " + describe(**state) + ", expected `pending` or `approved`",
                        (*state)->span().end});
    }
    PinState s;
    if (*st == "pending") s = PinState::Pending;
    else if (*st == "approved") s = PinState::Approved;
    else {
      return fail(Fault{"unknown variant `" + *st + "`, expected `pending` or `approved`", (*state)->span().end});
    }
    // If a key is listed as approved and then as pending, it ends up pending.
    out.insert_or_assign(*key, s);
  }
  return out;
}

// Removes `p`, ignoring the outcome (a save's clean-up).
void discard(const stdfs::path& p) { (void)fio::remove_file(p); }

}  // namespace

// decode accepts exactly these two words, so a change here must be made there too or saved files
// no longer load.
std::string_view pin_state_text(PinState s) { return s == PinState::Approved ? "approved" : "pending"; }

PinStoreError PinStoreError::io(const stdfs::path& p, std::string message) {
  return PinStoreError{PinStoreErrorKind::Io, p.string(), std::move(message)};
}

PinStoreError PinStoreError::corrupt(const stdfs::path& p, std::string message) {
  return PinStoreError{PinStoreErrorKind::Corrupt, p.string(), std::move(message)};
}

std::string PinStoreError::to_string() const {
  if (kind == PinStoreErrorKind::Corrupt) return "pin store at " + path + " is corrupt: " + message;
  return "pin store I/O error at " + path + ": " + message;
}

// Writes what parse_pin_file reads back. Keys are quoted as they stand, without being parsed as
// ids, so unreadable ones survive a load and save. The text has no final newline.
std::string serialize_pin_file(const PinMap& pins) {
  std::string out = "{\n  \"pins\": [";
  if (pins.empty()) {
    out += "]\n}";
    return out;
  }
  bool first = true;
  for (const auto& [key, state] : pins) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "    {\n      \"cap_id\": ";
    json::append_quoted(out, key);
    out += ",\n      \"state\": \"";
    out += pin_state_text(state);
    out += "\"\n    }";
  }
  out += "\n  ]\n}";
  return out;
}

Result<PinMap, std::string> parse_pin_file(std::string_view text) {
  json::ParseOptions opts;
  // Repeated keys are kept by the parser so that unique_member can see and refuse them, instead of
  // one silently winning.
  opts.duplicates = json::DuplicateKeys::KeepAll;
  auto doc = json::parse(text, opts);
  if (!doc) return fail(doc.error().to_string());
  auto pins = decode(*doc);
  if (!pins) return fail(at(text, pins.error()));
  return std::move(*pins);
}

stdfs::path pin_temp_path(const stdfs::path& pin_path, long pid) {
  // Appended to the whole name, not put in place of the extension: stores
  // named a.json and a.bak in one directory lock different files, so with
  // a shared a.tmp.<pid> one save would unlink or rename the other's data.
  stdfs::path tmp = pin_path;
  // For mcp-pins.json and pid 42 this gives mcp-pins.json.tmp.42, beside the target so that the
  // rename stays within one directory. The pid separates processes only; saves inside one process
  // share the name and depend on the lock.
  tmp += ".tmp." + std::to_string(pid);
  return tmp;
}

// The lock needs a file of its own because a save renames a new file over the pin file. A lock on
// the pin file would stay with the replaced one and not hold off a writer that opens the new one.
stdfs::path pin_lock_path(const stdfs::path& pin_path) {
  stdfs::path lock = pin_path;
  lock += ".lock";
  return lock;
}

std::optional<stdfs::path> default_pin_store_path() {
  auto base = user_local_data_dir();
  if (!base) base = user_home_dir();
  if (!base) return std::nullopt;
  return *base / kStoreDirName / kPinFileName;
}

Result<PinStore, PinStoreError> PinStore::load(const stdfs::path& path) {
  PinStore store{path, {}};
  // O_NONBLOCK: a FIFO planted at the name must not hang the open.
  auto file = fio::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    // Returned before the directory check, so a store whose directory does not exist yet also
    // loads as empty.
    if (file.error().code == ENOENT) return store;
    return fail(PinStoreError::io(path, open_failure(file.error().code)));
  }
  // The file and then its directory are checked before a byte is read, so refused contents never
  // reach the parser.
  auto st = check_file(path, *file);
  if (!st) return fail(std::move(st.error()));
  if (auto ok = check_dir(path, dir_of(path)); !ok) return fail(std::move(ok.error()));
  auto bytes = file->read_to_end();
  if (!bytes) return fail(PinStoreError::io(path, bytes.error().to_string()));
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto pins = parse_pin_file(text);
  if (!pins) return fail(PinStoreError::corrupt(path, std::move(pins.error())));
  store.pins = std::move(*pins);
  return store;
}

// Writes a temporary file, flushes it, renames it over the target and flushes the directory. Up to
// the rename a failure leaves the previous file as it was; if only the last flush fails, the error
// is returned although the new file is already in place.
Result<void, PinStoreError> PinStore::save() const {
  stdfs::path dir = dir_of(path);
  // Directories come first because check_dir fails on a missing one, as on the first save.
  if (auto made = create_private_dirs(dir); !made) return fail(PinStoreError::io(path, made.error().to_string()));
  if (auto ok = check_dir(path, dir); !ok) return fail(std::move(ok.error()));
  std::string text = serialize_pin_file(pins);
  stdfs::path tmp = pin_temp_path(path, static_cast<long>(::getpid()));
  // A stale temporary file (a crash mid-save) or anything planted at its
  // name goes first: the new one is made fresh, never opened through a link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(PinStoreError::io(path, os_text(errno)));
  // O_EXCL makes the open fail if the name has been taken again since the unlink, so the data goes
  // only into a file created here.
  auto file = fio::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file) return fail(PinStoreError::io(path, file.error().to_string()));
  // Common exit for failures while the temporary file is open: it is closed and removed so that no
  // partial copy stays behind.
  auto failed = [&](const fio::IoError& e) {
    file->close();
    discard(tmp);
    return fail(PinStoreError::io(path, e.to_string()));
  };
  if (text.empty()) return failed(fio::IoError::custom("failed to write whole buffer"));
  if (auto w = file->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); !w) {
    return failed(w.error());
  }
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose data
  // was never written out.
  if (auto s = file->sync(); !s) return failed(s.error());
  file->close();
  if (auto r = fio::rename(tmp, path); !r) {
    discard(tmp);
    return fail(PinStoreError::io(path, r.error().to_string()));
  }
  // The new name must be on stable storage before the transaction returns.
  if (auto s = fio::sync_dir(dir); !s) return fail(PinStoreError::io(path, s.error().to_string()));
  return {};
}

PinState PinStore::request(const CapabilityId& id) {
  // try_emplace leaves an existing entry alone, so asking again does not turn an approved pin back
  // to pending.
  auto [it, inserted] = pins.try_emplace(id.display(), PinState::Pending);
  return it->second;
}

bool PinStore::approve(const CapabilityId& id) {
  auto [it, inserted] = pins.try_emplace(id.display(), PinState::Approved);
  // A new entry counts as a change, and so does pending to approved; approving twice returns false
  // the second time.
  if (inserted) return true;
  bool changed = it->second != PinState::Approved;
  it->second = PinState::Approved;
  return changed;
}

// The entry is erased and no refusal is recorded, so a later request starts again as pending.
bool PinStore::reject(const CapabilityId& id) { return pins.erase(id.display()) > 0; }

bool PinStore::is_approved(const CapabilityId& id) const {
  auto it = pins.find(id.display());
  // An id without an entry is not approved, the same as a pending one.
  return it != pins.end() && it->second == PinState::Approved;
}

std::optional<PinState> PinStore::state(const CapabilityId& id) const {
  auto it = pins.find(id.display());
  if (it == pins.end()) return std::nullopt;
  return it->second;
}

std::vector<CapabilityId> PinStore::ids_in_state(PinState s) const {
  std::vector<CapabilityId> out;
  for (const auto& [key, state] : pins) {
    if (state != s) continue;
    if (auto id = CapabilityId::parse(key)) out.push_back(std::move(*id));
  }
  std::stable_sort(out.begin(), out.end(), display_less);
  return out;
}

std::vector<std::pair<std::string, PinState>> PinStore::list() const {
  std::vector<std::pair<std::string, PinState>> out;
  for (const auto& [key, state] : pins) {
    if (auto id = CapabilityId::parse(key)) out.emplace_back(id->display(), state);
  }
  // Different keys can parse to ids with the same display form, so ties are settled by state text,
  // which puts "approved" before "pending".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return pin_state_text(a.second) < pin_state_text(b.second);
  });
  return out;
}

Result<std::optional<PinStoreLock>, PinStoreError> PinStoreLock::try_acquire(const stdfs::path& pin_path) {
  stdfs::path lock = pin_lock_path(pin_path);
  stdfs::path dir = dir_of(lock);
  // The same preparation as in save, because the lock is taken before the store has ever been
  // written.
  if (auto made = create_private_dirs(dir); !made) return fail(PinStoreError::io(lock, made.error().to_string()));
  if (auto ok = check_dir(lock, dir); !ok) return fail(std::move(ok.error()));
  auto file = fio::open(lock, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!file) return fail(PinStoreError::io(lock, open_failure(file.error().code)));
  if (auto ok = check_file(lock, *file); !ok) return fail(std::move(ok.error()));
  if (auto locked = file->try_lock_exclusive(); !locked) {
    // Only this code means that someone else holds the lock. Other failures are returned as
    // errors, which ends the retry loops instead of keeping them waiting.
    if (locked.error().code == EWOULDBLOCK) return std::optional<PinStoreLock>();
    return fail(PinStoreError::io(lock, locked.error().to_string()));
  }
  // The open handle moves into the result, and the lock lasts as long as that object does.
  return std::optional<PinStoreLock>(PinStoreLock(std::move(*file)));
}

// There is no overall time limit: the loop ends with the lock or with the first real error.
Result<PinStoreLock, PinStoreError> PinStoreLock::acquire_blocking(const stdfs::path& pin_path) {
  auto delay = kFirstRetry;
  for (;;) {
    auto got = try_acquire(pin_path);
    if (!got) return fail(std::move(got.error()));
    if (*got) return std::move(**got);
    std::this_thread::sleep_for(delay);
    // Pauses run 1, 2, 4, 8, 16, 32 and then 50, since 64 is over the cap.
    delay = next_retry(delay);
  }
}

// The path is taken by value so that the coroutine owns it across its suspensions.
asio::awaitable<Result<PinStoreLock, PinStoreError>> PinStoreLock::acquire(stdfs::path pin_path) {
  auto delay = kFirstRetry;
  for (;;) {
    // Built anew each round with its own copy of the path, because the job is moved away and a
    // further attempt may follow. It runs on the blocking pool since it makes file system calls.
    auto attempt = [p = pin_path] { return try_acquire(p); };
    auto got = co_await spawn_blocking(std::move(attempt));
    if (!got) co_return fail(std::move(got.error()));
    if (*got) co_return std::move(**got);
    co_await sleep_for(delay);
    delay = next_retry(delay);
  }
}

// Which result fields mean something depends on the verb. A request leaves changed false even when
// it adds an entry, and a reject leaves state at its default Pending.
PinVerbResult apply_pin_verb(PinStore& store, PinVerb verb, const CapabilityId& id) {
  PinVerbResult r;
  switch (verb) {
    case PinVerb::Request:
      r.state = store.request(id);
      break;
    case PinVerb::Approve:
      r.changed = store.approve(id);
      r.state = PinState::Approved;
      break;
    case PinVerb::Reject:
      r.changed = store.reject(id);
      break;
  }
  return r;
}

namespace {
// Load, apply, save, with the lock held by the caller.
Result<PinVerbResult, PinStoreError> locked_step(const stdfs::path& path, PinVerb verb, const CapabilityId& id) {
  // Loaded only now that the lock is held, so the verb acts on what the previous transaction
  // wrote.
  auto store = PinStore::load(path);
  // A store that cannot be read or decoded ends the transaction here, before save could replace it
  // with a nearly empty one.
  if (!store) return fail(std::move(store.error()));
  PinVerbResult r = apply_pin_verb(*store, verb, id);
  // Saves even if the verb changed nothing: rejecting an unknown id still rewrites the file, or
  // creates it.
  if (auto saved = store->save(); !saved) return fail(std::move(saved.error()));
  return r;
}
}  // namespace

Result<PinVerbResult, PinStoreError> transact_blocking(const stdfs::path& path, PinVerb verb, const CapabilityId& id) {
  // The local lock lives until the function returns, so it covers the load as well as the save.
  auto lock = PinStoreLock::acquire_blocking(path);
  if (!lock) return fail(std::move(lock.error()));
  return locked_step(path, verb, id);
}

asio::awaitable<Result<PinVerbResult, PinStoreError>> transact(stdfs::path path, PinVerb verb, CapabilityId id) {
  // Passes a copy of the path, as the original is moved into the job below.
  auto lock = co_await PinStoreLock::acquire(path);
  if (!lock) co_return fail(std::move(lock.error()));
  // The lock travels with the job: it is released when the file work ends,
  // even if this task is cancelled meanwhile.
  auto job = [p = std::move(path), verb, i = std::move(id), held = std::make_shared<PinStoreLock>(std::move(*lock))] {
    // Works on the job's own path and id, since the coroutine's may be gone by the time this runs.
    return locked_step(p, verb, i);
  };
  co_return co_await spawn_blocking(std::move(job));
}

}  // namespace orv::sdk
