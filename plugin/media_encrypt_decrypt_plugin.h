// The plugin object that the SDK drives, and the library's two exports.
//
// Threads: the control calls (init to setParameter, and setOutputAllocator)
// from any host thread, serialised by the object's mutex; the audio hooks on
// the host's media threads, any number at once and during control calls,
// without the mutex; destruction once the host makes no further call, waiting
// for the frames still inside a hook.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "audio_crypto_engine.h"
#include "grace_period.h"
#include "veskplugin.h"

class MediaEncryptDecryptPlugin final : public IMediaEncryptDecryptPlugin {
 public:
  MediaEncryptDecryptPlugin() = default;
  // Virtual through the interface, except on mingw (see deletingDestructor).
  // Turns away the frames that arrive from now on and waits for those that
  // are inside a hook, so that the host may destroy the object while its last
  // frame is still in flight.
  ~MediaEncryptDecryptPlugin();
  MediaEncryptDecryptPlugin(const MediaEncryptDecryptPlugin&) = delete;
  MediaEncryptDecryptPlugin& operator=(const MediaEncryptDecryptPlugin&) = delete;

#if VESKPLUGIN_DELETING_DESTRUCTOR_SLOT
  void* deletingDestructor(unsigned int flags) override;
#endif
  bool init() override;
  bool uninit() override;
  bool load(const char* path) override;
  bool unload() override;
  bool enable(bool flag) override;
  bool setParameter(const char* text) override;
  int32_t getPluginType() override { return kMediaEncryptDecryptPluginType; }

  void setOutputAllocator(OutputAllocator allocator) override;
  bool reservedHookA(void*) override { return false; }
  bool reservedHookB(void*) override { return false; }
  bool didEncodeAudio(HostAudioFrame* frame) override;
  bool willDecodeAudio(HostAudioFrame* frame) override;

 private:
  using FrameOperation = bool (AudioCryptoEngine::*)(CipherFrame&) noexcept;
  bool runFrame(HostAudioFrame* frame, FrameOperation operation, const char* nullPayloadLine);
  bool replaceEngine();

  bool initialized_ = false;
  bool loaded_ = false;
  bool pluginEnabled_ = false;
  std::string loadPath_;
  std::mutex mutex_;
  // Frames run inside its read scopes; replaced engines and parameter sets
  // wait in it until the frames that could have seen them have ended.
  // Declared before the engine, so that it is released after it.
  GracePeriod grace_;
  // Owner of the engine; changed only under the mutex. Frames read
  // liveEngine_ instead.
  std::unique_ptr<AudioCryptoEngine> engine_;
  // engine_.get() whenever the mutex is free; null before the first init.
  // Stored before the engine it replaces is retired, so only frames that
  // entered the grace period before the retirement can hold the old one.
  std::atomic<AudioCryptoEngine*> liveEngine_{nullptr};
  // Set once, when destruction begins; frames that see it return false.
  std::atomic<bool> closing_{false};
};
