#pragma once
// A large buffer written once into fresh memory costs more CPU faulting its
// 4 KiB pages in than filling them (measured on a retrieval: 64 MiB faulted
// in 280 ms of CPU with 4 KiB pages, 14 ms with 2 MiB pages, against 21 ms
// for the cipher). Where the kernel hands out transparent huge pages on
// request, ask for them over the whole 2 MiB-aligned middle of the buffer.
// Only a hint: on failure nothing changes.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace util {

inline void prefer_huge_pages(std::uint8_t* begin, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + kHuge - 1) & ~(kHuge - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(begin) + size) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)size;
#endif
}

}  // namespace util
