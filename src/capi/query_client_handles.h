// What the fold-query and registry client handles leave behind: their
// records are kept for the rest of the process (a later call through a freed
// pointer must still find the closed flag), everything else is released at
// free. The count lets a host or a test see that only those small blocks
// stay.
#pragma once

#include <cstdint>

namespace orv::capi {

// Client records made so far (each kept for good, its contents released at
// free).
uint64_t query_client_blocks_kept() noexcept;

}  // namespace orv::capi
