/*
 * Does the key agreement, hashing and authenticated encryption of the Noise layer through OpenSSL
 * calls. A DhKeypair yields the public bytes to send and, through dh(), a shared secret; hkdf2()
 * mixes such secret input into a chaining key and gives two new keys, and a CipherState is keyed
 * from one Key. A CipherState must be keyed by initialize_key() before encrypt() or decrypt() can
 * succeed, and both take their nonce from its one counter, so messages have to be opened in the
 * order they were sealed. OpenSSL failures come back as false or nullopt, except in sha256(),
 * which aborts.
 */
#include "p2p/transport/noise/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <utility>

namespace p2p::noise {

namespace {

// Deleters for the short-lived OpenSSL objects, so that dh() and sha256() free them on each return
// path.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fetched once: an explicit fetch spares OpenSSL a provider lookup each time
// a context is keyed.
const EVP_CIPHER* chacha20_poly1305() {
  // The static is initialised once, even with several threads, and stays for the life of the
  // process. A null result is kept too, which is why initialize_key() tests for it.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// Writes kHashSize bytes to `out`, which the caller must have room for; the length is checked only
// after the write.
bool hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::uint8_t* out) {
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len) !=
             nullptr &&
         len == kHashSize;
}

}  // namespace

// ---- DhKeypair ----

DhKeypair::DhKeypair(EVP_PKEY* pkey) : pkey_(pkey) {}

// The source keeps its public bytes but loses its private key, so dh() on it returns false and its
// destructor frees null, which OpenSSL ignores.
DhKeypair::DhKeypair(DhKeypair&& o) noexcept : pkey_(std::exchange(o.pkey_, nullptr)), public_(o.public_) {}

DhKeypair& DhKeypair::operator=(DhKeypair&& o) noexcept {
  // Without this test a self-move would free the key and then go on holding the dead pointer.
  if (this != &o) {
    EVP_PKEY_free(pkey_);
    pkey_ = std::exchange(o.pkey_, nullptr);
    public_ = o.public_;
  }
  return *this;
}

DhKeypair::~DhKeypair() { EVP_PKEY_free(pkey_); }

std::optional<DhKeypair> DhKeypair::generate() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (!pkey) return std::nullopt;
  // From here kp owns pkey, so the early return below frees it.
  DhKeypair kp(pkey);
  // `len` goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t len = kp.public_.size();
  if (EVP_PKEY_get_raw_public_key(pkey, kp.public_.data(), &len) != 1 || len != kKeySize) return std::nullopt;
  return kp;
}

std::optional<DhKeypair> DhKeypair::from_private(std::span<const std::uint8_t, kKeySize> private_key) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size());
  if (!pkey) return std::nullopt;
  // Takes ownership as in generate(); the public half is worked out by OpenSSL from the private
  // bytes.
  DhKeypair kp(pkey);
  std::size_t len = kp.public_.size();
  if (EVP_PKEY_get_raw_public_key(pkey, kp.public_.data(), &len) != 1 || len != kKeySize) return std::nullopt;
  return kp;
}

bool DhKeypair::dh(const DhPublic& remote, Key& shared) const {
  if (!pkey_) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), remote.size()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr));
  std::size_t len = Key::size();
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != Key::size()) {
    // A derivation that failed late may have left bytes in `shared`, so the caller gets a wiped
    // buffer.
    shared.wipe();
    return false;
  }
  // OpenSSL already refuses an all-zero result; checking costs nothing.
  std::uint8_t acc = 0;
  // ORs all the bytes together with no early exit, so the loop's length does not depend on the
  // secret. The result is zero only if each byte is zero, and then `shared` holds nothing to wipe.
  for (std::size_t i = 0; i < Key::size(); ++i) acc |= shared.data()[i];
  if (acc == 0) return false;
  return true;
}

// ---- CipherState ----

CipherState::~CipherState() { EVP_CIPHER_CTX_free(ctx_); }

// The counter moves with the context, because the key must not restart at a nonce it has used. The
// source is left without a context, so start() refuses it.
CipherState::CipherState(CipherState&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)), n_(o.n_) {}

