// One callCoreProcess call: a work item on Node's worker pool runs the core's
// process function, coreProgressSink takes the texts that the core's threads
// report, and one thread-safe function carries them, in batches, to the
// JavaScript thread, and then the completion.
//
// Threads: run() on one pool thread; coreProgressSink on any of the core's,
// touching only the worker's PostStack, through a live progressContext; the
// rest (queue, complete, wake, finalize, and so the State) on the JavaScript
// thread. The worker holds the core until it is deleted.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "core_contract.h"
#include "core_guard.h"
#include "core_library.h"
#include "js_callback.h"
#include "js_error.h"
#include "post_stack.h"
#include "progress_context.h"

namespace {

// One progress text, copied with its terminating NUL right behind the header.
struct ProgressItem {
  ProgressItem* next;
  size_t length;
  char* text() { return reinterpret_cast<char*>(this + 1); }

  static ProgressItem* copyOf(const char* text) noexcept {
    const size_t length = std::strlen(text);
    auto* item = static_cast<ProgressItem*>(std::malloc(sizeof(ProgressItem) + length + 1));
    if (item == nullptr) return nullptr;
    item->next = nullptr;
    item->length = length;
    std::memcpy(item->text(), text, length + 1);
    return item;
  }
};

// Texts posted by any number of core threads, taken in batches by the
// JavaScript thread; a core thread never waits for it.
using ProgressStack = PostStack<ProgressItem>;

// One process call. The sink's texts reach the JavaScript thread through one
// thread-safe function, as wake-ups: only a post onto an empty stack posts
// one, and each wake-up delivers every text posted until then. The completion
// runs from that function's finalizer, so it comes after the last text.
class CoreProcessWorker {
 public:
  CoreProcessWorker(CoreRef core, CoreProcessFunc func, ArgumentBlock argument)
      : core_(std::move(core)), func_(func), argument_(std::move(argument)) {}
  CoreProcessWorker(const CoreProcessWorker&) = delete;
  CoreProcessWorker& operator=(const CoreProcessWorker&) = delete;

  ~CoreProcessWorker() {
    unlinkCall(link_);
    takePosted();
    freeItems(pending_.front());
    if (onProgress_ != nullptr) napi_delete_reference(env_, onProgress_);
    if (onComplete_ != nullptr) napi_delete_reference(env_, onComplete_);
    if (work_ != nullptr) napi_delete_async_work(env_, work_);
  }

  // A text from coreProgressSink, on whatever thread of the core. A text
  // that cannot be copied is dropped: nothing may be thrown back into the core.
  void post(const char* text) noexcept {
    ProgressItem* item = ProgressItem::copyOf(text);
    if (item == nullptr) return;
    // A refused wake-up leaves the text on the stack for the finalizer.
    if (stack_.push(item)) napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking);
  }

  // Takes ownership of itself once queued: it deletes itself after completing.
  static void queue(napi_env env, std::unique_ptr<CoreProcessWorker> call, napi_value onProgress, napi_value onComplete,
                    napi_value resourceName) {
    call->env_ = env;
    // The work item and the function share the call's resource, so that
    // every hook that sees one of them sees the same call.
    const napi_value resource = call->context_.open(env, resourceName);
    call->onProgress_ = referenceTo(env, onProgress);
    call->onComplete_ = referenceTo(env, onComplete);
    if (napi_create_async_work(env, resource, resourceName, execute, complete, call.get(), &call->work_) != napi_ok ||
        napi_create_threadsafe_function(env, nullptr, resource, resourceName, 0, 1, call.get(), finalize, call.get(),
                                        wake, &call->tsfn_) != napi_ok) {
      throwLastError(env);
    }
    if (napi_queue_async_work(env, call->work_) != napi_ok) {
      Napi::Error error = Napi::Error::New(env);
      // The finalizer owns the call from here and deletes it without callbacks.
      call->state_ = State::kAbandoned;
      napi_release_threadsafe_function(call.release()->tsfn_, napi_tsfn_abort);
      throw error;
    }
    call->link_.call = call.get();
    call->link_.envEnded = [](void* ended) { static_cast<CoreProcessWorker*>(ended)->envEnded(); };
    envState(Napi::Env(env)).add(call->link_);
    (void)call.release();  // the work item's now
  }

