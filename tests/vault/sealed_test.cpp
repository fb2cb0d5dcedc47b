#include "vault/sealed.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using vault::Bytes;
using vault::CLEAR_CHUNK_LEN;
using vault::Errc;
using vault::Key;
using vault::NONCE_LEN;
using vault::SEALED_CHUNK_LEN;
using vault::TAG_LEN;

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

Key key_of(const Bytes& b) { return Key(std::span<const std::uint8_t, 32>(b.data(), 32)); }
Key key_filled(std::uint8_t v) { return key_of(Bytes(32, v)); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Deterministic clear text; `seed` keeps different chunks distinct.
Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

Bytes seal(const Key& key, const Bytes& clear) { return vault::seal_chunk(key, vault::fresh_nonce(), clear).value(); }

// A stored file as a correct writer lays it out: full chunks, short last.
Bytes seal_file(const Key& key, const Bytes& clear) {
  Bytes file;
  for (std::size_t at = 0; at < clear.size(); at += CLEAR_CHUNK_LEN) {
    const auto end = clear.begin() + static_cast<std::ptrdiff_t>(std::min(clear.size(), at + CLEAR_CHUNK_LEN));
    file = concat(std::move(file), seal(key, Bytes(clear.begin() + static_cast<std::ptrdiff_t>(at), end)));
  }
  return file;
}

Bytes flipped(Bytes b, std::size_t pos) {
  b.at(pos) ^= 0x01;
  return b;
}
Bytes appended(Bytes b, std::size_t n) {
  b.insert(b.end(), n, 0xA5);
  return b;
}
Bytes truncated(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// ---------------------------------------------------------------- one chunk

// Published vectors with empty associated data (Wycheproof
// chacha20_poly1305_test.json, tcIds 2, 4, 66, 68, 72, 76): our seal_chunk
// must equal iv | ct | tag byte for byte and open it back. Lengths 0 to 129
// cover the empty message, partial Poly1305 blocks and several ChaCha20
// blocks.
struct Vector {
  const char* key;
  const char* iv;
  const char* msg;
  const char* ct;
  const char* tag;
};
const Vector kNoAadVectors[] = {
    {"80ba3192c803ce965ea371d5ff073cf0f43b6a2ab576b208426e11409c09b9b0", "4da5bf8dfd5852c1ea12379d", "", "",
     "76acb342cf3166a5b63c0c0ea1383c8d"},
    {"cc56b680552eb75008f5484b4cb803fa5063ebd6eab91f6ab6aef4916a766273", "99e23ec48985bccdeeab60f1", "2a", "3a",
     "cac27dec0968801e9f6eded69d807522"},
    {"e1731d5854e1b70cb3ffe8b786a2b3ebf0994370954757b9dc8c7bc5354634a3", "72cfd90ef3026ca22b7e6e6a",
     "b9c554cbc36ac18ae897df7beecac1dbeb4eafa156bb60ce2e5d48f05715e678",
     "ea29afa49d36e8760f5fe19723b9811ed5d519934a440f5081ac430b953b0e21", "222541af46b86533c6b68d2ff108a7ea"},
    {"5155dee9aade1cc61ee7e3f92660f7590f5e5ba82f1b59b850e3fa453d2fa6b3", "c26c4b3bfdb97ee6b0f63ca1",
     "2734e08eff8f5c4f84fa0c207f49c7fd78af1ad5123ff81f83f500edf4eda09edf",
     "f5982b601c7a18fc72a65b218c44974dc564d8314cbe6f87fcf6c6cfbe618b34b1", "c43632f55760b5d1ed37556a94d049b5"},
    {"5b1d1035c0b17ee0b0444767f80a25b8c1b741f4b50a4d3052226baa1c6fb701", "d61040a313ed492823cc065b",
     "d096803181beef9e008ff85d5ddc38ddacf0f09ee5f7e07f1e4079cb64d0dc8f5e6711cd4921a7887de76e2678fdc67618f1185586bfea9d"
     "4c685d50e4bb9a82",
     "9a4ef22b181677b5755c08f747c0f8d8e8d4c18a9cc2405c12bb51bb1872c8e8b877678bec442cfcbb0ff464a64b74332cf072898c7e0edd"
     "f6232ea6e27efe50",
     "9ff3427a0f32fa566d9ca0a78aefc013"},
    {"d7addd3889fadf8c893eee14ba2b7ea5bf56b449904869615bd05d5f114cf377", "8a3ad26b28cd13ba6504e260",
     "c877a76bf595560772167c6e3bcc705305db9c6fcbeb90f4fea85116038bc53c3fa5b4b4ea0de5cc534fbe1cf9ae44824c6c2c0a5c885bd8"
     "c3cdc906f12675737e434b983e1e231a52a275db5fb1a0cac6a07b3b7dcb19482a5d3b06a9317a54826cea6b36fce452fa9b5475e2aaf254"
     "99499d8a8932a19eb987c903bd8502fe",
     "294a764c03353f5f4f6e93cd7e977480d6c343071db0b7c1f0db1e95b85e6053f0423168a9c7533268db9a194e7665359d14489bc47172a9"
     "f21370e89b0bd0e5ef9661738de282572bcc3e541247626e57e75dec0f91ac5c530bd1a53271842996dcd04d865321b1ecb6e7630114fe78"
     "0291b8dc3e5d0abc8e65b1c5493e9af0",
     "f2b974ca0f14fb9f92014bff18573cff"},
};

TEST(SealChunk, MatchesPublishedVectorsWithoutAssociatedData) {
  for (const auto& v : kNoAadVectors) {
    SCOPED_TRACE(v.msg);
    const Key key = key_of(hex(v.key));
    const Bytes iv = hex(v.iv), msg = hex(v.msg), body = concat(hex(v.ct), hex(v.tag));
    const vault::NonceView nonce(iv.data(), NONCE_LEN);
    EXPECT_EQ(vault::seal_chunk(key, nonce, msg).value(), concat(iv, body));
    EXPECT_EQ(vault::open_chunk(key, nonce, body).value(), msg);
  }
}

// RFC 8439 section 2.8.2. That example has associated data, which only
// enters the tag: the ciphertext (keystream from block 1 on) must match.
TEST(SealChunk, CiphertextMatchesRfc8439Example) {
  const Key key = key_of(hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"));
  const Bytes nonce = hex("070000004041424344454647");
  const std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  const Bytes expected = hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
      "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b"
      "6116");
  const Bytes chunk =
      vault::seal_chunk(key, vault::NonceView(nonce.data(), NONCE_LEN), Bytes(text.begin(), text.end())).value();
  ASSERT_EQ(chunk.size(), NONCE_LEN + text.size() + TAG_LEN);
  EXPECT_EQ(Bytes(chunk.begin() + NONCE_LEN, chunk.end() - TAG_LEN), expected);
  // With the RFC's own tag (which covers its associated data) the chunk must not open:
  // nothing but the ciphertext is authenticated here.
  const Bytes rfc_body = concat(expected, hex("1ae10b594f09e26a7e902ecbd0600691"));
  EXPECT_EQ(vault::open_chunk(key, vault::NonceView(nonce.data(), NONCE_LEN), rfc_body).error(), Errc::auth_failed);
}

TEST(SealChunk, LayoutIsNonceCiphertextTag) {
  const Key key = key_filled(7);
  for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 4096u}) {
    SCOPED_TRACE(n);
    const vault::Nonce nonce = vault::fresh_nonce();
    const Bytes clear = pattern(n);
    const Bytes chunk = vault::seal_chunk(key, nonce, clear).value();
    ASSERT_EQ(chunk.size(), n + 28);
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), chunk.begin()));
    const auto body = std::span<const std::uint8_t>(chunk).subspan(NONCE_LEN);
    EXPECT_EQ(vault::open_chunk(key, nonce, body).value(), clear);
  }
}

