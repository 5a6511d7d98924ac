// The frame cipher on its own, below the plugin: published GCM answers, the
// AES-128-CTR continuation past the stored keystream, and the wipe of a
// released keystream. OpenSSL's heap is watched through its allocation hooks,
// set before anything in the program allocates from it.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "gcm_keystream.h"
#include "plugin_test_support.h"

namespace plugin_test {
namespace {

// Blocks of a keystream's size that OpenSSL handed out, and whether each was
// all zero when it came back.
struct WatchedBlock {
  void* address;
  bool freed;
  bool zeroWhenFreed;
};
std::mutex watchLock;
std::vector<WatchedBlock>* watched =
    new std::vector<WatchedBlock>();  // never freed: hooks outlive tests

void* watchingMalloc(size_t n, const char*, int) {
  void* p = std::malloc(n);
  if (p != nullptr && n == sizeof(GcmKeystream)) {
    const std::lock_guard<std::mutex> lock(watchLock);
    watched->push_back({p, false, false});
  }
  return p;
}

void watchingFree(void* p, const char*, int) {
  if (p == nullptr) return;
  {
    const std::lock_guard<std::mutex> lock(watchLock);
    for (WatchedBlock& block : *watched) {
      if (block.address != p || block.freed) continue;
      const auto* bytes = static_cast<const uint8_t*>(p);
      block.freed = true;
      block.zeroWhenFreed =
          std::all_of(bytes, bytes + sizeof(GcmKeystream), [](uint8_t b) { return b == 0; });
    }
  }
  std::free(p);
}

void* watchingRealloc(void* p, size_t n, const char* file, int line) {
  if (p == nullptr) return watchingMalloc(n, file, line);
  if (n == 0) {
    watchingFree(p, file, line);
    return nullptr;
  }
  return std::realloc(p, n);
}

const bool heapWatched =
    CRYPTO_set_mem_functions(watchingMalloc, watchingRealloc, watchingFree) == 1;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// OpenSSL's own GCM over the whole payload, the way a peer computes it.
Bytes gcmCiphertext(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  Bytes out(plain.size() + 16);
  const CtxPtr ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), iv.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &written, plain.data(),
                              static_cast<int>(plain.size())),
            1);
  out.resize(plain.size());
  return out;
}

// One AES-128 block: E_K(IV || counter).
Bytes counterBlockCipher(const Bytes& key, const Bytes& iv, uint32_t counter) {
  Bytes block(iv.begin(), iv.begin() + 12);
  for (int shift = 24; shift >= 0; shift -= 8)
    block.push_back(static_cast<uint8_t>(counter >> shift));
  Bytes out(32);
  const CtxPtr ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &written, block.data(), 16), 1);
  out.resize(16);
  return out;
}

Bytes applied(const GcmKeystream& keystream, const Bytes& input) {
  Bytes out(input.size() + 1, 0xAA);
  EXPECT_EQ(keystream.apply(input.data(), out.data(), input.size()).failed,
            GcmKeystream::Step::None);
  EXPECT_EQ(out.back(), 0xAA) << "nothing written past the length";
  out.pop_back();
  return out;
}

std::unique_ptr<GcmKeystream> keystreamFor(const Bytes& key, const Bytes& iv) {
  std::unique_ptr<GcmKeystream> keystream = GcmKeystream::create(key.data(), iv.data());
  EXPECT_TRUE(keystream != nullptr);
  return keystream;
}

TEST(GcmKeystream, PublishedVectorsInBothDirectionsAndInPlace) {
  for (const GcmVector& v : publishedGcmVectors()) {
    SCOPED_TRACE(v.name);
    const auto keystream = keystreamFor(fromHex(v.key), fromHex(v.iv));
    ASSERT_TRUE(keystream);
    EXPECT_EQ(toHex(applied(*keystream, fromHex(v.plaintext))), v.ciphertext);
    EXPECT_EQ(toHex(applied(*keystream, fromHex(v.ciphertext))), v.plaintext);
    Bytes inPlace = fromHex(v.plaintext);
    ASSERT_EQ(keystream->apply(inPlace.data(), inPlace.data(), inPlace.size()).failed,
              GcmKeystream::Step::None);
    EXPECT_EQ(toHex(inPlace), v.ciphertext);
  }
}

