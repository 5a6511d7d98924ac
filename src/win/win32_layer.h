// The few Win32 calls the addon makes, written over dlopen/dlsym/dlclose so
// that the addon's code reads the same on Linux as on Windows. Only what the
// addon relies on is here: UTF-8 to UTF-16 conversion of a library path,
// loading a library by that path, looking up an export, releasing it, the
// main program's handle, pinning a loaded library so that releasing it never
// unmaps it, the loader's reason when a load failed, and what a file is
// (its kind and identity) without reading it.
#pragma once

#ifdef _WIN32
#error "win32_layer.h stands in for the Win32 API on other platforms only"
#endif

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "utf8.h"

using BOOL = int;
using UINT = unsigned int;
using DWORD = std::uint32_t;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;
using LPCSTR = const char*;
using HMODULE = void*;
using FARPROC = void (*)();

constexpr UINT CP_UTF8 = 65001;

namespace win32_layer {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `s` (at most `left` bytes). Malformed input
// yields U+FFFD and consumes one byte, as Windows does without
// MB_ERR_INVALID_CHARS.
inline char32_t decodeUtf8(const unsigned char* s, int left, int* used) {
  *used = 1;
  const unsigned char lead = s[0];
  if (lead < 0x80) return lead;
  int extra;
  char32_t cp;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  if (extra >= left) return kReplacement;
  for (int i = 1; i <= extra; ++i) {
    if ((s[i] & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  *used = extra + 1;
  return cp;
}

// A library path back as UTF-8, for dlopen: the addon's one UTF-16 to UTF-8
// conversion (utf8.h), which makes an unpaired surrogate U+FFFD.
inline std::string toUtf8(LPCWSTR text) {
  size_t count = 0;
  while (text[count] != 0) ++count;
  std::string out(count * 3 + 1, '\0');  // three bytes a unit at most, and encodeUtf8's NUL
  const char* end = encodeUtf8(text, count, &out[0]);
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

}  // namespace win32_layer

// Only the UTF-8 code page is supported. `srcLen` -1 means "up to and
// including the NUL". With `dstLen` 0 the call only counts UTF-16 units;
// otherwise it fails (returns 0) when the units do not fit.
inline int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst,
                               int dstLen) {
  if (codePage != CP_UTF8 || flags != 0 || src == nullptr) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  const bool withNul = srcLen < 0;
  const int n = withNul ? static_cast<int>(std::char_traits<char>::length(src)) : srcLen;
  int units = 0;
  auto put = [&](WCHAR unit) {
    if (dstLen != 0) {
      if (units >= dstLen) return false;
      dst[units] = unit;
    }
    ++units;
    return true;
  };
  for (int i = 0; i < n;) {
    int used;
    const char32_t cp = win32_layer::decodeUtf8(s + i, n - i, &used);
    i += used;
    bool ok;
    if (cp >= 0x10000) {
      ok = put(static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10))) &&
           put(static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      ok = put(static_cast<WCHAR>(cp));
    }
    if (!ok) return 0;
  }
  if (withNul && !put(0)) return 0;
  return units;
}

namespace win32_layer {

// What dlerror said about the last failed load on this thread, which
// GetLastError's code stands for here.
inline std::string& lastLoadError() {
  thread_local std::string text;
  return text;
}

}  // namespace win32_layer

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;

// The code of the last failed load on this thread: ERROR_MOD_NOT_FOUND for
// any dlopen failure (dlerror's text says which), 0 after a success.
inline DWORD GetLastError() {
  return win32_layer::lastLoadError().empty() ? 0 : ERROR_MOD_NOT_FOUND;
}

// An empty name loads nothing, as on Windows: dlopen would hand back the host
// program itself and so reach exports that no core library has.
inline HMODULE LoadLibraryW(LPCWSTR path) {
  std::string& failure = win32_layer::lastLoadError();
  if (path == nullptr || *path == 0) {
    failure = "an empty file name names no library";
    return nullptr;
  }
  HMODULE module = dlopen(win32_layer::toUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* reason = module == nullptr ? dlerror() : nullptr;
  failure = module != nullptr ? "" : reason != nullptr ? reason : "dlopen failed";
  return module;
}

constexpr DWORD LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x100;
constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x1000;

// The search flags choose where Windows looks for a library's imports; the
// dynamic linker here has its own rules (DT_RUNPATH, LD_LIBRARY_PATH, the
// system's folders) and no current-folder lookup to avoid, so they change
// nothing.
inline HMODULE LoadLibraryExW(LPCWSTR path, void* reserved, DWORD flags) {
  (void)reserved;
  (void)flags;
  return LoadLibraryW(path);
}

inline FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  return reinterpret_cast<FARPROC>(dlsym(module, name));
}

inline BOOL FreeLibrary(HMODULE module) { return dlclose(module) == 0; }

// The main program, the only module asked for by a null name here; like
// Windows, the handle needs no FreeLibrary.
inline HMODULE GetModuleHandleA(LPCSTR name) {
  return name == nullptr ? dlopen(nullptr, RTLD_NOW) : nullptr;
}

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x1;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

// A library that is loaded already, named by its path (UTF-16) or, with
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, by an address inside it. Pinned, it
// stays mapped until the process ends, whatever FreeLibrary calls follow
// (RTLD_NODELETE). Loads nothing: a library that is not loaded fails.
inline BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  *module = nullptr;
  std::string path;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(name), &info) == 0 || info.dli_fname == nullptr)
      return 0;
    path = info.dli_fname;
  } else {
    if (name == nullptr || *name == 0) return 0;
    path = win32_layer::toUtf8(name);
  }
  int mode = RTLD_NOW | RTLD_NOLOAD;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0) mode |= RTLD_NODELETE;
  *module = dlopen(path.c_str(), mode);
  return *module != nullptr;
}

