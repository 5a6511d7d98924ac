// One callCoreAsync call: work of its own on the addon's pool where its
// environment chose it (core_pool.h), else on Node's worker pool (queued with
// libuv in Node.js, pool_queue.h, else as a Node-API work item), whose
// completion hands the result, or the failure, to the call's callback.
//
// Made and queued by the handler on the JavaScript thread; run() on one pool
// thread, which alone writes the result; complete() back on the JavaScript
// thread reads it and deletes the worker, also when nothing is called (the
// work was cancelled, or the environment is ending). Holds the core meanwhile.
#pragma once

#include <napi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "call_cell.h"
#include "core_contract.h"
#include "core_guard.h"
#include "core_library.h"
#include "js_callback.h"
#include "js_error.h"
#include "core_pool.h"
#include "pool_queue.h"

namespace {

// The copy of a core function's result, made on the pool thread. Short
// texts, the common case, stay inside the call, so that pool threads do not
// each grow a heap of their own for them.
class ResultText {
 public:
  bool assign(const char* text) noexcept {
    size_ = std::strlen(text);
    char* target = inline_;
    if (size_ >= sizeof inline_) {
      heap_.reset(static_cast<char*>(std::malloc(size_ + 1)));
      if (!heap_) return false;
      target = heap_.get();
    }
    std::memcpy(target, text, size_ + 1);
    return true;
  }
  const char* data() const { return heap_ ? heap_.get() : inline_; }
  size_t size() const { return size_; }

 private:
  char inline_[64] = {};
  std::unique_ptr<char, FreeBlock> heap_;
  size_t size_ = 0;
};

// The call is queued at once, by the handler: on Node's worker pool (a libuv
// request in Node.js, pool_queue.h, else a Node-API work item), which takes
// queued work in the order it was queued, or on the addon's own pool where
// usePool chose it (core_pool.h). So each call reaches a pool thread as soon
// as one is free, whatever the JavaScript thread is doing, in turn with the
// other calls of its pool (and, on Node's, with Node's own fs, dns and crypto
// work). Its callback runs from its completion, ticks and microtasks after
// it, and the call then deletes itself.
class CoreAsyncWorker {
 public:
  CoreAsyncWorker(CoreRef core, CoreTextFunc func, ArgumentBlock argument)
      : core_(std::move(core)), func_(func), argument_(std::move(argument)) {}
  CoreAsyncWorker(const CoreAsyncWorker&) = delete;
  CoreAsyncWorker& operator=(const CoreAsyncWorker&) = delete;

  ~CoreAsyncWorker() {
    unlinkCall(link_);
    if (work_ != nullptr) napi_delete_async_work(env_, work_);
  }

  CallCell& cell() { return cell_; }
  // The export's name, for the Error of a failed call.
  void setName(std::u16string_view name) { name_.assign(name); }

  // Takes ownership of itself once queued. The callback runs in the async
  // context that was current when callCoreAsync was called: one of the
  // call's own where the work goes to the pool through libuv itself (Node.js,
  // pool_queue.h); else the work item's where the host's completion carries
  // it, or one of the call's own.
  static void queue(napi_env env, EnvState& state, std::unique_ptr<CoreAsyncWorker> call,
                    napi_value callback, napi_value resourceName) {
    call->env_ = env;
    corepool::CompletionChannel* channel = state.coreChannel();
    if (channel != nullptr) {
      call->context_.open(env, resourceName);
      call->callback_ = call->context_.hold(callback);
      // Where no thread of the addon's can be had, Node's pool takes the call.
      if (!call->queueOnCorePool(channel)) call->queueWorkItem(env, nullptr, resourceName);
    } else if (pool::PoolDrain* drain = state.poolDrain()) {
      call->context_.open(env, resourceName);
      call->callback_ = call->context_.hold(callback);
      // Where libuv refuses, a work item takes the call, in the same context.
      if (!call->queueOnPool(state.poolLoop(), drain))
        call->queueWorkItem(env, nullptr, resourceName);
    } else {
      const napi_value resource =
          call->context_.openForCompletion(env, resourceName, state.completionsCarryContext());
      call->callback_ = call->context_.hold(callback);
      call->queueWorkItem(env, resource, resourceName);
    }
    // When the environment ends, a call that no pool thread has taken yet
    // never enters the core; one inside it runs on, and its completion (or,
    // in Deno, the orphans) ends it.
    call->link_.call = call.get();
    call->link_.envEnded = [](void* ended) {
      static_cast<CoreAsyncWorker*>(ended)->cell_.endEnvironment();
    };
    state.add(call->link_);
    (void)call.release();  // the pool's now
  }

 private:
  bool queueOnPool(void* loop, pool::PoolDrain* drain) {
    request_.owner = this;
    if (pool::hostQueueWork()(loop, request_.storage, executeOnPool, completeOnPool) != 0)
      return false;
    drain_ = drain;
    drain->started();
    return true;
  }

