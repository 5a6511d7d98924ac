// The AES-128-GCM keystream of one key and 96-bit IV, as the frames use it:
// counter blocks IV || 2, IV || 3, ... encrypted under the key, with no tag
// and no additional data. Every frame of a parameter set starts again at
// counter 2, so the keystream is the same for all of them: its first
// kStoredLength bytes are computed once, when the set is made, and a frame is
// then one XOR with them. Frames longer than that go on with AES-128-CTR from
// the block where the stored bytes end.
//
// The ciphers come from a library context of the plugin's own with only
// OpenSSL's default provider loaded: no configuration file, environment
// variable or process-wide default property (FIPS included) reaches them.
//
// Threads: create() on the control thread; apply() on any number of threads
// at once, since it reads only the keystream's own bytes and makes a cipher
// context of its own for what lies beyond them. The first create() sets the
// library context up, under a mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class GcmKeystream {
 public:
  static constexpr size_t kKeyLength = 16;  // AES-128
  static constexpr size_t kIvLength = 12;   // the 96-bit GCM IV
  // Encoded audio frames stay within one network packet (RTP does not split
  // them), so they are shorter than a 1500-byte Ethernet MTU; the largest
  // single frames of the SDK's codecs (Opus 1275 bytes, stereo AAC-LC 1536)
  // fit as well. A power of two with room above all of them.
  static constexpr size_t kStoredLength = 2048;

  // Which OpenSSL step of a longer frame's continuation failed.
  enum class Step : int32_t { None, Context, Init, Update };
  struct Result {
    Step failed;
    int32_t status;  // 1 on success, -1 without a cipher context, else the failed step's status
  };

  // On the control thread: the keystream of the first kKeyLength bytes of
  // `key` and the first kIvLength bytes of `iv`. Null when memory or OpenSSL
  // fails.
  static std::unique_ptr<GcmKeystream> create(const uint8_t* key, const uint8_t* iv) noexcept;

  // Its memory is wiped whole (key, IV, stored keystream) when it is freed.
  ~GcmKeystream() = default;
  // Key material: never copied.
  GcmKeystream(const GcmKeystream&) = delete;
  GcmKeystream& operator=(const GcmKeystream&) = delete;

  // output[i] = input[i] XOR keystream[i] for i < length; output may be
  // input itself. Any number of threads at once. Up to kStoredLength bytes
  // this is the XOR alone; beyond, a cipher context is made for the rest.
  Result apply(const uint8_t* input, uint8_t* output, size_t length) const noexcept;

  // From OpenSSL's heap, so that a host that routes OpenSSL's allocations
  // (to locked memory, say) gets this key material there as well; wiped
  // with OPENSSL_cleanse, padding included, before it goes back.
  static void operator delete(void* object, size_t size) noexcept;

 private:
  GcmKeystream() = default;
  static void* operator new(size_t size) noexcept;
  // AES-128-CTR from counter 2 + firstBlock, which is GCM's inc32 as long as
  // the 32-bit counter does not wrap (it cannot for frames below 64 GiB).
  Result runCtr(uint32_t firstBlock, const uint8_t* input, uint8_t* output,
                size_t length) const noexcept;

  alignas(16) uint8_t stored_[kStoredLength];
  uint8_t key_[kKeyLength];
  uint8_t iv_[kIvLength];
};
