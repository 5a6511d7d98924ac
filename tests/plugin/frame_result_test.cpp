// Results, log lines and output buffers of the audio hooks, for each way a
// frame can end.
#include <atomic>
#include <cstring>
#include <optional>

#include "plugin_test_support.h"

namespace plugin_test {
namespace {

// Host allocators with the misbehaviour each case needs. The allocator is a
// plain function pointer, so their state is file-wide.
std::atomic<int> allocatorCalls{0};
// Starts at -1 so that a request for zero bytes can be told from no request at all.
std::atomic<int32_t> lastRequestedLength{-1};
// Larger than the 64-byte and 100-byte payloads used here, so the byte just past a payload still
// lies inside the buffer and can be checked.
constexpr size_t kStaleSize = 256;
uint8_t staleBuffer[kStaleSize];

bool staleAllocator(const uint8_t*, uint8_t** outBuf, int32_t length) {
  ++allocatorCalls;
  lastRequestedLength = length;
  std::memset(staleBuffer, 0xAA, sizeof(staleBuffer));  // what the host had there before
  *outBuf = staleBuffer;
  return true;
}

bool refusingAllocator(const uint8_t*, uint8_t**, int32_t) {
  ++allocatorCalls;
  return false;
}

bool emptyHandedAllocator(const uint8_t*, uint8_t**, int32_t) {
  ++allocatorCalls;
  return true;  // claims success, gives no buffer
}

// A host whose allocator passes another frame through the plugin before it
// hands out the buffer, on the same thread.
IMediaEncryptDecryptPlugin* reentryPlugin = nullptr;
// The test sets the plugin, direction and payload before it installs reenteringAllocator, because
// an allocator gets no context argument to carry them.
Direction reentryDirection = Direction::Encrypt;
Bytes nestedPayload;
std::optional<Bytes> nestedOutput;
uint8_t outerBuffer[kStaleSize];
uint8_t nestedBuffer[kStaleSize];
int allocatorDepth = 0;

// The first call runs a nested frame through the plugin, which calls this function again at depth
// 1. That inner call only hands out nestedBuffer, so the recursion stops there. The outer frame
// gets its own buffer after the nested one has finished.
bool reenteringAllocator(const uint8_t*, uint8_t** outBuf, int32_t length) {
  ++allocatorCalls;
  if (allocatorDepth > 0) {
    *outBuf = nestedBuffer;
    return true;
  }
  ++allocatorDepth;
  HostAudioFrame frame{};
  frame.originData = nestedPayload.data();
  frame.originDataLength = static_cast<int32_t>(nestedPayload.size());
  const bool ok = reentryDirection == Direction::Encrypt ? reentryPlugin->didEncodeAudio(&frame)
                                                         : reentryPlugin->willDecodeAudio(&frame);
  // Copied only on success, so an empty optional tells the test that the nested frame was refused.
  if (ok) nestedOutput = Bytes(nestedBuffer, nestedBuffer + nestedPayload.size());
  --allocatorDepth;
  *outBuf = outerBuffer;
  return length >= 0;
}

struct FrameOutcome {
  bool result;
  std::vector<std::string> log;
};

// Passes one frame through the hook for the direction and returns its result with the lines
// printed meanwhile. A lengthOverride of 0 means the payload's own size; another value, such as
// -1, goes to the plugin unchanged.
FrameOutcome runHook(IMediaEncryptDecryptPlugin& plugin, Direction direction, const Bytes& payload,
                     int32_t lengthOverride = 0) {
  HostAudioFrame frame{};
  frame.originData = const_cast<uint8_t*>(payload.data());
  frame.originDataLength =
      lengthOverride != 0 ? lengthOverride : static_cast<int32_t>(payload.size());
  StdoutCapture capture;
  const bool result = direction == Direction::Encrypt ? plugin.didEncodeAudio(&frame)
                                                      : plugin.willDecodeAudio(&frame);
  return {result, lines(capture.text())};
}

// Each test runs once per direction on a freshly created and initialised plugin that has neither
// key nor allocator yet. The allocator records are file-wide, so SetUp resets them to keep one
// test's calls out of the next one's counts.
class FrameResult : public ::testing::TestWithParam<Direction> {
 protected:
  void SetUp() override {
    allocatorCalls = 0;
    lastRequestedLength = -1;
    plugin_ = library().create();
    StdoutCapture quiet;
    ASSERT_TRUE(plugin_->init());
  }

