// The progressContext handles of process calls: a handle names its call only
// while the call runs; a stale one, one of another generation or slot, a
// plain address or a forged number names none; a call beyond the 1,024 slots
// gets no handle (and so fails with "too many process calls running") without
// disturbing the others; retiring a call waits for nobody: the sink calls
// still inside keep its slot and memory until the last of them leaves, which
// gives both back (lastLeft, once); and an ending environment's disown()
// waits for them, for a bounded time, after which their slot is kept.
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

// The call a handle names; here only what the sink may touch, and how often
// its late callers' hold was given back (lastLeft).
class CoreProcessWorker {
 public:
  std::atomic<bool> ended{false};
  std::atomic<int> leftCalls{0};
};

void lastLeft(CoreProcessWorker* call) {
  call->leftCalls.fetch_add(1);
  call->ended.store(true);
}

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
    const LiveCall live(&call, lastLeft);
    ASSERT_TRUE(live);
    progressContext = live.progressContext();
    EXPECT_EQ(reached(progressContext), &call);
    EXPECT_EQ(reached(progressContext), &call) << "a sink call must not use the handle up";
  }
  EXPECT_EQ(reached(progressContext), nullptr) << "stale handle";
  // The slot is given to the next call, which a stale handle must not reach.
  CoreProcessWorker next;
  const LiveCall live(&next, lastLeft);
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
  const LiveCall liveA(&a, lastLeft);
  const LiveCall liveB(&b, lastLeft);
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
    live.push_back(std::make_unique<LiveCall>(&calls[i], lastLeft));
    ASSERT_TRUE(*live.back()) << "call " << i + 1 << " of " << kSlots;
  }
  {
    // The 1,025th call, which fails with "too many process calls running".
    const LiveCall beyond(&calls[kSlots], lastLeft);
    EXPECT_FALSE(beyond);
    EXPECT_EQ(beyond.progressContext(), nullptr);
  }
  // Its end retired nothing: every running call is still reached.
  for (int i = 0; i < kSlots; ++i)
    ASSERT_EQ(reached(live[i]->progressContext()), &calls[i]) << "call " << i;
  // One call ends; the next call gets its slot.
  live[kSlots / 2].reset();
  const LiveCall next(&calls[kSlots + 1], lastLeft);
  ASSERT_TRUE(next);
  EXPECT_EQ(reached(next.progressContext()), &calls[kSlots + 1]);
}

TEST(ProgressContext, RetireWaitsForNoSinkCallAndTheLastToLeaveGivesTheSlotBack) {
  CoreProcessWorker call;
  auto live = std::make_unique<LiveCall>(&call, lastLeft);
  void* progressContext = live->progressContext();
  {
    auto first = std::make_unique<LiveCallTable::Entry>(progressContext);
    const LiveCallTable::Entry second(progressContext);
    ASSERT_EQ(first->call(), &call);
    ASSERT_EQ(second.call(), &call);
    live.reset();  // returns at once, with two sink calls inside
    EXPECT_EQ(reached(progressContext), nullptr) << "a retired handle lets no new sink call in";
    EXPECT_EQ(call.leftCalls.load(), 0) << "the call was given back under its sink calls";
    first.reset();
    EXPECT_EQ(call.leftCalls.load(), 0) << "given back before the last sink call left";
  }
  EXPECT_EQ(call.leftCalls.load(), 1);
  // The slot is free again: the next call takes it (last in, first out).
  CoreProcessWorker next;
  const LiveCall again(&next, lastLeft);
  EXPECT_EQ(bits(again.progressContext()) & 0xFFFF, bits(progressContext) & 0xFFFF);
  {
    // None inside at the end: retire() itself gives the call back.
    CoreProcessWorker quiet;
    { const LiveCall done(&quiet, lastLeft); }
    EXPECT_EQ(quiet.leftCalls.load(), 1);
  }
}

