#include "p2p/core/keys.hpp"

#include "p2p/core/proto/keys.pb.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace p2p {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool verify_ed25519(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pk) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

std::optional<Keypair> Keypair::from_seed(std::span<const std::uint8_t, 32> seed) {
  Keypair kp;
  kp.seed_ = std::make_shared<util::SecretBytes<32>>(seed);
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!raw) return std::nullopt;
  kp.pkey_.reset(raw, PkeyFree{});
  std::size_t len = kp.public_.size();
  if (EVP_PKEY_get_raw_public_key(raw, kp.public_.data(), &len) != 1 || len != 32) return std::nullopt;
  return kp;
}

Keypair Keypair::generate() {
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
  if (!msg.ParseFromArray(proto.data(), static_cast<int>(proto.size()))) return std::nullopt;
  return PublicKey{static_cast<KeyType>(msg.type()), {msg.data().begin(), msg.data().end()}};
}

std::vector<std::uint8_t> PublicKey::encode() const {
  pb::PublicKey msg;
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
    default:
      return false;
  }
}

}  // namespace p2p
