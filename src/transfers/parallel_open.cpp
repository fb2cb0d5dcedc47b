#include "transfers/parallel_open.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace transfers {

namespace {

// What the threads share. Helpers hold it by shared_ptr: one that starts
// after every window was taken returns without touching anything else, so
// the caller may be long gone by then.
struct Work {
  const vault::Key* key = nullptr;
  std::span<std::uint8_t> file;
  std::size_t windows = 0;

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;                        // under mutex
  std::optional<vault::OpenFailure> failure;   // the lowest offset, under mutex

  // Takes windows until none are left. After a failure the rest are only
  // counted: they all lie beyond it, and the lowest offset is what counts.
  void take_windows() {
    for (std::size_t i; (i = next.fetch_add(1)) < windows;) {
      std::optional<vault::OpenFailure> f;
      if (!failed.load(std::memory_order_relaxed)) f = vault::open_window_in_place(*key, file, i);
      std::lock_guard lock(mutex);
      if (f) {
        failed = true;
        if (!failure || f->offset < failure->offset) failure = f;
      }
      if (++done == windows) all_done.notify_all();
    }
  }
};

}  // namespace

std::optional<vault::OpenFailure> open_sealed_in_place(const vault::Key& key, std::span<std::uint8_t> file,
                                                       std::size_t helpers) {
  const std::size_t windows = vault::sealed_layout(file.size()).windows;
  auto work = std::make_shared<Work>();
  work->key = &key;
  work->file = file;
  work->windows = windows;
  for (std::size_t h = 0; h < std::min(helpers, windows > 0 ? windows - 1 : 0); ++h)
    boost::asio::post(runtime::blocking_pool(), [work] { work->take_windows(); });
  work->take_windows();
  {
    // Every window is taken by now; wait for those still being deciphered.
    std::unique_lock lock(work->mutex);
    work->all_done.wait(lock, [&] { return work->done == work->windows; });
  }
  // Opened windows hold clear text, failed ones unverified bytes: none stay.
  if (work->failure) OPENSSL_cleanse(file.data(), file.size());
  return work->failure;
}

}  // namespace transfers
