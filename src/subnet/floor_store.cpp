/*
 * Turns a list of floor facts into the store's file bytes and back, and keeps the live list in
 * step with the stored file. Decoding accepts a file whole or reports it corrupt, with no partial
 * list. An append encodes the entire list again and replaces the file, so the cost of one append
 * grows with the list. One mutex covers both the list and the write.
 */
#include "subnet/floor_store.h"

#include <cstring>

#include "subnet/bytes.h"
#include "subnet/enrollment_store.h"

namespace orv::subnet {
namespace {

// The context goes into the key derivation, so changing one character makes existing files decode
// as corrupt.
constexpr std::string_view kStoreDigestContext = kFloorStoreDigestContext;
static_assert(kStoreDigestContext.size() == 30);
constexpr uint8_t kMagic[4] = {'O', 'M', 'S', 'F'};

}  // namespace

SubnetFloorStoreError SubnetFloorStoreError::corrupt() {
  SubnetFloorStoreError e;
  e.kind = SubnetFloorStoreErrorKind::Corrupt;
  e.message = "subnet floor store is corrupt";
  return e;
}

SubnetFloorStoreError SubnetFloorStoreError::from_storage(identity::EnrollmentStorageError s) {
  SubnetFloorStoreError e;
  e.kind = SubnetFloorStoreErrorKind::Storage;
  e.message = "subnet floor store: " + s.message;
  e.storage = std::move(s);
  return e;
}

// Sizes and count must already be within the limits, as append ensures. A single 2-byte fact gives
// 42 + 2 + 2 = 46 bytes, with the digest starting at 14.
std::vector<uint8_t> encode_floor_store(std::span<const std::vector<uint8_t>> facts) {
  size_t total = kEmptyFloorStoreSize;
  for (const auto& f : facts) total += 2 + f.size();
  std::vector<uint8_t> out(total);
  uint8_t* p = out.data();
  std::memcpy(p, kMagic, 4);
  store_le<uint16_t>(p + 4, 1);
  store_le<uint32_t>(p + 6, static_cast<uint32_t>(facts.size()));
  size_t at = 10;
  for (const auto& f : facts) {
    store_le<uint16_t>(p + at, static_cast<uint16_t>(f.size()));
    std::memcpy(p + at + 2, f.data(), f.size());
    at += 2 + f.size();
  }
  auto digest = derive_key(kStoreDigestContext, std::span<const uint8_t>(p, at));
  std::memcpy(p + at, digest.data(), digest.size());
  return out;
}

Result<std::vector<std::vector<uint8_t>>, SubnetFloorStoreError> decode_floor_store(std::span<const uint8_t> file) {
  auto corrupt = [] { return fail(SubnetFloorStoreError::corrupt()); };
  if (file.size() < 32) return corrupt();
  auto body = file.first(file.size() - 32);
  auto digest = derive_key(kStoreDigestContext, body);
  if (std::memcmp(digest.data(), file.data() + body.size(), 32) != 0) return corrupt();
  if (body.size() < 4 || std::memcmp(body.data(), kMagic, 4) != 0) return corrupt();
  if (body.size() < 6 || load_le<uint16_t>(body.data() + 4) != 1) return corrupt();
  if (body.size() < 10) return corrupt();
  uint32_t count = load_le<uint32_t>(body.data() + 6);
  if (count > kFloorStoreMaxEntries) return corrupt();
  std::vector<std::vector<uint8_t>> facts;
  // An entry takes at least 3 bytes, so the body size caps the reservation whatever the count
  // claims: a 14-byte body reserves at most 4.
  facts.reserve(std::min<size_t>(count, body.size() / 3));
  size_t at = 10;
  for (uint32_t i = 0; i < count; ++i) {
    // Here at never exceeds body.size(), so the unsigned subtraction cannot wrap.
    if (body.size() - at < 2) return corrupt();
    size_t len = load_le<uint16_t>(body.data() + at);
    at += 2;
    if (len < 1 || len > kFloorStoreMaxEntryLen || body.size() - at < len) return corrupt();
    facts.emplace_back(body.begin() + at, body.begin() + at + len);
    at += len;
  }
  if (at != body.size()) return corrupt();
  return facts;
}

SubnetFloorStore::SubnetFloorStore(std::unique_ptr<EnrollmentStorage> storage,
                                   std::vector<std::vector<uint8_t>> facts)
    : storage_(std::move(storage)), facts_(std::move(facts)) {}

// Defined here because the header only forward-declares EnrollmentStorage, and unique_ptr needs
// the complete type to delete it.
SubnetFloorStore::~SubnetFloorStore() = default;

bool SubnetFloorStore::append(std::span<const uint8_t> fact) {
  std::lock_guard lock(mu_);
  if (fact.empty() || fact.size() > kFloorStoreMaxEntryLen || facts_.size() >= kFloorStoreMaxEntries) return false;
  facts_.emplace_back(fact.begin(), fact.end());
  if (!storage_->replace(encode_floor_store(facts_))) {
    // The new fact is the last element, so dropping it restores the list as it was before the
    // call.
    facts_.pop_back();
    return false;
  }
  return true;
}

std::vector<std::vector<uint8_t>> SubnetFloorStore::facts() const {
  std::lock_guard lock(mu_);
  return facts_;
}

}  // namespace orv::subnet
