// What init leaves behind while media threads never pause, and how the
// allocator setter meets an init in progress. Both are watched through
// OpenSSL's heap, which this program counts: the plugin shares the process's
// libcrypto here (the Windows build links its own copy in, so this program is
// not built there).
#include <openssl/crypto.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "count_latch.h"
#include "plugin_test_support.h"

namespace plugin_test {
namespace {

// Blocks that OpenSSL holds right now.
std::atomic<long> liveBlocks{0};

// One free on one thread can be held up, to stop a control call in the
// middle of its work while it holds the plugin's mutex.
std::atomic<bool> holdArmed{false};
std::atomic<bool> holding{false};
std::atomic<bool> holdReleased{false};
pthread_t holdThread;

void holdIfArmed() {
  if (!holdArmed.load() || !pthread_equal(pthread_self(), holdThread)) return;
  if (!holdArmed.exchange(false)) return;
  holding = true;
  while (!holdReleased) std::this_thread::yield();
}

void* countedMalloc(size_t n, const char*, int) {
  void* p = std::malloc(n);
  if (p != nullptr) ++liveBlocks;
  return p;
}

void countedFree(void* p, const char*, int) {
  if (p == nullptr) return;
  holdIfArmed();
  --liveBlocks;
  std::free(p);
}

void* countedRealloc(void* p, size_t n, const char* file, int line) {
  if (p == nullptr) return countedMalloc(n, file, line);
  if (n == 0) {
    countedFree(p, file, line);
    return nullptr;
  }
  return std::realloc(p, n);
}

// Before anything in the process has used OpenSSL's heap.
const bool heapCounted = CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;

constexpr int kFrameThreads = 4;
constexpr int kRounds = 8000;
// A frame thread that the scheduler stops inside a frame holds back what
// was retired meanwhile, so the count is the median over a long stretch of
// rounds.
constexpr int kSampleRounds = 2000;
// The live engine's keystream (one block) and what a frame stopped by the
// scheduler holds back; engines kept until the media threads pause would add
// their keystream's block every round, about 10,000 between the two medians.
constexpr long kMaxGrowth = 8000;

// Frames that spend nearly all their time inside the plugin, as a host does
// whose allocator takes a while: the media threads are never all outside a
// frame at once.
bool slowAllocator(const uint8_t* input, uint8_t** outBuf, int32_t length) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
  while (std::chrono::steady_clock::now() < until) {
  }
  return vesk_host::threadOutputAllocator(input, outBuf, length);
}

TEST(EngineRetirement, ReplacedEnginesAreReleasedWhileFramesNeverPause) {
  ASSERT_TRUE(heapCounted) << "OpenSSL allocated before the counting functions were set";
  const std::string text = vesk_host::parameterText(testKey(), testIv());
  PluginHandle plugin = configuredPlugin(testKey(), testIv());

  std::atomic<bool> stop{false};
  // One counter per thread, each written by its own thread only.
  std::atomic<long> frames[kFrameThreads] = {};
  vesk_host::CountLatch allRunning(kFrameThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kFrameThreads; ++t) {
    threads.emplace_back([&, t] {
      uint8_t payload[160] = {};
      HostAudioFrame frame{};
      frame.originData = payload;
      frame.originDataLength = sizeof(payload);
      while (!stop.load(std::memory_order_relaxed)) {
        plugin->didEncodeAudio(&frame);
        if (frames[t].fetch_add(1, std::memory_order_relaxed) == 0) allRunning.countDown();
      }
    });
  }
  allRunning.wait();

  StdoutCapture log;
  auto reinit = [&] {
    plugin->uninit();
    plugin->init();
    plugin->setOutputAllocator(slowAllocator);
    plugin->setParameter(text.c_str());
    plugin->enable(true);
  };
  auto medianOver = [&](int rounds) {
    std::vector<long> counts;
    for (int round = 0; round < rounds; ++round) {
      reinit();
      counts.push_back(liveBlocks.load());
    }
    std::nth_element(counts.begin(), counts.begin() + rounds / 2, counts.end());
    return counts[static_cast<size_t>(rounds / 2)];
  };
  const long before = medianOver(kSampleRounds);
  long framesBefore = 0;
  for (const auto& count : frames) framesBefore += count.load();
  for (int round = 0; round < kRounds; ++round) reinit();
  const long after = medianOver(kSampleRounds);
  long framesAfter = 0;
  for (const auto& count : frames) framesAfter += count.load();
  stop = true;
  for (std::thread& t : threads) t.join();
  log.text();

  EXPECT_GT(framesAfter, framesBefore) << "frames ran during the re-inits";
  EXPECT_LT(after - before, kMaxGrowth) << "OpenSSL blocks held: " << before << " then " << after;
}

// A host allocator that keeps a frame inside the plugin until told; one
// gate per frame thread.
struct FrameGate {
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
};
FrameGate gates[2];
std::atomic<int> gateFor{0};

bool gatedAllocator(const uint8_t* input, uint8_t** outBuf, int32_t length) {
  FrameGate& gate = gates[gateFor.load()];
  gate.entered = true;
  while (!gate.released) std::this_thread::yield();
  return vesk_host::threadOutputAllocator(input, outBuf, length);
}

// There is always a frame in flight, yet the engine replaced while the first
// one ran is released as soon as that frame has ended, not before.
TEST(EngineRetirement, ReplacedEngineGoesWhenTheFramesThatSawItHaveEnded) {
  ASSERT_TRUE(heapCounted);
  const std::string text = vesk_host::parameterText(testKey(), testIv());
  for (FrameGate& gate : gates) {
    gate.entered = false;
    gate.released = false;
  }
  PluginHandle plugin = configuredPlugin(testKey(), testIv());
  StdoutCapture log;
  plugin->setOutputAllocator(gatedAllocator);
  const Bytes payload = patternBytes(160, 4);
  const Bytes expected = [] {
    PluginHandle reference = configuredPlugin(testKey(), testIv());
    return transform(*reference, Direction::Encrypt, patternBytes(160, 4));
  }();
  auto frameThread = [&](int gate, std::optional<Bytes>& out) {
    return std::thread([&, gate] {
      gateFor = gate;
      out = vesk_host::runFrame(*plugin, Direction::Encrypt, payload);
    });
  };
  std::optional<Bytes> first, second;
  std::thread a = frameThread(0, first);
  while (!gates[0].entered) std::this_thread::yield();

  plugin->uninit();
  plugin->init();  // replaces the engine the first frame is in
  plugin->setOutputAllocator(gatedAllocator);
  plugin->setParameter(text.c_str());
  plugin->enable(true);
  const long whileFirstRuns = liveBlocks.load();
  plugin->uninit();
  EXPECT_EQ(liveBlocks.load(), whileFirstRuns) << "nothing released while the first frame runs";

  std::thread b = frameThread(1, second);  // in the new engine
  while (!gates[1].entered) std::this_thread::yield();
  gates[0].released = true;
  a.join();
  const long afterFirst = liveBlocks.load();
  plugin->uninit();
  const long released = afterFirst - liveBlocks.load();
  gates[1].released = true;
  b.join();
  log.text();

  EXPECT_GT(released, 0) << "the replaced engine outlived the frames that could see it";
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, expected) << "the first frame finished in its own engine";
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, expected);
}

