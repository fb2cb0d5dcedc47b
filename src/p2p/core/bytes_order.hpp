#pragma once
// Byte strings in lexicographic order, for ids and keys kept in ordered
// containers. std::vector's own <=> trips GCC 12's -Wstringop-overread in
// optimised builds (it cannot see that the length it gives memcmp is a real
// object's size); the explicit bound below tells it, and costs nothing.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace p2p {

inline std::strong_ordering compare_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n > 0 && n <= PTRDIFF_MAX) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0)
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

// For std::map and std::set keyed by byte strings.
struct BytesLess {
  using is_transparent = void;
  bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
    return compare_bytes(a, b) < 0;
  }
};

}  // namespace p2p
