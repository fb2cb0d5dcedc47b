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
  const std::function<bool()>* cancelled = nullptr;

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};               // a failure or the caller's flag: open no more
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;                        // under mutex
  std::size_t touched = 0;                     // windows [0, touched) hold all that was opened, under mutex
  std::optional<vault::OpenFailure> failure;   // the lowest offset, under mutex

  bool should_stop() {
    if (stop.load(std::memory_order_relaxed)) return true;
    if (*cancelled && (*cancelled)()) {
      stop.store(true, std::memory_order_relaxed);
      return true;
    }
    return false;
  }

  // Takes windows until none are left. After a failure or a cancellation
  // the rest are only counted: after a failure they all lie beyond it, and
  // the lowest offset is what counts.
  void take_windows() {
    for (std::size_t i; (i = next.fetch_add(1)) < windows;) {
      std::optional<vault::OpenFailure> f;
      const bool opens = !should_stop();
      if (opens) f = vault::open_window_in_place(*key, file, i);
      std::lock_guard lock(mutex);
      if (opens) touched = std::max(touched, i + 1);
      if (f) {
        stop = true;
        if (!failure || f->offset < failure->offset) failure = f;
      }
      if (++done == windows) all_done.notify_all();
    }
  }
};

}  // namespace

InPlaceOpening open_sealed_in_place(const vault::Key& key, std::span<std::uint8_t> file, std::size_t helpers,
                                    const std::function<bool()>& cancelled) {
  const std::size_t windows = vault::sealed_layout(file.size()).windows;
  auto work = std::make_shared<Work>();
  work->key = &key;
  work->file = file;
  work->windows = windows;
  work->cancelled = &cancelled;
  for (std::size_t h = 0; h < std::min(helpers, windows > 0 ? windows - 1 : 0); ++h)
    boost::asio::post(runtime::blocking_pool(), [work] { work->take_windows(); });
  work->take_windows();
  {
    // Every window is taken by now; wait for those still being deciphered.
    std::unique_lock lock(work->mutex);
    work->all_done.wait(lock, [&] { return work->done == work->windows; });
  }
  // Opened windows hold clear text, failed ones unverified bytes: none stay.
  if (work->failure) {
    OPENSSL_cleanse(file.data(), file.size());
    return {InPlaceOpening::End::failed, *work->failure};
  }
  if (work->stop.load(std::memory_order_relaxed)) {
    // Cancelled: windows past those opened still hold only ciphertext.
    OPENSSL_cleanse(file.data(), std::min(file.size(), work->touched * vault::SEALED_CHUNK_LEN));
    return {InPlaceOpening::End::cancelled, {}};
  }
  return {};
}

}  // namespace transfers
