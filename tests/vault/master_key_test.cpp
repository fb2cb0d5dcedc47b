#include "vault/master_key.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

std::string hex(const util::SecretBytes<32>& key) {
  std::string out;
  char two[3];
  for (auto b : key.span()) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

std::string derive_hex(std::string_view password, std::string_view hardware_id) {
  auto key = vault::derive_master_key(password, hardware_id);
  if (!key) return "error: " + key.error().reason;
  return hex(*key);
}

// Expected keys were computed with two other Argon2id implementations, which
// agree: the argon2 command-line tool,
//   printf '%s' "$password$id" |
//     argon2 "$(printf '%s' "$id" | head -c 16)" -id -v 13 -k 19456 -t 2 -p 1 -l 32 -r
// and Python's cryptography package (OpenSSL's Argon2),
//   Argon2id(salt=id[:16], length=32, iterations=2, lanes=1,
//            memory_cost=19456).derive(password + id)
// with password and id as UTF-8 bytes.
struct Known {
  const char* what;
  std::string_view password;
  std::string_view hardware_id;
  const char* key;
};
const Known kKnown[] = {
    // Input and salt are then the same 8 bytes.
    {"empty password, 8-byte id", "", "ABCDEFGH", "e4362bfb9b004c7b0f61ec496fc0c56674a6fbc9aa1c36b2686bb5008258e718"},
    // The whole id is the salt.
    {"12-byte id", "hunter2", "HW-1234-5678", "3aa6b5e02c4dc8baadbf8130184002550c2fc347736285d2aa4fd3f8b5dfe930"},
    // Salt is the first 16 bytes, the input carries all 20.
    {"20-byte id", "correct horse", "0123456789abcdefWXYZ",
     "f8e3e0ad51ed3da7725e16696b1265f89bb0e2109e179010d5720950402d5997"},
    {"same 16 bytes, other tail", "correct horse", "0123456789abcdefQRST",
     "8e5e3b71d0457339941ddb4e5eebde68ac5f0e24f125a0c464a776e609192d49"},
    // Bytes 15 to 17 are one three-byte character; the salt ends inside it.
    {"salt cut inside a character", "p\u00e4ssw\u00f6rd", "fingerprint-ab\u20ac-77",
     "8faf6ba74567f3977cd9e99b3346648381327de6368713a2379bff56c05fcea9"},
};

TEST(DeriveMasterKey, MatchesIndependentArgon2id) {
  for (const auto& k : kKnown) EXPECT_EQ(derive_hex(k.password, k.hardware_id), k.key) << k.what;
}

TEST(DeriveMasterKey, DependsOnlyOnInputBytesAndSalt) {
  // "key" + 21 bytes and "keyabc" + 18 bytes: the same hashed input, and
  // both salts are "abcabcabcabcabca".
  const char* expected = "d21308bf50409dfebe7c88ce1af73ba1260fe7cd60b4ba493d4267402bb90cf9";
  EXPECT_EQ(derive_hex("key", "abcabcabcabcabcabcabc"), expected);
  EXPECT_EQ(derive_hex("keyabc", "abcabcabcabcabcabc"), expected);
}

TEST(DeriveMasterKey, RefusesIdentifiersUnderEightBytes) {
  for (std::string_view id : {"", "A", "1234567", "\u20ac\u20ac"}) {  // the last is 6 bytes
    auto key = vault::derive_master_key("a long enough password", id);
    ASSERT_TRUE(key.has_error()) << id;
    EXPECT_EQ(key.error().reason, "Hashing error: salt invalid: value to short") << id;
  }
}

}  // namespace
