#include "gcm_keystream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>

namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// The plugin's own OpenSSL library context, made on the first parameter set
// and kept for the library's lifetime. A fresh context reads no
// configuration, and with the default provider loaded explicitly no fallback
// or configured provider comes in either. Where libcrypto is the system's,
// shared with the rest of the process, the process's own settings stay in
// the default context, untouched.
class CipherLibrary {
 public:
  // AES-128-CTR, or null when OpenSSL cannot set up (a later call tries again).
  const EVP_CIPHER* ctr() noexcept {
    const EVP_CIPHER* ready = ctr_.load(std::memory_order_acquire);
    if (ready != nullptr) return ready;
    try {
      const std::lock_guard<std::mutex> lock(setUpMutex_);
      if (ctr_.load(std::memory_order_relaxed) == nullptr) setUp();
    } catch (const std::system_error&) {
      return nullptr;
    }
    return ctr_.load(std::memory_order_acquire);
  }

  // AES-128-CTR as set up before, never setting up: what a frame uses.
  const EVP_CIPHER* readyCtr() const noexcept { return ctr_.load(std::memory_order_acquire); }

#ifndef _WIN32
  // The shared libcrypto outlives this library, which may be unloaded.
  // (The Windows DLL links its own libcrypto, stays mapped once used and
  // runs no OpenSSL clean-up, so nothing is released there.) A longer frame
  // that a host still runs at exit then fails instead of using a freed
  // cipher.
  ~CipherLibrary() {
    EVP_CIPHER_free(ctr_.exchange(nullptr));
    if (provider_ != nullptr) OSSL_PROVIDER_unload(provider_);
    OSSL_LIB_CTX_free(context_);
  }
#endif

 private:
  void setUp() noexcept {
    if (context_ == nullptr) context_ = OSSL_LIB_CTX_new();
    if (context_ == nullptr) return;
    if (provider_ == nullptr) provider_ = OSSL_PROVIDER_load(context_, "default");
    if (provider_ == nullptr) return;
    // No property query: the context's defaults are empty.
    ctr_.store(EVP_CIPHER_fetch(context_, "AES-128-CTR", nullptr), std::memory_order_release);
  }

  std::mutex setUpMutex_;
  OSSL_LIB_CTX* context_ = nullptr;
  OSSL_PROVIDER* provider_ = nullptr;
  // Null until set up, then the fetched cipher, never changed again (off
  // Windows, until the library's end). Stored with release, after the
  // context and provider that it comes from.
  std::atomic<EVP_CIPHER*> ctr_{nullptr};
};

CipherLibrary& cipherLibrary() {
  static CipherLibrary library;
  return library;
}

// XORs kCount words of type Word a step from byte i on, as long as whole
// steps fit; returns where it stopped.
template <typename Word, size_t kCount>
size_t xorWords(const uint8_t* in, const uint8_t* stream, uint8_t* out, size_t n, size_t i) {
  for (; i + kCount * sizeof(Word) <= n; i += kCount * sizeof(Word)) {
    for (size_t k = i; k < i + kCount * sizeof(Word); k += sizeof(Word)) {
      Word a, s;
      memcpy(&a, in + k, sizeof(a));
      memcpy(&s, stream + k, sizeof(s));
      a ^= s;
      memcpy(out + k, &a, sizeof(a));
    }
  }
  return i;
}

// out = in XOR stream over n bytes; out may be in itself. Sixteen-byte
// vectors where the compiler has them, four a step, which makes an MTU-sized
// frame a few dozen instructions.
void xorBytes(const uint8_t* in, const uint8_t* stream, uint8_t* out, size_t n) {
  size_t i = 0;
#if defined(__GNUC__)
  typedef uint8_t Block __attribute__((vector_size(16)));
  i = xorWords<Block, 4>(in, stream, out, n, i);
  i = xorWords<Block, 1>(in, stream, out, n, i);
#endif
  i = xorWords<uint64_t, 1>(in, stream, out, n, i);
  for (; i < n; ++i) out[i] = in[i] ^ stream[i];
}

// Wiped on every way out.
struct CounterBlock {
  uint8_t bytes[16];
  ~CounterBlock() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

}  // namespace

void* GcmKeystream::operator new(size_t size) noexcept { return OPENSSL_malloc(size); }

void GcmKeystream::operator delete(void* object, size_t size) noexcept {
  OPENSSL_clear_free(object, size);
}

std::unique_ptr<GcmKeystream> GcmKeystream::create(const uint8_t* key, const uint8_t* iv) noexcept {
  if (key == nullptr || iv == nullptr || cipherLibrary().ctr() == nullptr) return nullptr;
  std::unique_ptr<GcmKeystream> keystream(new GcmKeystream());
  if (!keystream) return nullptr;
  memcpy(keystream->key_, key, kKeyLength);
  memcpy(keystream->iv_, iv, kIvLength);
  // The keystream is the encryption of zeros.
  memset(keystream->stored_, 0, kStoredLength);
  const Result made = keystream->runCtr(0, keystream->stored_, keystream->stored_, kStoredLength);
  if (made.failed != Step::None) return nullptr;  // wiped as it is freed
  return keystream;
}

GcmKeystream::Result GcmKeystream::apply(const uint8_t* input, uint8_t* output,
                                         size_t length) const noexcept {
  const size_t stored = std::min(length, kStoredLength);
  xorBytes(input, stored_, output, stored);
  if (length == stored) return {Step::None, 1};
  static_assert(kStoredLength % 16 == 0, "the continuation starts on a block boundary");
  return runCtr(kStoredLength / 16, input + stored, output + stored, length - stored);
}

GcmKeystream::Result GcmKeystream::runCtr(uint32_t firstBlock, const uint8_t* input,
                                          uint8_t* output, size_t length) const noexcept {
  CounterBlock counter;
  memcpy(counter.bytes, iv_, kIvLength);
  const uint32_t value = 2 + firstBlock;  // inc32 of J0 = IV || 00000001, then one per block
  for (int i = 0; i < 4; ++i) counter.bytes[15 - i] = static_cast<uint8_t>(value >> (8 * i));

  // Freed (and cleared by OpenSSL) before this returns.
  const CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return {Step::Context, -1};
  // Set up before this keystream was made.
  const EVP_CIPHER* ctr = cipherLibrary().readyCtr();
  if (ctr == nullptr) return {Step::Init, 0};
  int status = EVP_EncryptInit_ex2(ctx.get(), ctr, key_, counter.bytes, nullptr);
  if (status != 1) return {Step::Init, status};
  // In pieces that an int counts; the context carries the counter on.
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t done = 0; done < length;) {
    const int piece = static_cast<int>(std::min(length - done, kPiece));
    int written = 0;
    status = EVP_EncryptUpdate(ctx.get(), output + done, &written, input + done, piece);
    if (status != 1) return {Step::Update, status};
    done += static_cast<size_t>(piece);
  }
  return {Step::None, 1};
}
