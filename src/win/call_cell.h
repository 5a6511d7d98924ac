// The cell that the package's promise and iterable forms hand the addon with
// a call, as its last argument: an Int32Array of two elements over a
// SharedArrayBuffer that cannot grow. Element 0 is set (Atomics.store) when
// the call's signal aborts: a call that no pool thread has taken yet then
// never enters the core, and a process call delivers no more texts. Element 1
// holds the call's flags, read when the call is made. Callers that pass no
// cell (the five functions as the design has them) see none of this.
//
// Pool and core threads read element 0, so the cell must stay where it is for
// the whole call: an ArrayBuffer can be resized, transferred or detached by
// structuredClone and postMessage, a SharedArrayBuffer cannot (one that can
// grow is refused all the same: nothing here needs more than 8 bytes). An
// Int32Array over any other buffer is refused with ERR_VESK_ARG_TYPE; any
// other value there is an argument beyond those the call reads, and ignored.
//
// Threads: read() and endEnvironment() on the JavaScript thread; aborted() on
// any thread while the call's texts are taken; startRefused() on the pool
// thread, under the cell's lock, which endEnvironment() takes too, so that
// the buffer is never read after its environment has let go of it.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "core_contract.h"
#include "core_guard.h"
#include "js_error.h"

namespace {

// How an environment tells a cell's buffer from others, with the getters of
// SharedArrayBuffer.prototype as they were when the module was initialised
// (a script that replaces them later cannot make a buffer pass), and a type
// tag on each buffer that passed, so that a cell used again is not asked again.
class CellCheck {
 public:
  // Throws when SharedArrayBuffer.prototype.byteLength cannot be found; a
  // runtime without `growable` has no buffer that can grow.
  void take(napi_env env) {
    napi_value global = nullptr;
    napi_value prototype = nullptr;
    if (napi_get_global(env, &global) != napi_ok ||
        (prototype = prototypeOf(env, global, "SharedArrayBuffer")) == nullptr) {
      return;  // no SharedArrayBuffer: every cell is refused
    }
    byteLength_ = getterOf(env, prototype, "byteLength");
    growable_ = getterOf(env, prototype, "growable");
  }
  void release(napi_env env) {
    if (byteLength_ != nullptr) napi_delete_reference(env, byteLength_);
    if (growable_ != nullptr) napi_delete_reference(env, growable_);
  }

  // Whether `buffer` is a SharedArrayBuffer that cannot grow.
  bool fixedShared(napi_env env, napi_value buffer) const {
    bool tagged = false;
    if (napi_check_object_type_tag(env, buffer, &kTag, &tagged) == napi_ok && tagged) return true;
    napi_value length = call(env, byteLength_, buffer);
    if (length == nullptr) return false;  // the getter's brand check: not a SharedArrayBuffer
    if (growable_ != nullptr) {
      napi_value growable = call(env, growable_, buffer);
      bool grows = true;
      if (growable == nullptr || napi_get_value_bool(env, growable, &grows) != napi_ok || grows)
        return false;
    }
    napi_type_tag_object(env, buffer, &kTag);
    return true;
  }

 private:
  static napi_value prototypeOf(napi_env env, napi_value global, const char* name) {
    napi_value constructor = nullptr;
    napi_value prototype = nullptr;
    napi_valuetype type = napi_undefined;
    if (napi_get_named_property(env, global, name, &constructor) != napi_ok ||
        napi_typeof(env, constructor, &type) != napi_ok || type != napi_function ||
        napi_get_named_property(env, constructor, "prototype", &prototype) != napi_ok) {
      clearPending(env);
      return nullptr;
    }
    return prototype;
  }
  // Object.getOwnPropertyDescriptor(prototype, name).get, read through the
  // environment's Object as it is now, at the start.
  static napi_ref getterOf(napi_env env, napi_value prototype, const char* name) {
    napi_value global = nullptr;
    napi_value object = nullptr;
    napi_value describe = nullptr;
    napi_value args[2] = {prototype, nullptr};
    napi_value descriptor = nullptr;
    napi_value getter = nullptr;
    napi_valuetype type = napi_undefined;
    if (napi_get_global(env, &global) != napi_ok ||
        napi_get_named_property(env, global, "Object", &object) != napi_ok ||
        napi_get_named_property(env, object, "getOwnPropertyDescriptor", &describe) != napi_ok ||
        napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &args[1]) != napi_ok ||
        napi_call_function(env, object, describe, 2, args, &descriptor) != napi_ok ||
        napi_typeof(env, descriptor, &type) != napi_ok || type != napi_object ||
        napi_get_named_property(env, descriptor, "get", &getter) != napi_ok ||
        napi_typeof(env, getter, &type) != napi_ok || type != napi_function) {
      clearPending(env);
      return nullptr;
    }
    return referenceTo(env, getter);
  }
  static napi_value call(napi_env env, napi_ref getter, napi_value self) {
    napi_value function = nullptr;
    napi_value result = nullptr;
    if (getter == nullptr || napi_get_reference_value(env, getter, &function) != napi_ok ||
        function == nullptr ||
        napi_call_function(env, self, function, 0, nullptr, &result) != napi_ok) {
      clearPending(env);
      return nullptr;
    }
    return result;
  }
  static void clearPending(napi_env env) {
    bool pending = false;
    napi_value ignored = nullptr;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
      napi_get_and_clear_last_exception(env, &ignored);
  }

