// Fresh memory on a virtual machine costs a page fault per 4 KiB page, and a
// fault costs far more than writing the page: a multi-megabyte buffer that
// is about to be written whole is better brought in at once, as large pages
// where the kernel grants them on request.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace orv::fresh_memory {

// Below this a buffer's pages are few enough to fault in one by one.
inline constexpr size_t kPrefaultFrom = size_t(256) << 10;

// Asks for the whole large pages inside [data, data + len) as large pages
// and brings the whole small pages inside it in with one call. Pages the
// range shares with its neighbours are left alone (they are not its own to
// advise), and so is a range below kPrefaultFrom. Where the kernel offers
// neither, nothing happens and the pages fault in as they are written.
void prefault_for_writing(void* data, size_t len) noexcept;

// Asks for the whole large pages inside [data, data + len) as large pages,
// without bringing any in: room that may be filled only in part then costs
// resident memory only as it is written, a few faults per large page.
void advise_large_pages(void* data, size_t len) noexcept;

// Makes room for `extra` more elements in `v`, growing it geometrically as
// push_back does (at least doubling its capacity), with the new storage
// prefaulted before the elements move into it. Nothing when they fit.
template <class T>
void reserve_more(std::vector<T>& v, size_t extra) {
  if (extra <= v.capacity() - v.size()) return;
  std::vector<T> bigger;
  bigger.reserve(std::max(v.capacity() * 2, v.size() + extra));
  prefault_for_writing(bigger.data(), bigger.capacity() * sizeof(T));
  bigger.insert(bigger.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  v.swap(bigger);
}

}  // namespace orv::fresh_memory
