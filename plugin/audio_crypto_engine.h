// The engine of the plugin: holds the key and IV taken from the parameter
// document and transforms audio payloads with the AES-128-GCM keystream into
// buffers that the host supplies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <openssl/evp.h>

#include "grace_period.h"
#include "veskplugin.h"

// One payload on its way from an audio hook to a frame operation. Built zeroed
// on the caller's stack; the frame operations write nothing back into it.
struct CipherFrame {
  const uint8_t* input;
  int32_t inputLength;
  uint8_t* output;
  int32_t outputLength;
};

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

class AudioCryptoEngine {
 public:
  static constexpr int32_t kParameterBufferSize = 32;
  static constexpr int32_t kMinKeyLength = 16;  // AES-128 takes the first 16 bytes
  static constexpr int32_t kMinIvLength = 12;   // the 96-bit GCM IV
  // Keyed contexts per direction and parameter set; media threads beyond
  // this many share them (a busy one is never used twice at once).
  static constexpr unsigned kContextSlots = 64;

  // A keyed context that one frame at a time may use.
  struct alignas(64) ContextSlot {
    std::atomic<bool> busy{false};
    EVP_CIPHER_CTX* ctx = nullptr;  // made on first use by the frame holding `busy`
  };

  // One complete parameter set. Immutable once published (apart from the
  // slots, each used by one frame at a time), so a frame that holds it sees
  // either all of the old parameters or all of the new ones. Released through
  // the grace period once no frame can hold it any more.
  struct ParameterSet {
    uint8_t key[kParameterBufferSize] = {};
    uint8_t iv[kParameterBufferSize] = {};
    int32_t keyLength = 0;
    int32_t ivLength = 0;
    // The first 12 IV bytes and the 32-bit counter 2: where the GCM
    // keystream of a 96-bit IV starts.
    uint8_t counterBlock[16] = {};
    // Keyed once with this set, never run; the slots are copies of them.
    CipherCtxPtr encryptTemplate;
    CipherCtxPtr decryptTemplate;
    ContextSlot encryptSlots[kContextSlots];
    ContextSlot decryptSlots[kContextSlots];
    ~ParameterSet();
  };

  // Frames must run inside a read scope of `grace`; replaced parameter sets
  // are retired into it.
  explicit AudioCryptoEngine(GracePeriod& grace) : grace_(grace) {}
  ~AudioCryptoEngine() = default;
  AudioCryptoEngine(const AudioCryptoEngine&) = delete;
  AudioCryptoEngine& operator=(const AudioCryptoEngine&) = delete;

  void SetAllocator(OutputAllocator allocator) { allocator_.store(allocator); }
  void SetEnabled(bool enabled) { enabled_.store(enabled); }

  // Control side; callers serialise these (the plugin mutex).
  bool ParseParameter(const char* text) noexcept;

  // Frame side; any number of threads, no lock taken. The caller holds a
  // read scope of the grace period for the whole call.
  bool EncryptAudioData(CipherFrame& frame) noexcept;
  bool DecryptAudioData(CipherFrame& frame) noexcept;

  // Decodes one-line, padded Base64 into `out` (32 bytes). Returns -1 for a
  // null argument, else the number of decoded bytes (0 or below when nothing
  // decodes, as for text that is not Base64).
  // A longer decoded form is counted but never written past the 32 bytes.
  static int32_t Base64Decode(const char* text, int32_t length, uint8_t* out);

  struct CipherSteps;
  // encryptInner or decryptInner: 1 on success, -1 without a cipher context,
  // else the status of the OpenSSL step that failed.
  using CipherRoutine = int32_t (*)(ParameterSet* params, uint8_t* outBuf, int32_t* outLength,
                                    const uint8_t* input, int32_t inputLength);

 private:
  bool transformFrame(const CipherSteps& steps, CipherRoutine inner, CipherFrame& frame) noexcept;
  bool publish(std::unique_ptr<ParameterSet> fresh) noexcept;

  GracePeriod& grace_;
  std::atomic<ParameterSet*> params_{nullptr};
  std::unique_ptr<ParameterSet> ownedParams_;  // what params_ points to
  std::atomic<OutputAllocator> allocator_{nullptr};
  std::atomic<bool> enabled_{false};
};