  bool queueOnCorePool(corepool::CompletionChannel* channel) {
    job_.owner = this;
    job_.run = [](void* owner) { execute(nullptr, owner); };
    job_.complete = [](void* owner, napi_env env) {
      if (EnvState* state = liveEnvState(env)) state->noteIfStopped(env);
      {
        std::unique_ptr<CoreAsyncWorker> call(static_cast<CoreAsyncWorker*>(owner));
        call->deliver(env);
      }
      reportUncaught(env);
    };
    job_.cancel = [](void* owner, napi_env) { delete static_cast<CoreAsyncWorker*>(owner); };
    job_.kind = "callCoreAsync";
    job_.name = name_;
    job_.holdsLoop = (cell_.flags() & CallCell::kCallerHoldsLoop) == 0;
    if (!corepool::thePool().queue(channel, &job_, false)) return false;
    channel->started(job_);
    return true;
  }

  void queueWorkItem(napi_env env, napi_value resource, napi_value resourceName) {
    if (napi_create_async_work(env, resource, resourceName, execute, complete, this, &work_) !=
            napi_ok ||
        napi_queue_async_work(env, work_) != napi_ok) {
      throwLastError(env);
    }
  }

  static void executeOnPool(void* request) { execute(nullptr, pool::Request::of(request).owner); }

  // On the JavaScript thread, outside any callback scope: the delivery opens
  // its own handle scope, and napi_make_callback the callback scope, ticks
  // and microtasks included. The call is gone before the drain may let the
  // environment end.
  static void completeOnPool(void* request, int status) {
    auto* owner = static_cast<CoreAsyncWorker*>(pool::Request::of(request).owner);
    pool::PoolDrain* drain = owner->drain_;
    const napi_env env = owner->env_;
    if (EnvState* state = liveEnvState(env)) state->noteIfStopped(env);
    {
      std::unique_ptr<CoreAsyncWorker> call(owner);
      if (status == 0) call->deliver(env);
    }
    // What a work item's completion would leave to Node: an exception still
    // pending goes to the uncaught-exception handling.
    reportUncaught(env);
    drain->finished();
  }

  static void execute(napi_env, void* data) {
    auto* call = static_cast<CoreAsyncWorker*>(data);
    runGuarded(call->failure_, [call] { call->run(); });
  }

  // A missing export is reported as success with an empty text.
  void run() {
    if (refusedBeforeStart(cell_, argument_, failure_)) return;
    if (func_ == nullptr) return;
    const char* result = func_(argument_.release());  // the core's from here on
    if (result == nullptr) {
      failure_.set(failure::kNullResult);
      return;
    }
    if (!result_.assign(result)) failure_.set(failure::kNoMemory);
  }

  // A cancelled work item calls nothing. While the environment is being torn
  // down, Node still completes the work but refuses the call into JavaScript.
  static void complete(napi_env env, napi_status status, void* data) {
    std::unique_ptr<CoreAsyncWorker> call(static_cast<CoreAsyncWorker*>(data));
    if (EnvState* state = liveEnvState(env)) state->noteIfStopped(env);
    if (status != napi_cancelled) call->deliver(env);
  }

  void deliver(napi_env env) {
    const DeliveryScope scope(env);
    if (!scope) return;
    // A result that cannot become a string fails the call instead.
    napi_value args[2] = {nullOf(env), nullptr};
    if (failure_.text() == nullptr &&
        textOrFailure(env, "result", result_.data(), result_.size(), &args[1], failure_)) {
      callInContext(env, context_, callback_, 2, args);
    } else {
      deliverError(env);
    }
  }

  // The failure form: the Error alone, with its code, and a receiver object
  // of the call's own as `this`.
  void deliverError(napi_env env) {
    napi_value receiver = nullptr;
    napi_value name = nullptr;
    if (napi_create_string_utf16(env, name_.data(), name_.size(), &name) != napi_ok) name = nullptr;
    napi_value error = codedError(env, failure_.code(), failure_.text(), name);
    if (error == nullptr || napi_create_object(env, &receiver) != napi_ok) {
      reportUncaught(env);
      return;
    }
    callInContext(env, context_, callback_, 1, &error, receiver);
  }

  CoreRef core_;  // keeps the library loaded until the call has ended
  CoreTextFunc func_;
  ArgumentBlock argument_;
  ResultText result_;
  FailureText failure_;
  std::u16string name_;
  CallCell cell_;
  napi_env env_ = nullptr;
  CallLink link_;
  CallContext context_;  // destroyed after the work item, which uses its resource
  // A Node-API work item, or, for work queued with libuv, its request and
  // the drain that waits for it.
  napi_async_work work_ = nullptr;
  pool::Request request_;
  pool::PoolDrain* drain_ = nullptr;
  corepool::PoolJob job_;        // on the addon's pool
  napi_ref callback_ = nullptr;  // held by context_
};

}  // namespace
