// The engine of the plugin: takes the key and IV from the parameter document,
// keeps the AES-128-GCM keystream made from them (gcm_keystream.h) and
// transforms audio payloads with it into buffers that the host supplies.
//
// Threads: ParseParameter, SetAllocator and SetEnabled come from the plugin
// object's control calls, which hold its mutex; EncryptAudioData and
// DecryptAudioData run on any number of media threads at once, without a
// lock, each inside a read scope of the grace period, which keeps a replaced
// keystream alive until the frames that could see it have ended.
//
// Names: the engine's operations, which the plugin object calls, are in upper
// camel case (SetAllocator, SetEnabled, ParseParameter, EncryptAudioData,
// DecryptAudioData); every other function and method of the plugin is in
// lower camel case. Data members of classes end in an underscore; fields of
// plain records (CipherFrame, ParameterOutcome) do not.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "gcm_keystream.h"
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

// What ParseParameter did, for the one line the plugin logs about it once it
// has released its lock (a host's sink may call back into the plugin).
struct ParameterOutcome {
  bool taken = false;
  // Why the text was refused, or null; also null when only the decoded
  // lengths were refused (taken false, the counts say which).
  const char* refusal = nullptr;
  int32_t keyLength = 0;  // the decoded counts, when the document gave both texts
  int32_t ivLength = 0;
};
// "ParseParameter got ...", "ParseParameter refused ...".
void logParameterOutcome(const ParameterOutcome& outcome) noexcept;

class AudioCryptoEngine {
 public:
  static constexpr int32_t kMinKeyLength = 16;  // AES-128 takes the first 16 bytes
  static constexpr int32_t kMinIvLength = 12;   // the 96-bit GCM IV

  // Frames must run inside a read scope of `grace`; replaced parameter sets
  // (each one keystream) are retired into it.
  explicit AudioCryptoEngine(GracePeriod& grace) : grace_(grace) {}
  ~AudioCryptoEngine() = default;
  AudioCryptoEngine(const AudioCryptoEngine&) = delete;
  AudioCryptoEngine& operator=(const AudioCryptoEngine&) = delete;

  void SetAllocator(OutputAllocator allocator) { allocator_.store(allocator); }
  void SetEnabled(bool enabled) { enabled_.store(enabled); }

  // Control side; callers serialise it (the plugin mutex). Logs nothing: the
  // caller logs the outcome once it has released its lock.
  ParameterOutcome ParseParameter(const char* text) noexcept;

  // Frame side; any number of threads, no lock taken. The caller holds a
  // read scope of the grace period for the whole call.
  bool EncryptAudioData(CipherFrame& frame) noexcept;
  bool DecryptAudioData(CipherFrame& frame) noexcept;

  struct FrameLogLines;

 private:
  bool transformFrame(const FrameLogLines& lines, CipherFrame& frame) noexcept;
  bool publish(std::unique_ptr<GcmKeystream> fresh) noexcept;

  GracePeriod& grace_;
  // The parameter set in force: the keystream of its key and IV, complete
  // before it is published, never changed after.
  std::atomic<const GcmKeystream*> keystream_{nullptr};
  std::unique_ptr<GcmKeystream> ownedKeystream_;  // what keystream_ points to
  // The host's allocator and the switch: stored by control calls, loaded once
  // per frame, which then goes on with the values it loaded.
  std::atomic<OutputAllocator> allocator_{nullptr};
  std::atomic<bool> enabled_{false};
};
