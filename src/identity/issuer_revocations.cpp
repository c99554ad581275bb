#include "identity/issuer_revocations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/json_record.h"

namespace orv::identity {
namespace {

struct FileFloor {
  std::string issuer;
  uint32_t generation = 0;
};
struct RevocationFile {
  std::vector<FileFloor> floors;
};

void decode_json(const json::Node& n, FileFloor& out) {
  json::RecordReader r(n, "struct FileFloor", 2);
  out.issuer = r.required<std::string>("issuer");
  out.generation = r.required<uint32_t>("generation");
}

void decode_json(const json::Node& n, RevocationFile& out) {
  json::RecordReader r(n, "struct RevocationFile", 1);
  out.floors = r.required<std::vector<FileFloor>>("floors");
}

RevocationFileError file_error(RevocationFileErrorKind kind, std::string message) {
  RevocationFileError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<EntityId, std::string> parse_issuer_hex(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  // The text is UTF-8: its length and a bad character's place are counted
  // in characters, as whoever wrote the file counts them.
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars != 64) return fail("issuer must be 64 hex chars, got " + std::to_string(chars));
  EntityId id;
  // Every character before the first that is not a hex digit is one byte.
  for (size_t i = 0; i < 64; ++i) {
    int v = hex_value(text[i]);
    if (v < 0) return fail("issuer has non-hex char at " + std::to_string(i));
    if (i % 2 == 0) {
      id.bytes[i / 2] = static_cast<uint8_t>(v << 4);
    } else {
      id.bytes[i / 2] |= static_cast<uint8_t>(v);
    }
  }
  return id;
}

uint32_t IssuerRevocations::floor(const EntityId& issuer) const {
  std::shared_lock lock(mu_);
  auto it = floors_.find(issuer);
  return it == floors_.end() ? 0 : it->second;
}

void IssuerRevocations::raise(const EntityId& issuer, uint32_t generation) {
  std::unique_lock lock(mu_);
  auto [it, inserted] = floors_.emplace(issuer, generation);
  if (!inserted && it->second < generation) it->second = generation;
}

Result<std::optional<std::map<EntityId, uint32_t>>, RevocationFileError> read_revocation_file(
    const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto io = [&](int e) {
    return fail(file_error(RevocationFileErrorKind::Io, "revocation store I/O at " + shown + ": " + std::strerror(e)));
  };
  // O_NONBLOCK: a FIFO put in the store's place must not hold the open
  // until a writer comes; only a regular file is read below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::map<EntityId, uint32_t>>();
    return io(errno);
  }
  // Floors decide who is cut off: a file someone else could have written is
  // not trusted to say "nothing revoked".
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return io(e);
  }
  // A FIFO or a device read to its end would hang or fill the memory.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return io(EISDIR);
    return fail(file_error(RevocationFileErrorKind::Io, "revocation store I/O at " + shown + ": not a regular file"));
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(file_error(RevocationFileErrorKind::Io,
                           "revocation store I/O at " + shown + ": " +
                               (st.st_uid != ::geteuid()
                                    ? "owned by uid " + std::to_string(st.st_uid) + ", not by this user"
                                    : std::string("writable by group or others (mode ") + mode + ")")));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return io(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto corrupt = [&](const std::string& detail) {
    return fail(file_error(RevocationFileErrorKind::Corrupt, "revocation store at " + shown + " is corrupt: " + detail));
  };
  auto parsed = json::read<RevocationFile>(text);
  if (!parsed) return corrupt(parsed.error().to_string());
  std::map<EntityId, uint32_t> floors;
  for (const FileFloor& f : parsed->floors) {
    auto issuer = parse_issuer_hex(f.issuer);
    if (!issuer) return corrupt(issuer.error());
    auto [it, inserted] = floors.emplace(*issuer, f.generation);
    if (!inserted) it->second = std::max(it->second, f.generation);
  }
  return std::optional(std::move(floors));
}

}  // namespace orv::identity
