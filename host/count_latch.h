// A one-shot count-down latch for starting media threads together (C++17 has
// no std::latch). A waiting thread sleeps on a condition variable instead of
// spinning, so it takes no time from the threads it waits for: under a
// sanitizer, or on a machine with fewer cores than threads, a spinning waiter
// can hold them back for minutes.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vesk_host {

class CountLatch {
 public:
  explicit CountLatch(int count) : count_(count) {}
  CountLatch(const CountLatch&) = delete;
  CountLatch& operator=(const CountLatch&) = delete;

  void countDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0 && --count_ == 0) zero_.notify_all();
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_;
};

}  // namespace vesk_host
