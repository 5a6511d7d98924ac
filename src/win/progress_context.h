// The progressContext that a process call's core function receives: not an
// address but a handle, checked against a table of the process calls whose
// core function runs now, so that a core thread that calls the sink late, or
// with a context that never was one, cannot reach freed memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class CoreProcessWorker;  // process_worker.h: the call a live handle names

// The core may call the sink only while its process function runs, but a
// thread of a faulty core (a goroutine that outlives its call) may go on
// calling it. A text for a handle that is not live is dropped. The table is
// static, so it is there for as long as the core's threads can be.
//
// The sink takes no lock: it counts itself in, checks that the handle is
// live, and counts itself out after posting. The counts are kept in stripes,
// one per group of calling threads, so that several threads of one call do
// not all write to one cache line for every text.
//
// Retiring a call marks it no longer live and waits for nobody: a sink call
// already inside (a late caller, preempted or stopped there) keeps the slot,
// and the call's memory through the slot's `lastLeft`, until it leaves. The
// one that leaves last, or retire() when none is inside, gives the slot back
// and calls lastLeft once. Only a thread that never leaves the sink keeps
// its slot for good.
class LiveCallTable {
  // A slot's word: the generation of its call in the top 32 bits, and its
  // state below. Live: the call's core function runs; orphaned: it has
  // returned, and the slot waits for its late callers; neither, with a
  // generation: refused (its environment is ending) while it runs; 0: free.
  static constexpr std::uint64_t kLive = 1;
  static constexpr std::uint64_t kOrphaned = 2;
  // In the handle's top bits: no real address has them set, so a pointer
  // handed to the sink by mistake is never taken for a handle.
  static constexpr std::uint64_t kTag = 0xC0DE;
  // As many as Node's worker pool can run at once (1024 threads at most).
  static constexpr std::uint32_t kSlots = 1024;
  static constexpr unsigned kStripes = 8;

 public:
  // Called once the last sink call inside a retired call has left (with no
  // lock of the table held but freeLock_); null once disown() has run.
  using LastLeft = void (*)(CoreProcessWorker* call);

 private:
  struct Slot {
    std::atomic<std::uint64_t> word{
        0};  // written when a call starts, is refused or retired, and when freed
    std::atomic<CoreProcessWorker*> call{nullptr};
    LastLeft lastLeft = nullptr;  // under freeLock_
  };
  // Sink calls inside each slot, for the threads of one stripe.
  struct alignas(64) Stripe {
    std::atomic<std::uint32_t> inside[kSlots];
  };

 public:
  // Holds the slot of a running call for the length of one sink call; no
  // call when the handle is not live. The last one to leave a retired call
  // gives its slot back.
  class Entry {
   public:
    explicit Entry(void* progressContext) noexcept
        : progressContext_(progressContext), inside_(enter(progressContext, &call_)) {}
    ~Entry() {
      if (inside_ != nullptr) leave(progressContext_, *inside_);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    CoreProcessWorker* call() const { return call_; }

   private:
    void* progressContext_;
    CoreProcessWorker* call_ = nullptr;
    std::atomic<std::uint32_t>* inside_;
  };

  // A handle for `call`, live until retire(); null when every slot is taken.
  static void* add(CoreProcessWorker* call, LastLeft lastLeft) noexcept {
    std::uint32_t index;
    {
      std::lock_guard<std::mutex> lock(freeLock_);
      if (freeSlots_.empty()) return nullptr;
      index = freeSlots_.back();
      freeSlots_.pop_back();
      slots_[index].lastLeft = lastLeft;
    }
    // A generation of its own for every call, so that a handle of an
    // earlier call in the same slot, or of a neighbouring slot, never fits.
    std::uint64_t generation;
    do {
      generation = nextGeneration_.fetch_add(1, std::memory_order_relaxed);
    } while (generation == 0);  // wrapped round: 0 is no call's
    Slot& slot = slots_[index];
    slot.call.store(call, std::memory_order_relaxed);
    slot.word.store(generation << 32 | kLive, std::memory_order_release);
    // A number that only looks like a pointer: the core passes it back, and
    // nothing ever dereferences it.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return reinterpret_cast<void*>(kTag << 48 | generation << 16 | index);
  }

