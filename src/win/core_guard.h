// Nothing is ever thrown into the core, and nothing the core throws may end
// the process: a work step that calls into the core runs guarded, and what
// escapes it becomes the call's failure text, delivered to the call's
// completion callback later on the JavaScript thread. No Node-API here.
#pragma once

#include <cstring>
#include <exception>
#include <memory>

#include "core_contract.h"
#include "error_codes.h"

namespace {

// What a call reports in place of its result, with its Error's code: a
// fixed text of the addon's, or the text of an exception that the core
// threw, copied.
class FailureText {
 public:
  void setFixed(const char* text, const char* errorCode = code::kCoreException) noexcept {
    copy_.reset();
    text_ = text;
    code_ = errorCode;
  }
  void setCopy(const char* text, const char* errorCode = code::kCoreException) noexcept {
    const size_t length = std::strlen(text);
    copy_.reset(static_cast<char*>(std::malloc(length + 1)));
    if (!copy_) {
      setFixed("std::bad_alloc", code::kNoMemory);
      return;
    }
    std::memcpy(copy_.get(), text, length + 1);
    text_ = copy_.get();
    code_ = errorCode;
  }
  // Null while the call has not failed.
  const char* text() const { return text_; }
  const char* code() const { return code_; }

 private:
  const char* text_ = nullptr;
  const char* code_ = nullptr;
  std::unique_ptr<char, FreeBlock> copy_;
};

// The text for anything a core throws that is not a std::exception.
constexpr const char* kUnknownException = "unknown exception thrown by the core";

// Runs a work step that calls into the core. A core written in C++ may throw
// through its C interface; whatever it throws becomes the call's failure, as
// nothing a core does may end the process.
template <typename Step>
void runGuarded(FailureText& failure, Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    failure.setCopy(e.what() != nullptr ? e.what() : "");
  } catch (...) {
    failure.setFixed(kUnknownException);
  }
}

}  // namespace
