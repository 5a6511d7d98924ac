// The one loaded core library, shared by every JavaScript environment of the
// process: loading it by path, finding its exports, keeping it mapped, and
// the end of the process that unloading it schedules. No Node-API here.
//
// Threads: loadCore and unloadCore (any environment's JavaScript thread) write
// coreHandle under coreCacheLock; environments read it under the lock when
// coreGeneration has moved on; pool threads only hold a CoreRef. The lock is
// never held while a core function or JavaScript runs.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include "win32_layer.h"
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core_contract.h"

namespace {

// Why a library did not load: the system's code (GetLastError) and its own
// words for it, as UTF-8 text.
struct LoadFailure {
  DWORD code = 0;
  std::string text;
};

#ifdef _WIN32
// The system's message for `code`, in the user's language, without the line
// break that ends it.
std::string systemMessage(DWORD code) {
  LPWSTR buffer = nullptr;
  const DWORD units = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (units > 0) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(units), nullptr, 0,
                                          nullptr, nullptr);
    if (bytes > 0) {
      text.resize(static_cast<size_t>(bytes));
      WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(units), text.data(), bytes, nullptr,
                          nullptr);
    }
  }
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text.empty() ? "Windows error " + std::to_string(code) : text;
}

LoadFailure lastLoadFailure() {
  const DWORD code = GetLastError();
  return {code, systemMessage(code)};
}
#else
LoadFailure lastLoadFailure() { return {GetLastError(), win32_layer::lastLoadError()}; }
#endif

// A path that names its drive or server (C:\..., \\server\share\...). Only for
// such a path can the search for the library's imports leave out the current
// folder and PATH; a relative path or a bare name is searched for as before.
bool fullyQualified(const std::vector<WCHAR>& path) {
  auto slash = [](WCHAR c) { return c == u'\\' || c == u'/'; };
  const bool drive = path.size() > 3 && ((path[0] | 0x20) >= u'a' && (path[0] | 0x20) <= u'z') &&
                     path[1] == u':' && slash(path[2]);
  const bool server = path.size() > 3 && slash(path[0]) && slash(path[1]);
  return drive || server;
}

// The search flags want backslashes: with a forward slash the path does not
// count as fully qualified. A \\?\ path is taken literally and kept as it is.
std::vector<WCHAR> withBackslashes(std::vector<WCHAR> path) {
  const bool literal = path.size() > 4 && path[0] == u'\\' && path[1] == u'\\' && path[2] == u'?' &&
                       path[3] == u'\\';
  if (!literal) {
    for (WCHAR& c : path) {
      if (c == u'/') c = u'\\';
    }
  }
  return path;
}

// Which file a path leads to, and whether it is one the loader may be given:
// asked with no access to the file, so that nothing is read and nothing
// waits (a FIFO would block the loader's open until a writer came).
struct FileIdentity {
  bool known = false;     // the path could be opened for the question
  bool loadable = false;  // a file on a volume, or a folder (which the loader refuses itself)
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;

  bool sameFile(const FileIdentity& other) const {
    return known && other.known && volume == other.volume && indexHigh == other.indexHigh &&
           indexLow == other.indexLow;
  }

  // `path` NUL-terminated, UTF-16.
  static FileIdentity of(const std::vector<WCHAR>& path) {
    FileIdentity identity;
    HANDLE file =
        CreateFileW(path.data(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return identity;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) != 0) {
      identity.loadable = true;
      identity.volume = info.dwVolumeSerialNumber;
      identity.indexHigh = info.nFileIndexHigh;
      identity.indexLow = info.nFileIndexLow;
    }
    identity.known = true;
    CloseHandle(file);
    return identity;
  }
};

// The loader's words for what FileIdentity refuses.
constexpr const char* kNotRegularFile =
    "it is not a regular file (a pipe, socket or device), which is never loaded";

// One loaded core library. Every call in flight holds a reference, so the
// library is released only when `unloadCore` has dropped it and the last call
// that was already running or queued has ended.
class CoreLibrary {
 public:
  explicit CoreLibrary(std::string path) : path_(std::move(path)) {}
  CoreLibrary(const CoreLibrary&) = delete;
  CoreLibrary& operator=(const CoreLibrary&) = delete;
  ~CoreLibrary() {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  // `path` is the UTF-16 form of path(). On failure, failure() says why.
  bool load(std::vector<WCHAR> path) {
    identity_ = FileIdentity::of(path);
    if (identity_.known && !identity_.loadable) {
      failure_ = {0, kNotRegularFile};
      return false;
    }
    if (fullyQualified(path)) {
      // The core's own imports come from its folder, the application's and
      // System32, never from the current folder or PATH, where anyone could
      // have put a DLL of the same name.
      path = withBackslashes(std::move(path));
      module_ = LoadLibraryExW(path.data(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    } else {
      module_ = LoadLibraryW(path.data());
    }
    if (module_ == nullptr) {
      failure_ = lastLoadFailure();
      return false;
    }
    // A Go runtime's threads go on running in its library until the process
    // ends: pinned, it stays mapped after the FreeLibrary of unloadCore, which
    // would otherwise crash the process before the abort.
    HMODULE pinned;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, path.data(), &pinned);
    return true;
  }
  // `name` must be NUL-terminated; an embedded NUL ends it, as in C.
  CoreEntry find(const char* name) const {
    return reinterpret_cast<CoreEntry>(GetProcAddress(module_, name));
  }
  // The path loadCore was given, up to its first NUL.
  const std::string& path() const { return path_; }
  const LoadFailure& failure() const { return failure_; }
  // The file it was loaded from, as it was when it was loaded.
  const FileIdentity& identity() const { return identity_; }

 private:
  std::string path_;
  FileIdentity identity_;
  HMODULE module_ = nullptr;
  LoadFailure failure_;
};

using CoreRef = std::shared_ptr<const CoreLibrary>;

// Module-wide state, shared by every JavaScript environment of the process
// (worker_threads may call loadCore and unloadCore too). coreCacheLock guards
// coreHandle; coreGeneration changes, under the lock, whenever coreHandle
// does, so that each environment can see without a lock whether the core it
// holds and the names it has resolved are still current. The handle is never
// destroyed: only unloadCore releases the core, not the end of the process (a
// Go runtime cannot be unloaded safely).
std::mutex coreCacheLock;
CoreRef& coreHandle = *new CoreRef();
std::atomic<std::uint64_t> coreGeneration{0};

void replaceCore(CoreRef core) {  // with coreCacheLock held
  coreHandle = std::move(core);
  coreGeneration.fetch_add(1, std::memory_order_release);
}

// UTF-8 to the UTF-16 path that LoadLibraryW takes, cut at the first NUL.
// An empty result means the text could not be converted.
std::vector<WCHAR> toWidePath(const std::string& utf8) {
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  if (units <= 0) return {};
  std::vector<WCHAR> wide(static_cast<size_t>(units), 0);
  if (MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), units) != units) return {};
  return wide;
}

bool coreLoaded() {
  std::lock_guard<std::mutex> lock(coreCacheLock);
  return static_cast<bool>(coreHandle);
}

CoreRef currentCore() {
  std::lock_guard<std::mutex> lock(coreCacheLock);
  return coreHandle;
}

// Set by the first unloadCore: the process is about to end.
std::atomic<bool> abortScheduled{false};

void delayedAbort() {
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  std::abort();
}

}  // namespace
