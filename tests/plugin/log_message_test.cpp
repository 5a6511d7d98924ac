// logMessage on its own: line formats, levels, messages around the size of
// the inline buffer, and lines reaching a pipe at once. (The plugin's own
// lines are checked through its exports.)
#include <string>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#endif

#include "log_message.h"
#include "plugin_test_support.h"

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
