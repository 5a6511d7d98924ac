// Host callbacks that throw or call back: a log sink or an output allocator
// written in C++ that throws must not end the process or leave the plugin
// wrong (the line is lost, the frame is refused, the results stay true), and
// a sink that makes a control call on a line must not deadlock.
#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugin_test_support.h"

namespace plugin_test {
namespace {

VeskPluginSetLogSinkFunc setLogSink() {
  return library().optional<VeskPluginSetLogSinkFunc>(kVeskPluginSetLogSinkSymbol);
}

// Throws on every line that contains `trigger` (every line for ""), and
// records the others. What it throws is chosen by `kind`.
struct ThrowingSink {
  enum class Kind { RuntimeError, BadAlloc, Int };
  std::string trigger;
  Kind kind = Kind::RuntimeError;
  int thrown = 0;
  std::vector<std::string> kept;
};

void throwingSink(int32_t, const char* line, void* context) {
  auto& sink = *static_cast<ThrowingSink*>(context);
  if (std::string(line).find(sink.trigger) == std::string::npos) {
    sink.kept.emplace_back(line);
    return;
  }
  ++sink.thrown;
  switch (sink.kind) {
    case ThrowingSink::Kind::RuntimeError: throw std::runtime_error("host sink failed");
    case ThrowingSink::Kind::BadAlloc: throw std::bad_alloc();
    case ThrowingSink::Kind::Int: throw 42;
  }
}

void keepingSink(int32_t, const char* line, void* context) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(line);
}

class HostCallbacks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(setLogSink_, nullptr); }
  void TearDown() override { setLogSink_(nullptr, nullptr); }
  const VeskPluginSetLogSinkFunc setLogSink_ = setLogSink();
};

TEST_F(HostCallbacks, ASinkThatThrowsLosesItsLineAndNothingElse) {
  const Bytes payload = patternBytes(40, 5);
  for (const auto kind :
       {ThrowingSink::Kind::RuntimeError, ThrowingSink::Kind::BadAlloc, ThrowingSink::Kind::Int}) {
    SCOPED_TRACE(static_cast<int>(kind));
    PluginHandle plugin = configuredPlugin(testKey(), testIv());
    const Bytes underTestKey = transform(*plugin, Direction::Encrypt, payload);
    ThrowingSink sink{"", kind, 0, {}};
    ASSERT_TRUE(setLogSink_(throwingSink, &sink));
    // The frame path is noexcept: a throw there would end the process.
    plugin->setOutputAllocator([](const uint8_t*, uint8_t**, int32_t) { return false; });
    EXPECT_FALSE(vesk_host::runFrame(*plugin, Direction::Encrypt, payload).has_value());
    plugin->setOutputAllocator(vesk_host::threadOutputAllocator);
    // A control call whose lines all throw still does what it says, and
    // says so: the new parameters are in force after a true.
    EXPECT_TRUE(plugin->init());
    EXPECT_TRUE(
        plugin->setParameter(vesk_host::parameterText(patternBytes(16, 9), testIv()).c_str()));
    EXPECT_NE(transform(*plugin, Direction::Encrypt, payload), underTestKey);
    EXPECT_FALSE(plugin->setParameter("{}"));
    EXPECT_GE(sink.thrown, 6);
    EXPECT_TRUE(sink.kept.empty());

    // The thread is not left marked as inside a delivery: its lines reach
    // the next sink, and it may change the sink.
    std::vector<std::string> next;
    ASSERT_TRUE(setLogSink_(keepingSink, &next)) << "the delivery marker was reset";
    EXPECT_TRUE(plugin->enable(true));
    EXPECT_EQ(next,
              (std::vector<std::string>{"<VeskGCM:Debug> MediaEncryptDecryptPlugin enable:1"}));
    ASSERT_TRUE(setLogSink_(nullptr, nullptr));
  }
}

