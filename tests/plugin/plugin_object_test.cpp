// The plugin object as the host drives it: result table, log lines of the
// control operations, lifecycle, and the binary interface (table slots and
// frame record offsets) that the host relies on.
#include <cstring>

#include <malloc.h>

#include "plugin_test_support.h"

namespace plugin_test {
namespace {

struct Call {
  bool result;
  std::vector<std::string> log;
};

// Runs the callable while standard output is captured and returns its result with the lines it
// printed. Log output from before or after the call is not included.
template <typename F>
Call logged(F&& f) {
  StdoutCapture capture;
  const bool result = f();
  return {result, lines(capture.text())};
}

// Returns a whole log of one line, so comparing with it also fails when a call prints something
// extra.
std::vector<std::string> debugLine(const std::string& message) {
  return {"<VeskGCM:Debug> " + message};
}

TEST(PluginObject, ControlOperationsReturnAndLogAsTheTableSays) {
  PluginHandle plugin = library().create();
  IMediaEncryptDecryptPlugin& p = *plugin;
  struct Step {
    const char* what;
    std::function<bool()> call;
    bool result;
    std::string line;
  };
  // The steps share one object and must run in this order, since each result depends on the state
  // left by the ones before. A load succeeds only while nothing is loaded, and an unload only
  // after a load; a null path counts as loaded too. Refused calls log the same line as accepted
  // ones. The path with percent signs must come out unchanged, which shows that it is not used as
  // a format string.
  const Step steps[] = {
      {"uninit before init", [&] { return p.uninit(); }, true, "MediaEncryptDecryptPlugin uninit"},
      {"init", [&] { return p.init(); }, true, "MediaEncryptDecryptPlugin init"},
      {"second init", [&] { return p.init(); }, true, "MediaEncryptDecryptPlugin init"},
      {"load", [&] { return p.load("/opt/sdk/plugins/libveskplugin.so"); }, true,
       "load from: /opt/sdk/plugins/libveskplugin.so"},
      {"second load", [&] { return p.load("/other"); }, false, "load from: /other"},
      {"unload", [&] { return p.unload(); }, true, "MediaEncryptDecryptPlugin unload"},
      {"second unload", [&] { return p.unload(); }, false, "MediaEncryptDecryptPlugin unload"},
      {"load null", [&] { return p.load(nullptr); }, true, "load from: (null)"},
      {"unload after null", [&] { return p.unload(); }, true, "MediaEncryptDecryptPlugin unload"},
      {"load with percent", [&] { return p.load("/tmp/%s%d%n"); }, true, "load from: /tmp/%s%d%n"},
      {"enable true", [&] { return p.enable(true); }, true, "MediaEncryptDecryptPlugin enable:1"},
      {"enable false", [&] { return p.enable(false); }, true, "MediaEncryptDecryptPlugin enable:0"},
      {"uninit", [&] { return p.uninit(); }, true, "MediaEncryptDecryptPlugin uninit"},
      {"second uninit", [&] { return p.uninit(); }, true, "MediaEncryptDecryptPlugin uninit"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const Call call = logged(s.call);
    EXPECT_EQ(call.result, s.result);
    EXPECT_EQ(call.log, debugLine(s.line));
  }

  // These calls must print nothing. They are joined with &&, so one wrong answer makes the whole
  // result false.
  const Call fixed = logged([&] {
    return p.getPluginType() == 2 && !p.reservedHookA(nullptr) && !p.reservedHookB(nullptr) &&
           !p.reservedHookA(&p) && !p.reservedHookB(&p);
  });
  EXPECT_TRUE(fixed.result);
  EXPECT_TRUE(fixed.log.empty());
}

TEST(PluginObject, LongLoadPathIsLoggedWhole) {
  PluginHandle plugin = library().create();
  // With the prefix the message is 4095, 4096 and 10011 characters long. The first two lie on
  // either side of the point where a 4096-byte buffer with a terminating null would cut the text.
  for (size_t length : {4095 - 11, 4096 - 11, 10000}) {  // "load from: " is 11 characters
    const std::string path = "/" + std::string(length - 1, 'p');
    // The unload lets the same object load again in the next round and accounts for the second log
    // line.
    const Call call = logged([&] { return plugin->load(path.c_str()) && plugin->unload(); });
    EXPECT_TRUE(call.result);
    ASSERT_EQ(call.log.size(), 2u);
    EXPECT_EQ(call.log[0], "<VeskGCM:Debug> load from: " + path);
  }
}

TEST(PluginObject, NullPayloadIsRefusedWithTheHookLine) {
  PluginHandle plugin = configuredPlugin(testKey(), testIv());
  // The record is zeroed, so the payload pointer is null. The length of 10 makes sure that the
  // pointer, not an empty frame, is the reason for the refusal.
  HostAudioFrame frame{};
  frame.originDataLength = 10;
  Call call = logged([&] { return plugin->didEncodeAudio(&frame); });
  EXPECT_FALSE(call.result);
  EXPECT_EQ(call.log, debugLine("MediaEncryptDecryptPlugin didEncodeAudio NULL originData"));
  call = logged([&] { return plugin->willDecodeAudio(&frame); });
  EXPECT_FALSE(call.result);
  EXPECT_EQ(call.log, debugLine("MediaEncryptDecryptPlugin willDecodeAudio NULL originData"));
  // A missing record is refused without a line, unlike a record with a null payload. The ||
  // reaches the second hook only after the first has refused, and the result is false only if both
  // do.
  call =
      logged([&] { return plugin->didEncodeAudio(nullptr) || plugin->willDecodeAudio(nullptr); });
  EXPECT_FALSE(call.result) << "null frame record";
  EXPECT_TRUE(call.log.empty());
}

TEST(PluginObject, BeforeTheFirstInitNothingReachesAnEngine) {
  PluginHandle plugin = library().create();
  // The enable line is logged although the call fails, and setting the allocator adds no line of
  // its own.
  const Call call = logged([&] {
    plugin->setOutputAllocator(vesk_host::threadOutputAllocator);
    return plugin->enable(true);
  });
  EXPECT_FALSE(call.result);
  EXPECT_EQ(call.log, debugLine("MediaEncryptDecryptPlugin enable:1"));
  EXPECT_FALSE(vesk_host::runFrame(*plugin, Direction::Encrypt, patternBytes(20, 1)));
  EXPECT_FALSE(vesk_host::runFrame(*plugin, Direction::Decrypt, patternBytes(20, 1)));
}

// A new engine starts switched off, without allocator and without key. The test supplies these one
// at a time and sends a frame before each, so every step shows that the part set before it is not
// enough. At the end the old key must give the old ciphertext again.
TEST(PluginObject, UninitKeepsTheEngineAndInitAfterItStartsAFreshOne) {
  PluginHandle plugin = configuredPlugin(testKey(), testIv());
  const Bytes payload = patternBytes(100, 9);
  const Bytes expected = transform(*plugin, Direction::Encrypt, payload);
  {
    StdoutCapture quiet;
    ASSERT_TRUE(plugin->uninit());
  }
  EXPECT_EQ(transform(*plugin, Direction::Encrypt, payload), expected)
      << "still transforming after uninit";

  {
    StdoutCapture quiet;
    ASSERT_TRUE(plugin->init());
  }
  EXPECT_FALSE(vesk_host::runFrame(*plugin, Direction::Encrypt, payload))
      << "fresh engine is switched off";
  {
    StdoutCapture quiet;
    ASSERT_TRUE(plugin->enable(true));
  }
  EXPECT_FALSE(vesk_host::runFrame(*plugin, Direction::Encrypt, payload))
      << "fresh engine has no allocator";
  plugin->setOutputAllocator(vesk_host::threadOutputAllocator);
  {
    StdoutCapture log;
    EXPECT_FALSE(vesk_host::runFrame(*plugin, Direction::Encrypt, payload))
        << "fresh engine has no key";
    // With the engine on and an allocator set, the frame gets as far as the cipher, and the
    // missing key leaves two lines in the log.
    EXPECT_EQ(lines(log.text()).size(), 2u);
  }
  {
    StdoutCapture quiet;
    ASSERT_TRUE(plugin->setParameter(vesk_host::parameterText(testKey(), testIv()).c_str()));
  }
  EXPECT_EQ(transform(*plugin, Direction::Encrypt, payload), expected);
}

TEST(PluginObject, ObjectsAreIndependent) {
  PluginHandle a = configuredPlugin(testKey(), testIv());
  PluginHandle b = configuredPlugin(patternBytes(16, 2), patternBytes(12, 3));
  const Bytes payload = patternBytes(40, 4);
  EXPECT_NE(transform(*a, Direction::Encrypt, payload), transform(*b, Direction::Encrypt, payload));
  StdoutCapture quiet;
  EXPECT_TRUE(b->load("/b"));
  // If the load state were shared, this would count as a second load after b's and return false.
  EXPECT_TRUE(a->load("/a")) << "load state is per object";
}

TEST(Exports, DestroyIgnoresNullAndCreateGivesSeparateObjects) {
  library().destroyFunc()(nullptr);
  ITRTCPlugin* first = library().createFunc()();
  ITRTCPlugin* second = library().createFunc()();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Both objects are still alive here, so equal addresses could not come from reused memory.
  EXPECT_NE(first, second);
  library().destroyFunc()(first);
  library().destroyFunc()(second);
}

// The host was compiled against its own copy of the interface: it calls by
// slot number and reads the frame by byte offset. Itanium C++ ABI tables hold
// two destructor entries first (complete, then deleting), so init is slot 2.
// The Windows host is built with MSVC, whose table holds one, the scalar
// deleting destructor, so init is slot 1 there.
using namespace vesk_host::slots;

// Calls a virtual method as a plain function that takes the object as its first argument. Nothing
// checks R and A against the real signature, and A is deduced from the arguments, so callers must
// pass the exact types. That is why a null argument is written as static_cast<void*>(nullptr): a
// bare nullptr would be deduced as its own type.
template <typename R, typename... A>
R callSlot(void* object, Slot slot, A... args) {
  // The first word of the object is the pointer to its table.
  void** table = *static_cast<void***>(object);
  return reinterpret_cast<R (*)(void*, A...)>(table[slot])(object, args...);
}

// The bytes of the C runtime's heap in use (where the C++ runtime's operator
// new takes its blocks).
size_t memoryInUse() {
#ifdef _WIN32
  size_t used = 0;
  _HEAPINFO entry{};
  while (_heapwalk(&entry) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) used += entry._size;
  }
  return used;
#else
  return mallinfo2().uordblks;
#endif
}

// The object is over-aligned: each way of ending it must free it with the
// deallocation that matches its allocation (a mismatch leaks the whole object
// under wine and corrupts the heap on Windows; ASan reports it natively).
TEST(Exports, ObjectsGiveTheirMemoryBackOnEveryWayOfEndingThem) {
  using namespace vesk_host::slots;
  const vesk_host::PluginLibrary& lib = library();
  auto throughExport = [&] { lib.destroyFunc()(lib.createFunc()()); };
  auto throughTable = [&] {
    ITRTCPlugin* object = lib.createFunc()();
    void** table = *reinterpret_cast<void***>(object);
#ifdef _WIN32
    reinterpret_cast<void* (*)(ITRTCPlugin*, unsigned)>(table[kDeletingDestructor])(object, 1u);
#else
    reinterpret_cast<void (*)(ITRTCPlugin*)>(table[kDeletingDestructor])(object);
#endif
  };
  for (int i = 0; i < 200; ++i) {  // the heap settles
    throughExport();
    throughTable();
  }
  const size_t before = memoryInUse();
  constexpr int kObjects = 20000;  // a leaked object each would be 40 MB
  for (int i = 0; i < kObjects; ++i) {
    throughExport();
    throughTable();
  }
  const size_t after = memoryInUse();
  EXPECT_LT(after, before + 4 * 1024 * 1024) << before << " bytes before, " << after << " after";
}

TEST(BinaryInterface, HostCallsBySlotAndPassesFrameBytesByOffset) {
  // Held as void*, so every call below has to go through the table and none through the
  // interface's declaration.
  void* self = library().createFunc()();
  StdoutCapture log;
  EXPECT_EQ(callSlot<int32_t>(self, kGetPluginType), 2);
  EXPECT_TRUE(callSlot<bool>(self, kInit));
  EXPECT_TRUE(callSlot<bool>(self, kLoad, "/slot"));
  EXPECT_TRUE(callSlot<bool>(self, kUnload));
  EXPECT_FALSE(callSlot<bool>(self, kReservedHookA, static_cast<void*>(nullptr)));
  EXPECT_FALSE(callSlot<bool>(self, kReservedHookB, static_cast<void*>(nullptr)));
  callSlot<void>(self, kSetOutputAllocator, &vesk_host::threadOutputAllocator);
  const std::string params = vesk_host::parameterText(testKey(), testIv());
  EXPECT_TRUE(callSlot<bool>(self, kSetParameter, params.c_str()));
  EXPECT_TRUE(callSlot<bool>(self, kEnable, true));

  // The record as a host lays it out: 16 bytes of its own, the payload
  // pointer at 16, the 32-bit length at 24.
  Bytes payload = patternBytes(37, 8);
  alignas(8) uint8_t record[32];
  // The filler is not zero, so a plugin that read the pointer or the length at another offset
  // would get garbage instead of a harmless null or 0.
  std::memset(record, 0x5C, sizeof(record));
  uint8_t* data = payload.data();
  const int32_t length = static_cast<int32_t>(payload.size());
  // The pointer fills bytes 16 to 23 and the length bytes 24 to 27, which leaves four of the 32
  // bytes as filler.
  std::memcpy(record + 16, &data, sizeof(data));
  std::memcpy(record + 24, &length, sizeof(length));
  ASSERT_TRUE(callSlot<bool>(self, kDidEncodeAudio, static_cast<void*>(record)));
  // This is a copy, because the decrypt call below delivers its result through the same place
  // while it reads this ciphertext as input.
  const Bytes encrypted = vesk_host::lastThreadOutput();
  data = const_cast<uint8_t*>(encrypted.data());
  // Only the pointer changes. The length stays 37, since the ciphertext is as long as the payload.
  std::memcpy(record + 16, &data, sizeof(data));
  ASSERT_TRUE(callSlot<bool>(self, kWillDecodeAudio, static_cast<void*>(record)));
  EXPECT_EQ(vesk_host::lastThreadOutput(), payload);
  // Both directions apply the same keystream; a null payload names the hook.
  data = nullptr;
  std::memcpy(record + 16, &data, sizeof(data));
  EXPECT_FALSE(callSlot<bool>(self, kDidEncodeAudio, static_cast<void*>(record)));
  EXPECT_FALSE(callSlot<bool>(self, kWillDecodeAudio, static_cast<void*>(record)));
  EXPECT_TRUE(callSlot<bool>(self, kUninit));
  const std::vector<std::string> logLines = lines(log.text());
  // Needed before the lookups from the end: with fewer than three lines, size() - 3 would wrap
  // around.
  ASSERT_GE(logLines.size(), 3u);
  EXPECT_EQ(logLines.front(), "<VeskGCM:Debug> MediaEncryptDecryptPlugin init");
  // Counting from the end leaves the number of lines between init and the refused frames open.
  EXPECT_EQ(logLines[logLines.size() - 3],
            "<VeskGCM:Debug> MediaEncryptDecryptPlugin didEncodeAudio NULL originData");
  EXPECT_EQ(logLines[logLines.size() - 2],
            "<VeskGCM:Debug> MediaEncryptDecryptPlugin willDecodeAudio NULL originData");
  EXPECT_EQ(logLines.back(), "<VeskGCM:Debug> MediaEncryptDecryptPlugin uninit");
  // A host may also delete the object itself, through the table.
#ifdef _WIN32
  EXPECT_EQ(callSlot<void*>(self, kDeletingDestructor, 1u), self);  // bit 0: free it too
#else
  // This entry destroys the object and frees its memory, so self must not be passed to the
  // library's destroy function as well.
  callSlot<void>(self, kDeletingDestructor);
#endif
}

}  // namespace
}  // namespace plugin_test
