// Texts between JavaScript and the core: an export name as JavaScript holds
// it (UTF-16, the caches' key), the argument block made straight from a
// JavaScript string, and a result text made a JavaScript string.
#pragma once

#include <napi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core_contract.h"
#include "core_guard.h"
#include "js_error.h"
#include "utf8.h"

namespace {

// An export name as JavaScript holds it, read into a stack buffer unless it
// is long. Its UTF-8 form, which the core's export table is searched by, is
// made only for a name that is not cached yet.
class NameArg {
 public:
  NameArg(napi_env env, napi_value value) : env_(env), value_(value) {
    size_t length = 0;
    if (napi_get_value_string_utf16(env, value, stack_, kStackUnits, &length) != napi_ok)
      throwLastError(env);
    if (length + 1 >= kStackUnits) {  // possibly cut: read it at its real length
      if (napi_get_value_string_utf16(env, value, nullptr, 0, &length) != napi_ok)
        throwLastError(env);
      heap_.resize(length + 1);
      if (napi_get_value_string_utf16(env, value, heap_.data(), length + 1, &length) != napi_ok) {
        throwLastError(env);
      }
    }
    units_ = std::u16string_view(heap_.empty() ? stack_ : heap_.data(), length);
    // The export looked up ends at an embedded NUL, and so does the key:
    // otherwise every distinct suffix would add an entry for the same export.
    units_ = units_.substr(0, units_.find(u'\0'));
  }
  NameArg(const NameArg&) = delete;
  NameArg& operator=(const NameArg&) = delete;

  // The units up to the first NUL: what names the export.
  std::u16string_view units() const { return units_; }
  // NUL-terminated UTF-8; an embedded NUL ends it for the export lookup.
  std::string utf8() const { return Napi::Value(env_, value_).As<Napi::String>().Utf8Value(); }

 private:
  static constexpr size_t kStackUnits = 128;
  napi_env env_;
  napi_value value_;
  char16_t stack_[kStackUnits];
  std::vector<char16_t> heap_;
  std::u16string_view units_;
};

// Above this many UTF-16 units the block is sized by the exact UTF-8 length
// (one more pass over the text) rather than for the worst case of three
// bytes a unit.
constexpr size_t kWorstCaseUnits = size_t{64} * 1024;

// Up to this many UTF-16 units an argument is read as UTF-16 and encoded
// here, which costs less than Node-API's UTF-8 writer for short texts; longer
// ones are written by Node-API straight into the block.
constexpr size_t kEncodeHereUnits = 256;

ArgumentBlock encodedBlock(const char16_t* units, size_t count) {
  ArgumentBlock block(static_cast<char*>(std::malloc(count * 3 + 1)));
  if (block) encodeUtf8(units, count, block.get());
  return block;
}

// Up to this many bytes of the worst case an argument is written on the
// stack first and the block made at its exact size: a block of three times
// the text would be past the allocator's per-thread cache for texts of a few
// hundred bytes and up, and cost more than the copy.
constexpr size_t kStackWrittenBytes = size_t{8} * 1024;

ArgumentBlock stackWrittenBlock(napi_env env, napi_value value) {
  char text[kStackWrittenBytes];
  size_t bytes = 0;
  if (napi_get_value_string_utf8(env, value, text, sizeof text, &bytes) != napi_ok)
    throwLastError(env);
  ArgumentBlock block(static_cast<char*>(std::malloc(bytes + 1)));
  if (block) std::memcpy(block.get(), text, bytes + 1);
  return block;
}

ArgumentBlock writtenBlock(napi_env env, napi_value value, size_t units) {
  size_t size = units * 3 + 1;
  if (size <= kStackWrittenBytes) return stackWrittenBlock(env, value);
  if (units > kWorstCaseUnits) {
    size_t bytes = 0;
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &bytes) != napi_ok) throwLastError(env);
    size = bytes + 1;
  }
  ArgumentBlock block(static_cast<char*>(std::malloc(size)));
  if (block && napi_get_value_string_utf8(env, value, block.get(), size, nullptr) != napi_ok) {
    throwLastError(env);
  }
  return block;
}

// The argument block the core receives and keeps, made straight from the
// JavaScript string: the core reads it as C text, so it ends at the first
// NUL. Null when memory runs out; throws when the value is not a string.
ArgumentBlock readArgumentBlock(napi_env env, napi_value value) {
  size_t count = 0;
  if (napi_get_value_string_utf16(env, value, nullptr, 0, &count) != napi_ok) throwLastError(env);
  if (count >= kEncodeHereUnits) return writtenBlock(env, value, count);
  char16_t units[kEncodeHereUnits];
  if (napi_get_value_string_utf16(env, value, units, kEncodeHereUnits, &count) != napi_ok)
    throwLastError(env);
  return encodedBlock(units, count);
}

// A result text as a JavaScript string: ASCII, the common case, is copied as
// it is; anything else goes through Node-API's UTF-8 decoding.
napi_status createText(napi_env env, const char* text, size_t length, napi_value* result) {
  if (isAscii(text, length)) return napi_create_string_latin1(env, text, length, result);
  return napi_create_string_utf8(env, text, length, result);
}

// V8's longest string, in UTF-16 units, on 64-bit hosts; no UTF-8 text of
// at most this many bytes is too long for it (other hosts allow longer).
constexpr size_t kLongestV8String = (size_t{1} << 29) - 24;

// A result or progress text as a JavaScript string, or else the failure of
// its call: a text that is longer than the runtime's longest string (the one
// cause Node-API has to refuse a well-formed text that long; the exception
// some hosts raise for it is cleared), or what Node-API says.
bool textOrFailure(napi_env env, const char* what, const char* text, size_t length,
                   napi_value* result, FailureText& failure) {
  if (createText(env, text, length, result) == napi_ok) return true;
  const napi_extended_error_info* info = nullptr;
  const char* refusal = kNodeApiFallback;
  if (napi_get_last_error_info(env, &info) == napi_ok && info != nullptr &&
      info->error_message != nullptr) {
    refusal = info->error_message;
  }
  bool pending = false;
  napi_value ignored = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
    napi_get_and_clear_last_exception(env, &ignored);
  if (length <= kLongestV8String) {
    failure.setCopy(refusal, code::kNodeApi);
    return false;
  }
  char message[96];
  std::snprintf(message, sizeof message,
                "%s of %zu bytes is longer than a JavaScript string can be", what, length);
  failure.setCopy(message, code::kTextTooLong);
  return false;
}

}  // namespace
