// The payload transform against published GCM vectors and against Node's
// AES-128-GCM, through the plugin's audio hooks.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "plugin_test_support.h"

namespace plugin_test {
namespace {

class PublishedVector : public ::testing::TestWithParam<GcmVector> {};

TEST_P(PublishedVector, EncryptGivesCiphertextAndDecryptGivesPlaintext) {
  const GcmVector& v = GetParam();
  PluginHandle plugin = configuredPlugin(fromHex(v.key), fromHex(v.iv));
  // Started after configuredPlugin has returned, so only output from the two frames is collected.
  StdoutCapture log;
  EXPECT_EQ(toHex(transform(*plugin, Direction::Encrypt, fromHex(v.plaintext))), v.ciphertext);
  EXPECT_EQ(toHex(transform(*plugin, Direction::Decrypt, fromHex(v.ciphertext))), v.plaintext);
  // GoogleTest prints failures to standard output as well, so a mismatch above lands in the
  // capture and fails this check too.
  EXPECT_EQ(log.text(), "") << "a successful frame logs nothing";
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(McGrewViega, PublishedVector, ::testing::ValuesIn(publishedGcmVectors()),
                         [](const auto& info) { return std::string(info.param.name); });

// Longer members than the cipher takes: only the first 16 key bytes and the
// first 12 IV bytes count, whatever the decoded lengths.
struct LongMember {
  const char* name;
  Bytes key;
  Bytes iv;
};

TEST(LongMembers, OnlyLeadingKeyAndIvBytesAreInForce) {
  // Element 2 is case 3, whose key and IV equal testKey() and testIv(). Its ciphertext is
  // therefore the right answer for each extended member below, and a cipher that used the added
  // bytes would miss it.
  const Bytes plain = fromHex(publishedGcmVectors()[2].plaintext);
  const std::string expected = publishedGcmVectors()[2].ciphertext;
  const LongMember cases[] = {
      {"iv16", testKey(), extendedTo(testIv(), 16)},
      {"iv32", testKey(), extendedTo(testIv(), 32)},
      {"key32", extendedTo(testKey(), 32), testIv()},
      {"key32_iv32", extendedTo(testKey(), 32), extendedTo(testIv(), 32)},
  };
  for (const LongMember& c : cases) {
    SCOPED_TRACE(c.name);
    PluginHandle plugin = configuredPlugin(c.key, c.iv);
    EXPECT_EQ(toHex(transform(*plugin, Direction::Encrypt, plain)), expected);
    EXPECT_EQ(toHex(transform(*plugin, Direction::Decrypt, fromHex(expected))), toHex(plain));
  }
}

TEST(KeystreamProperties, FramesAreIndependentAndDirectionsUndoEachOther) {
  PluginHandle plugin = configuredPlugin(testKey(), testIv());
  const Bytes payload = patternBytes(333, 1);
  const Bytes first = transform(*plugin, Direction::Encrypt, payload);
  EXPECT_EQ(transform(*plugin, Direction::Encrypt, payload), first) << "no state between frames";
  EXPECT_NE(first, payload);
  EXPECT_EQ(transform(*plugin, Direction::Decrypt, first), payload);
  // Decrypting first also has to round-trip, because both directions XOR the same keystream into
  // the payload.
  EXPECT_EQ(transform(*plugin, Direction::Encrypt, transform(*plugin, Direction::Decrypt, payload)),
            payload);

  // One flipped bit at index 100 may change that output byte alone. Bytes 0 to 99 and 101 to 332
  // must match the first ciphertext, which shows that no output byte depends on a neighbouring
  // input byte.
  Bytes sharedHead = payload;
  sharedHead[100] ^= 0x01;
  const Bytes other = transform(*plugin, Direction::Encrypt, sharedHead);
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 100, other.begin()));
  EXPECT_NE(first[100], other[100]);
  EXPECT_TRUE(std::equal(first.begin() + 101, first.end(), other.begin() + 101));
}

// Every length up to a little past 1 KiB, then the block and page edges up to 64 KiB.
std::vector<size_t> referenceLengths() {
  std::vector<size_t> lengths;
  // Steps of one cover each remainder modulo the 16-byte block, including the empty frame.
  for (size_t n = 0; n <= 1040; ++n) lengths.push_back(n);
  for (size_t n : {4095, 4096, 4097, 16383, 16384, 16385, 32768, 40000, 65535, 65536}) {
    lengths.push_back(n);
  }
  return lengths;
}

// The process id keeps test programs running at the same time from overwriting each other's files.
std::string tempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/vesk_gcm_" + std::to_string(getpid()) +
         "_" + name;
}

// A file that can't be opened gives empty Bytes. The comparison loop then passes length 0 and
// stops at length 1, where 0 + 1 exceeds the reference size of 0.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A single Node run serves all lengths. It gets the payload file and the list of lengths, and its
// output is read as the ciphertexts of the payload's prefixes, joined in list order without
// separators.
TEST(NodeReference, PluginMatchesNodeAes128GcmFromEmptyTo64KiB) {
  if (std::string(VESK_NODE_EXECUTABLE).empty()) GTEST_SKIP() << "node not found at configure time";
  const Bytes key = patternBytes(16, 11);
  const Bytes iv = patternBytes(12, 12);
  const Bytes payload = patternBytes(65536, 13);
  const std::vector<size_t> lengths = referenceLengths();

  const std::string payloadPath = tempPath("payload");
  const std::string outPath = tempPath("out");
  {
    // The inner scope closes the stream, which flushes the payload to disk before the child
    // process reads it.
    std::ofstream out(payloadPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(payload.data()),
              static_cast<std::streamsize>(payload.size()));
  }
  std::ostringstream csv;
  // Gives "0,1,2,..." with no leading comma.
  for (size_t i = 0; i < lengths.size(); ++i) csv << (i ? "," : "") << lengths[i];
  const std::string command = std::string("'") + VESK_NODE_EXECUTABLE + "' '" +
                              VESK_GCM_REFERENCE_SCRIPT + "' " + toHex(key) + " " + toHex(iv) +
                              " '" + payloadPath + "' " + csv.str() + " '" + outPath + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const Bytes reference = readFile(outPath);
  std::remove(payloadPath.c_str());
  std::remove(outPath.c_str());

  PluginHandle plugin = configuredPlugin(key, iv);
  size_t offset = 0;
  for (size_t n : lengths) {
    // Checked before slicing, since iterators past the end of a short reference would be undefined
    // behaviour.
    ASSERT_LE(offset + n, reference.size());
    // The slice starts where the previous lengths end: after 0, 1 and 2 the offset is 3, so length
    // 3 takes bytes 3 to 5.
    const Bytes expected(reference.begin() + offset, reference.begin() + offset + n);
    const Bytes plain(payload.begin(), payload.begin() + n);
    ASSERT_EQ(transform(*plugin, Direction::Encrypt, plain), expected) << "length " << n;
    // Decrypts the reference, not the plugin's own output, so an error shared by both directions
    // can't cancel out.
    ASSERT_EQ(transform(*plugin, Direction::Decrypt, expected), plain) << "length " << n;
    offset += n;
  }
  // Leftover bytes, for example a tag after each ciphertext, would mean that the reference is not
  // laid out as the slices assume.
  EXPECT_EQ(offset, reference.size());
}

}  // namespace
}  // namespace plugin_test
