// Windows side of the stand-in host: the plugin library is loaded the way the
// SDK loads it there, LoadLibraryW on the UTF-16 form of the path and
// GetProcAddress for the two entry points. The POSIX side (dlopen) is in
// plugin_host.cpp.
#ifdef _WIN32

#include <windows.h>

#include <stdexcept>
#include <string>

#include "plugin_host.h"

namespace vesk_host {

namespace {

std::wstring widen(const std::string& utf8) {
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  if (units <= 0) throw std::runtime_error("path is not UTF-8: " + utf8);
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), units);
  wide.resize(static_cast<size_t>(units) - 1);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, utf8.data(), bytes, nullptr, nullptr);
  utf8.resize(static_cast<size_t>(bytes) - 1);
  return utf8;
}

// The loader's message for the last error, with its number for the cases
// that have no text.
std::string loaderError(const std::string& what) {
  const DWORD code = GetLastError();
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string detail = length != 0 ? std::string(text, length) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return what + ": error " + std::to_string(code) + (detail.empty() ? "" : " " + detail);
}

template <typename Func>
Func resolve(HMODULE module, const char* name) {
  FARPROC address = GetProcAddress(module, name);
  if (address == nullptr) throw std::runtime_error(loaderError(std::string("no export ") + name));
  // Through the generic function pointer type: FARPROC's own signature is unrelated.
  return reinterpret_cast<Func>(reinterpret_cast<void (*)()>(address));
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& path) : handle_(LoadLibraryW(widen(path).c_str())) {
  if (handle_ == nullptr) throw std::runtime_error(loaderError("cannot load " + path));
  HMODULE module = static_cast<HMODULE>(handle_);
  try {
    create_ = resolve<CreateTRTCPluginFunc>(module, kCreateTRTCPluginSymbol);
    destroy_ = resolve<DestoryTRTCPluginFunc>(module, kDestoryTRTCPluginSymbol);
  } catch (...) {
    FreeLibrary(module);
    throw;
  }
}

PluginLibrary::~PluginLibrary() { FreeLibrary(static_cast<HMODULE>(handle_)); }

void (*PluginLibrary::symbol(const char* name) const)() {
  return reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string defaultPluginPath() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n == 0) return "veskplugin.dll";
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  return narrow(self.substr(0, self.find_last_of(L"\\/") + 1)) + "veskplugin.dll";
}

}  // namespace vesk_host

#endif  // _WIN32
