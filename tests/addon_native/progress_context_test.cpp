// The progressContext handles of process calls: a handle names its call only
// while the call runs; a stale one, one of another generation or slot, a
// plain address or a forged number names none; a call beyond the 1,024 slots
// gets no handle (and so fails with "too many process calls running") without
// disturbing the others; and retiring a call waits for the sink calls inside,
// for a bounded time, after which their slot is kept from later calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "progress_context.h"

namespace {

// The call a handle names; here only what the sink may touch.
class CoreProcessWorker {
 public:
  std::atomic<bool> ended{false};
};

// Set false by a LiveCall whose end found a sink call still inside after
// the bounded wait; the one test that leaves one inside has a flag of its own.
bool drained = true;

// The call the sink would reach with this context, or null.
CoreProcessWorker* reached(void* progressContext) {
  const LiveCallTable::Entry entry(progressContext);
  return entry.call();
}

std::uintptr_t bits(void* handle) { return reinterpret_cast<std::uintptr_t>(handle); }
// NOLINTNEXTLINE(performance-no-int-to-ptr)
void* handle(std::uintptr_t value) { return reinterpret_cast<void*>(value); }

TEST(ProgressContext, NamesItsCallWhileItRunsAndNoneAfter) {
  CoreProcessWorker call;
  void* progressContext;
  {
    const LiveCall live(&call, &drained);
    ASSERT_TRUE(live);
    progressContext = live.progressContext();
    EXPECT_EQ(reached(progressContext), &call);
    EXPECT_EQ(reached(progressContext), &call) << "a sink call must not use the handle up";
  }
  EXPECT_EQ(reached(progressContext), nullptr) << "stale handle";
  // The slot is given to the next call, which a stale handle must not reach.
  CoreProcessWorker next;
  const LiveCall live(&next, &drained);
  ASSERT_TRUE(live);
  EXPECT_EQ(bits(live.progressContext()) & 0xFFFF, bits(progressContext) & 0xFFFF)
      << "expected the freed slot to be given again";
  EXPECT_EQ(reached(progressContext), nullptr) << "stale handle, slot given again";
  EXPECT_EQ(reached(live.progressContext()), &next);
}

// Contexts derived from the handles of two running calls, none of which is
// either call's handle.
struct Forged {
  const char* what;
  std::function<void*(void* a, void* b)> make;
};

const std::vector<Forged>& forgeries() {
  static const std::vector<Forged> table = {
      {"null", [](void*, void*) { return handle(0); }},
      {"another generation", [](void* a, void*) { return handle(bits(a) ^ (1u << 16)); }},
      {"a generation far off",
       [](void* a, void*) { return handle(bits(a) ^ (std::uintptr_t{1} << 47)); }},
      {"the generation of a, the slot of b",
       [](void* a, void* b) {
         return handle((bits(a) & ~std::uintptr_t{0xFFFF}) | (bits(b) & 0xFFFF));
       }},
      {"no tag", [](void* a, void*) { return handle(bits(a) & 0xFFFFFFFFFFFF); }},
      {"another tag", [](void* a, void*) { return handle(bits(a) ^ (std::uintptr_t{1} << 60)); }},
      {"a slot past the table", [](void* a, void*) { return handle(bits(a) | 0xFFFF); }},
      {"the first slot past the table",
       [](void* a, void*) { return handle((bits(a) & ~std::uintptr_t{0xFFFF}) | 1024); }},
      {"an address",
       [](void*, void*) -> void* {
         static int object;
         return &object;
       }},
  };
  return table;
}

TEST(ProgressContext, ForgedContextsNameNoCall) {
  CoreProcessWorker a;
  CoreProcessWorker b;
  const LiveCall liveA(&a, &drained);
  const LiveCall liveB(&b, &drained);
  ASSERT_TRUE(liveA && liveB);
  for (const Forged& f : forgeries()) {
    void* context = f.make(liveA.progressContext(), liveB.progressContext());
    ASSERT_NE(context, liveA.progressContext()) << f.what;
    ASSERT_NE(context, liveB.progressContext()) << f.what;
    EXPECT_EQ(reached(context), nullptr) << f.what;
  }
  EXPECT_EQ(reached(liveA.progressContext()), &a);
  EXPECT_EQ(reached(liveB.progressContext()), &b);
}

TEST(ProgressContext, ACallBeyondEverySlotGetsNoHandleAndHarmsNone) {
  constexpr int kSlots = 1024;
  std::vector<CoreProcessWorker> calls(kSlots + 2);
  std::vector<std::unique_ptr<LiveCall>> live;
  for (int i = 0; i < kSlots; ++i) {
    live.push_back(std::make_unique<LiveCall>(&calls[i], &drained));
    ASSERT_TRUE(*live.back()) << "call " << i + 1 << " of " << kSlots;
  }
  {
    // The 1,025th call, which fails with "too many process calls running".
    const LiveCall beyond(&calls[kSlots], &drained);
    EXPECT_FALSE(beyond);
    EXPECT_EQ(beyond.progressContext(), nullptr);
  }
  // Its end retired nothing: every running call is still reached.
  for (int i = 0; i < kSlots; ++i)
    ASSERT_EQ(reached(live[i]->progressContext()), &calls[i]) << "call " << i;
  // One call ends; the next call gets its slot.
  live[kSlots / 2].reset();
  const LiveCall next(&calls[kSlots + 1], &drained);
  ASSERT_TRUE(next);
  EXPECT_EQ(reached(next.progressContext()), &calls[kSlots + 1]);
}

TEST(ProgressContext, RetireWaitsForTheSinkCallsInside) {
  CoreProcessWorker call;
  auto live = std::make_unique<LiveCall>(&call, &drained);
  void* progressContext = live->progressContext();
  std::atomic<bool> retired{false};
  std::thread ender;
  {
    const LiveCallTable::Entry inside(progressContext);
    ASSERT_EQ(inside.call(), &call);
    ender = std::thread([&] {
      live.reset();
      retired.store(true);
    });
    // Once the handle is stale, retire() has begun; the sink call above is
    // still inside, so retire() must still be waiting.
    while (reached(progressContext) != nullptr) std::this_thread::yield();
    EXPECT_FALSE(retired.load()) << "retire() returned while a sink call was inside";
  }
  ender.join();
  EXPECT_TRUE(retired.load());
}

// Core threads calling the sink while calls start and end on another thread:
// a sink call that reaches a call always finds it running.
TEST(ProgressContext, ASinkCallNeverReachesACallThatEnded) {
  constexpr int kRounds = 2000;
  constexpr int kSinks = 4;
  std::deque<CoreProcessWorker> calls(kRounds);  // outlive every sink call
  std::atomic<void*> current{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<long> reachedEnded{0};
  std::vector<std::thread> sinks;
  for (int s = 0; s < kSinks; ++s) {
    sinks.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const LiveCallTable::Entry entry(current.load(std::memory_order_relaxed));
        if (CoreProcessWorker* call = entry.call()) {
          if (call->ended.load()) reachedEnded.fetch_add(1);
        }
      }
    });
  }
  for (CoreProcessWorker& call : calls) {
    {
      const LiveCall live(&call, &drained);
      ASSERT_TRUE(live);
      current.store(live.progressContext(), std::memory_order_relaxed);
      std::this_thread::yield();
    }
    call.ended.store(true);
  }
  stop.store(true);
  for (std::thread& sink : sinks) sink.join();
  EXPECT_EQ(reachedEnded.load(), 0);
}

