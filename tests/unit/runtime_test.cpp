// The async primitives: FIFO hand-out, cancellation that leaves the queue
// intact, reader/writer fairness, closing, time-outs and the blocking pool.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kalvreth::runtime {
namespace {

using namespace std::chrono_literals;

// Records the order in which tasks got through, from any thread.
struct Order {
  // Guards `seen`. The tests' polling loops lock it directly too, since tasks may append while the
  // test coroutine reads.
  std::mutex mu;
  std::vector<int> seen;
  void add(int v) {
    std::lock_guard g(mu);
    seen.push_back(v);
  }
};

// The id is noted while the guard is held, so the list shows the order in which the mutex was
// handed out. The guard lives until the coroutine ends, so the sleep keeps the others queued a
// little longer.
Task<void> take_mutex_in_turn(AsyncMutex& m, Order& order, int id) {
  auto guard = co_await m.lock();
  order.add(id);
  co_await sleep_for(1ms);
}

// Spawned tasks are free functions: a capturing lambda coroutine would outlive
// its closure object.
Task<void> wait_for_mutex_with_limit(AsyncMutex& m, Order& order) {
  auto r = co_await with_timeout<Unit>(
      [](AsyncMutex& m, Order& order) -> Task<Result<Unit>> {
        auto g = co_await m.lock();
        order.add(99);  // must never run: the waiter times out while queued
        co_return Unit{};
      }(m, order),
      10ms);
  // -2 stands for the time-out and 99 for a lock wrongly obtained, so the recorded list tells the
  // two endings apart.
  if (!r.ok()) order.add(-2);
}

Task<void> count_inside_semaphore(AsyncSemaphore& sem, std::atomic<int>& inside, std::atomic<int>& peak,
                                  std::atomic<int>& done) {
  auto permit = co_await sem.acquire();
  // Uses the value of this task's own increment; a separate read of `inside` could already include
  // later changes by others.
  const int now = ++inside;
  int p = peak.load();
  // A failed exchange reloads `p` with the current peak. With now = 2 and p = 1 it stores 2; if
  // another task stored 2 first, p becomes 2 and the loop ends.
  while (now > p && !peak.compare_exchange_weak(p, now)) {
  }
  co_await sleep_for(2ms);
  // Counted down while the permit is still held. Were the permit given back first, the next task
  // could raise `inside` to 3 and the peak would look over the limit.
  --inside;
  ++done;
}

// The delay gives the test time to be waiting in acquire() before the close comes.
Task<void> close_later(AsyncSemaphore& sem) {
  co_await sleep_for(5ms);
  sem.close();
}

Task<void> write_then_note(AsyncRwLock& lock, Order& order) {
  auto w = co_await lock.write();
  order.add(1);
  // Holds the write lock after noting 1, so a reader let in too early would have time to show up.
  co_await sleep_for(2ms);
}

Task<void> read_then_note(AsyncRwLock& lock, Order& order) {
  auto r = co_await lock.read();
  order.add(2);
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  Runtime rt(4, 1);
  AsyncMutex m;
  Order order;
  // The closure may capture here because block_on returns only when the coroutine is done, and the
  // temporary closure lives until then.
  rt.block_on([&]() -> Task<void> {
    auto first = co_await m.lock();  // everyone else queues behind this
    for (int i = 0; i < 20; ++i) {
      rt.spawn(take_mutex_in_turn(m, order, i));
      co_await sleep_for(2ms);  // make the arrival order unambiguous
    }
    // Released by hand: the guard would otherwise last until the coroutine ends, which itself
    // waits for the 20 tasks.
    first.unlock();
    while (true) {
      co_await sleep_for(5ms);
      // Scoped to one round of the loop, so the std::mutex is never held across a co_await, where
      // it could block the tasks that call add().
      std::lock_guard g(order.mu);
      if (order.seen.size() == 20) break;
    }
  }());
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order.seen, expected);
}

TEST(AsyncMutex, TimedOutWaiterLeavesQueueAndTakesNothing) {
  Runtime rt(2, 1);
  AsyncMutex m;
  auto outcome = rt.block_on([&]() -> Task<std::string> {
    auto held = co_await m.lock();
    auto waited = co_await with_timeout<Unit>(
        [&]() -> Task<Result<Unit>> {
          auto g = co_await m.lock();
          co_return Unit{};
        }(),
        30ms);
    // Must come before try_lock(), which would otherwise find the mutex taken by this test's own
    // guard.
    held.unlock();
    // The cancelled waiter must not hold the mutex now: this lock succeeds.
    auto again = m.try_lock();
    co_return (waited.ok() ? std::string("got lock") : waited.error()) + (again ? "|free" : "|held");
  }());
  EXPECT_EQ(outcome, "Timed out after 30 ms|free");
}