TEST(SealChunk, SameTextTwiceGivesDifferentChunks) {
  const Key key = key_filled(7);
  const Bytes clear = pattern(100);
  const Bytes a = seal(key, clear), b = seal(key, clear);
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + NONCE_LEN, b.begin()));
  EXPECT_NE(a, b);
  for (const Bytes* c : {&a, &b}) EXPECT_EQ(vault::open_sealed_file(key, *c).value(), clear);
}

TEST(SealChunk, RefusesClearTextAtTheRfcLimitWithoutReadingIt) {
  // A reserved, inaccessible range of the limit's size: any read of it
  // would fault, so the refusal must come before the cipher runs.
  void* range = mmap(nullptr, vault::kClearLimit, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (range == MAP_FAILED) GTEST_SKIP() << "cannot reserve 256 GiB of address space here";
  const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(range), vault::kClearLimit);
  const auto sealed = vault::seal_chunk(key_filled(7), vault::fresh_nonce(), huge);
  munmap(range, vault::kClearLimit);
  ASSERT_TRUE(sealed.has_error());
  EXPECT_EQ(sealed.error(), Errc::too_long);
}

TEST(OpenChunk, RefusesShortOrAlteredBodies) {
  const Key key = key_filled(7);
  const vault::Nonce nonce = vault::fresh_nonce();
  const Bytes chunk = vault::seal_chunk(key, nonce, pattern(40)).value();
  const Bytes body(chunk.begin() + NONCE_LEN, chunk.end());

  for (std::size_t n : {0u, 1u, 15u}) EXPECT_EQ(vault::open_chunk(key, nonce, truncated(body, n)).error(), Errc::body_too_short);
  // Ciphertext and tag, first and last bytes of each.
  for (std::size_t pos : {std::size_t{0}, std::size_t{39}, std::size_t{40}, body.size() - 1})
    EXPECT_EQ(vault::open_chunk(key, nonce, flipped(body, pos)).error(), Errc::auth_failed) << pos;
  EXPECT_EQ(vault::open_chunk(key, nonce, truncated(body, body.size() - 1)).error(), Errc::auth_failed);
  EXPECT_EQ(vault::open_chunk(key_filled(8), nonce, body).error(), Errc::auth_failed);
  vault::Nonce other = nonce;
  other[11] ^= 1;
  EXPECT_EQ(vault::open_chunk(key, other, body).error(), Errc::auth_failed);
}

