// Lock-free read side for state that a control thread replaces while media
// threads use it, and deferred release of what was replaced.
//
// A reader announces itself in a counter of the current phase before it loads
// a published pointer, and leaves when it no longer uses it. The control side
// (serialised by its caller) publishes a replacement and hands the old object
// to retire(); it never waits for readers, because a reader may be inside the
// host's allocator while the host holds a lock around the control call.
// Instead, collect(), run on each control call, moves the phase on and
// releases a batch once every reader counted in the phase it was retired
// under has left. Readers of the new phase can only have loaded the new
// pointers, so a batch drains as soon as the frames that were running when it
// was retired have ended, however busy the media threads stay.
//
// Nothing here is thread-local: the host may unload the library while its
// media threads live on, and a per-thread destructor left behind would then
// point into unmapped code.
//
// Threads: readers (ReadScope) on any threads, any number at once, lock-free;
// the control side (reserveRetirement, retire, collect) on one thread at a
// time, serialised by its caller; waitForReaders by the owner alone, at its
// end. ThreadIndex::current from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "platform.h"

// A small dense number for the calling thread, stable for its lifetime:
// threads get distinct numbers in the order they first ask while the table
// has room near their hash, later ones share. Read-mostly, so media threads that each keep
// their own number never write to a shared cache line.
class ThreadIndex {
 public:
  static constexpr unsigned kThreadEntries = 256;

  static unsigned current() {
    const uintptr_t id = currentThreadId();
    const unsigned home = mix(id) % kThreadEntries;
    for (unsigned probe = 0; probe < kMaxProbes; ++probe) {
      const unsigned entry = (home + probe) % kThreadEntries;
      std::atomic<uintptr_t>& key = table()[entry].key;
      uintptr_t seen = key.load(std::memory_order_acquire);
      if (seen == 0 && key.compare_exchange_strong(seen, id, std::memory_order_acq_rel)) {
        const unsigned number = nextNumber().fetch_add(1, std::memory_order_relaxed);
        table()[entry].number.store(number, std::memory_order_release);
        return number;
      }
      if (seen == id) {
        // Stored by this same thread right after its claim.
        const unsigned number = table()[entry].number.load(std::memory_order_acquire);
        return number != kUnassigned ? number : home;
      }
    }
    return home;  // neighbourhood full: share by hash
  }

 private:
  static constexpr unsigned kUnassigned = ~0u;
  // A thread that finds no place nearby shares by hash rather than scanning
  // the whole table on every frame.
  static constexpr unsigned kMaxProbes = 16;
  struct Entry {
    // 0 while free; then the identity of the thread that claimed the entry,
    // never changed again.
    std::atomic<uintptr_t> key{0};
    // kUnassigned until the claiming thread stores its number, right after
    // the claim; never changed again.
    std::atomic<unsigned> number{kUnassigned};
  };

  // Constant-initialised and trivially destructible: nothing to run at unload.
  static Entry* table() {
    static Entry entries[kThreadEntries];
    return entries;
  }
  // The next thread's number; only grows. Relaxed: numbers need only differ.
  static std::atomic<unsigned>& nextNumber() {
    static std::atomic<unsigned> next{0};
    return next;
  }

  static unsigned mix(uintptr_t id) {
    uint64_t x = static_cast<uint64_t>(id);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return static_cast<unsigned>(x);
  }
};

class GracePeriod {
 public:
  GracePeriod() = default;
  // The owner guarantees that no reader is left; everything retired goes.
  ~GracePeriod() = default;
  GracePeriod(const GracePeriod&) = delete;
  GracePeriod& operator=(const GracePeriod&) = delete;

  // Scope during which pointers loaded from the guarded state stay valid.
  class ReadScope {
   public:
    explicit ReadScope(GracePeriod& period) : counter_(period.enter()) {}
    ~ReadScope() { counter_->fetch_sub(1, std::memory_order_release); }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    std::atomic<int64_t>* counter_;
  };

  // Control side, serialised by the caller. Makes room so that the next
  // retire() cannot fail; false when memory is short.
  bool reserveRetirement() noexcept {
    try {
      waiting_.reserve(waiting_.size() + 1);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Takes an object that readers can no longer reach through the published
  // pointers (the replacement is already published). Needs a prior
  // reserveRetirement().
  template <typename T>
  void retire(std::unique_ptr<T> object) noexcept {
    if (!object) return;
    waiting_.push_back(Retired(object.release(), [](void* p) { delete static_cast<T*>(p); }));
  }

  // For the owner's end alone: returns once no reader is inside, those that
  // entered before the call and those that enter while it waits. Readers that
  // come now must leave at once on their own (the owner turns them away), or
  // this waits for them.
  void waitForReaders() const noexcept {
    for (unsigned spins = 0; !drained(0) || !drained(1); ++spins) {
      if (spins < 64) {
        std::this_thread::yield();
      } else {
        // A reader may be inside the host's allocator for a while.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }

  // Releases each batch whose readers have all left, and starts draining the
  // waiting one. Never waits.
  void collect() noexcept {
    if (!draining_.empty() && drained(drainingPhase_)) draining_.clear();
    if (!draining_.empty() || waiting_.empty()) return;
    // The phase before the current one has drained (or never had readers), so
    // its counters are free for the phase that starts now.
    drainingPhase_ = phase_.load(std::memory_order_seq_cst);
    phase_.store(drainingPhase_ + 1, std::memory_order_seq_cst);
    draining_.swap(waiting_);
    if (drained(drainingPhase_)) draining_.clear();
  }

 private:
  static constexpr unsigned kStripes = 16;

  class Retired {
   public:
    using Destroy = void (*)(void*);
    Retired(void* object, Destroy destroy) : object_(object), destroy_(destroy) {}
    Retired(Retired&& other) noexcept : object_(other.object_), destroy_(other.destroy_) {
      other.object_ = nullptr;
    }
    Retired& operator=(Retired&&) = delete;
    ~Retired() {
      if (object_ != nullptr) destroy_(object_);
    }

   private:
    void* object_;
    Destroy destroy_;
  };

  // A reader that loaded anything retired before the flip out of `phase` was
  // counted in that phase before the flip (it announces itself, then loads).
  bool drained(uint32_t phase) const {
    for (const Counter& counter : counters_[phase & 1]) {
      if (counter.count.load(std::memory_order_seq_cst) != 0) return false;
    }
    return true;
  }

  std::atomic<int64_t>* enter() {
    const unsigned stripe = ThreadIndex::current() % kStripes;
    for (;;) {
      const uint32_t phase = phase_.load(std::memory_order_seq_cst);
      std::atomic<int64_t>& counter = counters_[phase & 1][stripe].count;
      counter.fetch_add(1, std::memory_order_seq_cst);
      // A flip in between would not be waited for by the next batch: count
      // again in the current phase.
      if (phase_.load(std::memory_order_seq_cst) == phase) return &counter;
      counter.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  // How many readers of one stripe that entered under one parity of the phase
  // are inside: raised on entry, lowered on leaving, 0 when none is.
  struct alignas(64) Counter {
    std::atomic<int64_t> count{0};
  };
  // Raised by one per flip, on the control side only; its parity chooses the
  // counters that entering readers raise.
  alignas(64) std::atomic<uint32_t> phase_{0};
  Counter counters_[2][kStripes];
  // Control side only.
  uint32_t drainingPhase_ = 0;
  std::vector<Retired> draining_;  // retired before the flip out of drainingPhase_
  std::vector<Retired> waiting_;   // retired since
};
