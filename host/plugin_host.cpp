/*
 * Loads the plugin library, wraps the objects it makes in owning handles and drives frames through
 * them. A frame's output travels through a per-thread buffer: the plugin asks the allocator for
 * space, writes there, and the frame call then copies the bytes out. The allocator therefore has
 * to be installed by the configuring step before frames are run, and the hook must request its
 * output on the thread that called it. The library has to outlive its handles, since they call
 * back into it to destroy their objects.
 */
#include "plugin_host.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <stdexcept>
#include <utility>

namespace vesk_host {

// The source is left holding null, so its own destructor destroys nothing and the object keeps a
// single owner.
PluginHandle::PluginHandle(PluginHandle&& other) noexcept
    : plugin_(std::exchange(other.plugin_, nullptr)), destroy_(other.destroy_) {}

PluginHandle& PluginHandle::operator=(PluginHandle&& other) noexcept {
  // Without this test, assigning a handle to itself would destroy the very object it is meant to
  // keep.
  if (this != &other) {
    reset();
    plugin_ = std::exchange(other.plugin_, nullptr);
    destroy_ = other.destroy_;
  }
  return *this;
}

// Clearing the pointer makes a second call, or the destructor after an explicit call, do nothing.
void PluginHandle::reset() {
  if (plugin_ != nullptr) destroy_(plugin_);
  plugin_ = nullptr;
}

namespace {

// The length is kept apart from the buffer size because the buffer only grows: after a 1920-byte
// frame, a 100-byte one still finds 1921 bytes here.
struct ThreadOutput {
  Bytes bytes;
  int32_t length = 0;
};

thread_local ThreadOutput threadOutput;

}  // namespace

#ifndef _WIN32
// POSIX loader; the Windows one is in plugin_library_win32.cpp.
namespace {

std::string loaderError(const std::string& what) {
  // dlerror clears its message when read, so it is called once and the result kept.
  const char* detail = dlerror();
  return what + ": " + (detail != nullptr ? detail : "unknown error");
}

template <typename Func>
Func resolve(void* handle, const char* name) {
  void* address = dlsym(handle, name);
  if (address == nullptr) throw std::runtime_error(loaderError(std::string("no export ") + name));
  return reinterpret_cast<Func>(address);
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& path)
    : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) throw std::runtime_error(loaderError("cannot load " + path));
  try {
    create_ = resolve<CreateTRTCPluginFunc>(handle_, kCreateTRTCPluginSymbol);
    destroy_ = resolve<DestoryTRTCPluginFunc>(handle_, kDestoryTRTCPluginSymbol);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the library is closed
    // here. The error text was already built by then, before dlclose could replace the loader's
    // message.
    dlclose(handle_);
    throw;
  }
}

PluginLibrary::~PluginLibrary() { dlclose(handle_); }

void (*PluginLibrary::symbol(const char* name) const)() {
  return reinterpret_cast<void (*)()>(dlsym(handle_, name));
}

std::string defaultPluginPath() {
  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  // readlink writes no terminating zero; its return value is the only length. On failure the bare
  // file name is left to the loader's search path.
  if (n <= 0) return "libveskplugin.so";
  self.resize(static_cast<size_t>(n));
  // Keeps the slash: /opt/app/demo becomes /opt/app/libveskplugin.so. With no slash, npos + 1
  // wraps to 0 and the prefix is empty.
  return self.substr(0, self.rfind('/') + 1) + "libveskplugin.so";
}

#endif  // _WIN32

PluginHandle PluginLibrary::create() const {
  ITRTCPlugin* plugin = create_();
  if (plugin == nullptr) throw std::runtime_error("createTRTCPlugin returned null");
  if (plugin->getPluginType() != kMediaEncryptDecryptPluginType) {
    // No handle owns the object yet, so it must be destroyed before the throw.
    destroy_(plugin);
    throw std::runtime_error("not a media encryption plugin");
  }
  return PluginHandle(static_cast<IMediaEncryptDecryptPlugin*>(plugin), destroy_);
}

bool threadOutputAllocator(const uint8_t*, uint8_t** outBuf, int32_t length) {
  if (length < 0) return false;
  ThreadOutput& out = threadOutput;
  // Never hand out a null buffer, not even for an empty payload.
  const size_t needed = static_cast<size_t>(length) + 1;
  if (out.bytes.size() < needed) out.bytes.resize(needed);
  out.length = length;
  *outBuf = out.bytes.data();
  return true;
}

Bytes lastThreadOutput() {
  const ThreadOutput& out = threadOutput;
  return Bytes(out.bytes.begin(), out.bytes.begin() + out.length);
}

std::optional<Bytes> runFrame(IMediaEncryptDecryptPlugin& plugin, Direction direction,
                              const Bytes& payload) {
  uint8_t emptyPayload = 0;
  HostAudioFrame frame{};
  frame.originData = payload.empty() ? &emptyPayload : const_cast<uint8_t*>(payload.data());
  frame.originDataLength = static_cast<int32_t>(payload.size());
  // A hook that succeeds without asking for a buffer then yields empty bytes, not the previous
  // frame's output.
  threadOutput.length = 0;
  const bool ok = direction == Direction::Encrypt ? plugin.didEncodeAudio(&frame)
                                                  : plugin.willDecodeAudio(&frame);
  if (!ok) return std::nullopt;
  return lastThreadOutput();
}

bool configure(IMediaEncryptDecryptPlugin& plugin, const std::string& parameterText) {
  // Each step runs only if the one before it succeeded, so a plugin that refuses its parameters is
  // never enabled.
  if (!plugin.init()) return false;
  plugin.setOutputAllocator(threadOutputAllocator);
  return plugin.setParameter(parameterText.c_str()) && plugin.enable(true);
}

std::string base64Encode(const Bytes& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and two pads: 0x4d becomes v = 0x4d0000, indexes 19 and
  // 16, so "TQ==". Two leftover bytes, 0x4d 0x61, give "TWE=".
  if (rest == 1) {
    const uint32_t v = bytes[i] << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (rest == 2) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string parameterText(const Bytes& key, const Bytes& iv) {
  // The Base64 alphabet has no quote or backslash, so the values need no JSON escaping.
  return "{\"encryptKey\":\"" + base64Encode(key) + "\",\"encryptIv\":\"" + base64Encode(iv) +
         "\"}";
}

}  // namespace vesk_host
