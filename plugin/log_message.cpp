#include "log_message.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "host_call.h"
#include "platform.h"
#include "veskplugin.h"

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

// Where lines go: the host's sink, or standard output while none is set.
// Every line is delivered with the mutex held, so that a sink is called by one
// thread at a time and a replaced sink is never called once the setter has
// returned. Constant-initialised: nothing runs at load or unload.
std::mutex deliveryMutex;
VeskPluginLogSink sink = nullptr;  // guarded by deliveryMutex
void* sinkContext = nullptr;       // guarded by deliveryMutex
// The identity of the thread inside a delivery, 0 while none is; stored only
// by that thread with deliveryMutex held, so that a sink that calls back into
// the plugin is noticed instead of waiting for itself.
std::atomic<uintptr_t> deliveringThread{0};
// Lines below it are neither formatted nor delivered. Relaxed: a line that
// races a change of the level may go either way.
std::atomic<int32_t> minimumLevel{static_cast<int32_t>(LogLevel::Debug)};

// Only this thread ever stores its own number, so seeing it means that this
// thread is inside a delivery right now.
bool insideDelivery() {
  return deliveringThread.load(std::memory_order_relaxed) == currentThreadId();
}

// One call of the host's sink, behind the barrier of host_call.h: a sink
// that throws loses that line, and nothing else.
struct SinkCall {
  VeskPluginLogSink sink;
  int32_t level;
  const char* line;
  void* context;
};

void callSink(void* context) {
  const SinkCall& call = *static_cast<const SinkCall*>(context);
  call.sink(call.level, call.line, call.context);
}

// The line ends in its newline; a sink gets it without.
void deliver(LogLevel level, char* line, size_t length) {
  if (insideDelivery()) return;  // logged from inside the sink: dropped
  const std::lock_guard<std::mutex> lock(deliveryMutex);
  deliveringThread.store(currentThreadId(), std::memory_order_relaxed);
  if (sink != nullptr) {
    line[length - 1] = '\0';
    SinkCall call{sink, static_cast<int32_t>(level), line, sinkContext};
    callHost(callSink, &call);
  } else {
    // One call: lines of different threads never mix.
    fwrite(line, 1, length, stdout);
    fflush(stdout);
  }
  deliveringThread.store(0, std::memory_order_relaxed);
}

// Formats the line whole into one buffer and delivers it. Standard output is
// flushed at once: a host whose standard output is a pipe or a file (a GUI
// client that redirects it, a service) would otherwise get the line late, and
// lose it with the stream's buffer when the host crashes. The message goes in
// as an argument, so a '%' in it is printed as it stands.
void writeLine(LogLevel level, const char* lineFormat, const char* tag, const char* message) {
  char local[kLineRoom];
  const int formatted = snprintf(local, sizeof(local), lineFormat, tag, message);
  if (formatted < 0) return;
  size_t length = static_cast<size_t>(formatted);
  char* line = local;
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
  deliver(level, line, length);
}

}  // namespace

void logMessage(LogLevel level, const char* tag, const char* format, ...) noexcept {
  // Below the minimum: not even formatted.
  if (static_cast<int32_t>(level) < minimumLevel.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  const FormatBuffer message(format, args);
  va_end(args);

  const char* lineFormat = lineFormatFor(level);
  if (lineFormat == nullptr) return;
  writeLine(level, lineFormat, tag, message.text());
}

extern "C" bool veskpluginSetLogSink(VeskPluginLogSink newSink, void* context) {
  if (insideDelivery()) return false;  // it would wait for itself
  const std::lock_guard<std::mutex> lock(deliveryMutex);
  sink = newSink;
  sinkContext = newSink != nullptr ? context : nullptr;
  return true;
}

extern "C" void veskpluginSetLogLevel(int32_t level) {
  minimumLevel.store(level, std::memory_order_relaxed);
}
