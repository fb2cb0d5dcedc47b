/*
 * Runs one random series of appends and reads through ByteQueue and a std::deque and requires the
 * same bytes, counts and sizes from both after each step. The fixed seed makes a failing step
 * number repeatable.
 */
#include "p2p/transport/yamux/byte_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace {

using p2p::yamux::detail::ByteQueue;

// Random appends and reads of sizes around the block size, checked against
// a plain deque.
TEST(YamuxByteQueue, MatchesAPlainFifoAcrossBlockBoundaries) {
  std::mt19937 rng(12345);
  const std::size_t sizes[] = {0, 1, 7, ByteQueue::kBlockSize - 1, ByteQueue::kBlockSize,
                               ByteQueue::kBlockSize + 1, 3 * ByteQueue::kBlockSize + 5};
  ByteQueue q;
  std::deque<std::uint8_t> model;
  // Counts on across appends and wraps after 255, so a byte lost or out of order shows up as a
  // mismatch.
  std::uint8_t next = 0;
  for (int step = 0; step < 3000; ++step) {
    std::size_t n = sizes[rng() % std::size(sizes)];
    if (rng() % 2) {
      std::vector<std::uint8_t> in(n);
      for (auto& b : in) b = next++;
      q.append(in);
      model.insert(model.end(), in.begin(), in.end());
    } else {
      std::vector<std::uint8_t> out(n);
      std::size_t got = q.read(out);
      // Asking for more than is stored gives a short read, not an error.
      ASSERT_EQ(got, std::min(n, model.size() + 0)) << "step " << step;
      for (std::size_t i = 0; i < got; ++i) {
        ASSERT_EQ(out[i], model.front()) << "step " << step;
        model.pop_front();
      }
    }
    ASSERT_EQ(q.size(), model.size());
    ASSERT_EQ(q.empty(), model.empty());
  }
  q.clear();
  EXPECT_TRUE(q.empty());
  std::vector<std::uint8_t> out(10);
  EXPECT_EQ(q.read(out), 0u);
}

}  // namespace
