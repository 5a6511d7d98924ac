// What a work step reports when the core throws: a table of what a core may
// throw against the failure text the call's completion callback gets, and the
// failure text's ownership (a copy outlives the exception it came from).
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core_guard.h"

namespace {

// An exception of a core whose what() gives no text at all.
struct NullWhat : std::exception {
  const char* what() const noexcept override { return nullptr; }
};

// An exception whose text lives inside it, gone once it is destroyed.
struct OwnText : std::exception {
  explicit OwnText(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  std::string text_;
};

struct Case {
  const char* what;
  std::function<void()> step;
  bool fails;
  std::string failure;
};

std::system_error noSuchFile() {
  return std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "open core");
}

const std::vector<Case>& cases() {
  static const std::string kLong = std::string(300, 'x') + " end";
  static const std::vector<Case> table = {
      {"returns", [] {}, false, ""},
      {"std::runtime_error", [] { throw std::runtime_error("core: disk full"); }, true,
       "core: disk full"},
      {"std::logic_error, empty text", [] { throw std::logic_error(""); }, true,
       "unknown exception thrown by the core"},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, true, std::bad_alloc().what()},
      {"std::system_error", [] { throw noSuchFile(); }, true, noSuchFile().what()},
      {"the core's own, text inside it", [] { throw OwnText(kLong); }, true, kLong},
      {"non-ASCII text", [] { throw std::runtime_error("d\xC3\xA9j\xC3\xA0 vu \xE6\x97\xA5"); },
       true, "d\xC3\xA9j\xC3\xA0 vu \xE6\x97\xA5"},
      {"an int", [] { throw 42; }, true, kUnknownException},
      {"a text, not an exception", [] { throw "thrown as const char*"; }, true, kUnknownException},
      {"a std::string", [] { throw std::string("thrown by value"); }, true, kUnknownException},
  };
  return table;
}

TEST(CoreGuard, WhatACoreThrowsBecomesTheFailureText) {
  for (const Case& c : cases()) {
    FailureText failure;
    runGuarded(failure, c.step);
    if (!c.fails) {
      EXPECT_EQ(failure.text(), nullptr) << c.what;
      continue;
    }
    ASSERT_NE(failure.text(), nullptr) << c.what;
    EXPECT_EQ(std::string(failure.text()), c.failure) << c.what;
  }
}

// A what() without a text must still fail the call, and not crash the guard.
TEST(CoreGuard, AnExceptionWithoutTextStillFailsTheCall) {
  FailureText failure;
  runGuarded(failure, [] { throw NullWhat(); });
  EXPECT_STREQ(failure.text(), "unknown exception thrown by the core");
}

TEST(FailureText, ACopyIsOwnedAndAFixedTextReplacesIt) {
  FailureText failure;
  EXPECT_EQ(failure.text(), nullptr);
  std::string source = "first failure";
  failure.setCopy(source.c_str());
  source.assign(source.size(), '#');  // the source changes after the copy
  EXPECT_STREQ(failure.text(), "first failure");
  failure.setCopy("second, longer failure text");
  EXPECT_STREQ(failure.text(), "second, longer failure text");
  static const char kFixed[] = "go lib not loaded";
  failure.setFixed(kFixed);
  EXPECT_EQ(failure.text(), kFixed) << "a fixed text is used as it is";
  failure.setCopy("");
  ASSERT_NE(failure.text(), nullptr);
  EXPECT_STREQ(failure.text(), "");
}

}  // namespace
