// Diagnostic lines of the plugin: one formatted line per call, written whole
// on standard output and flushed at once, or handed to the host's sink
// (veskpluginSetLogSink); lines below the host's minimum level are dropped
// (veskpluginSetLogLevel).
//
// Threads: logMessage from any thread, control calls and media threads alike.
// Lines are delivered one at a time under one mutex, so they never mix and the
// host's sink is never called twice at once; a line logged from inside the
// sink is dropped instead of waiting for that mutex.
#pragma once

#include <cstdarg>
#include <cstdint>

// Any 32-bit value is accepted; only the four named ones produce a line.
enum class LogLevel : int32_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Per-call formatter: messages up to 4095 characters stay on the stack, longer
// ones get one heap block of exactly the needed size.
class FormatBuffer {
 public:
  static constexpr int32_t kInlineSize = 4096;

  FormatBuffer(const char* format, va_list args);
  ~FormatBuffer();
  FormatBuffer(const FormatBuffer&) = delete;
  FormatBuffer& operator=(const FormatBuffer&) = delete;

  const char* text() const { return heap_ != nullptr ? heap_ : inline_; }

 private:
  char inline_[kInlineSize];
  char* heap_;
};

// mingw's `printf` archetype is the MSVCRT one, which knows no %zu; the
// formatter there is mingw's own C99 one (libstdc++ turns it on), so check
// against that. clang knows no gnu_printf and checks %zu as printf.
#if defined(__MINGW32__) && !defined(__clang__)
#define VESK_PRINTF_CHECK gnu_printf
#else
#define VESK_PRINTF_CHECK printf
#endif
// Never throws: a sink that throws loses its line (host_call.h).
void logMessage(LogLevel level, const char* tag, const char* format, ...) noexcept
    __attribute__((format(VESK_PRINTF_CHECK, 3, 4)));

// The tag every line of this plugin carries.
inline constexpr const char* kLogTag = "VeskGCM";
