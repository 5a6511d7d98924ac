#include "log_message.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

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

// Room for a message that fits the inline buffer, with the tag, the level
// word and the brackets around them.
constexpr size_t kLineRoom = FormatBuffer::kInlineSize + 128;

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};

// Formats the line whole into one buffer, writes it with one call and flushes
// it. A host whose standard output is a pipe or a file (a GUI client that
// redirects it, a service) would otherwise get the line late, and lose it
// with the stream's buffer when the host crashes. The message goes in as an
// argument, so a '%' in it is printed as it stands.
void writeLine(const char* lineFormat, const char* tag, const char* message) {
  char local[kLineRoom];
  const int formatted = snprintf(local, sizeof(local), lineFormat, tag, message);
  if (formatted < 0) return;
  size_t length = static_cast<size_t>(formatted);
  const char* line = local;
  std::unique_ptr<char, FreeDeleter> heap;
  if (length >= sizeof(local)) {
    heap.reset(static_cast<char*>(malloc(length + 1)));
    if (heap != nullptr) {
      snprintf(heap.get(), length + 1, lineFormat, tag, message);
      line = heap.get();
    } else {
      // No heap block: cut, as a long message is then, but still one line.
      length = sizeof(local) - 1;
      local[length - 1] = '\n';
    }
  }
  // One call: the stream's lock keeps lines of different threads apart.
  fwrite(line, 1, length, stdout);
  fflush(stdout);
}

}  // namespace

void logMessage(LogLevel level, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const FormatBuffer message(format, args);
  va_end(args);

  const char* lineFormat = lineFormatFor(level);
  if (lineFormat == nullptr) return;
  writeLine(lineFormat, tag, message.text());
}
