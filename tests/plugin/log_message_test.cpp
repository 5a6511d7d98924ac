// logMessage on its own: line formats, levels, messages around the size of
// the inline buffer, lines reaching a pipe at once, and the host's sink and
// minimum level. (The plugin's own lines are checked through its exports.)
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#endif

#include "count_latch.h"
#include "log_message.h"
#include "plugin_test_support.h"
#include "veskplugin.h"

namespace plugin_test {
namespace {

std::string logged(LogLevel level, const char* format, const char* arg = nullptr) {
  StdoutCapture capture;
  if (arg != nullptr) {
    logMessage(level, kLogTag, format, arg);
  } else {
    logMessage(level, kLogTag, format, "");
  }
  return capture.text();
}

TEST(LogMessage, LevelChoosesTheWordAndUnknownLevelsPrintNothing) {
  EXPECT_EQ(logged(LogLevel::Debug, "m%s", "1"), "<VeskGCM:Debug> m1\n");
  EXPECT_EQ(logged(LogLevel::Info, "m%s", "2"), "<VeskGCM:Info> m2\n");
  EXPECT_EQ(logged(LogLevel::Warn, "m%s", "3"), "<VeskGCM:Warn> m3\n");
  EXPECT_EQ(logged(LogLevel::Error, "m%s", "4"), "<VeskGCM:Error> m4\n");
  EXPECT_EQ(logged(static_cast<LogLevel>(4), "m%s", "5"), "");
  EXPECT_EQ(logged(static_cast<LogLevel>(-1), "m%s", "6"), "");
}

TEST(LogMessage, MessageIsNotReadAsAFormatTwice) {
  EXPECT_EQ(logged(LogLevel::Error, "%s", "100%s %d %n"), "<VeskGCM:Error> 100%s %d %n\n");
  EXPECT_EQ(logged(LogLevel::Error, ""), "<VeskGCM:Error> \n") << "empty format";
}

TEST(LogMessage, MessagesAroundTheInlineSizeAreWrittenWhole) {
  for (size_t length : {4095, 4096, 4097, 20000}) {
    const std::string message(length, 'x');
    EXPECT_EQ(logged(LogLevel::Info, "%s", message.c_str()), "<VeskGCM:Info> " + message + "\n")
        << length;
  }
}

// ---- the host's sink and minimum level ---------------------------------------

// What one sink was given. The sink is never called by two threads at once,
// which `inside` checks, so the lines need no lock of their own.
struct SinkRecord {
  std::vector<std::string> lines;
  std::vector<int32_t> levels;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // Set once the setter that replaced this sink has returned.
  std::atomic<bool> replaced{false};
  std::atomic<long> callsAfterReplaced{0};
};

void recordingSink(int32_t level, const char* line, void* context) {
  SinkRecord& record = *static_cast<SinkRecord*>(context);
  if (record.inside.fetch_add(1) != 0) record.overlapped = true;
  if (record.replaced) ++record.callsAfterReplaced;
  record.lines.emplace_back(line);
  record.levels.push_back(level);
  record.inside.fetch_sub(1);
}

// Puts standard output and every level back, whatever the test did.
class LogSink : public ::testing::Test {
 protected:
  void TearDown() override {
    veskpluginSetLogSink(nullptr, nullptr);
    veskpluginSetLogLevel(kVeskPluginLogDebug);
  }
};

TEST_F(LogSink, GetsTheWholeLineWithItsLevelAndContextAndNullRestoresStandardOutput) {
  SinkRecord record;
  StdoutCapture capture;
  ASSERT_TRUE(veskpluginSetLogSink(recordingSink, &record));
  logMessage(LogLevel::Error, kLogTag, "frame %d failed", 7);
  logMessage(LogLevel::Debug, kLogTag, "%s", "100% whole");
  logMessage(static_cast<LogLevel>(4), kLogTag, "unknown level");
  const std::string longMessage(20000, 'x');
  logMessage(LogLevel::Info, kLogTag, "%s", longMessage.c_str());
  ASSERT_TRUE(veskpluginSetLogSink(nullptr, &record));
  logMessage(LogLevel::Warn, kLogTag, "back on standard output");

  EXPECT_EQ(record.lines, (std::vector<std::string>{"<VeskGCM:Error> frame 7 failed",
                                                    "<VeskGCM:Debug> 100% whole",
                                                    "<VeskGCM:Info> " + longMessage}));
  EXPECT_EQ(record.levels,
            (std::vector<int32_t>{kVeskPluginLogError, kVeskPluginLogDebug, kVeskPluginLogInfo}));
  EXPECT_EQ(capture.text(), "<VeskGCM:Warn> back on standard output\n");
}

TEST_F(LogSink, LinesBelowTheMinimumLevelAreDroppedWhereverTheyGo) {
  const struct {
    int32_t minimum;
    std::vector<std::string> kept;
  } cases[] = {
      {kVeskPluginLogDebug,
       {"<VeskGCM:Debug> d", "<VeskGCM:Info> i", "<VeskGCM:Warn> w", "<VeskGCM:Error> e"}},
      {kVeskPluginLogWarn, {"<VeskGCM:Warn> w", "<VeskGCM:Error> e"}},
      {kVeskPluginLogError, {"<VeskGCM:Error> e"}},
      {kVeskPluginLogError + 1, {}},
  };
  auto logAll = [] {
    logMessage(LogLevel::Debug, kLogTag, "d");
    logMessage(LogLevel::Info, kLogTag, "i");
    logMessage(LogLevel::Warn, kLogTag, "w");
    logMessage(LogLevel::Error, kLogTag, "e");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minimum);
    veskpluginSetLogLevel(c.minimum);
    SinkRecord record;
    ASSERT_TRUE(veskpluginSetLogSink(recordingSink, &record));
    logAll();
    EXPECT_EQ(record.lines, c.kept);
    ASSERT_TRUE(veskpluginSetLogSink(nullptr, nullptr));
    StdoutCapture capture;
    logAll();
    std::string expected;
    for (const std::string& line : c.kept) expected += line + "\n";
    EXPECT_EQ(capture.text(), expected);
  }
}

// A sink that calls back into the log: it must neither wait for itself nor
// recurse.
struct ReenteringSink {
  SinkRecord record;
  bool setterResult = true;
};
void reenteringSink(int32_t level, const char* line, void* context) {
  auto& sink = *static_cast<ReenteringSink*>(context);
  recordingSink(level, line, &sink.record);
  logMessage(LogLevel::Error, kLogTag, "from inside the sink");
  sink.setterResult = veskpluginSetLogSink(nullptr, nullptr);
}

TEST_F(LogSink, ASinkThatLogsOrReplacesItselfIsRefusedWithoutWaiting) {
  ReenteringSink sink;
  ASSERT_TRUE(veskpluginSetLogSink(reenteringSink, &sink));
  logMessage(LogLevel::Error, kLogTag, "outer");
  logMessage(LogLevel::Error, kLogTag, "second");
  EXPECT_EQ(sink.record.lines,
            (std::vector<std::string>{"<VeskGCM:Error> outer", "<VeskGCM:Error> second"}));
  EXPECT_FALSE(sink.setterResult) << "the sink stays in place";
}

// Media threads log while the host keeps replacing the sink, now and then
// with standard output. Every line must reach exactly one place whole, and a
// sink must not be called once the setter that replaced it has returned.
TEST_F(LogSink, ReplacedWhileMediaThreadsLogNoLineIsLostTornOrLate) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 3000;
  constexpr int kMinReplacements = 50;
  const std::string padding(180, '.');
  std::vector<std::unique_ptr<SinkRecord>> records;
  records.push_back(std::make_unique<SinkRecord>());
  ASSERT_TRUE(veskpluginSetLogSink(recordingSink, records.back().get()));