// The setter must reach the engine that init leaves in place, never the one
// it is replacing: it waits while init is at work.
TEST(EngineRetirement, AllocatorSetterDuringInitReachesTheNewEngine) {
  ASSERT_TRUE(heapCounted);
  PluginHandle plugin = configuredPlugin(testKey(), testIv());
  StdoutCapture log;
  plugin->uninit();
  holding = false;
  holdReleased = false;
  // Init releases the engine it replaces (no frame has run) while it holds the
  // mutex; the first OpenSSL free on its thread stops it there.
  std::atomic<bool> initReturned{false};
  std::thread control([&] {
    holdThread = pthread_self();
    holdArmed = true;
    plugin->init();
    initReturned = true;
  });
  while (!holding && !initReturned) std::this_thread::yield();
  const bool initHeld = holding;
  std::atomic<bool> setterStarted{false}, setterReturned{false};
  std::thread setter;
  if (initHeld) {
    setter = std::thread([&] {
      setterStarted = true;
      plugin->setOutputAllocator(vesk_host::threadOutputAllocator);
      setterReturned = true;
    });
    while (!setterStarted) std::this_thread::yield();
    for (int round = 0; round < 10000 && !setterReturned; ++round) std::this_thread::yield();
  }
  const bool returnedDuringInit = setterReturned;
  holdArmed = false;
  holdReleased = true;
  control.join();
  if (setter.joinable()) setter.join();
  ASSERT_TRUE(initHeld) << "init did not release the engine it replaced";
  EXPECT_FALSE(returnedDuringInit) << "the setter ran while init was replacing the engine";

  ASSERT_TRUE(plugin->setParameter(vesk_host::parameterText(testKey(), testIv()).c_str()));
  ASSERT_TRUE(plugin->enable(true));
  log.text();
  const Bytes payload = patternBytes(64, 3);
  EXPECT_TRUE(vesk_host::runFrame(*plugin, Direction::Encrypt, payload).has_value())
      << "the new engine has the allocator";
}

}  // namespace
}  // namespace plugin_test
