#include "media_encrypt_decrypt_plugin.h"

#include <cstring>
#include <exception>
#include <new>

#include "library_lifetime.h"
#include "log_message.h"

namespace {

// Every control call releases what the frames have let go of since the last.
class CollectOnReturn {
 public:
  explicit CollectOnReturn(GracePeriod& grace) : grace_(grace) {}
  ~CollectOnReturn() { grace_.collect(); }
  CollectOnReturn(const CollectOnReturn&) = delete;
  CollectOnReturn& operator=(const CollectOnReturn&) = delete;

 private:
  GracePeriod& grace_;
};

}  // namespace

// A frame enters the grace period before it looks at `closing_`, and this
// sets `closing_` before it looks at the readers (both sequentially
// consistent): a frame either is waited for or sees `closing_` and leaves
// without touching the engine. Only a hook call that comes after this has
// returned reaches freed memory; that one is the host's to prevent.
MediaEncryptDecryptPlugin::~MediaEncryptDecryptPlugin() {
  closing_.store(true);
  grace_.waitForReaders();
}

#if VESKPLUGIN_DELETING_DESTRUCTOR_SLOT
// The object is over-aligned (the grace period's counters), so its memory
// comes from the aligned operator new; `delete this` frees it with the
// matching aligned operator delete, as every other path does.
void* MediaEncryptDecryptPlugin::deletingDestructor(unsigned int flags) {
  if ((flags & 1u) != 0) {
    delete this;
  } else {
    this->~MediaEncryptDecryptPlugin();
  }
  return this;
}
#endif

bool MediaEncryptDecryptPlugin::init() {
  logMessage(LogLevel::Debug, kLogTag, "MediaEncryptDecryptPlugin init");
  const std::lock_guard<std::mutex> lock(mutex_);
  const CollectOnReturn collect(grace_);
  if (initialized_) return true;
  if (!replaceEngine()) return false;  // out of memory: stays uninitialised
  initialized_ = true;
  return true;
}

// Never waits for frames: a frame may be inside the host's allocator, and a
// host that holds its own lock around init would then never get it back. The
// engine before is retired instead, and released by a later control call once
// the frames that started before this replacement have ended.
bool MediaEncryptDecryptPlugin::replaceEngine() {
  std::unique_ptr<AudioCryptoEngine> fresh(new (std::nothrow) AudioCryptoEngine(grace_));
  if (!fresh || !grace_.reserveRetirement()) return false;
  liveEngine_.store(fresh.get());
  grace_.retire(std::move(engine_));
  engine_ = std::move(fresh);
  return true;
}

bool MediaEncryptDecryptPlugin::uninit() {
  logMessage(LogLevel::Debug, kLogTag, "MediaEncryptDecryptPlugin uninit");
  const std::lock_guard<std::mutex> lock(mutex_);
  const CollectOnReturn collect(grace_);
  initialized_ = false;  // the engine stays, with its parameters and switch
  return true;
}

bool MediaEncryptDecryptPlugin::load(const char* path) {
  logMessage(LogLevel::Debug, kLogTag, "load from: %s", path != nullptr ? path : "(null)");
  const std::lock_guard<std::mutex> lock(mutex_);
  const CollectOnReturn collect(grace_);
  if (loaded_) return false;
  try {
    if (path != nullptr) loadPath_ = path;
  } catch (const std::bad_alloc&) {
    return false;
  }
  loaded_ = true;
  return true;
}

bool MediaEncryptDecryptPlugin::unload() {
  logMessage(LogLevel::Debug, kLogTag, "MediaEncryptDecryptPlugin unload");
  const std::lock_guard<std::mutex> lock(mutex_);
  const CollectOnReturn collect(grace_);
  if (!loaded_) return false;
  loadPath_.clear();
  loaded_ = false;
  return true;
}

bool MediaEncryptDecryptPlugin::enable(bool flag) {
  logMessage(LogLevel::Debug, kLogTag, "MediaEncryptDecryptPlugin enable:%d", flag ? 1 : 0);
  const std::lock_guard<std::mutex> lock(mutex_);
  const CollectOnReturn collect(grace_);
  if (!engine_) return false;
  pluginEnabled_ = flag;
  engine_->SetEnabled(flag);
  return true;
}

bool MediaEncryptDecryptPlugin::setParameter(const char* text) {
  // The text carries the key: only its length is logged.
  if (text != nullptr) {
    logMessage(LogLevel::Debug, kLogTag, "MediaEncryptDecryptPlugin setParameter: %zu bytes",
               strlen(text));
  } else {
    logMessage(LogLevel::Debug, kLogTag, "MediaEncryptDecryptPlugin setParameter: (null)");
  }
  ParameterOutcome outcome;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const CollectOnReturn collect(grace_);
    if (!engine_) return false;
    outcome = engine_->ParseParameter(text);
  }
  // Outside the lock: a sink that calls a control function from this line
  // must not wait for it.
  logParameterOutcome(outcome);
  return outcome.taken;
}

// Under the mutex, so that it never lands on an engine that init is
// replacing at the same moment; frames do not take the mutex.
void MediaEncryptDecryptPlugin::setOutputAllocator(OutputAllocator allocator) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const CollectOnReturn collect(grace_);
  if (engine_) engine_->SetAllocator(allocator);
}

bool MediaEncryptDecryptPlugin::didEncodeAudio(HostAudioFrame* frame) {
  return runFrame(frame, &AudioCryptoEngine::EncryptAudioData,
                  "MediaEncryptDecryptPlugin didEncodeAudio NULL originData");
}

bool MediaEncryptDecryptPlugin::willDecodeAudio(HostAudioFrame* frame) {
  return runFrame(frame, &AudioCryptoEngine::DecryptAudioData,
                  "MediaEncryptDecryptPlugin willDecodeAudio NULL originData");
}

bool MediaEncryptDecryptPlugin::runFrame(HostAudioFrame* frame, FrameOperation operation,
                                         const char* nullPayloadLine) {
  if (frame == nullptr) return false;
  if (frame->originData == nullptr) {
    logMessage(LogLevel::Debug, kLogTag, "%s", nullPayloadLine);
    return false;
  }
  CipherFrame cipherFrame{};
  cipherFrame.input = frame->originData;
  cipherFrame.inputLength = frame->originDataLength;

  const GracePeriod::ReadScope scope(grace_);
  if (closing_.load()) return false;  // the object is being destroyed
  AudioCryptoEngine* current = liveEngine_.load();
  return current != nullptr && (current->*operation)(cipherFrame);
}

// Exported through VESKPLUGIN_API in their declarations; everything else in
// the library stays hidden.
extern "C" ITRTCPlugin* createTRTCPlugin() {
  retainLibraryForProcess();
  return new (std::nothrow) MediaEncryptDecryptPlugin();
}

extern "C" void destoryTRTCPlugin(ITRTCPlugin* plugin) {
#if VESKPLUGIN_DELETING_DESTRUCTOR_SLOT
  if (plugin != nullptr) plugin->deletingDestructor(1);
#else
  delete plugin;
#endif
}
