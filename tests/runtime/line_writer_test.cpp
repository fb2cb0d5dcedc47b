// The operator's output writer over real pipes: lines keep their text and
// order across both streams; an output that stops reading costs the
// callers nothing, the queue keeps to its bound, and what did not fit is
// counted and said once the output moves, in its place; the fatal path's
// flush gives up in time; an output handed over non-blocking, or closed,
// loses nothing it could take and stops nobody.
#include "runtime/line_writer.hpp"
#include "runtime/runtime.hpp"
#include "support/printed_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runtime::LineWriter;

// A pipe whose write end is full: a blocking write to it waits until the
// test reads.
struct FullPipe {
  int fds[2] = {-1, -1};
  std::size_t filled = 0;

  FullPipe() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, '.');
    for (ssize_t n; (n = ::write(fds[1], block.data(), block.size())) > 0;) filled += static_cast<std::size_t>(n);
    ::fcntl(fds[1], F_SETFL, 0);  // the writer's end blocks, as a terminal's does
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~FullPipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Reads what is there now.
  std::string read_now() const {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Reads until `writer` has written everything queued so far.
  std::string drain(LineWriter& writer) const {
    std::string out = read_now();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!writer.flush_for(5ms) && std::chrono::steady_clock::now() < until) out += read_now();
    return out + read_now();
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(text.substr(at, end - at));
  return out;
}

TEST(LineWriter, LinesKeepTheirTextAndOrderOnBothStreams) {
  test_support::PrintedLines printed;
  std::string expected_out, expected_err;
  for (int i = 0; i < 500; ++i) {
    const std::string line = "🌐 line " + std::to_string(i);
    if (i % 3 == 0) {
      printed.writer->err(line);
      expected_err += line + '\n';
    } else {
      printed.writer->out(line);
      expected_out += line + '\n';
    }
  }
  printed.writer->out("");  // an empty line is a line
  EXPECT_EQ(printed.out(), expected_out + "\n");
  EXPECT_EQ(printed.err(), expected_err);
  EXPECT_EQ(printed.writer->dropped(), 0u);
}

TEST(LineWriter, ABlockedOutputKeepsTheBoundCountsTheRestAndSaysSoInPlace) {
  FullPipe out;
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  constexpr std::size_t kBound = 4096;
  LineWriter writer({out.fds[1], err[1], kBound});

  // The thread takes the first line and waits on the full pipe; the lines
  // being written count against the bound, so what follows is counted the
  // same whether it took them yet or not. Every call returns at once (or
  // this test would hang); what fits waits, the rest is counted.
  const std::string first = "first";
  writer.out(first);
  const std::string pad(100 - runtime::kOutputLineOverhead / 2, 'x');
  const std::size_t kLines = 200;
  for (std::size_t i = 0; i < kLines; ++i) writer.out(std::to_string(1000 + i) + pad);
  const std::size_t cost = 4 + pad.size() + 1 + runtime::kOutputLineOverhead;
  const std::size_t kept = (kBound - (first.size() + 1 + runtime::kOutputLineOverhead)) / cost;
  EXPECT_EQ(writer.dropped(), kLines - kept);
  EXPECT_FALSE(writer.flush_for(100ms));  // the fatal path's wait ends while the output is stuck

  // The output moves again: the kept lines in order, then one line with the count.
  const std::string text = out.drain(writer).substr(out.filled);
  const auto got = lines_of(text);
  ASSERT_EQ(got.size(), 1 + kept + 1) << text;
  EXPECT_EQ(got.front(), first);
  for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(got[1 + i], std::to_string(1000 + i) + pad);
  EXPECT_EQ(got.back(), LineWriter::dropped_line(kLines - kept));
  EXPECT_EQ(got.back(), "⚠️ Output was blocked: " + std::to_string(kLines - kept) + " lines dropped");

  // Said once; later lines pass as before, and the other stream lost nothing.
  writer.out("after");
  EXPECT_EQ(out.drain(writer), "after\n");
  char ignored;
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  EXPECT_EQ(::read(err[0], &ignored, 1), -1);  // nothing was said on standard error
  ::close(err[0]);
  ::close(err[1]);
}

TEST(LineWriter, AnOutputHandedOverNonBlockingLosesNothingThatFits) {
  FullPipe out;
  ::fcntl(out.fds[1], F_SETFL, O_NONBLOCK);  // as a parent may leave it
  LineWriter writer({out.fds[1], out.fds[1], runtime::kOutputQueueBytes});
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    const std::string line = "line " + std::to_string(i);
    (i % 2 ? writer.err(line) : writer.out(line));
    expected += line + '\n';
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(out.drain(writer).substr(out.filled), expected);
  EXPECT_EQ(writer.dropped(), 0u);
}

TEST(LineWriter, AClosedOutputStopsNobody) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // the reader is gone
  runtime::ignore_broken_pipes();  // as the node does
  {
    LineWriter writer({fds[1], fds[1], runtime::kOutputQueueBytes});
    for (int i = 0; i < 1000; ++i) writer.out("nobody reads this");
    EXPECT_TRUE(writer.flush_for(5s));
  }
  ::close(fds[1]);
}

}  // namespace
