/*
 * Creates Ed25519 key pairs, signs with them, and verifies signatures from peers whose keys arrive
 * in a protobuf envelope. Received bytes go through PublicKey::decode, which checks only the
 * envelope; the key material itself is parsed later, inside verify, which picks a helper by key
 * type. The helpers answer bad keys and bad signatures alike with false, while sign and generate
 * throw on failure. Smart pointers with the deleters below own the OpenSSL objects, so early
 * returns release them.
 */
#include "p2p/core/keys.hpp"

#include "p2p/core/proto/keys.pb.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <cstring>

#include <stdexcept>

namespace p2p {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

bool verify_ed25519(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  // crypto_sign_verify_detached takes no length for the key or signature and reads 32 and 64
  // bytes, so both sizes must be settled first.
  if (key.size() != 32 || signature.size() != 64) return false;
  // libsodium verifies Ed25519 about three times faster than OpenSSL 3 on
  // these machines, and every gossip message a peer relays is checked. It
  // also refuses small-order keys, which no honest peer has.
  static const bool sodium_ready = sodium_init() >= 0;
  if (sodium_ready)
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
  std::unique_ptr<EVP_PKEY, PkeyFree> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pk) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so the digest argument stays null and the message is passed in one
  // call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// RSA keys below this size are forgeable in practice; above it, verifying
// costs a peer's CPU for nothing (go-libp2p draws the same lines).
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;

// A DER signature over SHA-256(message), as secp256k1, ECDSA and RSA use.
bool verify_sha256(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// A SubjectPublicKeyInfo (DER) with nothing after it.
std::unique_ptr<EVP_PKEY, PkeyFree> parse_spki(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_PUBKEY moves p past the bytes it consumed; stopping short of the end means trailing data,
  // and the key is refused.
  if (!key || p != der.data() + der.size()) return nullptr;
  return key;
}

bool verify_secp256k1(std::span<const std::uint8_t> point, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  // Bitcoin encoding: a compressed (33-byte) or uncompressed (65-byte) point.
  if (point.size() != 33 && point.size() != 65) return false;
  // The parameters only point at the group name and at point's bytes, so point must stay alive
  // until EVP_PKEY_fromdata has run. A length of 0 makes OpenSSL measure the name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("secp256k1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end(),
  };
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  return verify_sha256(key.get(), message, signature);
}

bool verify_ecdsa(std::span<const std::uint8_t> der, std::span<const std::uint8_t> message,
                  std::span<const std::uint8_t> signature) {
  auto key = parse_spki(der);
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1) return false;
  // "EC" also covers curves such as secp256k1, so the group name narrows it to P-256 (prime256v1
  // here), P-384 and P-521.
  if (std::strcmp(group, "prime256v1") != 0 && std::strcmp(group, "secp384r1") != 0 &&
      std::strcmp(group, "secp521r1") != 0)
    return false;
  return verify_sha256(key.get(), message, signature);
}

bool verify_rsa(std::span<const std::uint8_t> der, std::span<const std::uint8_t> message,
                std::span<const std::uint8_t> signature) {
  auto key = parse_spki(der);
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return false;
  const int bits = EVP_PKEY_get_bits(key.get());
  // Both limits are inclusive: 2048 and 8192 bits pass, 2047 does not. The check comes before the
  // signature work, so an oversized key costs no more than its parsing.
  if (bits < kMinRsaBits || bits > kMaxRsaBits) return false;
  return verify_sha256(key.get(), message, signature);  // PKCS#1 v1.5 is RSA's default padding
}

}  // namespace

// Copies of a Keypair share one seed buffer and one OpenSSL key through shared_ptr; only the
// public key is duplicated.
std::optional<Keypair> Keypair::from_seed(std::span<const std::uint8_t, 32> seed) {
  Keypair kp;
  kp.seed_ = std::make_shared<util::SecretBytes<32>>(seed);
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!raw) return std::nullopt;
  // From here pkey_ owns raw, so the failure return below frees it. The explicit deleter is needed
  // because EVP_PKEY is an incomplete type that plain delete cannot release.
  kp.pkey_.reset(raw, PkeyFree{});
  std::size_t len = kp.public_.size();
  if (EVP_PKEY_get_raw_public_key(raw, kp.public_.data(), &len) != 1 || len != 32) return std::nullopt;
  return kp;
}

Keypair Keypair::generate() {
  // This local seed is separate from the one from_seed keeps, and wipes itself when generate
  // returns or throws.
  util::SecretBytes<32> seed;
  if (RAND_bytes(seed.data(), 32) != 1) throw std::runtime_error("RAND_bytes failed");
  auto kp = from_seed(seed.span());
  if (!kp) throw std::runtime_error("Ed25519 key generation failed");
  return std::move(*kp);
}

std::vector<std::uint8_t> Keypair::public_key_proto() const { return encode_ed25519_public(public_); }

std::vector<std::uint8_t> Keypair::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::vector<std::uint8_t> sig(64);
  // len goes in as the buffer's capacity and comes back as the number of bytes written, which for
  // Ed25519 must be 64.
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64)
    throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

std::vector<std::uint8_t> encode_ed25519_public(const Ed25519Public& key) {
  return PublicKey{KeyType::ed25519, {key.begin(), key.end()}}.encode();
}

std::optional<PublicKey> PublicKey::decode(std::span<const std::uint8_t> proto) {
  pb::PublicKey msg;
  // ParseFromArray would log every peer's malformed key on the console;
  // the partial parse plus the required-field check refuses silently.
  if (!msg.ParsePartialFromArray(proto.data(), static_cast<int>(proto.size())) || !msg.IsInitialized())
    return std::nullopt;
  return PublicKey{static_cast<KeyType>(msg.type()), {msg.data().begin(), msg.data().end()}};
}

std::vector<std::uint8_t> PublicKey::encode() const {
  pb::PublicKey msg;
  // The cast relies on KeyType and pb::KeyType using the same numbers, as does the reverse cast in
  // decode.
  msg.set_type(static_cast<pb::KeyType>(type));
  msg.set_data(data.data(), data.size());
  std::vector<std::uint8_t> out(msg.ByteSizeLong());
  msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

bool PublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  switch (type) {
    case KeyType::ed25519:
      return verify_ed25519(data, message, signature);
    case KeyType::secp256k1:
      return verify_secp256k1(data, message, signature);
    case KeyType::ecdsa:
      return verify_ecdsa(data, message, signature);
    case KeyType::rsa:
      return verify_rsa(data, message, signature);
  }
  // KeyType can carry a number with no case above, because decode makes it by a cast; such a key
  // verifies nothing.
  return false;
}

// Must list the same types as the switch in verify, or a caller would accept keys whose signatures
// can never check out.
bool PublicKey::verifiable(KeyType type) {
  switch (type) {
    case KeyType::ed25519:
    case KeyType::secp256k1:
    case KeyType::ecdsa:
    case KeyType::rsa:
      return true;
  }
  return false;
}

}  // namespace p2p