  // After the core function has returned, on its pool thread: from here on
  // the handle is stale. Waits for nobody: true when no sink call was
  // inside, and the slot is free again (lastLeft has been called); false
  // when late callers hold it, the last of which gives it back.
  static bool retire(void* progressContext) noexcept {
    const std::uint32_t index = indexOf(progressContext);
    Slot& slot = slots_[index];
    const std::uint64_t generation = liveWord(progressContext) & ~kLive;
    std::uint64_t word = generation | kLive;
    // Live, or refused since: orphaned either way, its late callers alone hold it.
    if (!slot.word.compare_exchange_strong(word, generation | kOrphaned,
                                           std::memory_order_seq_cst)) {
      word = generation;
      slot.word.compare_exchange_strong(word, generation | kOrphaned, std::memory_order_seq_cst);
    }
    return reclaimIfDrained(index, generation | kOrphaned);
  }

  // Before the call ends, on the JavaScript thread, when its environment is
  // ending: the handle refuses every sink call from here on, lastLeft is
  // never called for it, and the sink calls inside have left when this
  // returns, unless it returns false after kDrainLimit (a core thread
  // stopped in one): the caller must then keep what that sink call may still
  // touch. A handle whose slot was given out again changes nothing.
  static bool disown(void* progressContext) noexcept {
    const std::uint32_t index = indexOf(progressContext);
    Slot& slot = slots_[index];
    const std::uint64_t generation = liveWord(progressContext) & ~kLive;
    {
      std::lock_guard<std::mutex> lock(freeLock_);
      std::uint64_t word = slot.word.load(std::memory_order_seq_cst);
      if ((word & ~(kLive | kOrphaned)) != generation) return true;  // given back already
      slot.lastLeft = nullptr;
      if ((word & kLive) != 0)
        slot.word.compare_exchange_strong(word, generation, std::memory_order_seq_cst);
    }
    return drained(index);
  }

  // Whether a handle that is not live names a call whose core function still
  // runs (its environment is ending), rather than one that has returned, a
  // slot given out again, or no call at all.
  static bool disownedWhileRunning(void* progressContext) noexcept {
    const auto handle =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(progressContext));
    if (handle >> 48 != kTag || (handle & 0xFFFF) >= kSlots) return false;
    return slots_[handle & 0xFFFF].word.load(std::memory_order_relaxed) ==
           (liveWord(progressContext) & ~kLive);
  }

  // How long disown() waits for sink calls that are inside.
  static constexpr std::chrono::milliseconds kDrainLimit{1000};

