// File operations of the disk layer, shared by the append and flush paths
// (disk.cpp) and recovery (recovery.cpp): opening a channel file without
// following a link or waiting on a FIFO, reading one back without letting a
// damaged size decide what the process allocates, and cutting or writing a
// file durably.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "redex/bytes.h"
#include "redex/error.h"

namespace orv::redex::disk_files {

inline constexpr const char* kIdx = "idx";
inline constexpr const char* kDat = "dat";
inline constexpr const char* kTs = "ts";
// The append and flush handles of "dat", "idx" and "ts". Without O_APPEND:
// appends write at the length the channel holds for each file (positioned
// writes, which O_APPEND would turn into appends at the file's end), and
// nothing writes through these handles at the file position.
inline constexpr int kWriteFlags = O_RDWR | O_CREAT;

inline RedexError io_error(const fio::IoError& e) { return RedexError::from_io(e); }

// A channel's files are its own: a link there would make recovery cut, and
// appends write, a file outside the channel, and opening a FIFO would wait
// for a writer for ever. Any of these refuses the open instead. The open
// itself does not follow a link and does not wait, so a file swapped in after
// the check is caught by the check of the open handle.
Result<fio::File, RedexError> open_channel_file(const std::filesystem::path& path, int flags, mode_t mode = 0644,
                                                bool durable = false);

// A channel file opened as open_channel_file does, with its size read on the
// open handle.
struct SizedFile {
  fio::File file;
  uint64_t size = 0;
};
Result<SizedFile, RedexError> open_sized(const std::filesystem::path& path, int flags = O_RDONLY,
                                         mode_t mode = 0644, bool durable = false);
// The same for reading a file that may be absent: nothing then.
Result<std::optional<SizedFile>, RedexError> open_sized_if_present(const std::filesystem::path& path);

std::string too_large_text(const std::filesystem::path& path, uint64_t len);

// The first `len` bytes of `f` (fewer when it is shorter). A damaged file
// may claim any size: a length no allocation can hold fails the open
// instead of ending the process.
Result<ByteHeap, RedexError> read_prefix(fio::File& f, uint64_t len);
// `len` bytes from `at` (fewer at the end of the file), into a vector.
Result<std::vector<uint8_t>, RedexError> read_span(fio::File& f, uint64_t at, uint64_t len);

// Opens an existing file for writing, sets its length and flushes it.
Result<void, RedexError> set_len_and_flush(const std::filesystem::path& path, uint64_t len);
// Writes a whole new file and flushes it before closing.
Result<void, RedexError> write_flushed(const std::filesystem::path& path, std::span<const uint8_t> data);

}  // namespace orv::redex::disk_files
