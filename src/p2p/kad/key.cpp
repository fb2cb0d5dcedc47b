/*
 * Hashes raw bytes into the key space and finds a bucket from the highest bit in which two keys
 * differ.
 */
#include "p2p/kad/key.hpp"

#include <openssl/sha.h>

#include <bit>

namespace p2p::kad {

Key Key::of(std::span<const std::uint8_t> raw) {
  Key k;
  SHA256(raw.data(), raw.size(), k.bytes_.data());
  return k;
}

Distance distance(const Key& a, const Key& b) {
  Distance d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = a.bytes()[i] ^ b.bytes()[i];
  return d;
}

std::optional<std::size_t> bucket_index(const Key& local, const Key& other) {
  const Distance d = distance(local, other);
  for (std::size_t i = 0; i < d.size(); ++i) {
    // With d[0] = 0 and d[1] = 0x10, the leading zeros are 8 + 3, giving bucket 244.
    if (d[i] != 0) return 255 - (i * 8 + static_cast<std::size_t>(std::countl_zero(d[i])));
  }
  return std::nullopt;
}

}  // namespace p2p::kad