CipherState& CipherState::operator=(CipherState&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    n_ = o.n_;
  }
  return *this;
}

// The old context goes first, so a failure leaves the object without a key (has_key() is false)
// rather than with the previous one. Resetting the counter is sound only because a new key comes
// with it.
bool CipherState::initialize_key(const Key& k) {
  EVP_CIPHER_CTX_free(ctx_);  // cleanses the previous key schedule
  ctx_ = EVP_CIPHER_CTX_new();
  n_ = 0;
  const EVP_CIPHER* cipher = chacha20_poly1305();
  // Sets cipher and key but no nonce. The direction given here is provisional, since start() sets
  // it again for each message.
  if (!ctx_ || !cipher || EVP_CipherInit_ex2(ctx_, cipher, k.data(), nullptr, 1, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    return false;
  }
  return true;
}

bool CipherState::start(int encrypting) {
  // Noise reserves the last counter value; it is never used as a nonce.
  if (!ctx_ || n_ == UINT64_MAX) return false;
  // 96-bit nonce: 32 zero bits, then the counter little-endian.
  std::uint8_t iv[12] = {};
  // With n_ = 258 (0x0102), iv[4] is 2, iv[5] is 1 and the other ten bytes stay zero.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n_ >> (8 * i));
  // Null cipher and key arguments keep those already installed; only the nonce and direction
  // change.
  return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv, encrypting, nullptr) == 1;
}

bool CipherState::encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (!start(1)) return false;
  int len = 0;
  // A null output pointer marks this input as associated data: it is authenticated but not written
  // out. It has to go in before the message body.
  if (!ad.empty() && EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (!in.empty() && (EVP_CipherUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) != 1 ||
                      static_cast<std::size_t>(len) != in.size()))
    return false;
  // The final call adds no ciphertext for this cipher but completes the tag, which can be fetched
  // only afterwards. For a 5-byte input the ciphertext fills out[0..5) and the tag starts at out +
  // 5.
  if (EVP_CipherFinal_ex(ctx_, out + in.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) != 1)
    return false;
  ++n_;
  return true;
}

bool CipherState::decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> in, std::uint8_t* out) {
  // The size test comes first so that the subtraction below cannot wrap. An input of exactly
  // kTagSize is valid and opens to an empty body.
  if (in.size() < kTagSize || !start(0)) return false;
  const std::size_t body = in.size() - kTagSize;
  // The tag is copied into the context before the body is (possibly in
  // place) overwritten.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                          const_cast<std::uint8_t*>(in.data() + body)) != 1)
    return false;
  int len = 0;
  if (!ad.empty() && EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (body > 0 && (EVP_CipherUpdate(ctx_, out, &len, in.data(), static_cast<int>(body)) != 1 ||
                   static_cast<std::size_t>(len) != body))
    return false;
  // The tag is compared here, after the plaintext has already been written to `out`.
  if (EVP_CipherFinal_ex(ctx_, out + body, &len) != 1) return false;
  ++n_;
  return true;
}

// ---- hashing ----

Hash sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Hash h{};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 || EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), h.data(), &len) != 1)
    std::abort();  // SHA-256 cannot fail short of memory exhaustion
  return h;
}

// Extract, then expand: temp = HMAC(chaining_key, ikm), out1 = HMAC(temp, 0x01), out2 = HMAC(temp,
// out1 || 0x02). The chaining key is read only in the first step, so out1 may be the same object
// as chaining_key, but out1 and out2 must differ. A late failure can leave out1 already
// overwritten.
bool hkdf2(const Key& chaining_key, std::span<const std::uint8_t> ikm, Key& out1, Key& out2) {
  Key temp;
  util::SecretBytes<kHashSize + 1> input;
  if (!hmac_sha256(chaining_key.span(), ikm, temp.data())) return false;
  input.data()[0] = 0x01;
  if (!hmac_sha256(temp.span(), std::span(input.data(), 1), out1.data())) return false;
  for (std::size_t i = 0; i < kHashSize; ++i) input.data()[i] = out1.data()[i];
  input.data()[kHashSize] = 0x02;
  return hmac_sha256(temp.span(), input.span(), out2.data());
}

}  // namespace p2p::noise
