// No key material in freed memory: this program replaces the process's free
// and realloc (the plugin, libstdc++ and libcrypto all free through them), and
// while a plugin object is used it scans every block before it goes back to
// the C library for the decoded key and IV and their Base64 texts. The host's
// own copies (the parameter texts, the payloads, the output buffers) live in
// static storage here, so whatever a scan finds was the plugin's.
//
// Threads: the scan runs on whichever thread frees; the patterns are written
// before scanning starts and only read while it runs.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "plugin_test_support.h"

extern "C" {
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {

constexpr size_t kWindow = 8;  // a run of this many secret bytes counts as found
constexpr size_t kMaxPatterns = 16;
constexpr size_t kMaxPatternLength = 64;

struct Pattern {
  uint8_t bytes[kMaxPatternLength];
  size_t length;
  const char* what;
};

Pattern patterns[kMaxPatterns];
size_t patternCount = 0;
std::atomic<bool> scanning{false};
std::atomic<int> blocksWithSecrets{0};
// What the first finding was, for the failure message.
std::atomic<const char*> firstFinding{nullptr};

bool holdsWindowOf(const uint8_t* block, size_t size, const Pattern& pattern) {
  for (size_t start = 0; start + kWindow <= pattern.length; ++start) {
    if (memmem(block, size, pattern.bytes + start, kWindow) != nullptr) return true;
  }
  return false;
}

void scan(void* block) {
  const size_t size = malloc_usable_size(block);
  for (size_t i = 0; i < patternCount; ++i) {
    if (holdsWindowOf(static_cast<const uint8_t*>(block), size, patterns[i])) {
      ++blocksWithSecrets;
      const char* none = nullptr;
      firstFinding.compare_exchange_strong(none, patterns[i].what);
      return;
    }
  }
}

}  // namespace

extern "C" void free(void* block) {
  if (block != nullptr && scanning.load()) scan(block);
  __libc_free(block);
}

// The block a move leaves behind is freed too, so a growing block is moved
// through free while scanning.
extern "C" void* realloc(void* block, size_t size) {
  if (block == nullptr || size == 0 || !scanning.load()) return __libc_realloc(block, size);
  void* moved = malloc(size);
  if (moved == nullptr) return nullptr;
  memcpy(moved, block, std::min(size, malloc_usable_size(block)));
  free(block);
  return moved;
}

namespace plugin_test {
namespace {

void addPattern(const void* bytes, size_t length, const char* what) {
  ASSERT_LT(patternCount, kMaxPatterns);
  ASSERT_LE(length, kMaxPatternLength);
  Pattern& p = patterns[patternCount++];
  memcpy(p.bytes, bytes, length);
  p.length = length;
  p.what = what;
}

// One parameter set: its bytes and its document, all in static storage.
struct Secret {
  uint8_t key[16];
  uint8_t iv[12];
  char keyText[32];
  char ivText[32];
};

const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void encode(const uint8_t* bytes, size_t n, char* out) {
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < n) v |= bytes[i + 2];
    *out++ = kDigits[v >> 18];
    *out++ = kDigits[(v >> 12) & 63];
    *out++ = i + 1 < n ? kDigits[(v >> 6) & 63] : '=';
    *out++ = i + 2 < n ? kDigits[v & 63] : '=';
  }
  *out = '\0';
}

Secret makeSecret(uint8_t seed) {
  Secret s{};
  for (size_t i = 0; i < sizeof(s.key); ++i)
    s.key[i] = static_cast<uint8_t>(seed * 31 + i * 17 + 5);
  for (size_t i = 0; i < sizeof(s.iv); ++i) s.iv[i] = static_cast<uint8_t>(seed * 13 + i * 29 + 11);
  encode(s.key, sizeof(s.key), s.keyText);
  encode(s.iv, sizeof(s.iv), s.ivText);
  return s;
}

Secret secrets[3];
char documents[6][512];
uint8_t payload[6000];
uint8_t output[6000];

bool staticAllocator(const uint8_t*, uint8_t** outBuf, int32_t length) {
  if (length < 0 || static_cast<size_t>(length) > sizeof(output)) return false;
  *outBuf = output;
  return true;
}

bool frames(IMediaEncryptDecryptPlugin& plugin) {
  bool ok = true;
  for (const int32_t length : {16, 61, 2048, 5000}) {  // beyond 2048 a cipher context is made
    HostAudioFrame frame{};
    frame.originData = payload;
    frame.originDataLength = length;
    ok = plugin.didEncodeAudio(&frame) && ok;
    ok = plugin.willDecodeAudio(&frame) && ok;
  }
  return ok;
}

TEST(FreedMemory, HoldsNoKeyOrIvAfterParametersFramesRotationRefusalsAndDestroy) {
  for (uint8_t i = 0; i < 3; ++i) {
    secrets[i] = makeSecret(static_cast<uint8_t>(i + 1));
    addPattern(secrets[i].key, sizeof(secrets[i].key), "a decoded key");
    addPattern(secrets[i].iv, sizeof(secrets[i].iv), "a decoded IV");
    addPattern(secrets[i].keyText, strlen(secrets[i].keyText), "a key's Base64 text");
    addPattern(secrets[i].ivText, strlen(secrets[i].ivText), "an IV's Base64 text");
  }
  const Secret& a = secrets[0];
  const Secret& b = secrets[1];
  const Secret& c = secrets[2];
  snprintf(documents[0], sizeof(documents[0]), R"({"encryptKey":"%s","encryptIv":"%s"})", a.keyText,
           a.ivText);
  // Escapes, comments, a duplicate member and other members around the texts.
  snprintf(documents[1], sizeof(documents[1]),
           R"(/* rotation */ {"encryptKey":"%s", "x":[1,{"y":"%s"}], "encrypt\u004bey":"%s",)"
           R"( "encryptIv":"%s"} trailing)",
           a.keyText, a.ivText, b.keyText, b.ivText);
  // Refused: a NUL inside the key text; the IV missing; nested too deep.
  snprintf(documents[2], sizeof(documents[2]), R"({"encryptKey":"%s\u0000AAAA","encryptIv":"%s"})",
           c.keyText, c.ivText);
  snprintf(documents[3], sizeof(documents[3]), R"({"encryptKey":"%s","encryptIV":"%s"})", c.keyText,
           c.ivText);
  snprintf(documents[4], sizeof(documents[4]), R"({"encryptKey":"%s","encryptIv":"%s","d":%s)",
           c.keyText, c.ivText,
           "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[");
  snprintf(documents[5], sizeof(documents[5]), R"({"encryptKey":"%s","encryptIv":"%s"})", c.keyText,
           c.ivText);

  // The library is loaded before the scan, so its own loading is not counted.
  vesk_host::PluginLibrary& lib = library();

  // The scanner itself: a freed block with a window of a key is found.
  scanning.store(true);
  uint8_t* probe = static_cast<uint8_t*>(malloc(100));
  ASSERT_NE(probe, nullptr);
  memset(probe, 0x5a, 100);
  memcpy(probe + 37, a.key + 3, kWindow);
  free(probe);
  EXPECT_EQ(blocksWithSecrets.exchange(0), 1) << "the scanner finds a planted window";
  firstFinding.store(nullptr);

  IMediaEncryptDecryptPlugin* plugin = nullptr;
  {
    PluginHandle handle = lib.create();
    plugin = handle.get();
    EXPECT_TRUE(plugin->init());
    plugin->setOutputAllocator(staticAllocator);
    EXPECT_TRUE(plugin->enable(true));
    EXPECT_TRUE(plugin->setParameter(documents[0]));
    EXPECT_TRUE(frames(*plugin));
    EXPECT_TRUE(plugin->setParameter(documents[1]));  // rotation to b
    EXPECT_TRUE(frames(*plugin));
    for (int refused = 2; refused <= 4; ++refused) {
      EXPECT_FALSE(plugin->setParameter(documents[refused])) << documents[refused];
    }
    EXPECT_TRUE(frames(*plugin));
    // A fresh engine after uninit: the one before, with its set, is retired.
    EXPECT_TRUE(plugin->uninit());
    EXPECT_TRUE(plugin->init());
    plugin->setOutputAllocator(staticAllocator);
    EXPECT_TRUE(plugin->enable(true));
    EXPECT_TRUE(plugin->setParameter(documents[5]));
    EXPECT_TRUE(frames(*plugin));
  }  // destroyed
  scanning.store(false);
  const char* finding = firstFinding.load();
  EXPECT_EQ(blocksWithSecrets.load(), 0) << "a freed block held " << (finding ? finding : "?");
}

}  // namespace
}  // namespace plugin_test
