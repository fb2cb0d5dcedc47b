/*
 * Builds and checks peer ids, held as a multihash: a code byte, a length byte, then the payload. A
 * short key envelope is embedded whole, so public_key can recover it; a longer one is replaced by
 * its SHA-256, from which the key cannot be read back. from_base58 decodes and then applies the
 * checks of from_bytes.
 */
#include "p2p/core/peer_id.hpp"

#include "p2p/core/base58.hpp"

#include <openssl/sha.h>

#include <algorithm>

namespace p2p {

namespace {
constexpr std::uint8_t kIdentity = 0x00;
constexpr std::uint8_t kSha256 = 0x12;
constexpr std::size_t kMaxInlineKey = 42;
}  // namespace

PeerId PeerId::from_public_key(std::span<const std::uint8_t> proto) {
  PeerId id;
  // A 36-byte Ed25519 envelope gives 38 bytes: 0x00, 36, then the envelope.
  if (proto.size() <= kMaxInlineKey) {
    id.bytes_.resize(2 + proto.size());
    id.bytes_[0] = kIdentity;
    id.bytes_[1] = static_cast<std::uint8_t>(proto.size());
    std::ranges::copy(proto, id.bytes_.begin() + 2);
  } else {
    id.bytes_ = {kSha256, 32};
    id.bytes_.resize(34);
    SHA256(proto.data(), proto.size(), id.bytes_.data() + 2);
  }
  return id;
}

std::optional<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> mh) {
  // Both codes and both lengths fit in one varint byte.
  if (mh.size() < 2 || mh[1] >= 0x80 || mh.size() != 2u + mh[1]) return std::nullopt;
  if (mh[0] == kSha256 && mh[1] != 32) return std::nullopt;
  if (mh[0] != kSha256 && mh[0] != kIdentity) return std::nullopt;
  if (mh[0] == kIdentity && mh[1] > kMaxInlineKey) return std::nullopt;
  PeerId id;
  id.bytes_.assign(mh.begin(), mh.end());
  return id;
}

std::optional<PeerId> PeerId::from_base58(std::string_view text) {
  auto bytes = base58_decode(text);
  if (!bytes) return std::nullopt;
  return from_bytes(*bytes);
}

std::string PeerId::to_base58() const { return base58_encode(bytes_); }

std::optional<PublicKey> PeerId::public_key() const {
  // A default-constructed PeerId has no bytes, so emptiness is tested before the first is read.
  if (bytes_.empty() || bytes_[0] != kIdentity) return std::nullopt;
  return PublicKey::decode(std::span(bytes_).subspan(2));
}

}  // namespace p2p