// More late callers than there are slots, each leaving after its call was
// retired: every slot comes back, and a call afterwards still gets one.
TEST(ProgressContext, MoreExpiredCallsThanSlotsWhoseLateCallersLeaveLoseNoSlot) {
  constexpr int kRounds = 1500;
  std::deque<CoreProcessWorker> calls(kRounds);
  std::vector<std::unique_ptr<LiveCallTable::Entry>> late;
  for (int i = 0; i < kRounds; ++i) {
    {
      const LiveCall live(&calls[i], lastLeft);
      ASSERT_TRUE(live) << "round " << i;
      late.push_back(std::make_unique<LiveCallTable::Entry>(live.progressContext()));
    }
    // A few late callers leave at once, the others in a batch below.
    if (i % 3 == 0) late.back().reset();
    if (late.size() >= 600) late.clear();
  }
  late.clear();
  for (CoreProcessWorker& call : calls) ASSERT_EQ(call.leftCalls.load(), 1);
  // Every slot is free: 1,024 calls at once all run.
  std::deque<CoreProcessWorker> after(1024);
  std::vector<std::unique_ptr<LiveCall>> running;
  for (CoreProcessWorker& call : after) {
    running.push_back(std::make_unique<LiveCall>(&call, lastLeft));
    ASSERT_TRUE(*running.back()) << "call " << running.size() << " found no slot";
  }
}

// Late callers on threads of their own, leaving in any order across the
// return: the call is given back exactly once, after the last has left.
TEST(ProgressContext, ManyLateCallersGiveTheCallBackOnceAfterTheLastLeaves) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    CoreProcessWorker call;
    auto live = std::make_unique<LiveCall>(&call, lastLeft);
    void* progressContext = live->progressContext();
    std::atomic<int> insideNow{0};
    std::atomic<bool> early{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          const LiveCallTable::Entry entry(progressContext);
          if (entry.call() == nullptr) continue;
          insideNow.fetch_add(1);
          if (call.ended.load()) early.store(true);
          std::this_thread::yield();
          insideNow.fetch_sub(1);
        }
      });
    }
    std::this_thread::yield();
    live.reset();
    for (std::thread& thread : threads) thread.join();
    ASSERT_FALSE(early.load()) << "round " << round << ": a sink call was inside a call given back";
    ASSERT_EQ(call.leftCalls.load(), 1) << "round " << round;
  }
}

// Core threads calling the sink while calls start and end on another thread:
// a sink call that reaches a call always finds it not yet given back.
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
      const LiveCall live(&call, lastLeft);
      ASSERT_TRUE(live);
      current.store(live.progressContext(), std::memory_order_relaxed);
      std::this_thread::yield();
    }
  }
  stop.store(true);
  for (std::thread& sink : sinks) sink.join();
  EXPECT_EQ(reachedEnded.load(), 0);
}

std::uintptr_t slotOf(void* handle) { return bits(handle) & 0xFFFF; }

// An ending environment disowns its call: new sink calls are refused at
// once, the call is never given back through lastLeft, and disown() waits
// for the sink calls inside, for a bounded time. One that stays inside past
// it (a core thread stopped in it) keeps the slot from later calls, so that
// it can never reach one of them, until it leaves.
TEST(ProgressContext, ADisownedCallIsNeverGivenBackAndAStuckSinkCallKeepsItsSlot) {
  CoreProcessWorker later;
  auto nextSlot = [&] {
    const LiveCall next(&later, lastLeft);
    EXPECT_TRUE(next);
    return slotOf(next.progressContext());
  };
  // Free slots are handed out last-in first-out: a slot given back is the
  // next one taken, which is what the checks below would see.
  const std::uintptr_t reused = nextSlot();
  ASSERT_EQ(nextSlot(), reused);

  {
    // Disowned with no sink call inside: retired later, its slot comes back, lastLeft does not run.
    CoreProcessWorker disowned;
    {
      const LiveCall live(&disowned, lastLeft);
      EXPECT_TRUE(LiveCallTable::disown(live.progressContext()));
      EXPECT_EQ(reached(live.progressContext()), nullptr);
    }
    EXPECT_EQ(disowned.leftCalls.load(), 0);
    EXPECT_EQ(nextSlot(), reused);
  }

  CoreProcessWorker stuck;
  auto live = std::make_unique<LiveCall>(&stuck, lastLeft);
  void* progressContext = live->progressContext();
  {
    const LiveCallTable::Entry inside(progressContext);
    ASSERT_EQ(inside.call(), &stuck);
    EXPECT_FALSE(LiveCallTable::disown(progressContext));  // waits at most kDrainLimit
    live.reset();
    EXPECT_NE(nextSlot(), slotOf(progressContext));
  }
  EXPECT_EQ(reached(progressContext), nullptr);
  EXPECT_EQ(stuck.leftCalls.load(), 0) << "a disowned call was given back";
  EXPECT_EQ(nextSlot(), slotOf(progressContext))
      << "the slot came back once the stuck sink call left";
}

}  // namespace
