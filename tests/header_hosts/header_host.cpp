// A host that knows the plugin by its public header alone, as an integrator's
// does: links veskplugin.dll through its import library and refuses a DLL
// whose version does not match the header, loads it as the SDK does, checks
// frames against published AES-128-GCM answers, switches parameters while
// media threads run frames, takes the plugin's log lines into a sink of its
// own that it replaces while media threads log, destroys objects through the
// export and through the interface, frees the library and exits 0. Built
// twice: with mingw g++, and for the Microsoft C++ ABI with clang-cl and no C
// runtime at all. So it uses nothing but kernel32, declared below, and the
// interface header; it prints one line per failed check and a closing
// "N passed, N failed" line.
//   VESK_PLUGIN_DLL  the DLL to load by path (default veskplugin.dll); it must
//                    be the one the loader bound to the import library, found
//                    beside the program
// Compiled with VESKPLUGIN_IMPORT, so that the optional exports are called
// through the import table.
#include "veskplugin.h"

extern "C" {
// The few kernel32 functions this host needs. Windows x64 has one calling
// convention, and DWORD is 32 bits under both ABIs.
using Dword = unsigned long;
using ThreadStart = Dword (*)(void* parameter);
__declspec(dllimport) void* LoadLibraryW(const wchar_t* name);
__declspec(dllimport) void* GetProcAddress(void* module, const char* name);
__declspec(dllimport) int FreeLibrary(void* module);
__declspec(dllimport) Dword
    GetEnvironmentVariableW(const wchar_t* name, wchar_t* buffer, Dword size);
__declspec(dllimport) void* CreateThread(void* attributes, size_t stackSize, ThreadStart start,
                                         void* parameter, Dword flags, Dword* threadId);
__declspec(dllimport) Dword WaitForSingleObject(void* handle, Dword milliseconds);
__declspec(dllimport) int CloseHandle(void* handle);
__declspec(dllimport) void* GetStdHandle(Dword which);
__declspec(dllimport) int WriteFile(void* file, const void* data, Dword size, Dword* written,
                                    void* overlapped);
__declspec(dllimport) void ExitProcess(unsigned int status);
__declspec(dllimport) void Sleep(Dword milliseconds);
}