TEST_F(HostCallbacks, SetParameterSaysWhatIsInForceWhenItsLastLineThrows) {
  PluginHandle plugin = configuredPlugin(testKey(), testIv());
  const Bytes payload = patternBytes(33, 2);
  const Bytes newKey = patternBytes(16, 77);
  PluginHandle reference = configuredPlugin(newKey, testIv());
  ThrowingSink sink{"got key and iv", ThrowingSink::Kind::BadAlloc, 0, {}};
  ASSERT_TRUE(setLogSink_(throwingSink, &sink));
  EXPECT_TRUE(plugin->setParameter(vesk_host::parameterText(newKey, testIv()).c_str()));
  ASSERT_TRUE(setLogSink_(nullptr, nullptr));
  EXPECT_EQ(sink.thrown, 1);
  EXPECT_EQ(transform(*plugin, Direction::Encrypt, payload),
            transform(*reference, Direction::Encrypt, payload));
}

// An allocator that throws refuses its frame, as one that returns false.
bool throwingAllocator(const uint8_t*, uint8_t**, int32_t length) {
  if (length > 8) throw std::bad_alloc();
  throw std::runtime_error("no buffer");
}

TEST_F(HostCallbacks, AnAllocatorThatThrowsRefusesItsFrame) {
  PluginHandle plugin = configuredPlugin(testKey(), testIv());
  const Bytes payload = patternBytes(24, 4);
  const Bytes expected = transform(*plugin, Direction::Decrypt, payload);
  std::vector<std::string> lines;
  ASSERT_TRUE(setLogSink_(keepingSink, &lines));
  plugin->setOutputAllocator(throwingAllocator);
  for (const Direction direction : {Direction::Encrypt, Direction::Decrypt}) {
    for (const size_t size : {size_t{4}, size_t{24}, size_t{4000}}) {
      EXPECT_FALSE(vesk_host::runFrame(*plugin, direction, patternBytes(size, 1)).has_value());
    }
  }
  plugin->setOutputAllocator(vesk_host::threadOutputAllocator);
  EXPECT_EQ(transform(*plugin, Direction::Decrypt, payload), expected);
  ASSERT_TRUE(setLogSink_(nullptr, nullptr));
  const std::vector<std::string> refusals(3, "<VeskGCM:Error> malloc fail when EncryptAudioData");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), refusals);
  EXPECT_EQ(lines[3], "<VeskGCM:Error> malloc fail when DecryptAudioData");
}

// A sink that calls the plugin on a line: the control calls must not wait for
// a lock the line was logged under.
struct CallingSink {
  IMediaEncryptDecryptPlugin* plugin;
  int calls = 0;
};

void callingSink(int32_t, const char* line, void* context) {
  auto& sink = *static_cast<CallingSink*>(context);
  if (std::string(line).find("ParseParameter") == std::string::npos) return;
  ++sink.calls;
  sink.plugin->enable(true);
  sink.plugin->setOutputAllocator(vesk_host::threadOutputAllocator);
}

TEST_F(HostCallbacks, ASinkMayMakeControlCallsOnParameterLines) {
  PluginHandle plugin = configuredPlugin(testKey(), testIv());
  CallingSink sink{plugin.get()};
  ASSERT_TRUE(setLogSink_(callingSink, &sink));
  // On another thread, so that a deadlock fails the test instead of hanging it.
  auto done = std::make_shared<std::promise<std::vector<bool>>>();
  std::future<std::vector<bool>> results = done->get_future();
  IMediaEncryptDecryptPlugin* raw = plugin.get();
  std::thread([raw, done] {
    done->set_value({raw->setParameter("{\"encryptKey\": 1}"), raw->setParameter(nullptr),
                     raw->setParameter(vesk_host::parameterText(testKey(), testIv()).c_str()),
                     raw->setParameter("{\"encryptKey\":\"\",\"encryptIv\":\"\"}")});
  }).detach();
  ASSERT_EQ(results.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "setParameter deadlocked on its own log line";
  EXPECT_EQ(results.get(), (std::vector<bool>{false, false, true, false}));
  ASSERT_TRUE(setLogSink_(nullptr, nullptr));
  EXPECT_EQ(sink.calls, 4);
}

}  // namespace
}  // namespace plugin_test