 private:
  // Where the call is in its life; changed only on the JavaScript thread, by
  // the three callbacks named. Progress is delivered in Running and Completed.
  enum class State {
    kRunning,    // queued, or its core function runs: the sink may post
    kCompleted,  // complete(): the core has returned; wake() drains what is left
    kReleased,   // complete() or wake(): the function is released; finalize() completes
    kOrphaned,   // finalize() while Running (the environment ended): complete() deletes
    kAbandoned,  // never queued: finalize() deletes without a callback
  };

  // Texts delivered per wake-up, and inside one handle scope.
  static constexpr size_t kBatch = 1024;
  static constexpr size_t kScopeTexts = 64;

  static void execute(napi_env, void* data) { static_cast<CoreProcessWorker*>(data)->run(); }

  void run();  // below coreProgressSink, which it hands to the core

  static void complete(napi_env, napi_status status, void* data) {
    auto* call = static_cast<CoreProcessWorker*>(data);
    call->status_ = status;
    if (call->state_ == State::kOrphaned) {
      // An environment that ended while the core ran has finalized the
      // function already, and Node-API allows no use of it after that (Bun
      // destroys it at once): the call is only freed.
      call->end();
      return;
    }
    call->state_ = State::kCompleted;
    // No text comes after this: one last wake-up delivers what is left and
    // then releases the function, whose finalizer runs the completion.
    if (napi_call_threadsafe_function(call->tsfn_, nullptr, napi_tsfn_nonblocking) != napi_ok) call->release();
  }

  // Every text posted so far, up to kBatch of them, then another wake-up:
  // Node counts wake-ups against its budget of calls per turn of the event
  // loop, so a long backlog still lets timers and I/O in now and then. Node
  // runs each wake-up as one callback, so ticks and microtasks that progress
  // callbacks queue run after the batch. The texts taken from the stack wait
  // in `pending_`; no environment while it is torn down.
  static void wake(napi_env env, napi_value, void* context, void*) {
    auto* call = static_cast<CoreProcessWorker*>(context);
    if (env == nullptr || call->state_ == State::kReleased) return;
    call->takePosted();
    call->deliver(env, kBatch);
    if (call->pending_.front() != nullptr) {
      if (napi_call_threadsafe_function(call->tsfn_, nullptr, napi_tsfn_nonblocking) == napi_ok) return;
    }
    // Drained: once the core has returned nothing more can come.
    if (call->state_ == State::kCompleted) call->release();
  }

  void release() {
    state_ = State::kReleased;
    napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
  }

  static void finalize(napi_env env, void* data, void*) {
    auto* call = static_cast<CoreProcessWorker*>(data);
    if (call->state_ == State::kAbandoned) {
      delete call;
      return;
    }
    if (call->state_ == State::kRunning) {
      // The environment is ending while the core still runs: from here on
      // the sink copies and posts nothing, and the completion hook deletes
      // the call once the core has returned.
      call->state_ = State::kOrphaned;
      call->refuseTexts();
      return;
    }
    if (call->status_ != napi_cancelled) {
      call->takePosted();
      call->deliver(env, SIZE_MAX);
      call->completeInJs(env);
    }
    call->end();
  }

  // The environment's cleanup hook: no more texts are copied for the call,
  // and those copied so far are freed. The call itself waits for the host to
  // complete it, if it does.
  void envEnded() {
    refuseTexts();
    takePosted();
    freeItems(pending_.front());
    pending_ = TakenQueue<ProgressItem>();
  }

  // Deletes the call, unless a sink call may still be inside it (a core
  // thread stopped in one past LiveCallTable's wait): it is then kept, a
  // small leak rather than memory freed under that thread.
  void end() {
    if (drained_ && !stuckSink_) delete this;
  }

