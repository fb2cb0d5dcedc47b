/*
 * Holds two tag checks to the verdict of the plain opening: one fed a single sealed unit piece by
 * piece, the other run over a whole stored file with a varying number of helpers. Both sides get
 * the same bytes, whole or altered, and must agree. Sealed files are built in memory and put
 * behind a descriptor, since the file check takes a descriptor and a length. The last two tests
 * cover endings the plain opening does not have: a file shorter than stated, and cancellation.
 */
#include "transfers/parallel_open.hpp"

#include "vault/sealed.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using vault::Bytes;
using vault::CLEAR_CHUNK_LEN;
using vault::SEALED_CHUNK_LEN;

vault::Key test_key() { return vault::Key(std::span<const std::uint8_t, 32>(Bytes(32, 0x5A).data(), 32)); }

// Seals each CLEAR_CHUNK_LEN of clear bytes under its own fresh nonce and joins the results; the
// last window may be shorter. A size of 0 gives an empty file with no window at all.
Bytes sealed_file(const vault::Key& key, std::size_t clear_size) {
  Bytes clear(clear_size);
  // The product alone repeats every 256 bytes; the shifted term adds one per MiB. Byte 1 is 131,
  // byte 2 is 262 - 256 = 6, and byte 1048576 is 1 where byte 0 is 0.
  for (std::size_t i = 0; i < clear.size(); ++i) clear[i] = static_cast<std::uint8_t>(i * 131 + (i >> 20));
  Bytes file;
  for (std::size_t at = 0; at < clear.size(); at += CLEAR_CHUNK_LEN) {
    const std::size_t n = std::min(CLEAR_CHUNK_LEN, clear.size() - at);
    auto chunk = vault::seal_chunk(key, vault::fresh_nonce(), std::span(clear.data() + at, n)).value();
    file.insert(file.end(), chunk.begin(), chunk.end());
  }
  return file;
}

// The bytes as a file the checks read with pread.
class FileOf {
 public:
  explicit FileOf(std::span<const std::uint8_t> bytes) : fd_(::memfd_create("stored", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    // The bytes must go in with a single write. An empty span may have a null data pointer, so the
    // result of that write does not count.
    EXPECT_TRUE(::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) || bytes.empty());
  }
  ~FileOf() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The tag check alone agrees with opening on every length around the
// Poly1305 block and on every kind of alteration, fed in any pieces.
TEST(TagCheck, AgreesWithOpening) {
  const vault::Key key = test_key();
  const vault::Key other(std::span<const std::uint8_t, 32>(Bytes(32, 0x11).data(), 32));
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 64u, 1000u, 70'001u}) {
    Bytes clear(len);
    for (std::size_t i = 0; i < len; ++i) clear[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes unit = vault::seal_chunk(key, vault::fresh_nonce(), clear).value();
    auto flip = [&unit](std::size_t at) {
      Bytes u = unit;
      u[at] ^= 0x80;
      return u;
    };
    struct Case {
      std::string name;
      Bytes unit;
      const vault::Key* key;
    };
    std::vector<Case> cases = {{"as sealed", unit, &key}, {"other key", unit, &other}, {"nonce", flip(0), &key},
                               {"tag", flip(unit.size() - 1), &key}};
    // This is the last ciphertext byte: for 17 bytes, index 12 + 17 - 1 = 28, just before the tag.
    // With no ciphertext the same index would fall in the nonce.
    if (len > 0) cases.push_back({"ciphertext", flip(vault::NONCE_LEN + len - 1), &key});
    for (const auto& c : cases) {
      // Pieces of 13 straddle the 16-byte blocks, and 1 << 20 exceeds the longest length, so that
      // one feeds everything at once.
      for (std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{1} << 20}) {
        SCOPED_TRACE(c.name + ", " + std::to_string(len) + " bytes in pieces of " + std::to_string(piece));
        const auto nonce = std::span(c.unit).first<vault::NONCE_LEN>();
        const auto body = std::span(c.unit).subspan(vault::NONCE_LEN);
        vault::TagCheck check(*c.key, nonce);
        const auto ciphertext = body.first(len);
        // The last piece is cut to what is left: 17 bytes in pieces of 13 go in as 13 and 4. For
        // length 0 update is not called at all.
        for (std::size_t at = 0; at < len; at += piece) check.update(ciphertext.subspan(at, std::min(piece, len - at)));
        const vault::Errc got = check.finish(body.last<vault::TAG_LEN>());
        EXPECT_EQ(got == vault::Errc{}, vault::open_chunk(*c.key, nonce, body).has_value());
        // Pins the verdict itself, so the two checks cannot pass by being wrong in the same way.
        EXPECT_EQ(got == vault::Errc{}, c.name == "as sealed");
      }
    }
  }
}

