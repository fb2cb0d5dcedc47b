#pragma once
// libp2p peer id: the multihash of a PublicKey envelope (identity hash when
// the envelope is at most 42 bytes, as every Ed25519 key is; SHA-256
// otherwise), written in base58btc ("12D3KooW..." for Ed25519).
#include "p2p/core/bytes_order.hpp"
#include "p2p/core/keys.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

class PeerId {
 public:
  static PeerId from_public_key(std::span<const std::uint8_t> public_key_proto);
  static PeerId from_public_key(const Keypair& kp) { return from_public_key(kp.public_key_proto()); }
  // Accepts identity and SHA-256 multihashes only.
  static std::optional<PeerId> from_bytes(std::span<const std::uint8_t> multihash);
  static std::optional<PeerId> from_base58(std::string_view text);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::string to_base58() const;
  // The embedded PublicKey envelope, for identity multihashes.
  std::optional<PublicKey> public_key() const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) { return compare_bytes(a.bytes_, b.bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId> {
  std::size_t operator()(const p2p::PeerId& id) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
  }
};
