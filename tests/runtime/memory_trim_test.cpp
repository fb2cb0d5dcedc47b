// Memory goes back to the system once a burst of connections has closed,
// and not after every single close.
#include "runtime/memory_trim.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Waits up to `limit` for the trim count to pass `before`.
bool trimmed_after(std::size_t before, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (memory_trims() == before) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(MemoryTrim, ABurstOfClosesTrimsOnceAndAFewDoNot) {
  std::vector<std::unique_ptr<ConnectionTally>> burst(3 * kTrimAfterClosed);
  for (auto& t : burst) t = std::make_unique<ConnectionTally>();
  EXPECT_EQ(tallied_connections(), burst.size());

  // A few come and go: below the threshold, nothing is trimmed.
  std::size_t before = memory_trims();
  burst.resize(burst.size() - kTrimAfterClosed / 2);
  EXPECT_FALSE(trimmed_after(before, 1500ms));

  // The burst ends: one trim, after the closing has quietened down.
  burst.clear();
  EXPECT_EQ(tallied_connections(), 0u);
  EXPECT_TRUE(trimmed_after(before, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(memory_trims(), before + 1);
}

// The allocator's thresholds stay where they were set: a block of kMapFrom
// is mapped on its own (and so goes back when freed) even after a larger
// one was freed, which by glibc's own rule would have raised the threshold
// past it and left it in an arena.
TEST(AllocatorBounds, LargeBlocksStayMappedAfterALargerOneWasFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's here";
#else
  // Through a volatile pointer: the compiler may not drop the pairs.
  static void* volatile kept;
  auto mapped_blocks = [] { return mallinfo2().hblks; };
  kept = std::malloc(8 * kMapFrom);
  ASSERT_NE(kept, nullptr);
  std::free(kept);
  const std::size_t before = mapped_blocks();
  kept = std::malloc(kMapFrom);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(mapped_blocks(), before + 1);
  std::free(kept);
  EXPECT_EQ(mapped_blocks(), before);
  kept = std::malloc(kMapFrom / 2);
  EXPECT_EQ(mapped_blocks(), before) << "below kMapFrom: from an arena";
  std::free(kept);
#endif
}

}  // namespace
}  // namespace runtime