// A file opened for its kind and identity only (CreateFileW with no access):
// O_PATH neither reads the file nor waits, as opening a FIFO to read would.
using HANDLE = void*;
// NOLINTNEXTLINE(performance-no-int-to-ptr): Windows' own value, never dereferenced
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  DWORD dwVolumeSerialNumber;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

// Only the form that asks for no access: what the addon needs to know of a
// file before the loader opens it.
inline HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, void* security,
                          DWORD disposition, DWORD flags, HANDLE templateFile) {
  (void)share;
  (void)security;
  (void)flags;
  (void)templateFile;
  if (path == nullptr || *path == 0 || access != 0 || disposition != OPEN_EXISTING)
    return INVALID_HANDLE_VALUE;
  const int fd = open(win32_layer::toUtf8(path).c_str(), O_PATH | O_CLOEXEC);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a descriptor carried as a handle
  return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
}

namespace win32_layer {
inline int descriptorOf(HANDLE file) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(file));
}
}  // namespace win32_layer

inline BOOL CloseHandle(HANDLE file) { return close(win32_layer::descriptorOf(file)) == 0; }

// Files and folders are "disk" files, as on Windows; FIFOs and sockets pipes.
inline DWORD GetFileType(HANDLE file) {
  struct stat st {};
  if (fstat(win32_layer::descriptorOf(file), &st) != 0) return FILE_TYPE_UNKNOWN;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  return FILE_TYPE_UNKNOWN;
}

// The device as the volume's serial number and the inode as the file index:
// together they name one file, however many paths lead to it.
inline BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  struct stat st {};
  if (fstat(win32_layer::descriptorOf(file), &st) != 0) return 0;
  info->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
  info->dwVolumeSerialNumber =
      static_cast<DWORD>(st.st_dev ^ (static_cast<std::uint64_t>(st.st_dev) >> 32));
  info->nFileIndexHigh = static_cast<DWORD>(static_cast<std::uint64_t>(st.st_ino) >> 32);
  info->nFileIndexLow = static_cast<DWORD>(st.st_ino);
  return 1;
}
