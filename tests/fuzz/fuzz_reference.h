// What the fuzz targets compare the plugin with, worked out without the
// plugin's code: the parameter document read on its own, and the frame
// transform computed with OpenSSL's GCM directly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "strict_base64.h"
#include "veskplugin.h"

namespace fuzz_ref {

using Bytes = std::vector<uint8_t>;

// A finding: the message, then a crash, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition, message)                                                      \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", message, __FILE__, __LINE__); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

struct Parameters {
  Bytes key;  // as decoded, 16 to 32 bytes
  Bytes iv;   // as decoded, 12 to 32 bytes
};

// The parameters a document gives, or nothing when the plugin must refuse it:
// a document that the classic JSON reader does not take, a root that is not
// an object, a member that is missing or not a string, a member that is not
// padded one-line Base64, or a key of other than 16 to 32 bytes or an IV of
// other than 12 to 32 bytes. A NUL in a member's text ("\u0000")
// makes it other than Base64.
std::optional<Parameters> readDocument(const char* text);

std::string encodeBase64(const Bytes& bytes);

// The payload XOR the GCM keystream under the first 16 key bytes and the
// first 12 IV bytes; the same for both directions.
Bytes transform(const Parameters& params, const uint8_t* payload, size_t length);

std::string documentFor(const Parameters& params);

// Reads fuzz input front to back; runs dry as zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  // Up to n bytes, fewer when the input ends.
  Bytes bytes(size_t n);

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Destroys the plugin object through the library's export.
struct PluginDeleter {
  void operator()(ITRTCPlugin* plugin) const;
};

}  // namespace fuzz_ref

extern "C" ITRTCPlugin* createTRTCPlugin();
extern "C" void destoryTRTCPlugin(ITRTCPlugin* plugin);