  // On the JavaScript thread: no sink call gets in after this returns, and
  // none is inside. Races run() making the call live: each sees the other's
  // write (both sequentially consistent), and at least one refuses.
  void refuseTexts() {
    refused_.store(true, std::memory_order_seq_cst);
    void* progressContext = progressContext_.load(std::memory_order_seq_cst);
    if (progressContext != nullptr && !LiveCallTable::refuse(progressContext)) stuckSink_ = true;
  }

  void takePosted() { pending_.takeFrom(stack_); }

  void deliver(napi_env env, size_t limit) {
    while (pending_.front() != nullptr && limit > 0) {
      napi_handle_scope scope = nullptr;
      if (napi_open_handle_scope(env, &scope) != napi_ok) return;
      for (size_t i = 0; i < kScopeTexts && pending_.front() != nullptr && limit > 0; ++i, --limit) {
        ProgressItem* item = pending_.pop();
        napi_value args[2] = {nullOf(env), nullptr};
        if (detachedString(env, item->text(), item->length, &args[1])) {
          callInContext(env, context_, onProgress_, 2, args);
        }
        std::free(item);
      }
      napi_close_handle_scope(env, scope);
    }
  }

  void completeInJs(napi_env env) {
    napi_handle_scope scope = nullptr;
    if (napi_open_handle_scope(env, &scope) != napi_ok) return;
    const char* failure = failure_.text();
    if (failure == nullptr) {
      napi_value args[2] = {nullOf(env), nullptr};
      if (detachedString(env, "ok", 2, &args[1])) callInContext(env, context_, onComplete_, 2, args);
    } else {
      // The failure form: one string, the error's text.
      napi_value text = nullptr;
      if (detachedString(env, failure, std::strlen(failure), &text))
        callInContext(env, context_, onComplete_, 1, &text);
    }
    napi_close_handle_scope(env, scope);
  }

  static void freeItems(ProgressItem* item) {
    while (item != nullptr) {
      ProgressItem* next = item->next;
      std::free(item);
      item = next;
    }
  }

  CoreRef core_;  // keeps the library loaded until the call has ended
  CoreProcessFunc func_;
  ArgumentBlock argument_;
  FailureText failure_;
  ProgressStack stack_;
  // Taken from the stack, not yet delivered; JavaScript thread only.
  TakenQueue<ProgressItem> pending_;
  napi_env env_ = nullptr;
  CallLink link_;
  CallContext context_;  // the callCoreProcess call's, for every callback
  napi_async_work work_ = nullptr;
  napi_threadsafe_function tsfn_ = nullptr;
  napi_ref onProgress_ = nullptr;
  napi_ref onComplete_ = nullptr;
  napi_status status_ = napi_ok;  // the work item's, once it has completed
  State state_ = State::kRunning;
  // The live handle, once run() has one; refused_ once texts are refused.
  std::atomic<void*> progressContext_{nullptr};
  std::atomic<bool> refused_{false};
  bool drained_ = true;     // run(): no sink call was left inside at the end
  bool stuckSink_ = false;  // refuseTexts(): one was, past the wait
};

// The core may call this from any of its threads, at any rate, while its
// process function runs; a text that comes later, or with a context that is
// not a running call's, is dropped.
void coreProgressSink(void* progressContext, const char* text) noexcept {
  if (text == nullptr) return;
  const LiveCallTable::Entry entry(progressContext);
  if (CoreProcessWorker* call = entry.call()) call->post(text);
}

void CoreProcessWorker::run() {
  if (!argument_) {
    failure_.setFixed("std::bad_alloc");
    return;
  }
  const LiveCall live(this, &drained_);
  if (!live) {
    failure_.setFixed("too many process calls running");
    return;
  }
  progressContext_.store(live.progressContext(), std::memory_order_seq_cst);
  if (refused_.load(std::memory_order_seq_cst) && !LiveCallTable::refuse(live.progressContext())) drained_ = false;
  // The block is the core's now.
  runGuarded(failure_, [this, &live] { func_(argument_.release(), coreProgressSink, live.progressContext()); });
}

}  // namespace
