#pragma once
// Positions in the DHT's key space: the SHA-256 of a peer id's bytes or of
// a record key; distance is their XOR read as a 256-bit big-endian number.
#include "p2p/core/peer_id.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>

namespace p2p::kad {

class Key {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  static Key of(std::span<const std::uint8_t> raw);
  static Key of(const PeerId& peer) { return of(peer.bytes()); }

  const Bytes& bytes() const { return bytes_; }
  friend bool operator==(const Key&, const Key&) = default;

 private:
  Bytes bytes_{};
};

using Distance = Key::Bytes;  // compared lexicographically = as big-endian numbers

Distance distance(const Key& a, const Key& b);
// 255 - leading zero bits of the distance (255: the farther half of the
// space); nullopt for distance zero.
std::optional<std::size_t> bucket_index(const Key& local, const Key& other);

}  // namespace p2p::kad
