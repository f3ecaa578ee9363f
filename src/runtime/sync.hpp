// Asynchronous locks for tasks on the runtime: a FIFO counting semaphore, a
// FIFO mutex on top of it, and a FIFO reader/writer lock. Waiting suspends the
// task, never a thread; waiters are served strictly in arrival order; a waiter
// whose task is cancelled (for example by a time-out) leaves the queue without
// taking anything.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kalvreth::runtime {

template <class T>
using Task = asio::awaitable<T>;

namespace detail {

enum class WaitOutcome { granted, closed, cancelled };

class WaiterBase {
 public:
  virtual ~WaiterBase() = default;
  // Resumes the waiting task on its own executor with the outcome.
  virtual void complete(WaitOutcome outcome) = 0;
  std::uint64_t id = 0;
  int kind = 0;
  unsigned amount = 0;
};

template <class Handler>
class Waiter final : public WaiterBase {
 public:
  explicit Waiter(Handler h)
      : handler_(std::move(h)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  void complete(WaitOutcome outcome) override {
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(handler_), outcome, work = std::move(work_)]() mutable {
      // The task's cancellation slot is reused by its next operation: leave no
      // callback of ours behind in it.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(outcome);
    });
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

// The shared queue machinery. A subclass says when a waiter of a given kind
// may take the resource (try_take_locked) and gives it back (with mu_ held),
// then calls pump_locked().
class FifoQueue {
 public:
  FifoQueue() = default;
  FifoQueue(const FifoQueue&) = delete;
  FifoQueue& operator=(const FifoQueue&) = delete;
  virtual ~FifoQueue() = default;

  // Tasks waiting in the queue now.
  std::size_t waiting() {
    std::lock_guard g(mu_);
    return waiters_.size();
  }

 protected:
  virtual bool try_take_locked(int kind, unsigned amount) = 0;

  // Suspends until the resource is taken (true) or the queue is closed
  // (false). Throws asio::system_error(operation_aborted) when the waiting
  // task is cancelled; nothing is taken then.
  Task<bool> acquire(int kind, unsigned amount) {
    {
      std::lock_guard g(mu_);
      if (closed_) co_return false;
      if (waiters_.empty() && try_take_locked(kind, amount)) co_return true;
    }
    const WaitOutcome outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(WaitOutcome)>(
        [this, kind, amount](auto handler) { enqueue(std::move(handler), kind, amount); }, asio::use_awaitable);
    if (outcome == WaitOutcome::cancelled) throw asio::system_error(asio::error::operation_aborted);
    co_return outcome == WaitOutcome::granted;
  }

  bool try_acquire(int kind, unsigned amount) {
    std::lock_guard g(mu_);
    return !closed_ && waiters_.empty() && try_take_locked(kind, amount);
  }

  using Granted = std::vector<std::unique_ptr<WaiterBase>>;

  // Hands the resource to waiters at the front for as long as they can take
  // it. The caller resumes them with resume() once mu_ is released, so no
  // member is touched after a resumed task may have destroyed this object.
  Granted pump_locked() {
    Granted granted;
    while (!waiters_.empty() && try_take_locked(waiters_.front()->kind, waiters_.front()->amount)) {
      granted.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
    }
    return granted;
  }

  static void resume(Granted granted, WaitOutcome outcome = WaitOutcome::granted) {
    for (auto& w : granted) w->complete(outcome);
  }

  void close_all() {
    Granted woken;
    {
      std::lock_guard g(mu_);
      closed_ = true;
      for (auto& w : waiters_) woken.push_back(std::move(w));
      waiters_.clear();
    }
    resume(std::move(woken), WaitOutcome::closed);
  }

  std::mutex mu_;

 private:
  template <class Handler>
  void enqueue(Handler handler, int kind, unsigned amount) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_unique<Waiter<Handler>>(std::move(handler));
    std::optional<WaitOutcome> at_once;
    {
      std::lock_guard g(mu_);
      if (closed_) {
        at_once = WaitOutcome::closed;
      } else if (waiters_.empty() && try_take_locked(kind, amount)) {
        at_once = WaitOutcome::granted;
      } else {
        w->id = ++next_id_;
        w->kind = kind;
        w->amount = amount;
        const std::uint64_t id = w->id;
        waiters_.push_back(std::move(w));
        if (slot.is_connected()) {
          slot.assign([this, id](asio::cancellation_type) { cancel(id); });
        }
      }
    }
    if (at_once) w->complete(*at_once);
  }

