#pragma once
// The runtime's settings.
#include <chrono>
#include <cstddef>

namespace runtime {

// Operator lines waiting for a blocked standard output or error (a paused
// terminal, a full pipe, a stalled log collector), in bytes. A node prints
// a few lines a minute in steady use and one per chat message; this holds
// thousands of them, so only a terminal paused for long under a flood of
// chat loses lines, and then the count of what was lost is printed.
inline constexpr std::size_t kOutputQueueBytes = 1024 * 1024;
// What a queued line costs besides its text (the queue entry), so that a
// flood of empty lines is bounded too.
inline constexpr std::size_t kOutputLineOverhead = 64;
// How long a fatal fault waits for its line (and those before it) to reach
// the output before the process ends anyway.
inline constexpr std::chrono::seconds kFatalOutputWait{2};

}  // namespace runtime
