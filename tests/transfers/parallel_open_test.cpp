#include "transfers/parallel_open.hpp"

#include "vault/sealed.hpp"

#include <gtest/gtest.h>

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

Bytes sealed_file(const vault::Key& key, std::size_t clear_size) {
  Bytes clear(clear_size);
  for (std::size_t i = 0; i < clear.size(); ++i) clear[i] = static_cast<std::uint8_t>(i * 131 + (i >> 20));
  Bytes file;
  for (std::size_t at = 0; at < clear.size(); at += CLEAR_CHUNK_LEN) {
    const std::size_t n = std::min(CLEAR_CHUNK_LEN, clear.size() - at);
    auto chunk = vault::seal_chunk(key, vault::fresh_nonce(), std::span(clear.data() + at, n)).value();
    file.insert(file.end(), chunk.begin(), chunk.end());
  }
  return file;
}

// The clear text of a file opened in place, read back in uneven pieces so
// that reads cross the windows' nonces and tags.
Bytes read_back(std::span<const std::uint8_t> opened, std::size_t clear_size) {
  Bytes out(clear_size);
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t n = vault::copy_opened(opened, pos, std::span(out).subspan(pos, std::min<std::size_t>(99'991, out.size() - pos)));
    if (n == 0) break;
    pos += n;
  }
  EXPECT_EQ(vault::copy_opened(opened, pos, std::span(out)), 0u) << "nothing past the end";
  out.resize(pos);
  return out;
}

// Whatever the number of helpers, opening in place gives what the plain
// opening gives: the same clear text, or a failure at the same (lowest)
// offset with nothing of the file left.
TEST(OpenSealedInPlace, SameResultAsTheSequentialOpening) {
  const vault::Key key = test_key();
  const Bytes five = sealed_file(key, 4 * CLEAR_CHUNK_LEN + 1000);  // four full windows and a short one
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
         Bytes f(five.begin(), five.begin() + SEALED_CHUNK_LEN);
         f.insert(f.end(), 11, 0xEE);
         return f;
       }()},
  };
  for (const auto& c : cases) {
    const auto expected = vault::open_sealed_file(key, c.file);
    for (std::size_t helpers : {0u, 1u, 3u}) {
      SCOPED_TRACE(c.name + ", helpers " + std::to_string(helpers));
      Bytes file = c.file;
      const auto opened = transfers::open_sealed_in_place(key, file, helpers);
      ASSERT_NE(opened.end, transfers::InPlaceOpening::End::cancelled);
      ASSERT_EQ(opened.end == transfers::InPlaceOpening::End::opened, expected.has_value());
      const vault::OpenFailure* failed = &opened.failure;
      if (expected) {
        EXPECT_TRUE(read_back(file, vault::sealed_layout(file.size()).clear_size) == *expected);
      } else {
        EXPECT_EQ(failed->offset, expected.error().offset);
        EXPECT_EQ(failed->reason, expected.error().reason);
        EXPECT_TRUE(std::ranges::all_of(file, [](std::uint8_t b) { return b == 0; })) << "the file is wiped";
      }
    }
  }
  // The cases above fail where they should, not merely alike.
  EXPECT_EQ(vault::open_sealed_file(key, cases[6].file).error().offset, SEALED_CHUNK_LEN);
  EXPECT_EQ(vault::open_sealed_file(key, cases[7].file).error().offset, 4 * SEALED_CHUNK_LEN);
  EXPECT_EQ(vault::open_sealed_file(key, cases[8].file).value().size(), CLEAR_CHUNK_LEN);
}

// A cancelled opening stops at the next window and leaves no clear text:
// the windows it opened are wiped (a zero prefix), the rest still hold their
// ciphertext, and nothing is reported as a failure.
TEST(OpenSealedInPlace, CancelledStopsBetweenWindowsAndWipesWhatOpened) {
  const vault::Key key = test_key();
  const Bytes file = sealed_file(key, 6 * CLEAR_CHUNK_LEN);
  struct Case {
    int cancel_at;  // the call of `cancelled` that first answers true
    std::size_t helpers;
    std::size_t opened;  // windows opened before it, when known (no helpers)
  };
  for (const Case c : {Case{1, 0, 0}, Case{2, 0, 1}, Case{5, 0, 4}, Case{3, 3, 0}}) {
    SCOPED_TRACE("cancelled at call " + std::to_string(c.cancel_at) + ", helpers " + std::to_string(c.helpers));
    Bytes work = file;
    std::atomic<int> calls{0};
    const std::function<bool()> cancelled = [&] { return ++calls >= c.cancel_at; };
    const auto opened = transfers::open_sealed_in_place(key, work, c.helpers, cancelled);
    EXPECT_EQ(opened.end, transfers::InPlaceOpening::End::cancelled);
    // Each window is wiped or untouched, wiped ones first.
    std::size_t wiped = 0;
    while (wiped < 6 && std::all_of(work.begin() + wiped * SEALED_CHUNK_LEN, work.begin() + (wiped + 1) * SEALED_CHUNK_LEN,
                                    [](std::uint8_t b) { return b == 0; }))
      ++wiped;
    EXPECT_TRUE(std::equal(work.begin() + wiped * SEALED_CHUNK_LEN, work.end(), file.begin() + wiped * SEALED_CHUNK_LEN))
        << wiped << " windows wiped, the rest must be the stored ciphertext";
    if (c.helpers == 0) {
      EXPECT_EQ(wiped, c.opened);
      EXPECT_EQ(calls.load(), c.cancel_at) << "no window is even asked about after the stop";
    }
  }
}

}  // namespace
