// destoryTRTCPlugin while a media thread is still inside a frame hook: the
// race at the end of a call. Destruction waits for the frame inside, which
// finishes with its own parameters, and turns away the frames that come while
// it waits. Also run under TSan and, as a Windows program, under wine.
#include <atomic>
#include <optional>
#include <thread>

#include "plugin_test_support.h"

namespace plugin_test {
namespace {

// A plugin object that the test destroys itself, on a thread of its choice.
IMediaEncryptDecryptPlugin* configuredRawPlugin() {
  ITRTCPlugin* base = library().createFunc()();
  if (base == nullptr || base->getPluginType() != kMediaEncryptDecryptPluginType) return nullptr;
  auto* plugin = static_cast<IMediaEncryptDecryptPlugin*>(base);
  if (!vesk_host::configure(*plugin, vesk_host::parameterText(testKey(), testIv()))) return nullptr;
  return plugin;
}

Bytes expectedUnderTestParameters(const Bytes& payload) {
  PluginHandle reference = configuredPlugin(testKey(), testIv());
  return transform(*reference, Direction::Encrypt, payload);
}

// The in-flight frame's allocator: tells the test it is inside, then holds
// the frame (gated) or finishes after a little work (racing). Other payloads
// pass straight through and are counted.
std::atomic<const uint8_t*> inFlightPayload{nullptr};
std::atomic<bool> frameInside{false};
std::atomic<bool> gateOpen{true};
std::atomic<unsigned> workInside{0};
std::atomic<long> otherAllocatorCalls{0};

bool inFlightAllocator(const uint8_t* input, uint8_t** outBuf, int32_t length) {
  if (input != inFlightPayload.load()) {
    ++otherAllocatorCalls;
    return vesk_host::threadOutputAllocator(input, outBuf, length);
  }
  frameInside = true;
  while (!gateOpen) std::this_thread::yield();
  for (unsigned i = workInside.load(); i > 0; --i) std::this_thread::yield();
  return vesk_host::threadOutputAllocator(input, outBuf, length);
}

struct InFlightFrame {
  Bytes payload = patternBytes(1500, 9);
  std::optional<Bytes> out;
  std::thread thread;

  void start(IMediaEncryptDecryptPlugin* plugin) {
    frameInside = false;
    inFlightPayload = payload.data();
    plugin->setOutputAllocator(inFlightAllocator);
    thread = std::thread(
        [this, plugin] { out = vesk_host::runFrame(*plugin, Direction::Encrypt, payload); });
    while (!frameInside) std::this_thread::yield();
  }
};

TEST(DestroyWhileFramesRun, WaitsForTheFrameInsideAHookAndTurnsAwayTheOnesThatCome) {
  InFlightFrame frame;
  const Bytes expected = expectedUnderTestParameters(frame.payload);
  IMediaEncryptDecryptPlugin* plugin = configuredRawPlugin();
  ASSERT_NE(plugin, nullptr);
  gateOpen = false;
  workInside = 0;
  frame.start(plugin);

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    library().destroyFunc()(plugin);
    destroyed = true;
  });
  // The object stays alive while the held frame is inside, so frames may
  // probe it until destruction has begun. A bound on rounds, only reached
  // when destruction never turns frames away.
  const Bytes probe = patternBytes(32, 10);
  const long callsBefore = otherAllocatorCalls;
  long accepted = 0;
  bool turnedAway = false;
  for (long round = 0; round < 10000000 && !turnedAway; ++round) {
    if (vesk_host::runFrame(*plugin, Direction::Decrypt, probe)) {
      ++accepted;
    } else {
      turnedAway = true;
    }
    std::this_thread::yield();
  }
  // Give a destruction that does not wait the time to finish; one that does
  // wait never finishes here.
  for (int round = 0; round < 10000 && !destroyed; ++round) std::this_thread::yield();
  const bool destroyedWhileHeld = destroyed;
  const long probeCalls = otherAllocatorCalls - callsBefore;
  gateOpen = true;
  frame.thread.join();
  destroyer.join();

  EXPECT_TRUE(turnedAway) << "a frame that came during destruction was not turned away";
  EXPECT_FALSE(destroyedWhileHeld) << "destruction did not wait for the frame inside the hook";
  EXPECT_EQ(probeCalls, accepted) << "a turned-away frame called the allocator";
  ASSERT_TRUE(frame.out.has_value()) << "the frame in flight did not finish";
  EXPECT_EQ(*frame.out, expected);
}

// The common race, repeated: the host destroys the object as soon as its last
// frame is inside a hook, at a different point of the frame's rest each round.
TEST(DestroyWhileFramesRun, ObjectDestroyedWithOneFrameInFlightThousandTimes) {
  constexpr unsigned kRounds = 1000;
  InFlightFrame frame;
  const Bytes expected = expectedUnderTestParameters(frame.payload);
  gateOpen = true;
  unsigned wrong = 0;
  for (unsigned round = 0; round < kRounds; ++round) {
    IMediaEncryptDecryptPlugin* plugin = configuredRawPlugin();
    ASSERT_NE(plugin, nullptr);
    workInside = round % 8;
    frame.out.reset();
    frame.start(plugin);
    library().destroyFunc()(plugin);
    frame.thread.join();
    if (!frame.out.has_value() || *frame.out != expected) ++wrong;
  }
  EXPECT_EQ(wrong, 0u) << "frames in flight that did not finish with their parameters";
}

}  // namespace
}  // namespace plugin_test