// --------------------------------------------------------- stored files

class SealedFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new Key(key_filled(0x42));
    // One full chunk and one 5-byte chunk.
    clear_ = new Bytes(pattern(CLEAR_CHUNK_LEN + 5));
    file_ = new Bytes(seal_file(*key_, *clear_));
    // Three full chunks.
    clear3_ = new Bytes(pattern(3 * CLEAR_CHUNK_LEN, 3));
    file3_ = new Bytes(seal_file(*key_, *clear3_));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete clear_;
    delete file_;
    delete clear3_;
    delete file3_;
  }

  static Bytes chunk_of(const Bytes& file, std::size_t k) {
    const auto at = static_cast<std::ptrdiff_t>(k * SEALED_CHUNK_LEN);
    return Bytes(file.begin() + at, file.begin() + at + static_cast<std::ptrdiff_t>(SEALED_CHUNK_LEN));
  }
  static Bytes clear_of(const Bytes& clear, std::size_t k) {
    const auto at = static_cast<std::ptrdiff_t>(k * CLEAR_CHUNK_LEN);
    return Bytes(clear.begin() + at, clear.begin() + at + static_cast<std::ptrdiff_t>(CLEAR_CHUNK_LEN));
  }
  // Expects failure at `offset` for `why`.
  static void expect_fails(const Bytes& file, std::uint64_t offset, Errc why, const Key& key = *key_) {
    const auto opened = vault::open_sealed_file(key, file);
    ASSERT_TRUE(opened.has_error());
    EXPECT_EQ(opened.error().offset, offset);
    EXPECT_EQ(opened.error().reason, why);
  }

  static inline Key* key_ = nullptr;
  static inline Bytes* clear_ = nullptr;
  static inline Bytes* file_ = nullptr;
  static inline Bytes* clear3_ = nullptr;
  static inline Bytes* file3_ = nullptr;
};

TEST_F(SealedFile, OpensWellFormedFiles) {
  EXPECT_TRUE(vault::open_sealed_file(*key_, Bytes{}).value().empty());
  ASSERT_EQ(file_->size(), SEALED_CHUNK_LEN + 33);
  EXPECT_EQ(vault::open_sealed_file(*key_, *file_).value(), *clear_);
  EXPECT_EQ(vault::open_sealed_file(*key_, *file3_).value(), *clear3_);
  // A single empty chunk is a valid file too.
  EXPECT_TRUE(vault::open_sealed_file(*key_, seal(*key_, {})).value().empty());
}