  // Operation name as it appears in the log lines.
  const char* op() const { return GetParam() == Direction::Encrypt ? "Encrypt" : "Decrypt"; }
  const char* inner() const {
    return GetParam() == Direction::Encrypt ? "encryptInner" : "decryptInner";
  }

  // The capture keeps output of the setup call out of the log that runHook collects later.
  void setKeyAndIv() {
    StdoutCapture quiet;
    ASSERT_TRUE(plugin_->setParameter(vesk_host::parameterText(testKey(), testIv()).c_str()));
  }
  void enable(bool flag) {
    StdoutCapture quiet;
    ASSERT_TRUE(plugin_->enable(flag));
  }

  // Holds no plugin until SetUp assigns the created one.
  PluginHandle plugin_{nullptr, nullptr};
  const Bytes payload_ = patternBytes(64, 5);
};

TEST_P(FrameResult, SuccessFillsTheHostBufferAndLogsNothing) {
  plugin_->setOutputAllocator(staleAllocator);
  setKeyAndIv();
  enable(true);
  const FrameOutcome out = runHook(*plugin_, GetParam(), payload_);
  EXPECT_TRUE(out.result);
  EXPECT_TRUE(out.log.empty());
  EXPECT_EQ(allocatorCalls, 1);
  EXPECT_EQ(lastRequestedLength, 64);
  const Bytes written(staleBuffer, staleBuffer + 64);
  // Shows only that the bytes were changed; exact output is compared in the reentry test below.
  EXPECT_NE(written, payload_);
  EXPECT_EQ(staleBuffer[64], 0xAA) << "nothing written past the payload length";
}

TEST_P(FrameResult, EmptyPayloadCallsTheAllocatorWithZeroAndSucceeds) {
  plugin_->setOutputAllocator(staleAllocator);
  setKeyAndIv();
  enable(true);
  // A real byte gives the frame a non-null data pointer, so the zero length is the only unusual
  // thing about it.
  uint8_t byte = 0x42;
  HostAudioFrame frame{};
  frame.originData = &byte;
  frame.originDataLength = 0;
  StdoutCapture capture;
  const bool result = GetParam() == Direction::Encrypt ? plugin_->didEncodeAudio(&frame)
                                                       : plugin_->willDecodeAudio(&frame);
  EXPECT_TRUE(result);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(lastRequestedLength, 0);
  // The allocator has just filled the buffer with 0xAA, so an unchanged first byte means nothing
  // was written for the empty frame.
  EXPECT_EQ(staleBuffer[0], 0xAA);
}

TEST_P(FrameResult, BeforeAnyParametersTheIvLengthStepFailsAndTheBufferIsZeroed) {
  plugin_->setOutputAllocator(staleAllocator);
  enable(true);
  const FrameOutcome out = runHook(*plugin_, GetParam(), payload_);
  EXPECT_FALSE(out.result) << "a frame that was not transformed is not reported as done";
  // Stops the test here on another count, because the next checks index both lines.
  ASSERT_EQ(out.log.size(), 2u);
  const std::string labelled = std::string("<VeskGCM:Error> ") + inner() +
                               "|EVP_CIPHER_CTX_ctrl, status: 0, get ssl inner err: ";
  // Only the beginning is compared; the OpenSSL error text that follows is left open.
  EXPECT_EQ(out.log[0].substr(0, labelled.size()), labelled);
  EXPECT_EQ(out.log[1],
            std::string("<VeskGCM:Error> EVP_") + op() + "Update fail when " + op() + "AudioData");
  EXPECT_EQ(allocatorCalls, 1);
  EXPECT_TRUE(std::all_of(staleBuffer, staleBuffer + 64, [](uint8_t b) { return b == 0; }))
      << "neither stale memory nor partial output reaches the host";
  EXPECT_EQ(staleBuffer[64], 0xAA);
}

TEST_P(FrameResult, AllocatorWithoutBufferGivesFalseAndOneErrorLine) {
  struct Case {
    OutputAllocator allocator;
    std::string line;
  };
  const Case cases[] = {
      {refusingAllocator, std::string("<VeskGCM:Error> malloc fail when ") + op() + "AudioData"},
      {emptyHandedAllocator,
       std::string("<VeskGCM:Error> no output buffer when ") + op() + "AudioData"},
  };
  setKeyAndIv();
  enable(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    plugin_->setOutputAllocator(c.allocator);
    const FrameOutcome out = runHook(*plugin_, GetParam(), payload_);
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.log, std::vector<std::string>{c.line});
  }
  // One call for each of the two cases: a refused allocation is not retried.
  EXPECT_EQ(allocatorCalls, 2);
}

TEST_P(FrameResult, RefusedWithoutAllocatorCallOrLogLine) {
  setKeyAndIv();
  // Switched off (the state of a new engine).
  plugin_->setOutputAllocator(staleAllocator);
  FrameOutcome out = runHook(*plugin_, GetParam(), payload_);
  EXPECT_FALSE(out.result);
  EXPECT_TRUE(out.log.empty());

  enable(true);
  // The override is not 0, so -1 replaces the payload size of 64.
  out = runHook(*plugin_, GetParam(), payload_, -1);
  EXPECT_FALSE(out.result) << "negative payload length";
  EXPECT_TRUE(out.log.empty());
  // Covers both frames above, the one while switched off and the one with a negative length;
  // staleAllocator was installed for both.
  EXPECT_EQ(allocatorCalls, 0);

  plugin_->setOutputAllocator(nullptr);
  out = runHook(*plugin_, GetParam(), payload_);
  EXPECT_FALSE(out.result) << "no allocator";
  EXPECT_TRUE(out.log.empty());
}

// The expected outputs are computed first, one frame at a time with an ordinary allocator. The
// nested run must then give the same bytes for both frames, which fails if the inner frame
// disturbs state the outer one still needs.
TEST_P(FrameResult, FrameReenteredFromTheAllocatorIsExactAndSoIsTheOuterOne) {
  setKeyAndIv();
  enable(true);
  plugin_->setOutputAllocator(vesk_host::threadOutputAllocator);
  const Bytes outerPayload = patternBytes(100, 8);
  // Length and content differ from the outer frame's 100 bytes, so a mix-up between the two shows
  // in the comparison.
  nestedPayload = patternBytes(37, 9);
  const Bytes expectedOuter = transform(*plugin_, GetParam(), outerPayload);
  const Bytes expectedNested = transform(*plugin_, GetParam(), nestedPayload);

  reentryPlugin = plugin_.get();
  reentryDirection = GetParam();
  nestedOutput.reset();
  allocatorCalls = 0;
  plugin_->setOutputAllocator(reenteringAllocator);
  const FrameOutcome out = runHook(*plugin_, GetParam(), outerPayload);
  EXPECT_TRUE(out.result);
  EXPECT_TRUE(out.log.empty());
  // One call for the outer frame and one for the nested frame.
  EXPECT_EQ(allocatorCalls, 2);
  ASSERT_TRUE(nestedOutput.has_value());
  EXPECT_EQ(*nestedOutput, expectedNested);
  EXPECT_EQ(Bytes(outerBuffer, outerBuffer + outerPayload.size()), expectedOuter);
}

INSTANTIATE_TEST_SUITE_P(BothDirections, FrameResult,
                         ::testing::Values(Direction::Encrypt, Direction::Decrypt),
                         [](const auto& info) {
                           // Names the runs by direction, so a failure reads as ending in /Encrypt
                           // or /Decrypt instead of an index.
                           return info.param == Direction::Encrypt ? "Encrypt" : "Decrypt";
                         });

}  // namespace
}  // namespace plugin_test