  StdoutCapture capture;
  vesk_host::CountLatch start(kThreads + 1);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.countDown();
      start.wait();
      for (int i = 0; i < kLinesPerThread; ++i) {
        logMessage(LogLevel::Error, kLogTag, "thread %d line %d %s", t, i, padding.c_str());
      }
      ++finished;
    });
  }
  start.countDown();
  start.wait();
  long replacements = 0;
  for (; finished < kThreads || replacements < kMinReplacements; ++replacements) {
    SinkRecord* previous = records.back().get();
    if (replacements % 3 == 2) {
      ASSERT_TRUE(veskpluginSetLogSink(nullptr, nullptr));
    } else {
      records.push_back(std::make_unique<SinkRecord>());
      ASSERT_TRUE(veskpluginSetLogSink(recordingSink, records.back().get()));
    }
    previous->replaced = true;
    std::this_thread::yield();
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(veskpluginSetLogSink(nullptr, nullptr));
  records.back()->replaced = true;
  // Whether a media thread logged inside a standard-output window is the
  // scheduler's choice; a line logged now must reach standard output.
  const std::string restoredLine = "<VeskGCM:Error> after the media threads";
  logMessage(LogLevel::Error, kLogTag, "after the media threads");

  std::vector<std::string> all = lines(capture.text());
  const bool restored = !all.empty() && all.back() == restoredLine;
  if (restored) all.pop_back();
  for (const auto& record : records) {
    EXPECT_FALSE(record->overlapped) << "a sink was called by two threads at once";
    EXPECT_EQ(record->callsAfterReplaced, 0) << "a sink was called after it was replaced";
    all.insert(all.end(), record->lines.begin(), record->lines.end());
  }
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesPerThread; ++i) {
      expected.insert("<VeskGCM:Error> thread " + std::to_string(t) + " line " + std::to_string(i) +
                      " " + padding);
    }
  }
  EXPECT_EQ(all.size(), expected.size()) << "lines lost or duplicated";
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), expected) << "a line torn or changed";
  EXPECT_TRUE(restored) << "a null sink did not restore standard output";
  EXPECT_GE(replacements, kMinReplacements);
}

#ifndef _WIN32
// Reads from `fd` until `wanted` bytes, the end of the pipe or the deadline.
std::string readFor(int fd, size_t wanted, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got;
  while (got.size() < wanted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

[[noreturn]] void waitToBeKilled() {
  for (;;) pause();
}
[[noreturn]] void dieAtOnce() {
  raise(SIGKILL);
  _exit(1);
}

// A host whose standard output is a pipe gets each line as it is logged: one
// that stays in the stream's buffer comes late, or never when the host dies.
TEST(LogMessage, AHostWhoseOutputIsAPipeGetsEachLineAtOnce) {
  const std::string expected = "<VeskGCM:Error> last words 7\n";
  const struct {
    const char* afterwards;
    void (*then)();
  } cases[] = {{"then waits", waitToBeKilled}, {"then dies", dieAtOnce}};
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(stdout);  // nothing of this process for the child to pass on
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      // As a host started with its output on a pipe has it: fully buffered.
      setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
      logMessage(LogLevel::Error, kLogTag, "last words %d", 7);
      c.then();
    }
    close(fds[1]);
    const std::string got = readFor(fds[0], expected.size(), std::chrono::seconds(10));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(fds[0]);
    EXPECT_EQ(got, expected) << "a host that logs a line " << c.afterwards;
  }
}
#endif

}  // namespace
}  // namespace plugin_test
