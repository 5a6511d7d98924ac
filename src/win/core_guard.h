// Nothing is ever thrown into the core, and nothing the core throws may end
// the process: a work step that calls into the core runs guarded, and what
// escapes it becomes the call's failure text, delivered to the call's
// completion callback later on the JavaScript thread. No Node-API here.
#pragma once

#include <cstring>
#include <exception>
#include <memory>

#if defined(__GLIBCXX__) && defined(__GLIBC__)
#include <cxxabi.h>
#define VESK_FORCED_UNWIND 1
#endif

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
  void set(const Failure& fixed) noexcept { setFixed(fixed.text, fixed.code); }
  void setCopy(const char* text, const char* errorCode = code::kCoreException) noexcept {
    const size_t length = std::strlen(text);
    copy_.reset(static_cast<char*>(std::malloc(length + 1)));
    if (!copy_) {
      set(failure::kNoMemory);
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
constexpr const char* kUnknownException = failure::kUnknownException.text;

// Runs a work step that calls into the core. A core written in C++ may throw
// through its C interface; whatever it throws becomes the call's failure, as
// nothing a core throws may end the process. An exception without a text
// gets the fixed one, so that the failure never reads as an empty message.
//
// One thing passes: glibc's forced unwind, with which pthread_exit (or a
// cancellation) ends the calling thread. Swallowed, it ends the process
// ("exception not rethrown"); let through, the thread ends as the core asked,
// and the call with it. So this is not noexcept, nor may its callers be.
//
// The forced unwind carries no object: UBSan would take the catch clause's
// reference to it for a null reference (also where it would be inlined).
template <typename Step>
#ifdef VESK_FORCED_UNWIND
__attribute__((noinline, no_sanitize("null")))
#endif
void runGuarded(FailureText& failure, Step&& step) {
  try {
    step();
#ifdef VESK_FORCED_UNWIND
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (const std::exception& e) {
    const char* text = e.what();
    if (text != nullptr && *text != '\0') {
      failure.setCopy(text);
    } else {
      failure.setFixed(kUnknownException);
    }
  } catch (...) {
    failure.setFixed(kUnknownException);
  }
}

}  // namespace
