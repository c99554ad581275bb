// Fixed-size secret bytes that are wiped when released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orv {

// A null pointer or a zero length makes this a no-op.
void secure_wipe(void* p, size_t n) noexcept;

template <size_t N>
class SecretBytes {
 public:
  SecretBytes() { bytes_.fill(0); }
  // The length N is part of the span's type, so the loop needs no size check. The source is only
  // copied, and wiping it stays with its owner.
  explicit SecretBytes(std::span<const uint8_t, N> src) {
    for (size_t i = 0; i < N; ++i) bytes_[i] = src[i];
  }
  // Declaring the copy operations suppresses the implicit moves, so std::move on a SecretBytes
  // copies too, and the source keeps its bytes until its own destructor wipes them.
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { secure_wipe(bytes_.data(), N); }

  uint8_t* data() noexcept { return bytes_.data(); }
  const uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr size_t size() noexcept { return N; }
  std::span<uint8_t, N> span() noexcept { return std::span<uint8_t, N>(bytes_); }
  std::span<const uint8_t, N> span() const noexcept { return std::span<const uint8_t, N>(bytes_); }
  const std::array<uint8_t, N>& array() const noexcept { return bytes_; }
  uint8_t& operator[](size_t i) noexcept { return bytes_[i]; }
  uint8_t operator[](size_t i) const noexcept { return bytes_[i]; }

 private:
  std::array<uint8_t, N> bytes_;
};

using SecretKey32 = SecretBytes<32>;

}  // namespace orv