// Whatever the number of helpers, checking a file's tags gives the verdict
// the plain opening gives: it opens, or it fails at the same (lowest)
// offset for the same reason.
TEST(VerifySealedFile, SameVerdictAsTheSequentialOpening) {
  const vault::Key key = test_key();
  const Bytes five = sealed_file(key, 4 * CLEAR_CHUNK_LEN + 1000);  // four full windows and a short one
  // Takes the file by value, so calls can be nested to alter two places while the original stays
  // whole.
  auto flip = [](Bytes f, std::size_t at) {
    f[at] ^= 1;
    return f;
  };
  struct Case {
    std::string name;
    Bytes file;
  };
  std::vector<Case> cases = {
      {"whole", five},
      {"empty", {}},
      {"one short window", sealed_file(key, 10)},
      {"first window altered", flip(five, 100)},
      {"middle window altered", flip(five, 2 * SEALED_CHUNK_LEN + 5)},
      {"last window altered", flip(five, five.size() - 1)},
      {"two windows altered: the lower offset counts", flip(flip(five, 3 * SEALED_CHUNK_LEN + 40), SEALED_CHUNK_LEN + 40)},
      {"short last window (20 bytes)", Bytes(five.begin(), five.begin() + 4 * SEALED_CHUNK_LEN + 20)},
      {"11-byte tail after a full window", [&] {
         // Eleven bytes cannot hold a 12-byte nonce. The opening passes over such a tail and
         // returns the first window alone, as the size check at the end of this test shows.
         Bytes f(five.begin(), five.begin() + SEALED_CHUNK_LEN);
         f.insert(f.end(), 11, 0xEE);
         return f;
       }()},
      {"12 bytes: a nonce and no tag", Bytes(12, 0x33)},
  };
  for (const auto& c : cases) {
    const auto expected = vault::open_sealed_file(key, c.file);
    const FileOf file(c.file);
    // With several helpers a later window may be found bad before an earlier one; the reported
    // offset must still be the lowest.
    for (std::size_t helpers : {0u, 1u, 3u}) {
      SCOPED_TRACE(c.name + ", helpers " + std::to_string(helpers));
      const auto verdict = transfers::verify_sealed_file(key, file.fd(), c.file.size(), helpers);
      ASSERT_TRUE(verdict.end == transfers::TagVerdict::End::passed || verdict.end == transfers::TagVerdict::End::failed);
      ASSERT_EQ(verdict.end == transfers::TagVerdict::End::passed, expected.has_value());
      // The expected result holds an error only when the opening failed.
      if (!expected) {
        EXPECT_EQ(verdict.failure.offset, expected.error().offset);
        EXPECT_EQ(verdict.failure.reason, expected.error().reason);
      }
    }
  }
  // The cases above fail where they should, not merely alike.
  EXPECT_EQ(vault::open_sealed_file(key, cases[6].file).error().offset, SEALED_CHUNK_LEN);
  // These indices are positions in the list above, so a case inserted before them shifts what they
  // refer to.
  EXPECT_EQ(vault::open_sealed_file(key, cases[7].file).error().offset, 4 * SEALED_CHUNK_LEN);
  EXPECT_EQ(vault::open_sealed_file(key, cases[8].file).value().size(), CLEAR_CHUNK_LEN);
  EXPECT_EQ(vault::open_sealed_file(key, cases[9].file).error().reason, vault::Errc::body_too_short);
}

// A file that ends before the length it was measured at (cut meanwhile)
// is unreadable, not a decryption failure.
TEST(VerifySealedFile, AFileShorterThanMeasuredIsUnreadable) {
  const vault::Key key = test_key();
  const Bytes two = sealed_file(key, CLEAR_CHUNK_LEN + 100);
  const FileOf file(two);
  for (std::size_t helpers : {0u, 1u}) {
    // The last window here is 100 + 28 = 128 bytes. One byte more makes it 129 with only 128 to
    // read; the largest value adds whole windows that are not there.
    for (std::uint64_t more : {std::uint64_t{1}, std::uint64_t{5000}, std::uint64_t{2 * SEALED_CHUNK_LEN}}) {
      const auto verdict = transfers::verify_sealed_file(key, file.fd(), two.size() + more, helpers);
      EXPECT_EQ(verdict.end, transfers::TagVerdict::End::unreadable) << more << " bytes missing";
    }
  }
}

// A cancelled check stops within a piece and reports no failure.
TEST(VerifySealedFile, CancelledStopsWithinAPiece) {
  const vault::Key key = test_key();
  const Bytes file_bytes = sealed_file(key, 6 * CLEAR_CHUNK_LEN);
  const FileOf file(file_bytes);
  // Divides rounding up, so a shorter last piece counts too: a window of 10 in pieces of 4 gives
  // (10 + 3) / 4 = 3.
  const std::size_t pieces_per_window = (CLEAR_CHUNK_LEN + transfers::piece_size(file_bytes.size()) - 1) /
                                        transfers::piece_size(file_bytes.size());
  for (int cancel_at : {1, 2, 40}) {
    for (std::size_t helpers : {0u, 3u}) {
      SCOPED_TRACE("cancelled at call " + std::to_string(cancel_at) + ", helpers " + std::to_string(helpers));
      std::atomic<int> calls{0};
      // Stays true from call number cancel_at on. The counter is atomic because helpers may ask at
      // the same time.
      const std::function<bool()> cancelled = [&] { return ++calls >= cancel_at; };
      const auto verdict = transfers::verify_sealed_file(key, file.fd(), file_bytes.size(), helpers, cancelled);
      EXPECT_EQ(verdict.end, transfers::TagVerdict::End::cancelled);
      // With helpers, others may still ask once the answer has turned true, so the exact count is
      // required only without them.
      if (helpers == 0) {
        EXPECT_EQ(calls.load(), cancel_at) << "nothing more is asked after the stop";
      }
      EXPECT_LT(static_cast<std::size_t>(calls.load()), 6 * pieces_per_window) << "it did not check everything";
    }
  }
}

}  // namespace
