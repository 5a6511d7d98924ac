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

// One loaded core library. Every call in flight holds a reference, so the
// library is released only when `unloadCore` has dropped it and the last call
// that was already running or queued has ended.
class CoreLibrary {
 public:
  CoreLibrary() = default;
  CoreLibrary(const CoreLibrary&) = delete;
  CoreLibrary& operator=(const CoreLibrary&) = delete;
  ~CoreLibrary() {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  bool load(LPCWSTR path) {
    module_ = LoadLibraryW(path);
    // A Go runtime's threads go on running in its library until the process
    // ends: pinned, it stays mapped after the FreeLibrary of unloadCore, which
    // would otherwise crash the process before the abort.
    HMODULE pinned;
    if (module_ != nullptr) GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, path, &pinned);
    return module_ != nullptr;
  }
  // `name` must be NUL-terminated; an embedded NUL ends it, as in C.
  CoreEntry find(const char* name) const { return reinterpret_cast<CoreEntry>(GetProcAddress(module_, name)); }

 private:
  HMODULE module_ = nullptr;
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

void delayedAbort() {
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  std::abort();
}

}  // namespace
