#pragma once
// The operator's output for tests: a LineWriter whose two streams are pipes
// the test reads back, so what a handler or the engine printed can be
// compared line for line without touching the test's own terminal.
#include "runtime/line_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace test_support {

class PrintedLines {
 public:
  // `max_queued_bytes`: the writer's bound (tests of the bound make it small).
  explicit PrintedLines(std::size_t max_queued_bytes = runtime::kOutputQueueBytes) {
    if (::pipe2(out_, O_CLOEXEC) != 0 || ::pipe2(err_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Only the test's own read ends are non-blocking; the writer's are as
    // a terminal's would be.
    ::fcntl(out_[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err_[0], F_SETFL, O_NONBLOCK);
    writer = std::make_shared<runtime::LineWriter>(runtime::LineWriter::Options{out_[1], err_[1], max_queued_bytes});
  }
  ~PrintedLines() {
    (void)take();       // the writer may be waiting for room
    writer.reset();     // drains and stops
    for (int fd : {out_[0], out_[1], err_[0], err_[1]}) ::close(fd);
  }
  PrintedLines(const PrintedLines&) = delete;
  PrintedLines& operator=(const PrintedLines&) = delete;

  // Everything printed on standard output (error) since the last call, once
  // the writer has written all that was queued before this call.
  std::string out() {
    take();
    return std::exchange(out_text_, {});
  }
  std::string err() {
    take();
    return std::exchange(err_text_, {});
  }

  // The read end of standard output, for tests that read it themselves.
  int out_fd() const { return out_[0]; }
  int out_write_fd() const { return out_[1]; }

  std::shared_ptr<runtime::LineWriter> writer;

 private:
  static void read_ready(int fd, std::string& into) {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) into.append(buf, static_cast<std::size_t>(n));
  }
  // Reads both pipes until the writer has written what was queued (it may
  // need the room this makes), at most a few seconds.
  bool take() {
    if (!writer) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      read_ready(out_[0], out_text_);
      read_ready(err_[0], err_text_);
      if (writer->flush_for(std::chrono::milliseconds(5))) break;
      if (std::chrono::steady_clock::now() > until) return false;
    }
    read_ready(out_[0], out_text_);
    read_ready(err_[0], err_text_);
    return true;
  }

  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
  std::string out_text_;
  std::string err_text_;
};

}  // namespace test_support
