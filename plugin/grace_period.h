// Lock-free read side for state that a control thread replaces while media
// threads use it. A reader announces itself in a counter of the current phase
// before it loads the published pointer; a writer publishes the new pointer,
// moves readers on to the other phase and waits until every counter of the
// phase it left has drained. After that wait no reader can still hold the old
// pointer, so the writer may release it. Readers never wait and never
// allocate; only the writer (serialised by its caller) spins, and only for
// frames already under way. Each phase has several counters on their own cache
// lines, so that media threads do not all contend for one.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class GracePeriod {
 public:
  // Scope during which pointers loaded from the guarded state stay valid.
  class ReadScope {
   public:
    explicit ReadScope(GracePeriod& period) : counter_(period.enter()) {}
    ~ReadScope() { counter_->fetch_sub(1, std::memory_order_seq_cst); }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    std::atomic<int64_t>* counter_;
  };

  // True when no reader is inside a scope at all. Seen after a replacement
  // was published, it means that no reader still holds any pointer loaded
  // before: a reader announces itself before it loads, so one that loaded the
  // old pointer was counted before the scan began.
  bool idle() const {
    for (const auto& phase : counters_) {
      for (const Counter& counter : phase) {
        if (counter.count.load(std::memory_order_seq_cst) != 0) return false;
      }
    }
    return true;
  }

  // Call after publishing a replacement: returns once every reader that could
  // have seen the previous pointer has left. Writers must not overlap.
  void waitForReaders() {
    const uint32_t leaving = phase_.load(std::memory_order_seq_cst);
    phase_.store(leaving + 1, std::memory_order_seq_cst);
    for (Counter& counter : counters_[leaving & 1]) {
      while (counter.count.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
  }

 private:
  static constexpr unsigned kStripes = 8;

  static unsigned threadStripe() {
    static std::atomic<unsigned> nextStripe{0};
    static thread_local const unsigned stripe = nextStripe.fetch_add(1) % kStripes;
    return stripe;
  }

  std::atomic<int64_t>* enter() {
    const unsigned stripe = threadStripe();
    for (;;) {
      const uint32_t phase = phase_.load(std::memory_order_seq_cst);
      std::atomic<int64_t>& counter = counters_[phase & 1][stripe].count;
      counter.fetch_add(1, std::memory_order_seq_cst);
      // A writer that flipped in between has left this phase, and the next
      // writer would not wait for it: count again in the current phase.
      if (phase_.load(std::memory_order_seq_cst) == phase) return &counter;
      counter.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  struct alignas(64) Counter {
    std::atomic<int64_t> count{0};
  };
  std::atomic<uint32_t> phase_{0};
  Counter counters_[2][kStripes];
};
