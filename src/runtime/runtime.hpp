// The async runtime: worker threads that run tasks (C++20 coroutines on Asio),
// a separate blocking pool for file and process work, timers and time-outs.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <type_traits>
#include <variant>

#include "common/result.hpp"
#include "runtime/sync.hpp"

// A rule for every coroutine of this code base: never build a temporary with a
// non-trivial destructor (a capturing lambda, a string) inside a co_await
// expression; name it first and std::move it in. g++ 12 destroys such
// temporaries twice.

namespace kalvreth::runtime {

// Call once at the start of a program, before any thread: keeps the
// allocator from returning block-sized buffers (1 MiB per block read, sent or
// received) to the system after each use, so a transfer does not pay for
// mapping, faulting in and zeroing fresh pages for every block.
void keep_block_buffers_mapped();

class Runtime {
 public:
  // Two workers match the machines this runs on; the blocking pool is larger
  // because its jobs mostly wait on disks and child processes.
  explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return workers_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a task without waiting for it. An exception escaping the task is a
  // programming error: it is reported on standard error, never dropped.
  void spawn(Task<void> task);

  // Runs a task on the workers and blocks the calling thread until it ends.
  // Must not be called from a worker thread.
  template <class T>
  T block_on(Task<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(executor(), std::move(task), [&promise](std::exception_ptr e) {
        if (e)
          promise.set_exception(e);
        else
          promise.set_value();
      });
    } else {
      asio::co_spawn(executor(), std::move(task), [&promise](std::exception_ptr e, T v) {
        if (e)
          promise.set_exception(e);
        else
          promise.set_value(std::move(v));
      });
    }
    return future.get();
  }

  // Stops both pools and joins their threads; pending tasks are dropped.
  void stop();

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

// Runs `fn` on the blocking pool and resumes the calling task with its result
// on the task's own executor. An exception thrown by `fn` is rethrown in the
// task.
template <class F, class R = std::invoke_result_t<F>>
Task<R> run_blocking(Runtime& rt, F fn) {
  auto wrapped = [fn = std::move(fn)]() mutable -> std::pair<std::exception_ptr, std::optional<R>> {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return {nullptr, std::nullopt};
      } else {
        return {nullptr, std::optional<R>(fn())};
      }
    } catch (...) {
      // Carried over to the waiting task, where it is rethrown.
      return {std::current_exception(), std::nullopt};
    }
  };
  using Outcome = std::pair<std::exception_ptr, std::optional<R>>;
  // The job lives in this frame, which stays suspended until it has run. The
  // initiation captures only references: g++ 12 destroys non-trivial
  // temporaries of a co_await expression twice.
  auto start = [&rt, &wrapped](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(rt.blocking_pool(), [&wrapped, handler = std::move(handler), work = std::move(work)]() mutable {
      Outcome result = wrapped();
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), result = std::move(result), work = std::move(work)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  Outcome outcome =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(start, asio::use_awaitable);
  if (outcome.first) std::rethrow_exception(outcome.first);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.second);
}

// A blocking job whose own failure (an exception) becomes an error value with
// the job's text, as the callers of file work expect.
template <class F, class R = std::invoke_result_t<F>>
Task<R> run_blocking_result(Runtime& rt, F fn) {
  try {
    co_return co_await run_blocking(rt, std::move(fn));
  } catch (const std::exception& e) {
    co_return Error{std::string("[SYS] Background job failed: ") + e.what()};
  }
}

inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The text of a time-out, as the callers show it.
std::string timeout_message(std::chrono::steady_clock::duration limit);

// Runs `task` with a time limit. When the limit passes first the task is
// cancelled (it sees operation_aborted at its current wait) and the result is
// the time-out text.
template <class T>
Task<Result<T>> with_timeout(Task<Result<T>> task, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto race = std::move(task) || timer.async_wait(asio::use_awaitable);
  auto winner = co_await std::move(race);
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return Error{timeout_message(limit)};
}

}  // namespace kalvreth::runtime
