// A Microsoft-ABI host (clang-cl, /EHsc) whose log sink and output allocator
// throw C++ exceptions of the Microsoft runtime (vcruntime140) into the
// GNU-built plugin. Without the plugin's barrier such an exception passes the
// plugin's frames without running a destructor (a mutex stays held, the
// delivery marker stays set) and reaches the host's catch; with it, the
// exception ends at the barrier, its object is destroyed, and the plugin goes
// on as if the callback had failed: the line is lost, the frame is refused.
// Prints "[  PASSED  ] N tests." or "[  FAILED  ] N tests." (the GoogleTest
// lines the Windows suite runner reads) and exits non-zero on a failure.
#include "veskplugin.h"

extern "C" {
using Dword = unsigned long;
__declspec(dllimport) void* GetStdHandle(Dword which);
__declspec(dllimport) int WriteFile(void* file, const void* data, Dword size, Dword* written,
                                    void* overlapped);
__declspec(dllimport) void ExitProcess(unsigned int status);
}

namespace {

size_t textLength(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

void say(const char* text) {
  Dword written = 0;
  WriteFile(GetStdHandle(static_cast<Dword>(-11)), text, static_cast<Dword>(textLength(text)),
            &written, nullptr);
}

void sayNumber(unsigned value) {
  char digits[16];
  char* p = digits + sizeof digits;
  *--p = '\0';
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  say(p);
}

unsigned passed = 0, failed = 0;

void check(bool ok, const char* what) {
  ++(ok ? passed : failed);
  if (!ok) {
    say("FAIL: ");
    say(what);
    say("\n");
  }
}

bool startsWith(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}

// What the callbacks throw: its destructor counts, so a thrown object that is
// never destroyed shows.
int thrownObjects = 0;
int destroyedObjects = 0;
struct HostError {
  int code;
  ~HostError() { ++destroyedObjects; }
};

// Destroyed as the exception leaves the callback: its frame is unwound.
int unwoundFrames = 0;
struct FrameGuard {
  ~FrameGuard() { ++unwoundFrames; }
};

struct SinkState {
  bool throwing;
  int lines;
  int lastLevel;
  bool sawGotKey;
};

void sink(int32_t level, const char* line, void* context) {
  SinkState& state = *static_cast<SinkState*>(context);
  if (state.throwing) {
    FrameGuard guard;
    ++thrownObjects;
    throw HostError{level};
  }
  ++state.lines;
  state.lastLevel = level;
  if (startsWith(line, "<VeskGCM:Debug> ParseParameter got key and iv")) state.sawGotKey = true;
}

uint8_t outputBuffer[64];

bool throwingAllocator(const uint8_t*, uint8_t**, int32_t) {
  FrameGuard guard;
  ++thrownObjects;
  throw HostError{-1};
}

bool bufferAllocator(const uint8_t*, uint8_t** outBuf, int32_t length) {
  if (length > static_cast<int32_t>(sizeof outputBuffer)) return false;
  *outBuf = outputBuffer;
  return true;
}

// McGrew and Viega test case 2: 16 zero bytes under the zero key and IV.
const char* const kZeroParameters =
    R"({"encryptKey": "AAAAAAAAAAAAAAAAAAAAAA==", "encryptIv": "AAAAAAAAAAAAAAAA"})";
const uint8_t kCase2Cipher[16] = {0x03, 0x88, 0xda, 0xce, 0x60, 0xb6, 0xa3, 0x92,
                                  0xf3, 0x28, 0xc2, 0xb9, 0x71, 0xb2, 0xfe, 0x78};

bool encryptZeros(IMediaEncryptDecryptPlugin* plugin) {
  uint8_t payload[16] = {};
  HostAudioFrame frame{};
  frame.originData = payload;
  frame.originDataLength = 16;
  if (!plugin->didEncodeAudio(&frame)) return false;
  for (int i = 0; i < 16; ++i) {
    if (outputBuffer[i] != kCase2Cipher[i]) return false;
  }
  return true;
}

void run() {
  ITRTCPlugin* base = createTRTCPlugin();
  check(base != nullptr && base->getPluginType() == kMediaEncryptDecryptPluginType,
        "createTRTCPlugin gives a media encryption plugin");
  if (base == nullptr) return;
  auto* plugin = static_cast<IMediaEncryptDecryptPlugin*>(base);
  int reachedHost = 0;

  // Every line throws: from control calls, and from the frame path, which
  // must not unwind at all.
  static SinkState throwingState{true, 0, 0, false};
  check(veskpluginSetLogSink(sink, &throwingState), "the throwing sink is taken");
  try {
    check(plugin->init(), "init whose line throws gives true");
    check(plugin->load(nullptr), "load whose line throws gives true");
    plugin->setOutputAllocator(bufferAllocator);
    check(plugin->setParameter(kZeroParameters), "setParameter whose lines throw gives true");
    check(plugin->enable(true), "enable whose line throws gives true");
    check(encryptZeros(plugin), "the parameters set while the sink threw are in force");
    check(!plugin->setParameter("{}"), "a refused text whose lines throw gives false");
    plugin->setOutputAllocator([](const uint8_t*, uint8_t**, int32_t) { return false; });
    HostAudioFrame frame{};
    uint8_t payload[16] = {};
    frame.originData = payload;
    frame.originDataLength = 16;
    check(!plugin->didEncodeAudio(&frame), "a refused frame whose Error line throws gives false");
  } catch (...) {
    ++reachedHost;
  }
  check(reachedHost == 0, "no exception of the sink reaches the host through the plugin");
  check(thrownObjects >= 8, "the sink threw on every line");

  // The thread is not left marked as inside a delivery.
  static SinkState keepingState{false, 0, 0, false};
  check(veskpluginSetLogSink(sink, &keepingState), "the sink can be changed after throws");
  plugin->enable(true);
  check(keepingState.lines == 1, "lines reach the next sink");
  check(plugin->setParameter(kZeroParameters) && keepingState.sawGotKey,
        "setParameter logs to the next sink");

  // The allocator throws: the frame is refused as by an allocator that
  // returns false, with its Error line.
  plugin->setOutputAllocator(throwingAllocator);
  const int linesBefore = keepingState.lines;
  try {
    HostAudioFrame frame{};
    uint8_t payload[16] = {};
    frame.originData = payload;
    frame.originDataLength = 16;
    check(!plugin->didEncodeAudio(&frame), "a frame whose allocator throws gives false");
    check(!plugin->willDecodeAudio(&frame), "the same for decryption");
  } catch (...) {
    ++reachedHost;
  }
  check(reachedHost == 0, "no exception of the allocator reaches the host through the plugin");
  check(keepingState.lines == linesBefore + 2 && keepingState.lastLevel == kVeskPluginLogError,
        "each refused frame logs its Error line");
  plugin->setOutputAllocator(bufferAllocator);
  check(encryptZeros(plugin), "frames go on with an allocator that works");
  check(veskpluginSetLogSink(nullptr, nullptr), "standard output is restored");

  check(destroyedObjects == thrownObjects, "every thrown object is destroyed once");
  check(unwoundFrames == thrownObjects, "every throwing callback's frame is unwound");
  say("thrown ");
  sayNumber(static_cast<unsigned>(thrownObjects));
  say(", destroyed ");
  sayNumber(static_cast<unsigned>(destroyedObjects));
  say(", frames unwound ");
  sayNumber(static_cast<unsigned>(unwoundFrames));
  say("\n");
  delete base;  // the natural form: MSVC's deleting destructor, the DLL's delete
}

}  // namespace

// No C runtime but vcruntime140's exception support (its memset and memcpy
// as well); the entry point.
extern "C" void hostEntry() {
  run();
  say(failed == 0 ? "[  PASSED  ] " : "[  FAILED  ] ");
  sayNumber(failed == 0 ? passed : failed);
  say(" tests.\n");
  ExitProcess(failed == 0 ? 0 : 1);
}
