// The journal file: read whole, replaced whole.
//
// A write serialises the whole state first, writes it to a fresh temp file
// beside the journal ("<J>.tmp.<pid>.<n>"), flushes it, renames it over the
// journal, flushes the directory so the rename survives a power loss, and
// then confirms by opening the journal and flushing it once more. Until the
// rename the old journal is untouched; once renamed, a failed confirmation
// is NotDurable although every later read already sees the new state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "a2a/journal/journal_state.h"

namespace orv::a2a::journal {

// The open journal's path and its temp-name counter (0 at every open).
struct JournalLocation {
  explicit JournalLocation(std::filesystem::path p, std::string shown_as = {}, std::filesystem::path named_as = {})
      : path(std::move(p)),
        shown(shown_as.empty() ? path.native() : std::move(shown_as)),
        named(named_as.empty() ? path : std::move(named_as)) {}
  std::filesystem::path path;  // what every operation opens: absolute once opened
  std::string shown;           // the path as the host gave it, for its errors
  std::filesystem::path named;  // `path` as named (not made absolute), for the companions' errors
  std::atomic<uint64_t> temp_sequence{0};
};

// "<J><suffix>": the suffix appended to the whole path text.
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

struct JournalFile {
  // A missing file reads as the empty journal; nothing is created. Anything
  // at the path that is not a regular file is an I/O error.
  static JournalResult<JournalState> read(const std::filesystem::path& path, std::string_view shown = {});
  static JournalResult<void> write(JournalLocation& location, const JournalState& state);
  // Removes every "<J>.tmp.<pid>.<n>" left beside the journal by writers that
  // died between creating a temp file and renaming it. Only the journal's
  // owner may call it. Answers how many it removed.
  static uint64_t remove_leftover_temps(const std::filesystem::path& path);
};

// Faults for tests: the next write of this process fails at the named step
// with `error` (an errno value), once.
namespace journal_faults {
enum class Step : uint8_t { None, TempFlush, Rename, DirectorySync, ConfirmOpen };
void fail_next_write(Step step, int error = 5 /* EIO */) noexcept;
// Each write sleeps this long between writing its temp file and renaming it
// (0: no pause), so a test can kill a writer inside a write.
void set_write_pause_us(uint32_t us) noexcept;
}  // namespace journal_faults

}  // namespace orv::a2a::journal
