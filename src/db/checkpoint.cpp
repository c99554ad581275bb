/*
 * Saves a model's state for one channel in a single file and reads it back for the origin that
 * wrote it. Loading and publishing both begin by turning the channel name into a file path, a step
 * that also opens the channel. Publishing then runs a complete load, builds the new record in
 * memory and hands it to the atomic writer. A channel without persistence comes out of both as an
 * empty success, so callers must tell "no value" from an error.
 */
#include "db/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/codec.h"
#include "common/fs.h"
#include "common/file_io.h"
#include "db/event.h"
#include "identity/authority_file.h"
#include "wire/channel_name.h"

namespace orv::db {

using redex::RedexError;

namespace {

// Takes the code as an argument so that errno is read before the string work here can change it.
// On Linux ENOENT ends in "(os error 2)".
RedexError io_errno(int err) {
  return RedexError::io(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

}  // namespace

Result<std::optional<std::filesystem::path>, RedexError> DaduzoCheckpoint::path(redex::Redex& redex,
                                                                                std::string_view channel,
                                                                                const redex::RedexFileConfig& config) {
  if (!config.persistent) return std::optional<std::filesystem::path>{};
  auto name = wire::ChannelName::parse(channel);
  if (!name) return fail(RedexError::channel(std::string(channel)));
  // A channel that cannot be opened gets no path: its open error is returned before the directory
  // is looked at. The handle is dropped at the end of this statement.
  if (auto file = redex.open_file(*name, config); !file) return fail(std::move(file.error()));
  const auto& dir = redex.persistent_dir();
  if (!dir) return fail(RedexError::channel("persistent checkpoint requires a persistent directory"));
  std::filesystem::path p = *dir;
  // Each part of the name becomes one directory level. For "daduzo/tasks" the slash at 6 gives
  // "daduzo" and start 7; no further slash is found, so "tasks" runs to 12, and start 13 ends the
  // loop.
  size_t start = 0;
  while (start <= channel.size()) {
    size_t slash = channel.find('/', start);
    if (slash == std::string_view::npos) slash = channel.size();
    p /= std::string(channel.substr(start, slash - start));
    start = slash + 1;
  }
  return std::optional<std::filesystem::path>(p / "daduzo.snapshot");
}

std::vector<uint8_t> DaduzoCheckpoint::encode(uint64_t origin_hash, std::span<const uint8_t> state) {
  std::vector<uint8_t> out;
  out.reserve(state.size() + 24);
  out.push_back(1);
  put_varint(out, origin_hash);
  put_varint(out, state.size());
  out.insert(out.end(), state.begin(), state.end());
  // The tag of an absent last_seq; decode reads it as an option, so the byte must be there even
  // with no position to store.
  out.push_back(0);
  return out;
}

Result<DaduzoCheckpoint, RedexError> DaduzoCheckpoint::decode(std::span<const uint8_t> bytes, uint64_t origin_hash) {
  codec::Reader r(bytes);
  auto bad = [](const CodecError& e) { return RedexError::decode("DaduZO checkpoint: " + e.message); };
  auto version = r.u8();
  if (!version) return fail(bad(version.error()));
  auto origin = r.u64();
  if (!origin) return fail(bad(origin.error()));
  auto state = r.bytes();
  if (!state) return fail(bad(state.error()));
  auto last = r.option([](codec::Reader& rr) { return rr.u64(); });
  if (!last) return fail(bad(last.error()));
  // Compared only after all four fields have been read, so a truncated record reports the codec's
  // error even when its version or origin is also wrong.
  if (*version != 1 || *origin != origin_hash) {
    return fail(RedexError::decode("DaduZO checkpoint version or origin mismatch"));
  }
  return DaduzoCheckpoint{std::move(*state), *last};
}

Result<std::optional<DaduzoCheckpoint>, RedexError> DaduzoCheckpoint::load(redex::Redex& redex,
                                                                            std::string_view channel,
                                                                            const redex::RedexFileConfig& config,
                                                                            uint64_t origin_hash) {
  auto p = path(redex, channel, config);
  if (!p) return fail(std::move(p.error()));
  if (!*p) return std::optional<DaduzoCheckpoint>{};
  // A publish cut short by the death of its process left its temporary
  // file beside the checkpoint; nothing else would ever remove it.
  orv::fs::remove_temps_of_dead_writers(**p);
  int fd = ::open((*p)->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file yet is the normal state before the first publish, hence an empty success; other open
    // failures are errors.
    if (errno == ENOENT) return std::optional<DaduzoCheckpoint>{};
    return fail(io_errno(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(io_errno(errno));
  // Looked at before anything is read, so a huge (or sparse) file costs
  // no memory.
  if (static_cast<uint64_t>(st.st_size) > kCheckpointCeiling) {
    return fail(RedexError::decode("DaduZO checkpoint exceeds size ceiling"));
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_errno(errno));
    }
    if (n == 0) break;
    // The size from fstat is only a snapshot, and the file may grow while it is read. Checking
    // before the insert keeps the buffer from passing the ceiling.
    if (bytes.size() + static_cast<size_t>(n) > kCheckpointCeiling) {
      return fail(RedexError::decode("DaduZO checkpoint exceeds size ceiling"));
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  auto cp = decode(bytes, origin_hash);
  if (!cp) return fail(std::move(cp.error()));
  return std::optional<DaduzoCheckpoint>(std::move(*cp));
}

Result<std::optional<uint64_t>, RedexError> DaduzoCheckpoint::publish(redex::Redex& redex, std::string_view channel,
                                                                       const redex::RedexFileConfig& config,
                                                                       uint64_t origin_hash,
                                                                       std::span<const uint8_t> state) {
  auto p = path(redex, channel, config);
  if (!p) return fail(std::move(p.error()));
  if (!*p) return std::optional<uint64_t>{};
  // The loaded value is dropped; only failure matters. A file that does not decode, or that
  // carries another origin, stops the publish here instead of being overwritten.
  if (auto existing = load(redex, channel, config, origin_hash); !existing) return fail(std::move(existing.error()));
  auto record = encode(origin_hash, state);
  if (record.size() > kCheckpointCeiling) return fail(RedexError::encode("DaduZO checkpoint exceeds size ceiling"));
  auto outcome = identity::write_file_atomically(**p, record);
  switch (outcome.kind) {
    case identity::WriteOutcomeKind::NotPublished:
      return fail(RedexError::io(outcome.message));
    // An error although the new record has already replaced the old one, so a caller must not take
    // failure to mean that the previous checkpoint is still there.
    case identity::WriteOutcomeKind::PublishedUnproven:
      return fail(RedexError::encode(kCheckpointDurabilityText));
    case identity::WriteOutcomeKind::Published:
      break;
  }
  return std::optional<uint64_t>{};
}

}  // namespace orv::db
