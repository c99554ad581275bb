// Fresh memory on a virtual machine costs a page fault per 4 KiB page, and a
// fault costs far more than writing the page: a multi-megabyte buffer that
// is about to be written whole is better brought in at once, and, where it
// is taken again soon after it was freed, as large pages where the kernel
// grants them on request.
#pragma once

#include <cstddef>

namespace orv::fresh_memory {

// Below this a buffer's pages are few enough to fault in one by one.
inline constexpr size_t kPrefaultFrom = size_t(256) << 10;

// The pages a prefault brings in. Large pages come in fastest when the
// kernel has them at hand, as for a buffer freed and taken again within
// moments. But a virtual machine that hands its free memory back to its host
// gets it back far slower as large pages than as small ones (on the machine
// measured, 64 MiB: 140 ms as large pages, 20 ms as small ones, 1.2 ms as
// large pages just freed), and memory that a long-lived array grows into is
// always memory nobody has used for a while.
enum class PageSize { Large, Small };

// Brings the whole small pages inside [data, data + len) in with one call,
// having asked for the whole large pages inside it as large pages, or, when
// `pages` says small ones, for none of it as large pages. Pages the range
// shares with its neighbours are left alone (they are not its own to
// advise), and so is a range below kPrefaultFrom. Where the kernel offers
// neither, nothing happens and the pages fault in as they are written.
void prefault_for_writing(void* data, size_t len, PageSize pages = PageSize::Large) noexcept;

}  // namespace orv::fresh_memory
