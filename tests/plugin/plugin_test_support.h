// Shared pieces of the plugin suites: the library loaded once per test
// program, standard-output capture, and payload helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "plugin_host.h"

namespace vesk_host {
// Readable test names for parameterised suites.
inline void PrintTo(Direction direction, std::ostream* os) {
  *os << (direction == Direction::Encrypt ? "Encrypt" : "Decrypt");
}
}  // namespace vesk_host

namespace plugin_test {

using vesk_host::Bytes;
using vesk_host::Direction;
using vesk_host::PluginHandle;

// The library under test, loaded from the build's output folder.
vesk_host::PluginLibrary& library();

// Collects what is written to standard output (file descriptor 1) between
// construction and text(); the plugin writes its log lines there.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Stops capturing (once) and returns what was written.
  std::string text();

 private:
  void stop();
  int savedFd_;
  std::FILE* sink_;
  bool stopped_ = false;
  std::string captured_;
};

// Log lines of the plugin, one per element, without their newlines.
std::vector<std::string> lines(const std::string& text);

Bytes fromHex(const std::string& hex);
std::string toHex(const Bytes& bytes);
// Deterministic pseudo-random payload.
Bytes patternBytes(size_t n, uint32_t seed);
// `head` followed by pattern bytes up to `size` bytes in all.
Bytes extendedTo(Bytes head, size_t size);

// A created, initialised, enabled plugin with the thread allocator and the
// given key and IV.
PluginHandle configuredPlugin(const Bytes& key, const Bytes& iv);

// One frame through the hook; fails the test when the hook returns false.
Bytes transform(IMediaEncryptDecryptPlugin& plugin, Direction direction, const Bytes& payload);

// A published AES-128-GCM answer with a 96-bit IV, in hex.
struct GcmVector {
  const char* name;
  const char* key;
  const char* iv;
  const char* plaintext;
  const char* ciphertext;  // without the tag
};
inline void PrintTo(const GcmVector& v, std::ostream* os) { *os << v.name; }

// McGrew and Viega, "The Galois/Counter Mode of Operation", the AES-128 cases
// with a 96-bit IV, in order: empty, one block, four blocks, three and a half
// (case 4 has additional data, which does not change the ciphertext).
const std::vector<GcmVector>& publishedGcmVectors();

// Standard key and IV of the suites (McGrew-Viega test case 3).
Bytes testKey();
Bytes testIv();

}  // namespace plugin_test
