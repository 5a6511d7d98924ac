// Frames in both directions on several threads while another thread keeps
// replacing the parameters or the whole engine. Every frame must be the
// transform under exactly one complete parameter set. Also run under TSan.
//
// The frame threads share nothing per frame: each keeps its own tally, added
// up after the join. Counters that dozens of threads bump on every frame are,
// under TSan, one lock that the control thread can wait on for many minutes.
#include <array>
#include <atomic>
#include <optional>
#include <thread>

#include "count_latch.h"
#include "plugin_test_support.h"

namespace plugin_test {
namespace {

constexpr int kWorkers = 4;
// Far more frame threads than cores: the control thread gets little time, and
// each switch lands among many frames in flight at once.
constexpr int kCrowdWorkers = 72;
constexpr int kMinFramesPerWorker = 2000;
constexpr int kControlRounds = 200;
// Only reached when the workers never see what the test waits for: a bound on
// rounds rather than on time, so a slow machine cannot fail the test.
constexpr int kMaxControlRounds = 500000;

// What one frame gave.
enum Outcome : size_t {
  kRefused,      // the hook returned false
  kUnderA,       // exactly the transform under parameter set A
  kUnderB,       // exactly the transform under parameter set B
  kUnderEither,  // the empty payload: the same under both
  kWrong,        // neither: a mix or garbage
  kOutcomes
};
using Tally = std::array<long, kOutcomes>;

struct ParameterSetUnderTest {
  Bytes key;
  Bytes iv;
  std::string text;
  // expected[direction][payload]
  std::vector<Bytes> expected[2];
};

class ConcurrentFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t n : {0, 1, 15, 16, 17, 160, 1920, 4000})
      payloads_.push_back(patternBytes(n, static_cast<uint32_t>(n)));
    a_ = makeSet(testKey(), testIv());
    // Same key with B's IV, and B's key with A's IV, would both be mixes.
    b_ = makeSet(patternBytes(16, 31), patternBytes(12, 32));
    for (size_t i = 1; i < payloads_.size(); ++i) ASSERT_NE(a_.expected[0][i], b_.expected[0][i]);
  }

  ParameterSetUnderTest makeSet(const Bytes& key, const Bytes& iv) {
    ParameterSetUnderTest set{key, iv, vesk_host::parameterText(key, iv), {}};
    PluginHandle reference = configuredPlugin(key, iv);
    for (const Bytes& p : payloads_) {
      set.expected[0].push_back(transform(*reference, Direction::Encrypt, p));
      set.expected[1].push_back(transform(*reference, Direction::Decrypt, p));
    }
    return set;
  }

  Outcome classify(int dir, size_t which, const std::optional<Bytes>& out) const {
    if (!out) return kRefused;
    const bool a = *out == a_.expected[dir][which];
    const bool b = *out == b_.expected[dir][which];
    if (a && b) return kUnderEither;
    if (a) return kUnderA;
    if (b) return kUnderB;
    return kWrong;
  }

  // `control` runs on its own thread while the workers pass frames. It starts
  // once every worker has passed a frame, runs at least `controlRounds` times
  // (back to back: a yield among dozens of busy threads costs a whole turn of
  // the scheduler),
  // and goes on until each outcome in `wanted` has been seen in some worker's
  // frames (a worker may be held up by the scheduler). Each worker goes on
  // until the control rounds are over and it has passed at least `minFrames`
  // frames. Returns the frames' outcomes, summed over the workers.
  template <typename Control>
  Tally runWorkers(IMediaEncryptDecryptPlugin& plugin, Control control, std::vector<Outcome> wanted,
                   int workerCount = kWorkers, int minFrames = kMinFramesPerWorker,
                   int controlRounds = kControlRounds) {
    // Threads that wait sleep, so that none takes time from those still
    // being made or still on their first frame: the workers start together
    // once all exist, and go on once each has passed a frame, when the
    // control thread starts too.
    vesk_host::CountLatch go(1), started(workerCount);
    // Relaxed: a stop signal read on every frame, and TSan gives relaxed
    // loads a path without its locks. The join orders the tallies.
    std::atomic<bool> done{false};
    // Each set once, by the first worker that sees the outcome.
    std::array<std::atomic<bool>, kOutcomes> seen{};
    auto allWantedSeen = [&] {
      for (Outcome o : wanted) {
        if (!seen[o].load(std::memory_order_relaxed)) return false;
      }
      return true;
    };
    std::vector<Tally> tallies(static_cast<size_t>(workerCount), Tally{});

    std::thread controller([&] {
      started.wait();
      for (int round = 0; round < kMaxControlRounds && (round < controlRounds || !allWantedSeen());
           ++round) {
        control();
      }
      done.store(true, std::memory_order_relaxed);
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < workerCount; ++w) {
      workers.emplace_back([&, w] {
        Tally tally{};
        go.wait();
        for (int i = 0; i < minFrames || !done.load(std::memory_order_relaxed); ++i) {
          const int dir = (w + i) % 2;
          const size_t which = static_cast<size_t>(i) % payloads_.size();
          const Direction direction = dir == 0 ? Direction::Encrypt : Direction::Decrypt;
          const Outcome o =
              classify(dir, which, vesk_host::runFrame(plugin, direction, payloads_[which]));
          if (tally[o]++ == 0) seen[o].store(true, std::memory_order_relaxed);
          if (i == 0) {
            started.countDown();
            started.wait();
          }
        }
        tallies[static_cast<size_t>(w)] = tally;
      });
    }
    go.countDown();
    controller.join();
    for (std::thread& t : workers) t.join();
    Tally sum{};
    for (const Tally& t : tallies) {
      for (size_t o = 0; o < kOutcomes; ++o) sum[o] += t[o];
    }
    return sum;
  }

  std::vector<Bytes> payloads_;
  ParameterSetUnderTest a_;
  ParameterSetUnderTest b_;
};