std::uintptr_t slotOf(void* handle) { return bits(handle) & 0xFFFF; }

// A sink call that stays inside past the bounded wait (a core thread stopped
// in it): the call's end gives up instead of holding the JavaScript thread,
// says so, and keeps the slot from later calls, so that the sink call still
// inside can never reach one of them. Last in the file: the slot stays taken
// for the rest of the process.
TEST(ProgressContext, ASinkCallStuckPastTheWaitKeepsItsSlotFromLaterCalls) {
  CoreProcessWorker later;
  auto nextSlot = [&] {
    const LiveCall next(&later, &drained);
    EXPECT_TRUE(next);
    return slotOf(next.progressContext());
  };
  // Free slots are handed out last-in first-out: a slot given back is the
  // next one taken, which is what the checks below would see.
  const std::uintptr_t reused = nextSlot();
  ASSERT_EQ(nextSlot(), reused);

  CoreProcessWorker stuck;
  bool stuckDrained = true;
  auto live = std::make_unique<LiveCall>(&stuck, &stuckDrained);
  void* progressContext = live->progressContext();
  {
    const LiveCallTable::Entry inside(progressContext);
    ASSERT_EQ(inside.call(), &stuck);
    live.reset();  // waits for the sink call inside, at most kDrainLimit
    EXPECT_FALSE(stuckDrained);
    EXPECT_NE(nextSlot(), slotOf(progressContext));
  }
  EXPECT_EQ(reached(progressContext), nullptr);
  EXPECT_NE(nextSlot(), slotOf(progressContext))
      << "the slot was handed out once the stuck sink call left";
}

}  // namespace
