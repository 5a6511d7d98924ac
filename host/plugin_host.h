// A stand-in for the SDK that hosts the media encryption plugin: loads the
// library, creates plugin objects through its exports, supplies the output
// allocator and passes frames through the interface's audio hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veskplugin.h"

namespace vesk_host {

// The plugin object's dispatch-table slots, in the order the SDK calls them.
// MSVC gives the virtual destructor one slot, the Itanium C++ ABI two
// (complete and deleting destructor); the deleting one is the last of them.
// Callers take the names with `using namespace vesk_host::slots;`.
namespace slots {
#ifdef _WIN32
constexpr size_t kDestructorSlots = 1;
#else
constexpr size_t kDestructorSlots = 2;
#endif
enum Slot : size_t {
  kDeletingDestructor = kDestructorSlots - 1,
  kInit,
  kUninit,
  kLoad,
  kUnload,
  kEnable,
  kSetParameter,
  kGetPluginType,
  kSetOutputAllocator,
  kReservedHookA,
  kReservedHookB,
  kDidEncodeAudio,
  kWillDecodeAudio,
};
}  // namespace slots

using Bytes = std::vector<uint8_t>;

// Returns a plugin object to the library that made it.
class PluginHandle {
 public:
  PluginHandle(IMediaEncryptDecryptPlugin* plugin, DestoryTRTCPluginFunc destroy)
      : plugin_(plugin), destroy_(destroy) {}
  ~PluginHandle() { reset(); }
  PluginHandle(PluginHandle&& other) noexcept;
  PluginHandle& operator=(PluginHandle&& other) noexcept;
  PluginHandle(const PluginHandle&) = delete;
  PluginHandle& operator=(const PluginHandle&) = delete;

  IMediaEncryptDecryptPlugin* get() const { return plugin_; }
  IMediaEncryptDecryptPlugin* operator->() const { return plugin_; }
  IMediaEncryptDecryptPlugin& operator*() const { return *plugin_; }
  void reset();

 private:
  IMediaEncryptDecryptPlugin* plugin_;
  DestoryTRTCPluginFunc destroy_;
};

// The plugin library, loaded with dlopen for as long as this object lives.
// Plugin objects it made must be gone before it is destroyed.
class PluginLibrary {
 public:
  // Throws std::runtime_error with the loader's message when the library or
  // one of its exports cannot be found.
  explicit PluginLibrary(const std::string& path);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // Creates a plugin object and checks, as the SDK does before it casts,
  // that it is a media encryption plugin. Throws when it is not.
  PluginHandle create() const;

  CreateTRTCPluginFunc createFunc() const { return create_; }
  DestoryTRTCPluginFunc destroyFunc() const { return destroy_; }

  // One of the optional exports, or null when the library has none of that
  // name.
  template <typename Func>
  Func optional(const char* name) const {
    return reinterpret_cast<Func>(symbol(name));
  }

 private:
  void (*symbol(const char* name) const)();

  void* handle_;
  CreateTRTCPluginFunc create_;
  DestoryTRTCPluginFunc destroy_;
};

// Where the build puts the plugin: beside the running program.
std::string defaultPluginPath();

// The SDK's allocator: one growing buffer per thread, reused frame after frame.
bool threadOutputAllocator(const uint8_t* input, uint8_t** outBuf, int32_t length);
// What the last frame on this thread was given by threadOutputAllocator.
Bytes lastThreadOutput();

enum class Direction { Encrypt, Decrypt };

// Passes one payload through didEncodeAudio or willDecodeAudio, the output
// going to threadOutputAllocator. The transformed bytes, or nothing when the
// hook returned false. An empty payload is passed with a valid pointer.
std::optional<Bytes> runFrame(IMediaEncryptDecryptPlugin& plugin, Direction direction,
                              const Bytes& payload);

// Init, allocator, parameters and switch, in the SDK's order. True when every
// step succeeded.
bool configure(IMediaEncryptDecryptPlugin& plugin, const std::string& parameterText);

std::string base64Encode(const Bytes& bytes);
// The parameter document with the two Base64 members.
std::string parameterText(const Bytes& key, const Bytes& iv);

}  // namespace vesk_host
