// Work for Node's worker pool queued with the host's libuv itself, where the
// host is Node.js: a call's completion then pays for no Node-API work item
// (an async resource, its init and destroy hooks, a callback scope), only for
// the async context it makes of its own, which it needs anyway wherever
// AsyncLocalStorage rides on context frames. The pool and its order are the
// same as a work item's: Node queues those with uv_queue_work too.
//
// An environment whose calls use it keeps a PoolDrain: Node waits for its own
// work items when an environment ends, but not for these, and would close the
// loop of an ended worker with them still queued.
//
// Node-API promises none of this: the addon takes uv_queue_work and
// uv_req_size from the main program and relies on two facts of its libuv,
// that UV_WORK is request type 7 (kWorkRequestType) and that a uv_work_t
// fits kRequestBytes. libuv 1.x keeps both in its ABI, and CI checks both in
// every pinned Node.js line, in the node binaries themselves, against their
// own uv_req_type_name and uv_req_size (tests/addon/libuv_contract.test.js,
// with fixtures/libuv_probe). On a host where they differ:
// - where the main program lacks either function (an embedder that keeps
//   libuv to itself), or uv_req_size of type 7 is outside 64..kRequestBytes,
//   calls go through Node-API work items instead: the same pool and order,
//   at a work item's cost;
// - where type 7 is another request (UV_WORK renumbered) whose size passes,
//   the guard measures the wrong request: a larger uv_work_t would be written
//   past the storage, over the Request's owner, and a smaller one only
//   wastes the rest. Nothing here tells that case apart at run time.
#pragma once

#include <napi.h>

#ifdef _WIN32
#include <windows.h>
#else
#include "win32_layer.h"
#endif

#include <cstddef>

namespace {

namespace pool {

using WorkCallback = void (*)(void* request);
using AfterWorkCallback = void (*)(void* request, int status);
using QueueWork = int (*)(void* loop, void* request, WorkCallback work,
                          AfterWorkCallback afterWork);
using RequestSize = std::size_t (*)(int type);

constexpr int kWorkRequestType = 7;  // UV_WORK, for uv_req_size
constexpr std::size_t kRequestBytes = 256;

// The storage of one uv_work_t, of a fixed size that the host's own
// uv_req_size must fit in (else the call takes a work item instead), and the
// call it belongs to. libuv hands the storage's address back to both
// callbacks.
struct Request {
  alignas(16) unsigned char storage[kRequestBytes];
  void* owner = nullptr;

  static Request& of(void* storage) { return *reinterpret_cast<Request*>(storage); }
};
static_assert(offsetof(Request, storage) == 0, "libuv's request is the Request's start");

// The host's uv_queue_work, when its uv_work_t fits a Request; null
// otherwise. Looked up once, in the main program, which exports libuv where
// it hosts Node.js.
template <typename Function>
Function hostFunction(HMODULE host, const char* name) {
  // Through void (*)(), which converts to any function type without a
  // warning that FARPROC's own type would draw.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(host, name)));
}

QueueWork hostQueueWork() {
  static const QueueWork found = [] {
    HMODULE host = GetModuleHandleA(nullptr);
    if (host == nullptr) return QueueWork{nullptr};
    auto queue = hostFunction<QueueWork>(host, "uv_queue_work");
    auto size = hostFunction<RequestSize>(host, "uv_req_size");
    if (queue == nullptr || size == nullptr) return QueueWork{nullptr};
    const std::size_t bytes = size(kWorkRequestType);
    return bytes >= 64 && bytes <= kRequestBytes ? queue : QueueWork{nullptr};
  }();
  return found;
}

// The calls of one environment queued with uv_queue_work and not yet
// completed. Its async cleanup hook holds the environment's end until the
// last of them has completed, and then frees it. Used on the JavaScript
// thread only.
class PoolDrain {
 public:
  // Null when the host takes no async cleanup hook.
  static PoolDrain* watch(napi_env env) {
    auto* drain = new PoolDrain();
    if (napi_add_async_cleanup_hook(env, ending, drain, nullptr) != napi_ok) {
      delete drain;
      return nullptr;
    }
    return drain;
  }
  PoolDrain(const PoolDrain&) = delete;
  PoolDrain& operator=(const PoolDrain&) = delete;

  void started() { ++pending_; }
  // After the call's completion; may free the drain.
  void finished() {
    if (--pending_ == 0 && hook_ != nullptr) release();
  }

 private:
  PoolDrain() = default;
  ~PoolDrain() = default;

  static void ending(napi_async_cleanup_hook_handle hook, void* data) {
    auto* drain = static_cast<PoolDrain*>(data);
    drain->hook_ = hook;
    if (drain->pending_ == 0) drain->release();
  }
  void release() {
    napi_remove_async_cleanup_hook(hook_);
    delete this;
  }

  std::size_t pending_ = 0;
  napi_async_cleanup_hook_handle hook_ = nullptr;  // set once the environment ends
};

}  // namespace pool

}  // namespace