// Tails: at a window boundary 1-11 bytes are not a chunk and are dropped,
// 12-27 bytes are a chunk without room for its tag. Bytes after a short
// last chunk fall inside that chunk's window and spoil it.
TEST_F(SealedFile, TailsFollowTheWindowRule) {
  const Bytes one_full = chunk_of(*file_, 0);
  const Bytes full_clear = clear_of(*clear_, 0);
  struct Case {
    const char* name;
    const Bytes* base;
    std::size_t tail;
    std::optional<std::pair<std::uint64_t, Errc>> failure;  // none: opens to base's clear text
  };
  const std::pair<std::uint64_t, Errc> at_short_chunk{SEALED_CHUNK_LEN, Errc::auth_failed};
  const Case cases[] = {
      {"after short chunk", file_, 1, at_short_chunk},
      {"after short chunk", file_, 11, at_short_chunk},
      {"after short chunk", file_, 12, at_short_chunk},
      {"after short chunk", file_, 27, at_short_chunk},
      {"after full chunk", &one_full, 1, std::nullopt},
      {"after full chunk", &one_full, 11, std::nullopt},
      {"after full chunk", &one_full, 12, std::pair{SEALED_CHUNK_LEN, Errc::body_too_short}},
      {"after full chunk", &one_full, 27, std::pair{SEALED_CHUNK_LEN, Errc::body_too_short}},
      {"after full chunk", &one_full, 28, std::pair{SEALED_CHUNK_LEN, Errc::auth_failed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " + " + std::to_string(c.tail));
    const Bytes file = appended(*c.base, c.tail);
    if (c.failure) {
      expect_fails(file, c.failure->first, c.failure->second);
    } else {
      EXPECT_EQ(vault::open_sealed_file(*key_, file).value(), full_clear);
    }
  }
  // As the whole file.
  for (std::size_t n : {1u, 11u}) EXPECT_TRUE(vault::open_sealed_file(*key_, Bytes(n, 0xA5)).value().empty()) << n;
  for (std::size_t n : {12u, 27u}) expect_fails(Bytes(n, 0xA5), 0, Errc::body_too_short);
}

TEST_F(SealedFile, AlteredByteFailsAtItsChunk) {
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t start = k * SEALED_CHUNK_LEN;
    // Nonce, first ciphertext byte, a middle byte, last tag byte.
    for (std::size_t pos : {start, start + NONCE_LEN, start + SEALED_CHUNK_LEN / 2, start + SEALED_CHUNK_LEN - 1}) {
      SCOPED_TRACE(pos);
      expect_fails(flipped(*file3_, pos), k * SEALED_CHUNK_LEN, Errc::auth_failed);
    }
  }
  // Cut inside the last chunk.
  expect_fails(truncated(*file3_, file3_->size() - 1), 2 * SEALED_CHUNK_LEN, Errc::auth_failed);
}

TEST_F(SealedFile, ChunksOfAnyOtherSizeFailAtZero) {
  // Two small chunks: the first window holds both.
  expect_fails(concat(seal(*key_, pattern(100)), seal(*key_, pattern(100, 2))), 0, Errc::auth_failed);
  // One byte short of a full chunk, then another chunk: the window straddles.
  expect_fails(concat(seal(*key_, pattern(CLEAR_CHUNK_LEN - 1)), seal(*key_, pattern(5))), 0, Errc::auth_failed);
}

TEST_F(SealedFile, ChunkOrderAndCountAreNotBound) {
  // Dropping whole chunks from the end still opens (to less).
  const Bytes two(file3_->begin(), file3_->begin() + 2 * static_cast<std::ptrdiff_t>(SEALED_CHUNK_LEN));
  EXPECT_EQ(vault::open_sealed_file(*key_, two).value(), concat(clear_of(*clear3_, 0), clear_of(*clear3_, 1)));
  // Exchanging two full chunks opens to the exchanged clear text.
  const Bytes swapped = concat(concat(chunk_of(*file3_, 1), chunk_of(*file3_, 0)), chunk_of(*file3_, 2));
  EXPECT_EQ(vault::open_sealed_file(*key_, swapped).value(),
            concat(concat(clear_of(*clear3_, 1), clear_of(*clear3_, 0)), clear_of(*clear3_, 2)));
}

TEST_F(SealedFile, AnotherKeyFailsAtZero) {
  expect_fails(*file_, 0, Errc::auth_failed, key_filled(0x43));
  expect_fails(*file3_, 0, Errc::auth_failed, key_filled(0x43));
}

}  // namespace
