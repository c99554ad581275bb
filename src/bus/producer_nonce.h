// The producer nonce: a non-zero number naming this producer on every batch.
// With a nonce file it survives restarts; without one, every bus of the
// process shares one nonce.
//
// File format, version 1, exactly 9 bytes: 0x01, then the nonce as a
// little-endian u64.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace orv::bus {

// Reads the nonce file, or creates it (atomically, through a temporary file
// in the same directory) when it does not exist. Errors carry their text.
Result<uint64_t, std::string> load_or_create_producer_nonce(const std::filesystem::path& path);
Result<uint64_t, std::string> create_producer_nonce_file(const std::filesystem::path& path);

// Computed once per process, then returned unchanged.
uint64_t process_producer_nonce();

}  // namespace orv::bus