// Switches between A and B during frames; every frame must be exactly A's or
// B's transform, and both must be seen.
struct SwitchingRun {
  int workers;
  int minFrames;
  int controlRounds;
};

void PrintTo(const SwitchingRun& run, std::ostream* os) { *os << run.workers << " frame threads"; }

class SwitchedParameters : public ConcurrentFrames,
                           public ::testing::WithParamInterface<SwitchingRun> {};

TEST_P(SwitchedParameters, EveryFrameUsesOneWholeParameterSet) {
  PluginHandle plugin = configuredPlugin(a_.key, a_.iv);
  int switches = 0;  // the control thread's own
  StdoutCapture log;
  const Tally tally = runWorkers(
      *plugin,
      [&] {
        const ParameterSetUnderTest& next = switches++ % 2 == 0 ? b_ : a_;
        plugin->setOutputAllocator(vesk_host::threadOutputAllocator);
        plugin->setParameter(next.text.c_str());
        plugin->enable(true);
      },
      {kUnderA, kUnderB}, GetParam().workers, GetParam().minFrames, GetParam().controlRounds);
  const std::string text = log.text();
  EXPECT_EQ(tally[kWrong], 0) << "frames that match neither parameter set";
  EXPECT_EQ(tally[kRefused], 0);
  EXPECT_GT(tally[kUnderA], 0);
  EXPECT_GT(tally[kUnderB], 0);
  EXPECT_EQ(text.find(":Error>"), std::string::npos) << "no frame failed";
}

INSTANTIATE_TEST_SUITE_P(
    FrameThreads, SwitchedParameters,
    ::testing::Values(SwitchingRun{kWorkers, kMinFramesPerWorker, kControlRounds},
                      SwitchingRun{kCrowdWorkers, 100, 20}),
    [](const auto& info) { return info.param.workers == kWorkers ? "Few" : "Crowd"; });

TEST_F(ConcurrentFrames, EngineReplacedByInitIsNeverUsedAfterItIsGone) {
  PluginHandle plugin = configuredPlugin(a_.key, a_.iv);
  StdoutCapture log;  // frames between enable and setParameter log their failure
  // Refused frames are those that met a fresh engine not configured yet.
  const Tally tally = runWorkers(*plugin,
                                 [&] {
                                   plugin->uninit();
                                   plugin->init();
                                   plugin->enable(true);
                                   plugin->setOutputAllocator(vesk_host::threadOutputAllocator);
                                   plugin->setParameter(a_.text.c_str());
                                 },
                                 {kUnderA});
  log.text();
  EXPECT_EQ(tally[kWrong], 0);
  EXPECT_EQ(tally[kUnderB], 0);
  EXPECT_GT(tally[kUnderA], 0);
}

// The host's allocator, holding its frame until the test lets it go.
std::atomic<bool> allocatorEntered{false};
std::atomic<bool> allocatorReleased{false};
bool heldAllocator(const uint8_t* input, uint8_t** outBuf, int32_t length) {
  allocatorEntered = true;
  while (!allocatorReleased) std::this_thread::yield();
  return vesk_host::threadOutputAllocator(input, outBuf, length);
}

// A host may hold a lock of its own both around init and in its allocator, so
// init must not wait for a frame that is inside the allocator; that frame
// still finishes in the engine it started in.
TEST_F(ConcurrentFrames, InitDoesNotWaitForAFrameInsideTheAllocator) {
  allocatorEntered = false;
  allocatorReleased = false;
  PluginHandle plugin = configuredPlugin(a_.key, a_.iv);
  plugin->setOutputAllocator(heldAllocator);
  const size_t which = 5;
  std::optional<Bytes> out;
  std::thread frame(
      [&] { out = vesk_host::runFrame(*plugin, Direction::Encrypt, payloads_[which]); });
  while (!allocatorEntered) std::this_thread::yield();

  StdoutCapture log;
  std::atomic<bool> initReturned{false};
  std::thread control([&] {
    plugin->uninit();
    plugin->init();
    initReturned = true;
  });
  // A bound on rounds, only reached when init does wait.
  for (long round = 0; round < 20L * kMaxControlRounds && !initReturned; ++round) {
    std::this_thread::yield();
  }
  const bool returnedWhileHeld = initReturned;
  allocatorReleased = true;
  frame.join();
  control.join();
  log.text();

  EXPECT_TRUE(returnedWhileHeld) << "init waited for the frame inside the allocator";
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, a_.expected[0][which]);
}

}  // namespace
}  // namespace plugin_test
