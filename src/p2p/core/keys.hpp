#pragma once
// Ed25519 identity keys (OpenSSL) and the libp2p PublicKey envelope.
// Our own keys are Ed25519; peers' keys of all four libp2p types can be
// verified (Ed25519, secp256k1, ECDSA on the NIST curves, RSA 2048-8192).
//
// A Keypair owns its 32-byte seed in a self-wiping buffer; the OpenSSL key
// object is freed (and its secret cleansed by OpenSSL) with the last copy.
#include "util/secret_bytes.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace p2p {

using Ed25519Public = std::array<std::uint8_t, 32>;

class Keypair {
 public:
  // RFC 8032 key generation from a 32-byte seed; nullopt only if OpenSSL fails.
  static std::optional<Keypair> from_seed(std::span<const std::uint8_t, 32> seed);
  // A fresh random key pair (tests and tools).
  static Keypair generate();

  const Ed25519Public& public_key() const { return public_; }
  // The libp2p PublicKey protobuf of this key.
  std::vector<std::uint8_t> public_key_proto() const;
  // 64-byte Ed25519 signature.
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const;

 private:
  Keypair() = default;
  std::shared_ptr<util::SecretBytes<32>> seed_;
  std::shared_ptr<EVP_PKEY> pkey_;
  Ed25519Public public_{};
};

enum class KeyType : int { rsa = 0, ed25519 = 1, secp256k1 = 2, ecdsa = 3 };

// A decoded libp2p PublicKey envelope.
struct PublicKey {
  KeyType type;
  std::vector<std::uint8_t> data;  // key bytes in the type's own encoding

  static std::optional<PublicKey> decode(std::span<const std::uint8_t> proto);
  std::vector<std::uint8_t> encode() const;
  // Checks a signature by the libp2p rules of the key's type: Ed25519 over
  // the message itself; secp256k1 and ECDSA as DER signatures over its
  // SHA-256; RSA as PKCS#1 v1.5 with SHA-256. False for a bad signature,
  // unparsable key data, or a type we cannot verify.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;
  // Whether verify() can ever succeed for this type.
  static bool verifiable(KeyType type);
};

std::vector<std::uint8_t> encode_ed25519_public(const Ed25519Public& key);

}  // namespace p2p
