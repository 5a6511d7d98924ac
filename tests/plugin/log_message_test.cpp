// logMessage on its own: line formats, levels, and messages around the size of
// the inline buffer. (The plugin's own lines are checked through its exports.)
#include <string>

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

}  // namespace
}  // namespace plugin_test