 private:
  // Counted in first and checked after, so that retire(), which changes the
  // word first and reads the counts after, either sees this sink inside or
  // is seen by it (both sides in the one order of seq_cst operations).
  //
  // A handle that is not live is refused before it counts in, so that a
  // faulty core's threads that go on calling after the return cannot keep
  // the slot: only the calls already inside hold it.
  static std::atomic<std::uint32_t>* enter(void* progressContext,
                                           CoreProcessWorker** call) noexcept {
    const auto handle =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(progressContext));
    const std::uint64_t index = handle & 0xFFFF;
    if (handle >> 48 != kTag || index >= kSlots) return nullptr;
    const std::uint64_t live = liveWord(progressContext);
    Slot& slot = slots_[index];
    if (slot.word.load(std::memory_order_relaxed) != live) return nullptr;
    std::atomic<std::uint32_t>& inside = stripes_[ownStripe()].inside[index];
    inside.fetch_add(1, std::memory_order_seq_cst);
    if (slot.word.load(std::memory_order_seq_cst) != live) {
      leave(progressContext, inside);
      return nullptr;
    }
    *call = slot.call.load(std::memory_order_relaxed);
    return &inside;
  }

  // Counts out; the last to leave a retired call gives its slot back. The
  // mirror of retire(): counted out first, the word read after.
  static void leave(void* progressContext, std::atomic<std::uint32_t>& inside) noexcept {
    inside.fetch_sub(1, std::memory_order_seq_cst);
    const std::uint32_t index = indexOf(progressContext);
    const std::uint64_t orphaned = (liveWord(progressContext) & ~kLive) | kOrphaned;
    if (slots_[index].word.load(std::memory_order_seq_cst) == orphaned)
      reclaimIfDrained(index, orphaned);
  }

  static bool insideNone(std::uint32_t index) noexcept {
    for (Stripe& stripe : stripes_) {
      if (stripe.inside[index].load(std::memory_order_seq_cst) != 0) return false;
    }
    return true;
  }

  // Gives the orphaned slot back when no sink call is inside: once, by
  // whoever frees its word first; no one can count in any more, so a count
  // seen at zero stays so.
  // freeLock_ is held across lastLeft, so that disown() either comes first
  // (no lastLeft call) or waits until lastLeft has returned.
  static bool reclaimIfDrained(std::uint32_t index, std::uint64_t orphaned) noexcept {
    if (!insideNone(index)) return false;
    std::lock_guard<std::mutex> lock(freeLock_);
    Slot& slot = slots_[index];
    if (!slot.word.compare_exchange_strong(orphaned, 0, std::memory_order_seq_cst)) return false;
    if (slot.lastLeft != nullptr) slot.lastLeft(slot.call.load(std::memory_order_relaxed));
    slot.lastLeft = nullptr;
    freeSlots_.push_back(index);
    return true;
  }

  static std::uint32_t indexOf(void* progressContext) noexcept {
    return reinterpret_cast<std::uintptr_t>(progressContext) & 0xFFFF;
  }
  // The slot's word while the handle's call is live.
  static std::uint64_t liveWord(void* progressContext) noexcept {
    const auto handle =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(progressContext));
    return (handle >> 16 & 0xFFFFFFFF) << 32 | kLive;
  }

  // Until no sink call is inside the slot, at most kDrainLimit: a sink call
  // is a copy and a post, so the wait is short unless a core thread was
  // stopped inside one; it yields at first, then sleeps.
  static bool drained(std::uint32_t index) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    for (Stripe& stripe : stripes_) {
      for (unsigned spins = 0; stripe.inside[index].load(std::memory_order_acquire) != 0; ++spins) {
        if (spins < 64) {
          std::this_thread::yield();
        } else if (std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        } else {
          return false;
        }
      }
    }
    return true;
  }

  // The calling thread's stripe, given out in turn to threads as they first
  // call the sink.
  static unsigned ownStripe() noexcept {
    thread_local unsigned stripe = 0;  // 1 + the stripe, once given
    if (stripe == 0) stripe = 1 + nextStripe_.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripe - 1;
  }

  static Slot slots_[kSlots];
  static Stripe stripes_[kStripes];
  static std::atomic<std::uint32_t> nextGeneration_;
  static std::atomic<unsigned> nextStripe_;
  // Never destroyed: core threads may call the sink while the process exits.
  static std::mutex& freeLock_;
  static std::vector<std::uint32_t>& freeSlots_;
};

LiveCallTable::Slot LiveCallTable::slots_[LiveCallTable::kSlots];
LiveCallTable::Stripe LiveCallTable::stripes_[LiveCallTable::kStripes];
std::atomic<std::uint32_t> LiveCallTable::nextGeneration_{1};
std::atomic<unsigned> LiveCallTable::nextStripe_{0};
std::mutex& LiveCallTable::freeLock_ = *new std::mutex();
// Every slot, the first on top; retiring a call puts its slot back without
// allocating (the vector never holds more than kSlots).
std::vector<std::uint32_t>& LiveCallTable::freeSlots_ = *[] {
  auto* slots = new std::vector<std::uint32_t>(kSlots);
  for (std::uint32_t i = 0; i < kSlots; ++i) (*slots)[i] = kSlots - 1 - i;
  return slots;
}();

static_assert(sizeof(void*) == 8, "a progressContext handle takes 64 bits");

// The call's place in the table while its core function runs; retired, for
// its late callers to give back, at the end of the scope.
class LiveCall {
 public:
  LiveCall(CoreProcessWorker* call, LiveCallTable::LastLeft lastLeft) noexcept
      : progressContext_(LiveCallTable::add(call, lastLeft)) {}
  ~LiveCall() {
    if (progressContext_ != nullptr) LiveCallTable::retire(progressContext_);
  }
  LiveCall(const LiveCall&) = delete;
  LiveCall& operator=(const LiveCall&) = delete;
  explicit operator bool() const { return progressContext_ != nullptr; }
  void* progressContext() const { return progressContext_; }

 private:
  void* progressContext_;
};

}  // namespace
