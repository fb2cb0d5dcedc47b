#pragma once
// The three primitives of Noise_XX_25519_ChaChaPoly_SHA256, over OpenSSL 3:
// X25519 key pairs and DH, the ChaCha20-Poly1305 CipherState, and
// SHA-256 / HMAC-SHA-256 for the symmetric state. Secrets we hold ourselves
// (DH outputs, chaining and cipher keys) live in self-wiping buffers; the
// private keys and key schedules live in OpenSSL objects, which cleanse them
// when freed.
#include "p2p/transport/noise/config.hpp"
#include "util/secret_bytes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace p2p::noise {

using Key = util::SecretBytes<kKeySize>;
using DhPublic = std::array<std::uint8_t, kKeySize>;
using Hash = std::array<std::uint8_t, kHashSize>;

// An X25519 key pair. Move-only.
class DhKeypair {
 public:
  // A fresh key pair; nullopt only if OpenSSL (its random source) fails.
  static std::optional<DhKeypair> generate();
  // From known private bytes (test vectors).
  static std::optional<DhKeypair> from_private(std::span<const std::uint8_t, kKeySize> private_key);

  DhKeypair(DhKeypair&& o) noexcept;
  DhKeypair& operator=(DhKeypair&& o) noexcept;
  DhKeypair(const DhKeypair&) = delete;
  DhKeypair& operator=(const DhKeypair&) = delete;
  ~DhKeypair();

  const DhPublic& public_key() const { return public_; }
  // X25519(our private key, remote). False when the result would be all
  // zeros (the remote key is a low-order point) or OpenSSL fails.
  bool dh(const DhPublic& remote, Key& shared) const;

 private:
  explicit DhKeypair(EVP_PKEY* pkey);
  EVP_PKEY* pkey_ = nullptr;
  DhPublic public_{};
};

// A ChaCha20-Poly1305 key with its 64-bit message counter (Noise's
// CipherState). One OpenSSL context per CipherState, keyed once; each
// message only sets its nonce, so the per-frame path allocates nothing.
// Move-only.
class CipherState {
 public:
  CipherState() = default;  // no key yet: the handshake's first messages travel in clear
  ~CipherState();
  CipherState(CipherState&& o) noexcept;
  CipherState& operator=(CipherState&& o) noexcept;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  // Installs k and resets the counter. False only if OpenSSL fails.
  bool initialize_key(const Key& k);
  bool has_key() const { return ctx_ != nullptr; }
  std::uint64_t nonce() const { return n_; }

  // Seals `in` into out[0 .. in.size()+kTagSize). `out` may be exactly
  // `in.data()` (in place) but must not otherwise overlap it. Fails when the
  // counter is exhausted; the counter advances only on success.
  bool encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> in, std::uint8_t* out);
  // Opens `in` (ciphertext || tag) into out[0 .. in.size()-kTagSize), same
  // aliasing rule. On failure `out` holds unauthenticated bytes that the
  // caller must discard, and the counter does not advance.
  bool decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> in, std::uint8_t* out);

 private:
  bool start(int encrypting);
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::uint64_t n_ = 0;
};

// SHA-256 of a || b.
Hash sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});
// Noise's HKDF with two outputs (RFC 5869 HKDF-SHA-256 with the chaining key
// as salt and empty info). False only if OpenSSL fails.
bool hkdf2(const Key& chaining_key, std::span<const std::uint8_t> ikm, Key& out1, Key& out2);

}  // namespace p2p::noise