  void cancel(std::uint64_t id) {
    std::unique_ptr<WaiterBase> cancelled;
    Granted granted;
    {
      std::lock_guard g(mu_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if ((*it)->id == id) {
          cancelled = std::move(*it);
          waiters_.erase(it);
          // A cancelled waiter at the front may have been holding up others.
          granted = pump_locked();
          break;
        }
      }
    }
    if (cancelled) cancelled->complete(WaitOutcome::cancelled);
    resume(std::move(granted));
  }

  std::list<std::unique_ptr<WaiterBase>> waiters_;
  std::uint64_t next_id_ = 0;
  bool closed_ = false;
};

}  // namespace detail

// Counting semaphore with FIFO hand-out. close() wakes every waiter with
// `false` and makes later acquires fail at once.
class AsyncSemaphore : private detail::FifoQueue {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : sem_(s) {}
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        sem_ = std::exchange(o.sem_, nullptr);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (sem_) std::exchange(sem_, nullptr)->release();
    }
    explicit operator bool() const { return sem_ != nullptr; }

   private:
    AsyncSemaphore* sem_ = nullptr;
  };

  explicit AsyncSemaphore(unsigned permits) : available_(permits) {}

  // An empty Permit means the semaphore was closed.
  Task<Permit> acquire() {
    const bool ok = co_await detail::FifoQueue::acquire(0, 1);
    co_return ok ? Permit(this) : Permit();
  }
  std::optional<Permit> try_acquire() {
    if (detail::FifoQueue::try_acquire(0, 1)) return Permit(this);
    return std::nullopt;
  }
  void release() {
    Granted granted;
    {
      std::lock_guard g(mu_);
      ++available_;
      granted = pump_locked();
    }
    resume(std::move(granted));
  }
  void close() { close_all(); }
  unsigned available() {
    std::lock_guard g(mu_);
    return available_;
  }
  using detail::FifoQueue::waiting;

 private:
  bool try_take_locked(int, unsigned amount) override {
    if (available_ < amount) return false;
    available_ -= amount;
    return true;
  }
  unsigned available_;
};

// Mutex whose waiters are served in arrival order.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncSemaphore::Permit p) : permit_(std::move(p)) {}
    void unlock() { permit_.reset(); }
    explicit operator bool() const { return static_cast<bool>(permit_); }

   private:
    AsyncSemaphore::Permit permit_;
  };

  Task<Guard> lock() { co_return Guard(co_await sem_.acquire()); }
  std::optional<Guard> try_lock() {
    auto p = sem_.try_acquire();
    if (!p) return std::nullopt;
    return Guard(std::move(*p));
  }

 private:
  AsyncSemaphore sem_{1};
};

// Reader/writer lock, FIFO: a waiting writer holds back readers that arrive
// after it, so writers are never starved.
class AsyncRwLock : private detail::FifoQueue {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(AsyncRwLock* l) : lock_(l) {}
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->release_read();
    }

   private:
    AsyncRwLock* lock_ = nullptr;
  };
  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(AsyncRwLock* l) : lock_(l) {}
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->release_write();
    }

   private:
    AsyncRwLock* lock_ = nullptr;
  };

  Task<ReadGuard> read() {
    co_await detail::FifoQueue::acquire(kRead, 1);
    co_return ReadGuard(this);
  }
  Task<WriteGuard> write() {
    co_await detail::FifoQueue::acquire(kWrite, 1);
    co_return WriteGuard(this);
  }

 private:
  static constexpr int kRead = 0;
  static constexpr int kWrite = 1;

  bool try_take_locked(int kind, unsigned) override {
    if (writer_) return false;
    if (kind == kRead) {
      ++readers_;
      return true;
    }
    if (readers_ != 0) return false;
    writer_ = true;
    return true;
  }
  void release_read() {
    Granted granted;
    {
      std::lock_guard g(mu_);
      --readers_;
      granted = pump_locked();
    }
    resume(std::move(granted));
  }
  void release_write() {
    Granted granted;
    {
      std::lock_guard g(mu_);
      writer_ = false;
      granted = pump_locked();
    }
    resume(std::move(granted));
  }

  unsigned readers_ = 0;
  bool writer_ = false;
};

// An optional value behind a FIFO async mutex: the shape of the shared
// application-state slots. Hold the guard for as long as the value is used.
template <class T>
class Slot {
 public:
  class Guard {
   public:
    Guard(AsyncMutex::Guard g, std::optional<T>* v) : guard_(std::move(g)), value_(v) {}
    std::optional<T>& operator*() { return *value_; }
    std::optional<T>* operator->() { return value_; }

   private:
    AsyncMutex::Guard guard_;
    std::optional<T>* value_;
  };

  Task<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }

 private:
  AsyncMutex mutex_;
  std::optional<T> value_;
};

}  // namespace kalvreth::runtime
