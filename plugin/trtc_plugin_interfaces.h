// The plugin interfaces as the SDK sees them. The SDK calls through the
// dispatch table by slot and reads frame records by offset, so the order of the
// virtual operations and the record layouts below must not change.
#pragma once

#include <cstddef>
#include <cstdint>

// Supplies the output buffer for one frame: stores into *outBuf a buffer of at
// least `length` bytes that the host owns, and returns true; false when it has none.
using OutputAllocator = bool (*)(const uint8_t* input, uint8_t** outBuf, int32_t length);

// The host's frame record, as far as the plugin reads it.
struct HostAudioFrame {
  uint8_t hostFields[16];
  uint8_t* originData;
  int32_t originDataLength;
};

static_assert(offsetof(HostAudioFrame, originData) == 16, "host reads originData at offset 16");
static_assert(offsetof(HostAudioFrame, originDataLength) == 24,
              "host reads originDataLength at offset 24");

class ITRTCPlugin {
 public:
#if defined(_WIN32) && defined(__GNUC__)
  // The Windows SDK is built with MSVC, whose table gives a virtual destructor
  // one slot: the scalar deleting destructor, called as (this, flags), bit 0 of
  // flags asking for the memory to be freed too. GCC would give it two slots
  // and shift every operation below by one, so the destructor is declared as
  // that one MSVC slot instead. Returns this.
  virtual void* deletingDestructor(unsigned int flags) = 0;
#else
  virtual ~ITRTCPlugin() {}
#endif
  virtual bool init() = 0;
  virtual bool uninit() = 0;
  virtual bool load(const char* path) = 0;
  virtual bool unload() = 0;
  virtual bool enable(bool flag) = 0;
  virtual bool setParameter(const char* text) = 0;
  virtual int32_t getPluginType() { return 0; }

 protected:
#if defined(_WIN32) && defined(__GNUC__)
  // Only deletingDestructor may destroy through the interface.
  ~ITRTCPlugin() = default;
#endif
  // Host-defined data behind the table pointer; the plugin never touches it.
  uint8_t hostReserved_[16];
};

class IMediaEncryptDecryptPlugin : public ITRTCPlugin {
 public:
  virtual void setOutputAllocator(OutputAllocator allocator) = 0;
  virtual bool reservedHookA(void* arg) = 0;
  virtual bool reservedHookB(void* arg) = 0;
  virtual bool didEncodeAudio(HostAudioFrame* frame) = 0;
  virtual bool willDecodeAudio(HostAudioFrame* frame) = 0;
};

static_assert(sizeof(ITRTCPlugin) == 24, "table pointer followed by 16 bytes of host data");

// Value of getPluginType for a media encryption plugin.
inline constexpr int32_t kMediaEncryptDecryptPluginType = 2;

// The library's two exports (C linkage); a host resolves them by these names.
using CreateTRTCPluginFunc = ITRTCPlugin* (*)();
using DestoryTRTCPluginFunc = void (*)(ITRTCPlugin*);
inline constexpr const char* kCreateTRTCPluginSymbol = "createTRTCPlugin";
inline constexpr const char* kDestoryTRTCPluginSymbol = "destoryTRTCPlugin";
