// Frames in both directions on several threads while another thread keeps
// replacing the parameters or the whole engine. Every frame must be the
// transform under exactly one complete parameter set. Also run under TSan.
#include <atomic>
#include <optional>
#include <thread>

#include "plugin_test_support.h"

namespace plugin_test {
namespace {

constexpr int kWorkers = 4;
// More frame threads than a parameter set has keyed contexts, so that some
// share one and find it busy.
constexpr int kCrowdWorkers = 72;
constexpr int kMinFramesPerWorker = 2000;
constexpr int kControlRounds = 200;
// Only reached when the workers never see what the test waits for: a bound on
// rounds rather than on time, so a slow machine cannot fail the test.
constexpr int kMaxControlRounds = 500000;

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
    for (size_t n : {0, 1, 15, 16, 17, 160, 1920, 4000}) payloads_.push_back(patternBytes(n, static_cast<uint32_t>(n)));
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

  // `control` runs on its own thread while the workers pass frames. It starts
  // once every worker has passed a frame, runs at least kControlRounds times,
  // and goes on until `seen` says the workers' frames showed what the test is
  // after (a worker may be held up by the scheduler). Each worker goes on
  // until the control rounds are over and it has passed at least
  // kMinFramesPerWorker frames.
  template <typename Check, typename Control, typename Seen>
  void runWorkers(IMediaEncryptDecryptPlugin& plugin, Check check, Control control, Seen seen,
                  int workerCount = kWorkers, int minFrames = kMinFramesPerWorker,
                  int controlRounds = kControlRounds) {
    std::atomic<int> started{0};
    std::atomic<bool> done{false};
    std::thread controller([&] {
      while (started.load() < workerCount) std::this_thread::yield();
      for (int round = 0; round < kMaxControlRounds && (round < controlRounds || !seen()); ++round) {
        control();
      }
      done = true;
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < workerCount; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; !done.load() || i < minFrames; ++i) {
          const int dir = (w + i) % 2;
          const size_t which = static_cast<size_t>(i) % payloads_.size();
          check(dir, which, vesk_host::runFrame(plugin, dir == 0 ? Direction::Encrypt : Direction::Decrypt,
                                                payloads_[which]));
          if (i == 0) ++started;
        }
      });
    }
    controller.join();
    for (std::thread& t : workers) t.join();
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
  std::atomic<int> underA{0}, underB{0}, wrong{0}, refused{0}, switches{0};
  StdoutCapture log;
  runWorkers(
      *plugin,
      [&](int dir, size_t which, const std::optional<Bytes>& out) {
        if (!out) {
          ++refused;
        } else if (*out == a_.expected[dir][which] && *out == b_.expected[dir][which]) {
          // empty payload: same under both
        } else if (*out == a_.expected[dir][which]) {
          ++underA;
        } else if (*out == b_.expected[dir][which]) {
          ++underB;
        } else {
          ++wrong;
        }
      },
      [&] {
        const ParameterSetUnderTest& next = switches.fetch_add(1) % 2 == 0 ? b_ : a_;
        plugin->setOutputAllocator(vesk_host::threadOutputAllocator);
        plugin->setParameter(next.text.c_str());
        plugin->enable(true);
        std::this_thread::yield();
      },
      [&] { return underA > 0 && underB > 0; }, GetParam().workers, GetParam().minFrames,
      GetParam().controlRounds);
  const std::string text = log.text();
  EXPECT_EQ(wrong, 0) << "frames that match neither parameter set";
  EXPECT_EQ(refused, 0);
  EXPECT_GT(underA, 0);
  EXPECT_GT(underB, 0);
  EXPECT_EQ(text.find(":Error>"), std::string::npos) << "no frame failed";
}

INSTANTIATE_TEST_SUITE_P(FrameThreads, SwitchedParameters,
                         ::testing::Values(SwitchingRun{kWorkers, kMinFramesPerWorker, kControlRounds},
                                           // the control thread gets little time in a crowd
                                           SwitchingRun{kCrowdWorkers, 100, 20}),
                         [](const auto& info) {
                           return info.param.workers == kWorkers ? "Few" : "MoreThanContexts";
                         });

TEST_F(ConcurrentFrames, EngineReplacedByInitIsNeverUsedAfterItIsGone) {
  PluginHandle plugin = configuredPlugin(a_.key, a_.iv);
  std::atomic<int> transformed{0}, wrong{0};
  StdoutCapture log;  // frames between enable and setParameter log their failure
  runWorkers(
      *plugin,
      [&](int dir, size_t which, const std::optional<Bytes>& out) {
        if (!out) return;  // a fresh engine that is not configured yet
        if (*out == a_.expected[dir][which]) {
          ++transformed;
        } else {
          ++wrong;
        }
      },
      [&] {
        plugin->uninit();
        plugin->init();
        plugin->enable(true);
        plugin->setOutputAllocator(vesk_host::threadOutputAllocator);
        plugin->setParameter(a_.text.c_str());
        std::this_thread::yield();
      },
      [&] { return transformed > 0; });
  log.text();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(transformed, 0);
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
  std::thread frame([&] { out = vesk_host::runFrame(*plugin, Direction::Encrypt, payloads_[which]); });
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