namespace {

constexpr Dword kStdOutput = static_cast<Dword>(-11);
constexpr Dword kWaitObject0 = 0;
// A media thread's whole run takes well under a second; this only bounds a hang.
constexpr Dword kThreadTimeoutMs = 120000;

// ---- output, without a C runtime --------------------------------------------

size_t textLength(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

void say(const char* text) {
  Dword written = 0;
  WriteFile(GetStdHandle(kStdOutput), text, static_cast<Dword>(textLength(text)), &written,
            nullptr);
}

void sayNumber(unsigned long long value) {
  char digits[24];
  char* p = digits + sizeof digits;
  *--p = '\0';
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  say(p);
}

unsigned passed = 0;
unsigned failed = 0;

void check(bool ok, const char* what) {
  if (ok) {
    ++passed;
    return;
  }
  ++failed;
  say("FAIL: ");
  say(what);
  say("\n");
}

// ---- bytes --------------------------------------------------------------------

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return c - 'a' + 10;
}

// Fills out with the bytes of a lower-case hex text; returns their count.
int32_t fromHex(const char* hex, uint8_t* out) {
  int32_t n = 0;
  for (; hex[2 * n] != '\0'; ++n) {
    out[n] = static_cast<uint8_t>(hexDigit(hex[2 * n]) * 16 + hexDigit(hex[2 * n + 1]));
  }
  return n;
}

bool sameBytes(const uint8_t* a, const uint8_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// ---- known answers ------------------------------------------------------------

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 2 to 4
// (AES-128, 96-bit IV): the GCM ciphertext without its tag is what the plugin
// makes of a payload.
const char* const kZeroParameters =
    R"({"encryptKey": "AAAAAAAAAAAAAAAAAAAAAA==", "encryptIv": "AAAAAAAAAAAAAAAA"})";
const char* const kCase2Cipher = "0388dace60b6a392f328c2b971b2fe78";  // of 16 zero bytes
const char* const kCase3Parameters =
    R"({"encryptKey": "/v/pkoZlcxxtao+UZzCDCA==", "encryptIv": "yv66vvrO263eyviI"})";
const char* const kCase3Plain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
const char* const kCase3Cipher =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
    "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985";
constexpr int32_t kCase4Length = 60;  // case 4: the first 60 bytes of case 3

// ---- the host's allocator -----------------------------------------------------

// One payload and room for its output, side by side: the allocator finds the
// output room from the payload pointer, so each thread uses its own slot and
// no thread-local storage is needed.
struct FrameSlot {
  uint8_t payload[64];
  uint8_t output[64];
  unsigned allocatorCalls;
};

FrameSlot* slotOf(const uint8_t* input) {
  return reinterpret_cast<FrameSlot*>(const_cast<uint8_t*>(input));
}

bool slotAllocator(const uint8_t* input, uint8_t** outBuf, int32_t length) {
  FrameSlot* slot = slotOf(input);
  ++slot->allocatorCalls;
  if (length < 0 || length > static_cast<int32_t>(sizeof slot->output)) return false;
  *outBuf = slot->output;
  return true;
}

// The output may be the payload's own buffer.
bool inPlaceAllocator(const uint8_t* input, uint8_t** outBuf, int32_t) {
  ++slotOf(input)->allocatorCalls;
  *outBuf = const_cast<uint8_t*>(input);
  return true;
}

bool refusingAllocator(const uint8_t* input, uint8_t**, int32_t) {
  ++slotOf(input)->allocatorCalls;
  return false;
}

enum class Direction { Encrypt, Decrypt };

bool runFrame(IMediaEncryptDecryptPlugin* plugin, Direction direction, FrameSlot& slot,
              int32_t length) {
  HostAudioFrame frame{};
  frame.originData = slot.payload;
  frame.originDataLength = length;
  return direction == Direction::Encrypt ? plugin->didEncodeAudio(&frame)
                                         : plugin->willDecodeAudio(&frame);
}

// ---- the library --------------------------------------------------------------

struct Library {
  void* module;
  CreateTRTCPluginFunc create;
  DestoryTRTCPluginFunc destroy;
};

bool openLibrary(Library& library) {
  wchar_t path[1024];
  const Dword n = GetEnvironmentVariableW(L"VESK_PLUGIN_DLL", path, sizeof path / sizeof path[0]);
  library.module =
      LoadLibraryW(n > 0 && n < sizeof path / sizeof path[0] ? path : L"veskplugin.dll");
  if (library.module == nullptr) return false;
  // Through the import table, &veskpluginGetVersion is the function in the
  // DLL that the loader bound at start.
  check(GetProcAddress(library.module, kVeskPluginGetVersionSymbol) ==
            reinterpret_cast<void*>(&veskpluginGetVersion),
        "the DLL loaded by path is the one bound through veskplugin.lib");
  library.create = reinterpret_cast<CreateTRTCPluginFunc>(
      reinterpret_cast<void (*)()>(GetProcAddress(library.module, kCreateTRTCPluginSymbol)));
  library.destroy = reinterpret_cast<DestoryTRTCPluginFunc>(
      reinterpret_cast<void (*)()>(GetProcAddress(library.module, kDestoryTRTCPluginSymbol)));
  return library.create != nullptr && library.destroy != nullptr;
}

// A media encryption plugin object, checked as the SDK checks it before the cast.
IMediaEncryptDecryptPlugin* createPlugin(const Library& library) {
  ITRTCPlugin* base = library.create();
  if (base == nullptr || base->getPluginType() != kMediaEncryptDecryptPluginType) return nullptr;
  return static_cast<IMediaEncryptDecryptPlugin*>(base);
}

// What `delete` does through the interface. An MSVC-built host writes
// `delete plugin`; for a GNU compiler the header declares that one table slot
// by its MSVC meaning.
void deleteThroughInterface(ITRTCPlugin* plugin) {
#if VESKPLUGIN_DELETING_DESTRUCTOR_SLOT
  plugin->deletingDestructor(1);
#else
  delete plugin;
#endif
}

bool configure(IMediaEncryptDecryptPlugin* plugin, const char* parameters,
               OutputAllocator allocator) {
  bool ok = plugin->init();
  ok = plugin->load("veskplugin.dll") && ok;
  plugin->setOutputAllocator(allocator);
  ok = plugin->setParameter(parameters) && ok;
  return plugin->enable(true) && ok;
}

// ---- checks -------------------------------------------------------------------

void knownAnswers(const Library& library) {
  IMediaEncryptDecryptPlugin* plugin = createPlugin(library);
  check(plugin != nullptr, "createTRTCPlugin gives a media encryption plugin");
  if (plugin == nullptr) return;
  check(configure(plugin, kCase3Parameters, slotAllocator),
        "init, load, allocator, parameters, enable");
  check(!plugin->reservedHookA(nullptr) && !plugin->reservedHookB(plugin),
        "reserved hooks give false");

  FrameSlot slot{};
  uint8_t expected[64];
  const int32_t n = fromHex(kCase3Plain, slot.payload);
  fromHex(kCase3Cipher, expected);
  check(runFrame(plugin, Direction::Encrypt, slot, n) && sameBytes(slot.output, expected, n),
        "case 3 encrypts to its ciphertext");
  check(slot.allocatorCalls == 1, "the allocator is called once per frame");
  fromHex(kCase3Cipher, slot.payload);
  fromHex(kCase3Plain, expected);
  check(runFrame(plugin, Direction::Decrypt, slot, n) && sameBytes(slot.output, expected, n),
        "case 3 decrypts to its plaintext");
  fromHex(kCase3Plain, slot.payload);
  fromHex(kCase3Cipher, expected);
  slot.output[kCase4Length] = 0xa5;
  check(runFrame(plugin, Direction::Encrypt, slot, kCase4Length) &&
            sameBytes(slot.output, expected, kCase4Length) && slot.output[kCase4Length] == 0xa5,
        "case 4 (a partial block) writes exactly its length");
  check(runFrame(plugin, Direction::Encrypt, slot, 0), "a payload of length 0 gives true");

  check(plugin->setParameter(kZeroParameters), "parameters of case 2");
  plugin->setOutputAllocator(inPlaceAllocator);
  FrameSlot zero{};
  fromHex(kCase2Cipher, expected);
  check(runFrame(plugin, Direction::Encrypt, zero, 16) && sameBytes(zero.payload, expected, 16),
        "case 2 encrypts in place, into the payload's own buffer");

  plugin->setOutputAllocator(refusingAllocator);
  check(!runFrame(plugin, Direction::Encrypt, slot, n), "a refusing allocator gives false");
  plugin->setOutputAllocator(slotAllocator);
  check(plugin->enable(false), "enable(false)");
  const unsigned callsBefore = slot.allocatorCalls;
  check(!runFrame(plugin, Direction::Decrypt, slot, n) && slot.allocatorCalls == callsBefore,
        "a disabled plugin gives false without calling the allocator");

  check(plugin->unload() && plugin->uninit(), "unload and uninit");
  library.destroy(plugin);
  library.destroy(nullptr);
}

// ---- parameter switches under media threads ------------------------------------

constexpr int kMediaThreads = 4;
constexpr unsigned kFramesPerThread = 20000;
constexpr int kSwitches = 400;

struct MediaThread {
  IMediaEncryptDecryptPlugin* plugin;
  Direction direction;
  const uint8_t* input;       // 16 bytes
  const uint8_t* underZero;   // what the input becomes under case 2's parameters
  const uint8_t* underCase3;  // and under case 3's
  FrameSlot slot;
  unsigned zeroFrames, case3Frames, otherFrames;
};

Dword mediaThread(void* parameter) {
  MediaThread& t = *static_cast<MediaThread*>(parameter);
  for (unsigned i = 0; i < kFramesPerThread; ++i) {
    for (int b = 0; b < 16; ++b) t.slot.payload[b] = t.input[b];
    if (!runFrame(t.plugin, t.direction, t.slot, 16)) {
      ++t.otherFrames;
    } else if (sameBytes(t.slot.output, t.underZero, 16)) {
      ++t.zeroFrames;
    } else if (sameBytes(t.slot.output, t.underCase3, 16)) {
      ++t.case3Frames;
    } else {
      ++t.otherFrames;
    }
  }
  return 0;
}

void switchesUnderMediaThreads(const Library& library) {
  IMediaEncryptDecryptPlugin* plugin = createPlugin(library);
  check(plugin != nullptr && configure(plugin, kZeroParameters, slotAllocator),
        "a plugin object for the media threads");
  if (plugin == nullptr) return;

  // Case 2's ciphertext of zero bytes is the first block of the zero
  // parameters' keystream, so the answers under them follow from case 3's.
  uint8_t plain[64], cipher[64], zeroStream[16];
  fromHex(kCase3Plain, plain);
  fromHex(kCase3Cipher, cipher);
  fromHex(kCase2Cipher, zeroStream);
  uint8_t plainUnderZero[16], cipherUnderZero[16];
  for (int b = 0; b < 16; ++b) {
    plainUnderZero[b] = static_cast<uint8_t>(plain[b] ^ zeroStream[b]);
    cipherUnderZero[b] = static_cast<uint8_t>(cipher[b] ^ zeroStream[b]);
  }

  static MediaThread threads[kMediaThreads];
  void* handles[kMediaThreads] = {};
  for (int i = 0; i < kMediaThreads; ++i) {
    MediaThread& t = threads[i];
    t = MediaThread{};
    t.plugin = plugin;
    // Encrypting the plaintext gives case 3's ciphertext or the plaintext
    // under zero parameters; decrypting the ciphertext gives the plaintext or
    // the ciphertext under zero parameters.
    t.direction = i % 2 == 0 ? Direction::Encrypt : Direction::Decrypt;
    t.input = i % 2 == 0 ? plain : cipher;
    t.underZero = i % 2 == 0 ? plainUnderZero : cipherUnderZero;
    t.underCase3 = i % 2 == 0 ? cipher : plain;
    handles[i] = CreateThread(nullptr, 0, mediaThread, &t, 0, nullptr);
    check(handles[i] != nullptr, "CreateThread");
  }
  bool switched = true;
  for (int s = 0; s < kSwitches; ++s) {
    switched = plugin->setParameter(s % 2 == 0 ? kCase3Parameters : kZeroParameters) && switched;
  }
  check(switched, "every parameter switch is taken");
  for (int i = 0; i < kMediaThreads; ++i) {
    if (handles[i] == nullptr) continue;
    check(WaitForSingleObject(handles[i], kThreadTimeoutMs) == kWaitObject0, "a media thread ends");
    CloseHandle(handles[i]);
  }
  unsigned long long zero = 0, case3 = 0, other = 0;
  for (const MediaThread& t : threads) {
    zero += t.zeroFrames;
    case3 += t.case3Frames;
    other += t.otherFrames;
  }
  check(other == 0, "every frame under switches is whole under one parameter set");
  say("frames under parameter switches: ");
  sayNumber(zero);
  say(" under case 2's parameters, ");
  sayNumber(case3);
  say(" under case 3's, ");
  sayNumber(other);
  say(" mixed or failed\n");

  // The second way to end an object: through its own table.
  deleteThroughInterface(plugin);
}

// ---- the log sink, replaced while media threads log --------------------------

// Every frame with a refusing allocator logs exactly one of these.
const char* const kEncryptRefusedLine = "<VeskGCM:Error> malloc fail when EncryptAudioData";
const char* const kDecryptRefusedLine = "<VeskGCM:Error> malloc fail when DecryptAudioData";
constexpr int kSinks = 200;
// Rounds of waiting for a sink's first line; only reached when the media
// threads stopped logging.
constexpr unsigned kMaxWaitRounds = 2000000;

struct SinkCounts {
  unsigned lines;
  unsigned torn;  // neither of the two lines, or a wrong level
  int inside;
  unsigned overlapped;
  int replaced;  // set once the call that replaced this sink has returned
  unsigned afterReplaced;
};
SinkCounts sinks[kSinks];

bool sameText(const char* a, const char* b) {
  size_t i = 0;
  for (; a[i] != '\0' && a[i] == b[i]; ++i) {
  }
  return a[i] == b[i];
}

void countingSink(int32_t level, const char* line, void* context) {
  SinkCounts& sink = *static_cast<SinkCounts*>(context);
  if (__atomic_fetch_add(&sink.inside, 1, __ATOMIC_SEQ_CST) != 0) ++sink.overlapped;
  if (__atomic_load_n(&sink.replaced, __ATOMIC_SEQ_CST) != 0) ++sink.afterReplaced;
  if (level != kVeskPluginLogError ||
      !(sameText(line, kEncryptRefusedLine) || sameText(line, kDecryptRefusedLine))) {
    ++sink.torn;
  }
  __atomic_fetch_add(&sink.lines, 1, __ATOMIC_SEQ_CST);
  __atomic_fetch_sub(&sink.inside, 1, __ATOMIC_SEQ_CST);
}

struct LoggingThread {
  IMediaEncryptDecryptPlugin* plugin;
  Direction direction;
  const int* stop;
  FrameSlot slot;
  unsigned frames;  // each refused, each logged once
  unsigned accepted;
};

Dword loggingThread(void* parameter) {
  LoggingThread& t = *static_cast<LoggingThread*>(parameter);
  while (__atomic_load_n(t.stop, __ATOMIC_SEQ_CST) == 0) {
    if (runFrame(t.plugin, t.direction, t.slot, 16)) ++t.accepted;
    ++t.frames;
  }
  return 0;
}

void logSinkUnderMediaThreads(const Library& library) {
  IMediaEncryptDecryptPlugin* plugin = createPlugin(library);
  check(plugin != nullptr && configure(plugin, kCase3Parameters, refusingAllocator),
        "a plugin object whose frames all log");
  if (plugin == nullptr) return;
  check(veskpluginSetLogSink(countingSink, &sinks[0]), "the first sink is taken");

  static int stop = 0;
  static LoggingThread threads[kMediaThreads];
  void* handles[kMediaThreads] = {};
  for (int i = 0; i < kMediaThreads; ++i) {
    threads[i] = LoggingThread{};
    threads[i].plugin = plugin;
    threads[i].direction = i % 2 == 0 ? Direction::Encrypt : Direction::Decrypt;
    threads[i].stop = &stop;
    handles[i] = CreateThread(nullptr, 0, loggingThread, &threads[i], 0, nullptr);
    check(handles[i] != nullptr, "CreateThread");
  }
  // Each sink is replaced only after it got a line, so every replacement
  // happens while the media threads log.
  bool allTaken = true, allReached = true;
  for (int s = 1; s < kSinks; ++s) {
    unsigned rounds = 0;
    while (__atomic_load_n(&sinks[s - 1].lines, __ATOMIC_SEQ_CST) == 0 &&
           rounds++ < kMaxWaitRounds) {
      Sleep(0);
    }
    allReached = allReached && rounds < kMaxWaitRounds;
    allTaken = veskpluginSetLogSink(countingSink, &sinks[s]) && allTaken;
    __atomic_store_n(&sinks[s - 1].replaced, 1, __ATOMIC_SEQ_CST);
  }
  __atomic_store_n(&stop, 1, __ATOMIC_SEQ_CST);
  for (int i = 0; i < kMediaThreads; ++i) {
    if (handles[i] == nullptr) continue;
    check(WaitForSingleObject(handles[i], kThreadTimeoutMs) == kWaitObject0, "a media thread ends");
    CloseHandle(handles[i]);
  }
  check(veskpluginSetLogSink(nullptr, nullptr), "standard output is restored");
  __atomic_store_n(&sinks[kSinks - 1].replaced, 1, __ATOMIC_SEQ_CST);
  check(allTaken, "every sink is taken while media threads log");
  check(allReached, "every sink gets lines before it is replaced");

  unsigned long long frames = 0, accepted = 0, lines = 0, torn = 0, overlapped = 0, late = 0;
  for (const LoggingThread& t : threads) {
    frames += t.frames;
    accepted += t.accepted;
  }
  for (const SinkCounts& sink : sinks) {
    lines += sink.lines;
    torn += sink.torn;
    overlapped += sink.overlapped;
    late += sink.afterReplaced;
  }
  check(accepted == 0, "every frame with a refusing allocator gives false");
  check(lines == frames, "every line reaches exactly one sink: none lost, none twice");
  check(torn == 0, "every line reaches its sink whole, at its level");
  check(overlapped == 0, "a sink is called by one thread at a time");
  check(late == 0, "a replaced sink is not called after the setter returned");
  say("log lines under sink replacements: ");
  sayNumber(lines);
  say(" of ");
  sayNumber(frames);
  say(" frames in ");
  sayNumber(kSinks);
  say(" sinks\n");

  // The minimum level: Error silences the Debug line of a control call.
  static SinkCounts levelSink;
  levelSink = SinkCounts{};
  veskpluginSetLogSink(countingSink, &levelSink);
  veskpluginSetLogLevel(kVeskPluginLogError);
  plugin->enable(true);
  const unsigned silenced = levelSink.lines;
  veskpluginSetLogLevel(kVeskPluginLogDebug);
  plugin->enable(true);
  veskpluginSetLogSink(nullptr, nullptr);
  check(silenced == 0 && levelSink.lines == 1, "the minimum level drops the lines below it");
  library.destroy(plugin);
}

// The DLL the loader bound must be the one this header describes.
bool versionMatches() {
  VeskPluginVersion version{};
  veskpluginGetVersion(&version);
  say("veskplugin.dll ");
  sayNumber(version.major);
  say(".");
  sayNumber(version.minor);
  say(".");
  sayNumber(version.patch);
  say(", ABI ");
  sayNumber(version.abi);
  say("\n");
  if (veskpluginVersionMatches(version)) return true;
  say("FAIL: this host was built with veskplugin.h ");
  sayNumber(VESKPLUGIN_VERSION_MAJOR);
  say(".");
  sayNumber(VESKPLUGIN_VERSION_MINOR);
  say(".");
  sayNumber(VESKPLUGIN_VERSION_PATCH);
  say(", ABI ");
  sayNumber(VESKPLUGIN_ABI_VERSION);
  say("\n");
  return false;
}

int run() {
  if (!versionMatches()) return 1;
  Library library{};
  if (!openLibrary(library)) {
    say("FAIL: cannot load veskplugin.dll or resolve its exports\n");
    return 1;
  }
  knownAnswers(library);
  switchesUnderMediaThreads(library);
  logSinkUnderMediaThreads(library);
  check(FreeLibrary(library.module) != 0, "FreeLibrary");
  sayNumber(passed);
  say(" passed, ");
  sayNumber(failed);
  say(" failed\n");
  return failed == 0 ? 0 : 1;
}

}  // namespace

#if defined(_MSC_VER) && !defined(__GNUC__)
// No C runtime: the program's entry point, and the two memory routines the
// compiler may call for copies and clears.
extern "C" void* memset(void* destination, int value, size_t count) {
  volatile uint8_t* d = static_cast<uint8_t*>(destination);
  while (count-- > 0) *d++ = static_cast<uint8_t>(value);
  return destination;
}

extern "C" void* memcpy(void* destination, const void* source, size_t count) {
  volatile uint8_t* d = static_cast<uint8_t*>(destination);
  const uint8_t* s = static_cast<const uint8_t*>(source);
  while (count-- > 0) *d++ = *s++;
  return destination;
}

extern "C" void hostEntry() { ExitProcess(static_cast<unsigned int>(run())); }
#else
int main() { return run(); }
#endif
