// Recovery reads channel files that a crash, a full disk or another program
// may have left in any state: whatever the bytes, the open succeeds or
// reports an error, and what it keeps is consistent with the files it
// leaves behind (a second open keeps the same events).
//
// Input: byte 0 picks the generation directory (1 to 3), bytes 1-2 the
// manifest's length (up to 32), bytes 3-4 and 5-6 the lengths of "idx" and
// "ts" (little-endian), then the manifest, "idx" and "ts" bytes; the rest is
// "dat".
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/error.h"
#include "fuzz_target.h"
#include "redex/disk.h"

namespace {

namespace fs = std::filesystem;
using orv::redex::RedexDisk;

void put(const fs::path& p, const uint8_t* data, size_t n) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}

const fs::path& root() {
  static const fs::path r = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path p = base / ("orv-redex-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return r;
}

void check(const RedexDisk::Recovered& r) {
  for (size_t i = 0; i + 1 < r.entries.size(); ++i) {
    if (r.entries[i].seq >= r.entries[i + 1].seq) orv::bug("seqs out of order after recovery");
  }
  for (const auto& e : r.entries) {
    if (e.is_inline()) {
      if (!orv::redex::checksum_matches(e.checksum_word, e.inline_payload())) orv::bug("bad inline record kept");
      continue;
    }
    if (uint64_t(e.payload_offset) + e.payload_len > r.dat_len) orv::bug("record past the payload kept");
    auto bytes = r.disk->read_payloads(e.payload_offset, e.payload_len);
    if (!bytes) orv::bug("a kept record's payload cannot be read");
    if (!orv::redex::checksum_matches(e.checksum_word, bytes->span())) orv::bug("bad heap record kept");
  }
  if (r.timestamps && r.timestamps->size() != r.entries.size()) orv::bug("timestamps do not match the records");
  fs::path gen = r.disk->generation_path();
  if (fs::file_size(gen / "dat") != r.dat_len) orv::bug("dat and the channel's length differ");
  uint64_t idx_size = fs::file_size(gen / "idx");
  if (idx_size < orv::redex::kIdxHeaderSize || (idx_size - orv::redex::kIdxHeaderSize) % orv::redex::kIdxRecordSize != 0) {
    orv::bug("a partial index record left");
  }
}

}  // namespace

ORV_FUZZ_TARGET(redex_recovery_fuzz, data, size) {
  if (size < 7) return 0;
  uint32_t gen = 1 + data[0] % 3;
  size_t manifest_len = std::min<size_t>(data[1] | (data[2] << 8), 32);
  size_t idx_len = data[3] | (data[4] << 8);
  size_t ts_len = data[5] | (data[6] << 8);
  const uint8_t* p = data + 7;
  size_t left = size - 7;
  manifest_len = std::min(manifest_len, left);
  idx_len = std::min(idx_len, left - manifest_len);
  ts_len = std::min(ts_len, left - manifest_len - idx_len);
  fs::path chan = root() / "ch";
  fs::remove_all(chan);
  fs::path gdir = chan / orv::redex::generation_dir_name(gen);
  fs::create_directories(gdir);
  put(chan / "manifest", p, manifest_len);
  put(gdir / "idx", p + manifest_len, idx_len);
  put(gdir / "ts", p + manifest_len + idx_len, ts_len);
  size_t used = manifest_len + idx_len + ts_len;
  put(gdir / "dat", p + used, left - used);

  std::vector<uint64_t> first_seqs;
  {
    auto r = RedexDisk::open(root(), "ch", 0, 0);
    if (!r) return 0;
    check(*r);
    for (const auto& e : r->entries) first_seqs.push_back(e.seq);
  }
  auto again = RedexDisk::open(root(), "ch", 0, 0);
  if (!again) orv::bug("a recovered channel does not open again");
  check(*again);
  std::vector<uint64_t> seqs;
  for (const auto& e : again->entries) seqs.push_back(e.seq);
  if (seqs != first_seqs) orv::bug("a second recovery keeps other events");
  return 0;
}
