#pragma once
// The node's operator lines, standard output and standard error, written by
// one thread of their own, so that an output that stops taking bytes (a
// terminal paused with Ctrl-S or scrolled back, a pipe nobody drains, a
// stalled log collector) stops only that thread: a line is queued and the
// caller goes on at once.
//
// The queue is bounded (kOutputQueueBytes, the line being written
// included). A line that does not fit is dropped and counted; once the
// output moves again, one line in that stream says how many it lost, in the
// place where they were lost. Lines keep their order, within a stream and
// across the two (one queue, one writer).
//
// The writer does plain blocking writes: the descriptors are shared with
// whoever started the node (its terminal), so their flags are left alone.
// Should they come non-blocking, the writer waits for room with poll().
//
// Made once by the process's start-up and handed down to what prints (no
// global instance); tests make their own over pipes. Any thread may call
// out(), err() and flush_for().
#include "runtime/config.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace runtime {

class LineWriter {
 public:
  enum class Stream : std::uint8_t { out, err };

  struct Options {
    int out_fd = 1;
    int err_fd = 2;
    std::size_t max_queued_bytes = kOutputQueueBytes;
  };

  // Standard output and error, kOutputQueueBytes.
  LineWriter();
  explicit LineWriter(Options options);
  // Waits up to kFatalOutputWait for what is queued, then stops the thread;
  // a thread still blocked in a write is left to finish on its own.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // One line (without its line feed), queued; never waits for the output.
  void out(std::string_view line) { write(Stream::out, line); }
  void err(std::string_view line) { write(Stream::err, line); }
  void write(Stream stream, std::string_view line);

  // Waits until every line queued before the call is written, at most
  // `limit`: false when the output did not take them in time (the fatal
  // path, which must not hang on a paused terminal).
  bool flush_for(std::chrono::milliseconds limit);

  // Lines dropped since start, both streams.
  std::uint64_t dropped() const;

  // The line that reports `count` lines lost in one stream.
  static std::string dropped_line(std::uint64_t count);

 private:
  struct Shared;
  static void run(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;  // also held by the thread, which may outlive this
};

}  // namespace runtime
