// The admission journal file reader on arbitrary bytes: it answers a state or
// a description with the position of the fault, never crashes; a state read
// is written back in the canonical form, which reads back to the same state.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "a2a/journal/journal_codec.h"
#include "fuzz_target.h"

ORV_FUZZ_TARGET(a2a_journal_file_fuzz, data, size) {
  using namespace orv::a2a::journal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = journal_from_text(text);
  if (!state) {
    if (state.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const std::string written = journal_to_text(*state);
  auto again = journal_from_text(written);
  if (!again || !(*again == *state)) std::abort();
  if (journal_to_text(*again) != written) std::abort();
  return 0;
}