TEST(AsyncMutex, CancelledWaiterInMiddleDoesNotBlockThoseBehind) {
  Runtime rt(2, 1);
  AsyncMutex m;
  Order order;
  rt.block_on([&]() -> Task<void> {
    auto held = co_await m.lock();
    rt.spawn(take_mutex_in_turn(m, order, 1));
    co_await sleep_for(2ms);
    rt.spawn(wait_for_mutex_with_limit(m, order));
    co_await sleep_for(2ms);
    rt.spawn(take_mutex_in_turn(m, order, 3));
    co_await sleep_for(30ms);  // the middle waiter times out while queued
    held.unlock();
    // Bounded to about 400 ms, so a waiter that is never woken shows up as a wrong list rather
    // than a hang.
    for (int i = 0; i < 200; ++i) {
      co_await sleep_for(2ms);
      std::lock_guard g(order.mu);
      if (order.seen.size() == 3) break;
    }
  }());
  // -2 comes first because the 10 ms limit runs out while `held` is still locked; 1 and 3 follow
  // after the unlock.
  EXPECT_EQ(order.seen, (std::vector<int>{-2, 1, 3}));
}

TEST(AsyncSemaphore, LimitsConcurrencyAndCloseWakesWaiters) {
  Runtime rt(4, 1);
  AsyncSemaphore sem(2);
  std::atomic<int> inside{0}, peak{0}, done{0};
  rt.block_on([&]() -> Task<void> {
    for (int i = 0; i < 10; ++i) {
      rt.spawn(count_inside_semaphore(sem, inside, peak, done));
    }
    while (done.load() < 10) co_await sleep_for(2ms);
  }());
  // Exactly 2: more would break the limit, fewer would mean the tasks never overlapped.
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(sem.available(), 2u);

  // With no permits to hand out, only close() can end the wait, and the permit it yields tests
  // false.
  AsyncSemaphore closing(0);
  const bool got = rt.block_on([&]() -> Task<bool> {
    rt.spawn(close_later(closing));
    auto permit = co_await closing.acquire();
    co_return static_cast<bool>(permit);
  }());
  EXPECT_FALSE(got);
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  Runtime rt(4, 1);
  AsyncRwLock lock;
  Order order;
  rt.block_on([&]() -> Task<void> {
    auto r1 = co_await lock.read();
    auto r2 = co_await lock.read();  // a second reader gets in at once
    order.add(0);
    rt.spawn(write_then_note(lock, order));
    co_await sleep_for(5ms);
    rt.spawn(read_then_note(lock, order));  // arrived after the writer: waits for it
    co_await sleep_for(5ms);
    {
      std::lock_guard g(order.mu);
      EXPECT_EQ(order.seen, (std::vector<int>{0}));
    }
    // Both read guards have to go before the writer can enter.
    r1.unlock();
    r2.unlock();
    for (int i = 0; i < 200; ++i) {
      co_await sleep_for(2ms);
      std::lock_guard g(order.mu);
      if (order.seen.size() == 3) break;
    }
  }());
  EXPECT_EQ(order.seen, (std::vector<int>{0, 1, 2}));
}

TEST(Slot, HoldsAnOptionalValueBehindTheMutex) {
  Runtime rt(2, 1);
  Slot<int> slot;
  const int seen = rt.block_on([&]() -> Task<int> {
    {
      // The inner block frees this guard; without it the second lock() would wait for a guard its
      // own coroutine holds.
      auto g = co_await slot.lock();
      EXPECT_FALSE(g->has_value());
      *g = 7;
    }
    auto g = co_await slot.lock();
    co_return g->value();
  }());
  EXPECT_EQ(seen, 7);
}

TEST(RunBlocking, RunsOffTheWorkersAndCarriesResultsAndExceptions) {
  Runtime rt(1, 2);
  std::thread::id worker, blocking;
  const int value = rt.block_on([&]() -> Task<int> {
    worker = std::this_thread::get_id();
    co_return co_await run_blocking(rt, [&] {
      blocking = std::this_thread::get_id();
      return 42;
    });
  }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, blocking);

  auto failed = rt.block_on([&]() -> Task<Result<int>> {
    // The job throws instead of returning an error, and the exception's text must arrive inside
    // the Result rather than escape from block_on.
    co_return co_await run_blocking_result(rt, []() -> Result<int> { throw std::runtime_error("disk gone"); });
  }());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "[SYS] Background job failed: disk gone");
}

TEST(WithTimeout, ReturnsTheResultWhenInTime) {
  Runtime rt(2, 1);
  auto r = rt.block_on([]() -> Task<Result<int>> {
    co_return co_await with_timeout<int>(
        []() -> Task<Result<int>> {
          co_await sleep_for(1ms);
          co_return 5;
        }(),
        2s);
  }());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 5);
}

}  // namespace
}  // namespace kalvreth::runtime
