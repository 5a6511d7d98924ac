// The cell that the package's promise and iterable forms hand the addon with
// a call, as its last argument: an Int32Array of two elements over an
// ArrayBuffer of its own. Element 0 is set (Atomics.store) when the call's
// signal aborts: a call that no pool thread has taken yet then never enters
// the core, and a process call delivers no more texts. Element 1 holds the
// call's flags, read when the call is made. Callers that pass no cell (the
// five functions as the design has them) see none of this.
#pragma once

#include <napi.h>

#include <cstdint>

#include "core_contract.h"
#include "core_guard.h"

namespace {

class CallCell {
 public:
  // Flags of element 1.
  static constexpr std::int32_t kMissingExportThrows = 1;  // "no gofunc" for callCoreAsync too
  static constexpr std::int32_t kCallerHoldsLoop = 2;  // on the addon's pool, the call leaves the loop to its caller

  CallCell() = default;
  CallCell(const CallCell&) = delete;
  CallCell& operator=(const CallCell&) = delete;
  ~CallCell() {
    if (buffer_ != nullptr) napi_delete_reference(env_, buffer_);
  }

  // Takes `value` as the call's cell when it is one; anything else is an
  // argument beyond those the call reads, and ignored.
  void read(napi_env env, napi_value value) {
    bool isTypedArray = false;
    if (napi_is_typedarray(env, value, &isTypedArray) != napi_ok || !isTypedArray) return;
    napi_typedarray_type type;
    size_t length = 0;
    void* data = nullptr;
    napi_value buffer = nullptr;
    size_t offset = 0;
    if (napi_get_typedarray_info(env, value, &type, &length, &data, &buffer, &offset) != napi_ok ||
        type != napi_int32_array || length < 2 || data == nullptr) {
      return;
    }
    // The buffer stays where it is while it is referenced (it is off the
    // JavaScript heap), so the pool and core threads may read element 0.
    if (napi_create_reference(env, buffer, 1, &buffer_) != napi_ok) return;
    env_ = env;
    words_ = static_cast<std::int32_t*>(data);
  }

  std::int32_t flags() const { return words_ != nullptr ? words_[1] : 0; }

  // On any thread: whether the caller has given the call up.
  bool aborted() const noexcept { return words_ != nullptr && __atomic_load_n(&words_[0], __ATOMIC_ACQUIRE) != 0; }

 private:
  napi_env env_ = nullptr;
  napi_ref buffer_ = nullptr;
  std::int32_t* words_ = nullptr;
};

// Run by a work step before it enters the core: whether its call fails
// without doing so, given up while it waited for a pool thread (its argument
// block goes with the call) or with an argument that could not be copied.
bool refusedBeforeStart(const CallCell& cell, const ArgumentBlock& argument, FailureText& failure) noexcept {
  if (cell.aborted()) {
    failure.set(failure::kAbortedBeforeStart);
    return true;
  }
  if (!argument) {
    failure.set(failure::kNoMemory);
    return true;
  }
  return false;
}

}  // namespace
