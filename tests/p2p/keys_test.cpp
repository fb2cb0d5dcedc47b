// Verifying peers' signatures for every libp2p key type. Keys and signatures
// are made here with OpenSSL directly, encoded the way the libp2p peer-id
// document prescribes for each type.
#include "p2p/core/keys.hpp"
#include "p2p/core/peer_id.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace p2p {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes sign_sha256(EVP_PKEY* key, const Bytes& msg) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
  Bytes sig(len);
  EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
  // DER-encoded ECDSA signatures vary in length, and the first call reported only the upper bound.
  // The second may write fewer bytes, and the leftover zeros must not reach verify().
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

Bytes spki(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With `der` null, i2d_PUBKEY allocates the buffer and the caller owns it, hence the
  // OPENSSL_free after the copy.
  int len = i2d_PUBKEY(key, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// SEC1 compressed form, 02|03 || x, as Bitcoin writes secp256k1 keys.
Bytes compressed_point(EVP_PKEY* key) {
  // An uncompressed point takes 65 bytes on this curve: 0x04, then x and y of 32 bytes each. Any
  // other form yields an empty result, which the caller's check for 33 bytes catches.
  Bytes full(65);
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, full.data(), full.size(), &len);
  if (len != 65 || full[0] != 0x04) return {};
  // The last byte of y gives its parity: if y ends in 0x07, 0x02 | 1 makes the prefix 0x03; an
  // even y gives 0x02.
  Bytes out{static_cast<std::uint8_t>(0x02 | (full[64] & 1))};
  out.insert(out.end(), full.begin() + 1, full.begin() + 33);
  return out;
}

const Bytes kMessage = [] {
  std::string m = "noise-libp2p-static-key:0123456789abcdef0123456789abcdef";
  return Bytes(m.begin(), m.end());
}();

// `sig` is taken by value because it is damaged here. The untouched pair must verify first, or the
// refusals after it would prove nothing.
void expect_verifies_only_the_real_thing(const PublicKey& key, Bytes sig) {
  EXPECT_TRUE(key.verify(kMessage, sig));
  auto other = kMessage;
  other.back() ^= 1;
  EXPECT_FALSE(key.verify(other, sig));
  sig[sig.size() / 2] ^= 1;
  EXPECT_FALSE(key.verify(kMessage, sig));
  EXPECT_FALSE(key.verify(kMessage, {}));
  // The envelope round-trips and names a peer.
  auto decoded = PublicKey::decode(key.encode());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->data, key.data);
  EXPECT_EQ(decoded->type, key.type);
}

TEST(PeerKeys, Ed25519) {
  auto kp = Keypair::generate();
  auto key = *PublicKey::decode(kp.public_key_proto());
  expect_verifies_only_the_real_thing(key, kp.sign(kMessage));
}

TEST(PeerKeys, Secp256k1CompressedPoint) {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"));
  ASSERT_TRUE(k);
  PublicKey key{KeyType::secp256k1, compressed_point(k.get())};
  ASSERT_EQ(key.data.size(), 33u);
  expect_verifies_only_the_real_thing(key, sign_sha256(k.get(), kMessage));
  // Type field 2 bytes, data tag and length 2, point 33: the 37 bytes fit into the id itself,
  // which then starts with the identity multihash code.
  EXPECT_EQ(PeerId::from_public_key(key.encode()).bytes()[0], 0x00);  // 37-byte envelope: inlined
}

TEST(PeerKeys, EcdsaOnNistCurves) {
  for (const char* curve : {"P-256", "P-384", "P-521"}) {
    SCOPED_TRACE(curve);
    Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    ASSERT_TRUE(k);
    // The SPKI names the curve, so one key type serves all three; the digest stays SHA-256
    // whatever the curve.
    PublicKey key{KeyType::ecdsa, spki(k.get())};
    expect_verifies_only_the_real_thing(key, sign_sha256(k.get(), kMessage));
  }
  // secp256k1 is the secp256k1 type's business, not ECDSA's.
  Pkey k1(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"));
  // Key and signature belong together, so the curve is the one ground for refusal.
  EXPECT_FALSE((PublicKey{KeyType::ecdsa, spki(k1.get())}.verify(kMessage, sign_sha256(k1.get(), kMessage))));
}

TEST(PeerKeys, RsaWithinSizeLimits) {
  // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t; a plain int would have the
  // wrong type there.
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
  ASSERT_TRUE(k);
  PublicKey key{KeyType::rsa, spki(k.get())};
  expect_verifies_only_the_real_thing(key, sign_sha256(k.get(), kMessage));
  EXPECT_EQ(PeerId::from_public_key(key.encode()).bytes()[0], 0x12);  // long envelope: SHA-256 id

  Pkey weak(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{1024}));
  PublicKey weak_key{KeyType::rsa, spki(weak.get())};
  EXPECT_FALSE(weak_key.verify(kMessage, sign_sha256(weak.get(), kMessage)));
}

TEST(PeerKeys, GarbageKeyDataNeverVerifies) {
  const Bytes sig(64, 1);
  // Length and first byte are varied apart: 31 bytes is one short of an Ed25519 key, 33 zeros have
  // a compressed point's length but not its 02 or 03 prefix, and 20 twos have the prefix but not
  // the length.
  const std::vector<PublicKey> junk = {
      {KeyType::ed25519, Bytes(31, 7)},
      {KeyType::secp256k1, Bytes(33, 0)},
      {KeyType::secp256k1, Bytes(20, 2)},
      {KeyType::ecdsa, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}},
      {KeyType::rsa, Bytes(300, 0x30)},
  };
  for (const auto& k : junk) EXPECT_FALSE(k.verify(kMessage, sig)) << static_cast<int>(k.type);
  // A key type number we do not know does not decode.
  EXPECT_FALSE(PublicKey::decode(Bytes{0x08, 0x09, 0x12, 0x01, 0x00}));
  EXPECT_FALSE(PublicKey::decode(Bytes{0x08, 0x01}));  // no data: refused without a word on the console
}

}  // namespace
}  // namespace p2p
