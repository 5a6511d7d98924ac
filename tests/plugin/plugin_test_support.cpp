/*
 * Gives the plugin suites their fixtures: one shared library object, configured plugin instances,
 * hex and byte-pattern helpers, and a capture of standard output. configuredPlugin creates an
 * instance from the shared library and hands it key and IV as parameter text; transform then
 * passes single frames through it. Both report failure through EXPECT, so the calling test runs on
 * after one. StdoutCapture redirects descriptor 1 for the whole process, so overlapping captures
 * must end in the reverse order of their start.
 */
#include "plugin_test_support.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>

namespace plugin_test {

const std::vector<GcmVector>& publishedGcmVectors() {
  static const std::vector<GcmVector> vectors = {
      {"case1_empty", "00000000000000000000000000000000", "000000000000000000000000", "", ""},
      {"case2_one_block", "00000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78"},
      {"case3_four_blocks", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"},
      {"case4_partial_block", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091"},
  };
  return vectors;
}

vesk_host::PluginLibrary& library() {
  // Constructed on the first call and reused by later ones, so a program that never asks for the
  // library never loads it.
  static vesk_host::PluginLibrary loaded(VESK_PLUGIN_PATH);
  return loaded;
}

StdoutCapture::StdoutCapture() : savedFd_(-1), sink_(std::tmpfile()) {
  if (sink_ == nullptr) throw std::runtime_error("no temporary file for stdout capture");
  // Sends text buffered earlier to the real output; without this it would end up in the capture.
  std::fflush(stdout);
  savedFd_ = dup(STDOUT_FILENO);
  dup2(fileno(sink_), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  stop();
  std::fclose(sink_);
}

void StdoutCapture::stop() {
  // Both text() and the destructor come here. A second pass would restore from a descriptor that
  // is already closed.
  if (stopped_) return;
  stopped_ = true;
  // Must come before the dup2, while descriptor 1 still leads to the temporary file, or the last
  // buffered lines would be missing from the capture.
  std::fflush(stdout);
  dup2(savedFd_, STDOUT_FILENO);
  close(savedFd_);
  // The duplicated descriptor shares its file offset with sink_, so after the writes reading would
  // start at the end.
  std::rewind(sink_);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), sink_)) > 0) captured_.append(buffer, n);
}

std::string StdoutCapture::text() {
  stop();
  return captured_;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Bytes fromHex(const std::string& hex) {
  Bytes out;
  // An odd last digit is dropped: "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string toHex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Bytes patternBytes(size_t n, uint32_t seed) {
  Bytes out(n);
  // The + 1 lets seed 0 start from state 1; from state 0 the shifts below would yield only zeros.
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

Bytes extendedTo(Bytes head, size_t size) {
  // size must be at least head.size(), as the subtraction is unsigned. A 12-byte IV extended to 16
  // gains 4 bytes.
  const Bytes tail = patternBytes(size - head.size(), 7);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

PluginHandle configuredPlugin(const Bytes& key, const Bytes& iv) {
  PluginHandle plugin = library().create();
  // Swallows what is printed during configuration; its destructor restores standard output on
  // return.
  StdoutCapture quiet;
  EXPECT_TRUE(vesk_host::configure(*plugin, vesk_host::parameterText(key, iv)));
  return plugin;
}

Bytes transform(IMediaEncryptDecryptPlugin& plugin, Direction direction, const Bytes& payload) {
  std::optional<Bytes> out = vesk_host::runFrame(plugin, direction, payload);
  EXPECT_TRUE(out.has_value()) << "frame of " << payload.size() << " bytes refused";
  // A refused frame becomes an empty result, which an empty payload may also give; only the check
  // above tells them apart.
  return out.value_or(Bytes{});
}

Bytes testKey() { return fromHex("feffe9928665731c6d6a8f9467308308"); }
Bytes testIv() { return fromHex("cafebabefacedbaddecaf888"); }

}  // namespace plugin_test
