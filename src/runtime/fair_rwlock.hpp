/*
 * Queues coroutines for shared or exclusive access to one value without blocking a thread while
 * they wait. read() and write() go through acquire(), which takes the lock at once or adds a
 * Waiter; the guard they return calls release() when destroyed, and that hands the lock on from
 * the head of the queue. The mutex covers the counters and the queue, not the value, which is
 * reached through the guards.
 */
#pragma once
// Asynchronous readers-writer lock served strictly in arrival order: a
// writer that is waiting is never overtaken by readers that come after it;
// consecutive readers at the head of the queue enter together.
//
// Safe to use from any thread. Acquisition is not cancellable: once
// requested, the lock is granted eventually and the guard releases it.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace runtime {

namespace asio = boost::asio;

template <class T>
class FairRwLock {
 public:
  class ReadGuard {
   public:
    explicit ReadGuard(FairRwLock* l) : l_(l) {}
    // Leaves the source null, so a moved guard releases just once.
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (l_) l_->release(false);
    }
    const T& operator*() const { return l_->value_; }
    const T* operator->() const { return &l_->value_; }

   private:
    // Not owned: the lock must outlive its guards.
    FairRwLock* l_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(FairRwLock* l) : l_(l) {}
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (l_) l_->release(true);
    }
    T& operator*() const { return l_->value_; }
    T* operator->() const { return &l_->value_; }

   private:
    FairRwLock* l_;
  };

  explicit FairRwLock(T value = T{}) : value_(std::move(value)) {}
  FairRwLock(const FairRwLock&) = delete;
  FairRwLock& operator=(const FairRwLock&) = delete;

  asio::awaitable<ReadGuard> read() {
    co_await acquire(false, asio::use_awaitable);
    co_return ReadGuard(this);
  }
  asio::awaitable<WriteGuard> write() {
    co_await acquire(true, asio::use_awaitable);
    co_return WriteGuard(this);
  }

 private:
  // Resumes one waiter on its own executor.
  struct Resume {
    virtual ~Resume() = default;
    virtual void post() = 0;
  };
  // Hides the handler's type so one queue can hold them all; post() moves the handler out, so call
  // it once.
  template <class Handler>
  struct ResumeHandler final : Resume {
    explicit ResumeHandler(Handler h) : handler(std::move(h)) {}
    void post() override { asio::post(std::move(handler)); }
    Handler handler;
  };
  struct Waiter {
    bool writer;
    std::unique_ptr<Resume> resume;
  };

  template <class Token>
  auto acquire(bool writer, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this, writer](auto handler) {
          std::unique_lock lk(mu_);
          // A newcomer queues behind waiters even if the counters would admit it: with one reader
          // inside and a writer waiting, a second reader waits too.
          if (queue_.empty() && !writer_active_ && (!writer || readers_ == 0)) {
            if (writer)
              writer_active_ = true;
            else
              ++readers_;
            lk.unlock();
            asio::post(std::move(handler));
            return;
          }
          queue_.push_back(Waiter{writer, std::make_unique<ResumeHandler<decltype(handler)>>(std::move(handler))});
        },
        token);
  }

  void release(bool writer) {
    std::vector<std::unique_ptr<Resume>> granted;
    {
      std::lock_guard lk(mu_);
      if (writer)
        writer_active_ = false;
      else
        --readers_;
      // With readers R1 and R2, writer W and reader R3 queued as a writer leaves, R1 and R2 enter,
      // readers_ becomes 2 and the loop stops at W, with R3 still behind it.
      while (!queue_.empty() && !writer_active_) {
        Waiter& w = queue_.front();
        if (w.writer) {
          if (readers_ != 0) break;
          writer_active_ = true;
        } else {
          ++readers_;
        }
        // The state already counts this waiter as holding the lock before it resumes, so no
        // newcomer can slip in between.
        granted.push_back(std::move(w.resume));
        queue_.pop_front();
      }
    }
    for (auto& r : granted) r->post();
  }

  std::mutex mu_;
  std::deque<Waiter> queue_;
  std::size_t readers_ = 0;
  bool writer_active_ = false;
  T value_;
};

}  // namespace runtime
