#include "transfers/parallel_open.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace transfers {

namespace {

// Ciphertext read per pread. Small enough that a thread's buffer is cheap
// to fault in, large enough that the system calls cost little.
constexpr std::size_t kPiece = 256 * 1024;

}  // namespace

std::size_t piece_size(std::uint64_t length) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, kPiece));
}

namespace {

// What the threads share. Helpers hold it by shared_ptr: one that starts
// after every window was taken returns without touching anything else, so
// the caller may be long gone by then.
struct Work {
  const vault::Key* key = nullptr;
  int fd = -1;
  std::uint64_t length = 0;
  std::size_t windows = 0;
  const std::function<bool()>* cancelled = nullptr;

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};  // an unreadable piece or the caller's flag: check no more
  // The lowest window that failed so far: those above it need no checking,
  // every one below it still does (the lowest failure is the one reported).
  std::atomic<std::size_t> lowest_failed{SIZE_MAX};
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;                       // under mutex
  bool unreadable = false;                    // under mutex
  bool was_cancelled = false;                 // under mutex
  std::optional<vault::OpenFailure> failure;  // the lowest offset, under mutex

  bool should_stop(std::size_t index) {
    if (stop.load(std::memory_order_relaxed) || index > lowest_failed.load(std::memory_order_relaxed)) return true;
    if (*cancelled && (*cancelled)()) {
      stop.store(true, std::memory_order_relaxed);
      std::lock_guard lock(mutex);
      was_cancelled = true;
      return true;
    }
    return false;
  }

  enum class Check { passed, failed, unreadable, stopped };

  Check check(std::size_t index, std::span<std::uint8_t> piece, vault::Errc& why) {
    const std::uint64_t offset = std::uint64_t{index} * vault::SEALED_CHUNK_LEN;
    const std::uint64_t end = std::min<std::uint64_t>(offset + vault::SEALED_CHUNK_LEN, length);
    vault::Nonce nonce;
    if (!read_exactly(fd, offset, nonce)) return Check::unreadable;
    if (end - offset < vault::NONCE_LEN + vault::TAG_LEN) {
      why = vault::Errc::body_too_short;
      return Check::failed;
    }
    const std::uint64_t tag_at = end - vault::TAG_LEN;
    vault::TagCheck tag_check(*key, nonce);
    for (std::uint64_t at = offset + vault::NONCE_LEN; at < tag_at;) {
      if (should_stop(index)) return Check::stopped;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), tag_at - at));
      if (!read_exactly(fd, at, piece.first(n))) return Check::unreadable;
      tag_check.update(piece.first(n));
      at += n;
    }
    std::array<std::uint8_t, vault::TAG_LEN> tag;
    if (!read_exactly(fd, tag_at, tag)) return Check::unreadable;
    why = tag_check.finish(tag);
    return why == vault::Errc{} ? Check::passed : Check::failed;
  }

  // Takes windows until none are left. After a cancellation or an
  // unreadable piece the rest are only counted, and after a failure those
  // beyond it.
  void take_windows() {
    std::unique_ptr<std::uint8_t[]> piece;
    for (std::size_t i; (i = next.fetch_add(1)) < windows;) {
      Check c = Check::stopped;
      vault::Errc why{};
      if (!should_stop(i)) {
        const std::size_t size = piece_size(length);
        if (!piece) piece.reset(new std::uint8_t[size]);
        c = check(i, std::span(piece.get(), size), why);
      }
      std::lock_guard lock(mutex);
      if (c == Check::failed) {
        std::size_t seen = lowest_failed.load();
        while (i < seen && !lowest_failed.compare_exchange_weak(seen, i)) {
        }
        const std::uint64_t offset = std::uint64_t{i} * vault::SEALED_CHUNK_LEN;
        if (!failure || offset < failure->offset) failure = vault::OpenFailure{offset, why};
      } else if (c == Check::unreadable) {
        stop = true;
        unreadable = true;
      }
      if (++done == windows) all_done.notify_all();
    }
  }
};

}  // namespace

bool read_exactly(int fd, std::uint64_t offset, std::span<std::uint8_t> buf) {
  for (std::size_t got = 0; got < buf.size();) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

TagVerdict verify_sealed_file(const vault::Key& key, int fd, std::uint64_t length, std::size_t helpers,
                              const std::function<bool()>& cancelled) {
  const std::size_t windows = vault::sealed_layout(static_cast<std::size_t>(length)).windows;
  auto work = std::make_shared<Work>();
  work->key = &key;
  work->fd = fd;
  work->length = length;
  work->windows = windows;
  work->cancelled = &cancelled;
  for (std::size_t h = 0; h < std::min(helpers, windows > 0 ? windows - 1 : 0); ++h)
    boost::asio::post(runtime::blocking_pool(), [work] { work->take_windows(); });
  work->take_windows();
  // Every window is taken by now; wait for those still being checked.
  std::unique_lock lock(work->mutex);
  work->all_done.wait(lock, [&] { return work->done == work->windows; });
  // A failure counts only below every window that was not checked; an
  // unreadable piece or a cancellation may have hidden a lower one.
  if (work->unreadable) return {TagVerdict::End::unreadable, {}};
  if (work->was_cancelled) return {TagVerdict::End::cancelled, {}};
  if (work->failure) return {TagVerdict::End::failed, *work->failure};
  return {};
}

}  // namespace transfers
