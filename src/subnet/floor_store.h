// The subnet floor store: the durable list of every floor fact a node
// applied, kept as the content of "enrollment.snapshot" and replayed when
// the node is built.
//
// File (integers little-endian): "OMSF", version u16 = 1, count u32
// (<= 65,536), the entries (each a u16 length 1..191 then the fact's bytes),
// then a 32-byte BLAKE3 key-derivation digest over every byte before it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "identity/authority_file.h"
#include "subnet/subnet_error.h"

namespace orv::subnet {

class EnrollmentStorage;

inline constexpr size_t kFloorStoreMaxEntries = 65'536;
inline constexpr size_t kFloorStoreMaxEntryLen = 191;
inline constexpr size_t kEmptyFloorStoreSize = 42;
// Context string of the store's BLAKE3 key-derivation digest.
inline constexpr std::string_view kFloorStoreDigestContext = "orv-subnet-floor-store-omsf-v1";

enum class SubnetFloorStoreErrorKind { Corrupt, Storage };

// "subnet floor store is corrupt", or "subnet floor store: " + the storage
// error's text.
struct SubnetFloorStoreError : AreaError<SubnetFloorStoreErrorKind> {
  std::optional<identity::EnrollmentStorageError> storage;
  static SubnetFloorStoreError corrupt();
  static SubnetFloorStoreError from_storage(identity::EnrollmentStorageError e);
};

std::vector<uint8_t> encode_floor_store(std::span<const std::vector<uint8_t>> facts);
Result<std::vector<std::vector<uint8_t>>, SubnetFloorStoreError> decode_floor_store(std::span<const uint8_t> file);

class SubnetFloorStore {
 public:
  SubnetFloorStore(std::unique_ptr<EnrollmentStorage> storage, std::vector<std::vector<uint8_t>> facts);
  ~SubnetFloorStore();

  // Adds one fact and rewrites the file; true when the file now holds it.
  // A fact of 0 or more than 191 bytes, a full list, or a failed write is
  // false and leaves the list as the file has it. A store poisoned by an
  // unproven write recovers first (locked re-read and republication).
  bool append(std::span<const uint8_t> fact);
  std::vector<std::vector<uint8_t>> facts() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<EnrollmentStorage> storage_;
  std::vector<std::vector<uint8_t>> facts_;
};

}  // namespace orv::subnet