// Only the first 16 key bytes and 12 IV bytes count; a prefix of a payload
// gives a prefix of the output.
TEST(GcmKeystream, TakesLeadingKeyAndIvBytesAndIsTheSameForEveryFrame) {
  const GcmVector& v = publishedGcmVectors()[2];
  const auto keystream =
      keystreamFor(extendedTo(fromHex(v.key), 32), extendedTo(fromHex(v.iv), 32));
  ASSERT_TRUE(keystream);
  const Bytes plain = fromHex(v.plaintext);
  const std::string expected = v.ciphertext;
  for (size_t n : {0, 1, 15, 16, 17, 63}) {
    const Bytes head(plain.begin(), plain.begin() + static_cast<long>(n));
    EXPECT_EQ(toHex(applied(*keystream, head)), expected.substr(0, 2 * n)) << "length " << n;
  }
}

// The stored bytes end on block 2 + kStoredLength / 16; the next byte is the
// first of E_K(IV || 2 + kStoredLength / 16), and every length around the
// edge and far beyond it equals OpenSSL's GCM over the whole payload.
TEST(GcmKeystream, LongerFramesContinueWithCtrWhereTheStoredKeystreamEnds) {
  const Bytes key = patternBytes(16, 21);
  const Bytes iv = patternBytes(12, 22);
  const auto keystream = keystreamFor(key, iv);
  ASSERT_TRUE(keystream);
  const size_t stored = GcmKeystream::kStoredLength;
  const uint32_t firstUnstored = 2 + static_cast<uint32_t>(stored / 16);

  const Bytes zeros(stored + 48, 0);
  const Bytes stream = applied(*keystream, zeros);
  EXPECT_EQ(Bytes(stream.end() - 48, stream.end() - 32),
            counterBlockCipher(key, iv, firstUnstored));
  EXPECT_EQ(Bytes(stream.end() - 32, stream.end() - 16),
            counterBlockCipher(key, iv, firstUnstored + 1));
  EXPECT_EQ(Bytes(stream.end() - 64, stream.end() - 48),
            counterBlockCipher(key, iv, firstUnstored - 1))
      << "the last stored block";

  const Bytes payload = patternBytes(3 * stored + 64, 23);
  for (size_t n : {stored - 17, stored - 1, stored, stored + 1, stored + 15, stored + 16,
                   stored + 17, 2 * stored, 3 * stored + 64}) {
    SCOPED_TRACE(n);
    const Bytes plain(payload.begin(), payload.begin() + static_cast<long>(n));
    const Bytes expected = gcmCiphertext(key, iv, plain);
    EXPECT_EQ(applied(*keystream, plain), expected);
    Bytes inPlace = plain;
    ASSERT_EQ(keystream->apply(inPlace.data(), inPlace.data(), n).failed, GcmKeystream::Step::None);
    EXPECT_EQ(inPlace, expected) << "in place";
    EXPECT_EQ(applied(*keystream, expected), plain) << "back";
  }
}

TEST(GcmKeystream, ReleasedKeystreamLeavesOnlyZerosBehind) {
  ASSERT_TRUE(heapWatched) << "OpenSSL allocated before the hooks were set";
  size_t before = 0;
  {
    const std::lock_guard<std::mutex> lock(watchLock);
    before = watched->size();
  }
  auto keystream = keystreamFor(patternBytes(16, 31), patternBytes(12, 32));
  ASSERT_TRUE(keystream);
  const void* address = keystream.get();
  EXPECT_NE(applied(*keystream, Bytes(64, 0)), Bytes(64, 0)) << "holds a keystream";
  keystream.reset();

  const std::lock_guard<std::mutex> lock(watchLock);
  // The latest block at that address: an earlier one there was something
  // else that OpenSSL freed before.
  const auto block = std::find_if(watched->rbegin(), watched->rend() - static_cast<long>(before),
                                  [&](const WatchedBlock& b) { return b.address == address; });
  ASSERT_NE(block, watched->rend() - static_cast<long>(before))
      << "the keystream comes from OpenSSL's heap";
  EXPECT_TRUE(block->freed);
  EXPECT_TRUE(block->zeroWhenFreed) << "key, IV and keystream wiped before the block went back";
}

TEST(GcmKeystream, RefusesMissingKeyOrIv) {
  const Bytes bytes = patternBytes(16, 41);
  EXPECT_EQ(GcmKeystream::create(nullptr, bytes.data()), nullptr);
  EXPECT_EQ(GcmKeystream::create(bytes.data(), nullptr), nullptr);
}

}  // namespace
}  // namespace plugin_test
