#include "runtime/line_writer.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace runtime {

namespace {

struct Entry {
  LineWriter::Stream stream;
  std::string text;  // with its line feed
  std::uint64_t number;
};

std::size_t cost_of(const std::string& text) { return text.size() + kOutputLineOverhead; }

// Writes every byte of `iov` to fd, waiting as long as the output needs.
// Gives up on an error other than a pause (the output is gone: a closed
// pipe, a hung-up terminal): those lines have nowhere to go.
void write_all(int fd, std::vector<iovec>& iov) {
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      return;
    }
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
}

}  // namespace

struct LineWriter::Shared {
  explicit Shared(Options o) : options(o) {}

  // Caller holds the mutex.
  void push(Stream stream, std::string text) {
    queued_bytes += cost_of(text);
    queue.push_back(Entry{stream, std::move(text), ++accepted});
    wake.notify_one();
  }
  // Caller holds the mutex: the count of lines lost in `stream`, in the
  // place where they were lost.
  void report_dropped(Stream stream) {
    auto& count = unreported[static_cast<std::size_t>(stream)];
    if (count == 0) return;
    push(stream, LineWriter::dropped_line(std::exchange(count, 0)) + '\n');
  }

  const Options options;
  std::mutex mutex;
  std::condition_variable wake;     // the writer: a line queued, or stop
  std::condition_variable written;  // flush_for: a batch written, or the writer ended
  std::deque<Entry> queue;
  std::size_t queued_bytes = 0;             // the queue and the batch being written
  std::array<std::uint64_t, 2> unreported{};  // dropped and not yet said, per stream
  std::atomic<std::uint64_t> dropped{0};
  std::uint64_t accepted = 0;  // number of the last line queued
  std::uint64_t done = 0;      // number of the last line written
  bool stop = false;
  bool finished = false;
};

LineWriter::LineWriter() : LineWriter(Options{}) {}

LineWriter::LineWriter(Options options) : shared_(std::make_shared<Shared>(options)) {
  std::thread(run, shared_).detach();
}

LineWriter::~LineWriter() {
  std::unique_lock lock(shared_->mutex);
  shared_->stop = true;
  shared_->wake.notify_one();
  // The thread drains the queue before it ends; if the output stays blocked
  // it ends whenever the write returns, holding its own share of the state.
  shared_->written.wait_for(lock, kFatalOutputWait, [this] { return shared_->finished; });
}

void LineWriter::write(Stream stream, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::lock_guard lock(shared_->mutex);
  if (shared_->queued_bytes + cost_of(text) > shared_->options.max_queued_bytes) {
    ++shared_->unreported[static_cast<std::size_t>(stream)];
    shared_->dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  shared_->report_dropped(stream);
  shared_->push(stream, std::move(text));
}

bool LineWriter::flush_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  const std::uint64_t wanted = shared_->accepted;
  return shared_->written.wait_for(lock, limit, [&] { return shared_->done >= wanted || shared_->finished; }) &&
         shared_->done >= wanted;
}

std::uint64_t LineWriter::dropped() const { return shared_->dropped.load(std::memory_order_relaxed); }

std::string LineWriter::dropped_line(std::uint64_t count) {
  return "⚠️ Output was blocked: " + std::to_string(count) + (count == 1 ? " line" : " lines") + " dropped";
}

void LineWriter::run(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->mutex);
  std::deque<Entry> batch;
  std::vector<iovec> iov;
  for (;;) {
    shared->wake.wait(lock, [&] { return !shared->queue.empty() || shared->stop; });
    if (shared->queue.empty()) break;  // stopped, and everything is out
    batch.swap(shared->queue);
    lock.unlock();

    // Runs of one stream go out in one system call each.
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < batch.size();) {
      const Stream stream = batch[i].stream;
      iov.clear();
      for (; i < batch.size() && batch[i].stream == stream; ++i) {
        iov.push_back(iovec{batch[i].text.data(), batch[i].text.size()});
        bytes += cost_of(batch[i].text);
      }
      write_all(stream == Stream::out ? shared->options.out_fd : shared->options.err_fd, iov);
    }
    const std::uint64_t last = batch.back().number;
    batch.clear();

    lock.lock();
    shared->queued_bytes -= bytes;
    shared->done = last;
    // The output moved: what was lost is said now, unless lines queued
    // before the loss are still waiting (the next line of that stream, or
    // the queue running dry, says it after them).
    if (shared->queue.empty())
      for (Stream s : {Stream::out, Stream::err}) shared->report_dropped(s);
    shared->written.notify_all();
  }
  shared->finished = true;
  shared->written.notify_all();
}

}  // namespace runtime
