#include "log_message.h"

#include <cstdio>
#include <cstdlib>

FormatBuffer::FormatBuffer(const char* format, va_list args) : heap_(nullptr) {
  // The measuring walk consumes its own copy so the writing walk starts over.
  va_list measureArgs;
  va_copy(measureArgs, args);
  const int32_t needed = static_cast<int32_t>(vsnprintf(nullptr, 0, format, measureArgs)) + 1;
  va_end(measureArgs);

  if (needed <= 1) {  // empty text or formatting error
    inline_[0] = '\0';
    return;
  }
  if (needed > kInlineSize) {
    heap_ = static_cast<char*>(malloc(static_cast<size_t>(needed)));
  }
  if (heap_ != nullptr) {
    vsnprintf(heap_, static_cast<size_t>(needed), format, args);
  } else {
    // Also the path when the heap block could not be had: the text is cut.
    vsnprintf(inline_, kInlineSize, format, args);
  }
}

FormatBuffer::~FormatBuffer() { free(heap_); }

namespace {

const char* lineFormatFor(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "<%s:Debug> %s\n";
    case LogLevel::Info: return "<%s:Info> %s\n";
    case LogLevel::Warn: return "<%s:Warn> %s\n";
    case LogLevel::Error: return "<%s:Error> %s\n";
  }
  return nullptr;
}

}  // namespace

void logMessage(LogLevel level, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const FormatBuffer message(format, args);
  va_end(args);

  const char* lineFormat = lineFormatFor(level);
  if (lineFormat == nullptr) return;
  // One write per line: stdio's stream lock keeps lines of different threads apart.
  // The message goes in as an argument, so a '%' in it is printed as it stands.
  printf(lineFormat, tag, message.text());
}