  static constexpr napi_type_tag kTag{0x7665736b63656c6cULL, 0x6669786564736162ULL};
  napi_ref byteLength_ = nullptr;
  napi_ref growable_ = nullptr;
};

class CallCell {
 public:
  // Flags of element 1.
  static constexpr std::int32_t kMissingExportThrows = 1;  // "no gofunc" for callCoreAsync too
  // callCoreProcess's onComplete gets its failure as an Error with its code
  // and exportName, in place of the bare text.
  static constexpr std::int32_t kCodedFailures = 2;
  // On the addon's pool the call leaves the event loop to its caller, which
  // holds it itself while it waits (the package does).
  static constexpr std::int32_t kCallerHoldsLoop = 4;

  CallCell() = default;
  CallCell(const CallCell&) = delete;
  CallCell& operator=(const CallCell&) = delete;
  ~CallCell() {
    if (buffer_ != nullptr) napi_delete_reference(env_, buffer_);
  }

  // The flag its environment sets once it is ending (EnvState::ending), which
  // keeps the call out of the core if no pool thread has taken it by then.
  void watchEnd(std::shared_ptr<const std::atomic<bool>> ending) { ending_ = std::move(ending); }

  // Takes `value` as the call's cell when it is one; throws ERR_VESK_ARG_TYPE
  // for an Int32Array that cannot be one.
  void read(napi_env env, const CellCheck& check, napi_value value) {
    bool isTypedArray = false;
    if (napi_is_typedarray(env, value, &isTypedArray) != napi_ok || !isTypedArray) return;
    napi_typedarray_type type;
    size_t length = 0;
    void* data = nullptr;
    napi_value buffer = nullptr;
    size_t offset = 0;
    if (napi_get_typedarray_info(env, value, &type, &length, &data, &buffer, &offset) != napi_ok ||
        type != napi_int32_array) {
      return;
    }
    if (length < 2 || data == nullptr || !check.fixedShared(env, buffer)) {
      throwCoded(env, code::kArgType,
                 "vesksdk: a call's cell must be an Int32Array of two elements over a "
                 "SharedArrayBuffer that cannot "
                 "grow",
                 nullptr, true);
    }
    // Referenced, the buffer stays while the call runs; being shared and of
    // a fixed size, it cannot move or shrink meanwhile.
    buffer_ = referenceTo(env, buffer);
    env_ = env;
    words_.store(static_cast<std::int32_t*>(data), std::memory_order_release);
    flags_ = static_cast<std::int32_t*>(data)[1];
  }

  std::int32_t flags() const { return flags_; }

  // On any thread: whether the caller has given the call up. Not after
  // endEnvironment(), unless the thread is one that it waited out.
  bool aborted() const noexcept {
    const std::int32_t* words = words_.load(std::memory_order_acquire);
    return words != nullptr && __atomic_load_n(&words[0], __ATOMIC_ACQUIRE) != 0;
  }

  // On the pool thread, before the call enters the core: whether it must
  // not, given up by its caller or by the end of its environment.
  bool startRefused() const noexcept {
    if (ending_ && ending_->load(std::memory_order_acquire)) return true;
    const std::lock_guard<std::mutex> lock(lock_);
    return ended_ || aborted();
  }
  bool environmentEnded() const noexcept {
    const std::lock_guard<std::mutex> lock(lock_);
    return ended_;
  }

  // On the JavaScript thread, as the environment ends: a call that no pool
  // thread has taken yet never enters the core, and the buffer is let go.
  void endEnvironment() noexcept {
    const std::lock_guard<std::mutex> lock(lock_);
    ended_ = true;
    words_.store(nullptr, std::memory_order_release);
    if (buffer_ != nullptr) napi_delete_reference(env_, buffer_);
    buffer_ = nullptr;
  }

 private:
  napi_env env_ = nullptr;
  napi_ref buffer_ = nullptr;
  // The cell's elements; null without a cell, and once the environment ended.
  std::atomic<std::int32_t*> words_{nullptr};
  std::int32_t flags_ = 0;
  std::shared_ptr<const std::atomic<bool>>
      ending_;               // shared with the environment, which may end first
  mutable std::mutex lock_;  // orders startRefused() after endEnvironment()
  bool ended_ = false;       // under lock_
};

// Run by a work step before it enters the core: whether its call fails
// without doing so, given up while it waited for a pool thread (its argument
// block goes with the call), its environment ended meanwhile, or with an
// argument that could not be copied.
bool refusedBeforeStart(const CallCell& cell, const ArgumentBlock& argument,
                        FailureText& failure) noexcept {
  if (cell.startRefused()) {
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
