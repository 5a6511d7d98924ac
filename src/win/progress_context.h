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
// live, and counts itself out after posting; retiring a call marks it no
// longer live and then waits until no sink is counted in. The counts are kept
// in stripes, one per group of calling threads, so that several threads of
// one call do not all write to one cache line for every text.
class LiveCallTable {
  // A slot's word: the generation of its call and whether it is live.
  static constexpr std::uint64_t kLive = 1;
  // In the handle's top bits: no real address has them set, so a pointer
  // handed to the sink by mistake is never taken for a handle.
  static constexpr std::uint64_t kTag = 0xC0DE;
  // As many as Node's worker pool can run at once (1024 threads at most).
  static constexpr std::uint32_t kSlots = 1024;
  static constexpr unsigned kStripes = 8;

  struct Slot {
    std::atomic<std::uint64_t> word{0};  // written only when a call starts or ends
    std::atomic<CoreProcessWorker*> call{nullptr};
  };
  // Sink calls inside each slot, for the threads of one stripe.
  struct alignas(64) Stripe {
    std::atomic<std::uint32_t> inside[kSlots];
  };

 public:
  // Holds the slot of a running call for the length of one sink call; no
  // call when the handle is not live.
  class Entry {
   public:
    explicit Entry(void* progressContext) noexcept : inside_(enter(progressContext, &call_)) {}
    ~Entry() {
      if (inside_ != nullptr) inside_->fetch_sub(1, std::memory_order_release);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    CoreProcessWorker* call() const { return call_; }

   private:
    CoreProcessWorker* call_ = nullptr;
    std::atomic<std::uint32_t>* inside_;
  };

  // A handle for `call`, live until retire(); null when every slot is taken.
  static void* add(CoreProcessWorker* call) noexcept {
    std::uint32_t index;
    {
      std::lock_guard<std::mutex> lock(freeLock_);
      if (freeSlots_.empty()) return nullptr;
      index = freeSlots_.back();
      freeSlots_.pop_back();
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
  // the handle is stale. Waits for the sink calls that are inside already,
  // which copy a text and post it, so that the call may then end; false when
  // one is still inside after kDrainLimit (a core thread stopped in the
  // middle of a sink call): the slot is then never given out again, and the
  // caller must keep what that sink call may still touch.
  static bool retire(void* progressContext) noexcept {
    const std::uint32_t index = indexOf(progressContext);
    slots_[index].word.fetch_and(~kLive, std::memory_order_seq_cst);
    if (!drained(index)) return false;
    std::lock_guard<std::mutex> lock(freeLock_);
    freeSlots_.push_back(index);
    return true;
  }

  // Before the call ends, on the JavaScript thread, when the call can take
  // no more texts (its environment is ending): the handle refuses every sink
  // call from here on, and those inside already have left when this returns,
  // unless it returns false, as for retire(). A stale handle changes nothing.
  static bool refuse(void* progressContext) noexcept {
    const std::uint32_t index = indexOf(progressContext);
    std::uint64_t live = liveWord(progressContext);
    if (!slots_[index].word.compare_exchange_strong(live, live & ~kLive, std::memory_order_seq_cst)) return true;
    return drained(index);
  }

  // How long retire() and refuse() wait for sink calls that are inside.
  static constexpr std::chrono::milliseconds kDrainLimit{1000};

 private:
  // Counted in first and checked after, so that retire(), which clears the
  // flag first and reads the counts after, either sees this sink inside or
  // is seen by it (both sides in the one order of seq_cst operations).
  //
  // A handle that is not live is refused before it counts in, so that a
  // faulty core's threads that go on calling after the return cannot keep
  // retire() waiting: only the calls already inside hold it.
  static std::atomic<std::uint32_t>* enter(void* progressContext, CoreProcessWorker** call) noexcept {
    const auto handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(progressContext));
    const std::uint64_t index = handle & 0xFFFF;
    if (handle >> 48 != kTag || index >= kSlots) return nullptr;
    const std::uint64_t live = liveWord(progressContext);
    Slot& slot = slots_[index];
    if (slot.word.load(std::memory_order_relaxed) != live) return nullptr;
    std::atomic<std::uint32_t>& inside = stripes_[ownStripe()].inside[index];
    inside.fetch_add(1, std::memory_order_seq_cst);
    if (slot.word.load(std::memory_order_seq_cst) != live) {
      inside.fetch_sub(1, std::memory_order_release);
      return nullptr;
    }
    *call = slot.call.load(std::memory_order_relaxed);
    return &inside;
  }

  static std::uint32_t indexOf(void* progressContext) noexcept {
    return reinterpret_cast<std::uintptr_t>(progressContext) & 0xFFFF;
  }
  // The slot's word while the handle's call is live.
  static std::uint64_t liveWord(void* progressContext) noexcept {
    const auto handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(progressContext));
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
// allocating.
std::vector<std::uint32_t>& LiveCallTable::freeSlots_ = *[] {
  auto* slots = new std::vector<std::uint32_t>(kSlots);
  for (std::uint32_t i = 0; i < kSlots; ++i) (*slots)[i] = kSlots - 1 - i;
  return slots;
}();

static_assert(sizeof(void*) == 8, "a progressContext handle takes 64 bits");

// The call's place in the table while its core function runs. `*drained`
// is set false when a sink call was still inside at the end (retire()).
class LiveCall {
 public:
  LiveCall(CoreProcessWorker* call, bool* drained) noexcept
      : progressContext_(LiveCallTable::add(call)), drained_(drained) {}
  ~LiveCall() {
    if (progressContext_ != nullptr && !LiveCallTable::retire(progressContext_)) *drained_ = false;
  }
  LiveCall(const LiveCall&) = delete;
  LiveCall& operator=(const LiveCall&) = delete;
  explicit operator bool() const { return progressContext_ != nullptr; }
  void* progressContext() const { return progressContext_; }

 private:
  void* progressContext_;
  bool* drained_;
};

}  // namespace
