// One callCoreProcess call: a thread of the addon's pool (core_pool.h) where
// its environment chose it, else a work item on Node's worker pool, runs the
// core's process function, coreProgressSink takes the texts that the core's threads
// report, and one thread-safe function carries them, in batches, to the
// JavaScript thread, and then the completion.
//
// Threads: run() on one pool thread; coreProgressSink on any of the core's,
// through a live progressContext, touching only the worker's PostStack and
// waking its thread-safe function (napi_call_threadsafe_function, the one
// Node-API call off the JavaScript thread); the rest (queue, complete, wake,
// finalize, and so the State) on the JavaScript thread. The worker holds the
// core until it is deleted.
#pragma once

#include <napi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "call_cell.h"
#include "core_contract.h"
#include "core_guard.h"
#include "core_library.h"
#include "core_pool.h"
#include "js_callback.h"
#include "js_error.h"
#include "napi_helpers.h"
#include "post_stack.h"
#include "progress_context.h"

namespace {

// One progress text, copied with its terminating NUL right behind the
// header, into a block of `capacity` bytes. Blocks of short texts are made
// in a few sizes, so that one handed back fits most texts after it.
struct ProgressItem {
  ProgressItem* next;
  size_t length;
  size_t capacity;
  char* text() { return reinterpret_cast<char*>(this + 1); }

  static constexpr size_t kSizeStep = 32;
  static constexpr size_t kMaxReused = 512;  // larger blocks are freed, not handed back

  static size_t capacityFor(size_t length) noexcept {
    const size_t bytes = sizeof(ProgressItem) + length + 1;
    return bytes > kMaxReused ? bytes : (bytes + kSizeStep - 1) / kSizeStep * kSizeStep;
  }
  bool reusable() const { return capacity <= kMaxReused; }

  // A copy of `text` in `spare` when it fits there, else in a new block;
  // null when none can be had.
  static ProgressItem* copyOf(const char* text, ProgressItem* spare) noexcept {
    const size_t length = std::strlen(text);
    const size_t needed = sizeof(ProgressItem) + length + 1;
    ProgressItem* item = spare;
    if (item != nullptr && item->capacity < needed) {
      std::free(item);
      item = nullptr;
    }
    if (item == nullptr) {
      const size_t capacity = capacityFor(length);
      item = static_cast<ProgressItem*>(std::malloc(capacity));
      if (item == nullptr) return nullptr;
      item->capacity = capacity;
    }
    item->next = nullptr;
    item->length = length;
    std::memcpy(item->text(), text, length + 1);
    return item;
  }
};

// Texts posted by any number of core threads, taken in batches by the
// JavaScript thread; a core thread never waits for it.
using ProgressStack = PostStack<ProgressItem>;

// The delivery machinery of one process call: the stack the core's threads
// post to, the reversal of what is taken from it into arrival order, the
// queue of texts waiting for JavaScript, the recycler of delivered blocks,
// and the slice budget the JavaScript thread spends on them.
//
// Backpressure, every setting in one place:
//   kSliceBudget        time one slice (a wake-up, or a setImmediate after a
//                       yield) may spend on texts before the event loop gets
//                       its turn (CoreProcessWorker::yieldTurn)
//   kScopeTexts         texts per handle scope and context switch; the clock
//                       is read once per scope
//   kReversalStep       texts reversed between looks at the clock
//   ProgressItem::kMaxReused, kSizeStep   the largest block handed back for
//                       reuse, and the sizes blocks are made in
//   Recycler::kMaxBack  blocks at most waiting for the sink to use again
//                       (post_stack.h)
//   highWaterMark       the package's option (lib/api.js): texts that wait
//                       in JavaScript for a busy loop, beyond which the
//                       async iterable ends with ERR_VESK_TOO_MANY_TEXTS
// The stack itself has no bound: a core thread never waits, so a core that
// posts faster than JavaScript takes costs memory, not time.
//
// Threads: copy() and push() on any of the core's threads; the rest on the
// JavaScript thread.
class ProgressDelivery {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSliceBudget{4};
  static constexpr size_t kScopeTexts = 64;
  static constexpr size_t kReversalStep = 4096;

  // A copy of `text`, in a block handed back when one is there; null when
  // none can be had.
  ProgressItem* copy(const char* text) noexcept {
    return ProgressItem::copyOf(text, recycler_.take());
  }
  // True when the JavaScript thread had settled, and so needs a wake-up.
  bool push(ProgressItem* item) noexcept { return stack_.push(item); }

  // The next texts in posting order, or false when none was posted. A
  // backlog taken from the stack is reversed a part at a time, each part
  // counted against the slice.
  bool next(Clock::time_point until) {
    if (pending_.front() != nullptr) return true;
    if (reversing_.idle()) {
      ProgressItem* taken = stack_.takeNewestFirst();
      if (taken == nullptr) return false;
      reversing_.start(taken);
    }
    while (!reversing_.step(kReversalStep)) {
      if (Clock::now() >= until) return false;
    }
    reversing_.finishInto(pending_);
    return true;
  }
  bool hasPending() const { return pending_.front() != nullptr; }
  ProgressItem* pop() { return pending_.pop(); }
  // Texts are taken and not yet delivered (pending, or half reversed).
  bool holdsTaken() const { return pending_.front() != nullptr || !reversing_.idle(); }
  // True once the stack has settled (PostStack): the next text posts a wake-up.
  bool settle() { return stack_.settle(); }

  // Frees every text: half reversed, still on the stack, or queued.
  void freeTexts() {
    reversing_.drop([](ProgressItem* item) { std::free(item); });
    reversing_.start(stack_.takeNewestFirst());
    reversing_.drop([](ProgressItem* item) { std::free(item); });
    freeItems(pending_.front());
    pending_ = TakenQueue<ProgressItem>();
  }
  // Frees the blocks kept for reuse.
  void dropRecycled() {
    recycler_.drop([](ProgressItem* item) { std::free(item); });
  }

  // The slice budget, counted over wake-ups (CoreProcessWorker::deliverSlice).
  Clock::time_point sliceEnd(Clock::time_point start) const {
    return start + (kSliceBudget - spent_);
  }
  void spend(Clock::duration time) { spent_ += time; }
  void newSlice() { spent_ = Clock::duration::zero(); }

  // The items one batch has delivered: handed back to the posters as one
  // list at the batch's end while the recycler has room, else freed.
  class Handled {
   public:
    explicit Handled(Recycler<ProgressItem>& recycler) : recycler_(recycler) {}
    Handled(const Handled&) = delete;
    Handled& operator=(const Handled&) = delete;
    ~Handled() {
      if (recycler_.hasRoom(count_)) {
        recycler_.giveBack(first_, last_, count_);
      } else {
        freeItems(first_);
      }
    }
    void add(ProgressItem* item) {
      if (!item->reusable()) {
        std::free(item);
        return;
      }
      item->next = first_;
      first_ = item;
      if (last_ == nullptr) last_ = item;
      ++count_;
    }

   private:
    Recycler<ProgressItem>& recycler_;
    ProgressItem* first_ = nullptr;
    ProgressItem* last_ = nullptr;
    size_t count_ = 0;
  };
  Recycler<ProgressItem>& recycler() { return recycler_; }

 private:
  static void freeItems(ProgressItem* item) {
    while (item != nullptr) {
      ProgressItem* next = item->next;
      std::free(item);
      item = next;
    }
  }

  ProgressStack stack_;
  Recycler<ProgressItem> recycler_;       // blocks of delivered texts, for the sink to use again
  TakenQueue<ProgressItem> pending_;      // taken from the stack, not yet delivered
  PartReversal<ProgressItem> reversing_;  // taken from the stack, being put in order
  Clock::duration spent_{};               // on texts since the last yield
};

// How the texts cross: only a post that finds the JavaScript thread settled
// posts a wake-up, and each wake-up delivers texts for one slice of time;
// what is left waits for the next turn of the event loop. The completion
// comes once the core has returned and the texts it posted are delivered;
// the function's finalizer, which frees the call, waits for its two holders:
// the JavaScript side, and the sink calls still inside when the core
// function returned (the late callers: the last of them to leave releases
// their hold, through LiveCallTable), so that the call's memory stays as
// long as one of them can touch it, and no longer.
class CoreProcessWorker {
 public:
  CoreProcessWorker(CoreRef core, CoreProcessFunc func, ArgumentBlock argument)
      : core_(std::move(core)), func_(func), argument_(std::move(argument)) {}
  CoreProcessWorker(const CoreProcessWorker&) = delete;
  CoreProcessWorker& operator=(const CoreProcessWorker&) = delete;

  ~CoreProcessWorker() {
    if (ticket_) ticket_->call = nullptr;  // a resume still held by a setImmediate reaches nothing
    unlinkCall(link_);
    delivery_.freeTexts();
    delivery_.dropRecycled();
    if (work_ != nullptr) napi_delete_async_work(env_, work_);
  }

  CallCell& cell() { return cell_; }
  // The export's name, for the Error of a failed call (CallCell::kCodedFailures)
  // and the line that names calls left inside the core.
  void setName(std::u16string_view name) { name_.assign(name); }

  // A text from coreProgressSink, on whatever thread of the core. A text
  // that cannot be copied is dropped: nothing may be thrown back into the core.
  // Nothing is kept for a call that its caller gave up.
  void post(const char* text) noexcept {
    if (cell_.aborted()) return;
    ProgressItem* item = delivery_.copy(text);
    if (item == nullptr) {
      textLost_.store(true, std::memory_order_relaxed);  // fails the completion
      return;
    }
    // A refused wake-up leaves the text on the stack for the finalizer.
    if (delivery_.push(item)) napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking);
  }

  // Takes ownership of itself once queued: it deletes itself after completing.
  static void queue(napi_env env, std::unique_ptr<CoreProcessWorker> call, napi_value onProgress,
                    napi_value onComplete, napi_value resourceName) {
    call->env_ = env;
    // The work item and the function share the call's resource, so that
    // every hook that sees one of them sees the same call.
    const napi_value resource = call->context_.open(env, resourceName);
    call->onProgress_ = call->context_.hold(onProgress);
    call->onComplete_ = call->context_.hold(onComplete);
    if (napi_create_threadsafe_function(env, nullptr, resource, resourceName, 0, kHolders,
                                        call.get(), finalize, call.get(), wake,
                                        &call->tsfn_) != napi_ok) {
      throwLastError(env);
    }
    // Where no thread of the addon's can be had, Node's pool takes the call.
    corepool::CompletionChannel* channel = envState(Napi::Env(env)).coreChannel();
    if (channel == nullptr || !call->queueOnCorePool(env, channel)) {
      if (napi_create_async_work(env, resource, resourceName, execute, complete, call.get(),
                                 &call->work_) != napi_ok ||
          napi_queue_async_work(env, call->work_) != napi_ok) {
        Napi::Error error = Napi::Error::New(env);
        // The finalizer owns the call from here and deletes it without callbacks.
        call->state_ = State::kAbandoned;
        napi_release_threadsafe_function(call.release()->tsfn_, napi_tsfn_abort);
        throw error;
      }
    }
    call->link_.call = call.get();
    call->link_.envEnded = [](void* ended) { static_cast<CoreProcessWorker*>(ended)->envEnded(); };
    envState(Napi::Env(env)).add(call->link_);
    (void)call.release();  // the pool's or the work item's now
  }

 private:
  // Where the call is in its life; changed only on the JavaScript thread, by
  // queue() (Abandoned) and by the callbacks named. Progress is delivered in
  // Running and Completed.
  enum class State {
    kRunning,    // queued, or its core function runs: the sink may post
    kCompleted,  // complete(): the core has returned; wake() drains what is left
    kReleased,   // complete() or wake(): completed, and the JavaScript side's hold released;
                 // finalize() deletes
    kOrphaned,   // finalize() while Running (the environment ended): complete() deletes
    kAbandoned,  // never queued: finalize() deletes without a callback
  };

  using Clock = ProgressDelivery::Clock;

  static void execute(napi_env, void* data) { static_cast<CoreProcessWorker*>(data)->run(); }

  // On a thread of the addon's own, with no work item; false where none can
  // be had. Where the call leaves the loop to its caller, so do its texts.
  bool queueOnCorePool(napi_env env, corepool::CompletionChannel* channel) {
    job_.owner = this;
    job_.run = [](void* owner) { static_cast<CoreProcessWorker*>(owner)->run(); };
    job_.complete = [](void* owner, napi_env env) { complete(env, napi_ok, owner); };
    job_.cancel = [](void* owner, napi_env env) { complete(env, napi_cancelled, owner); };
    job_.kind = "callCoreProcess";
    job_.name = name_;
    job_.process = true;
    job_.holdsLoop = (cell_.flags() & CallCell::kCallerHoldsLoop) == 0;
    if (!corepool::thePool().queue(channel, &job_, true)) return false;
    if (!job_.holdsLoop) napi_unref_threadsafe_function(env, tsfn_);
    channel->started(job_);
    return true;
  }

  void run();  // below coreProgressSink, which it hands to the core

  static void complete(napi_env env, napi_status status, void* data) {
    auto* call = static_cast<CoreProcessWorker*>(data);
    if (EnvState* state = liveEnvState(env)) state->noteIfStopped(env);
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
    // (While a slice is due from setImmediate, that slice releases it.)
    if (napi_call_threadsafe_function(call->tsfn_, nullptr, napi_tsfn_nonblocking) != napi_ok &&
        !call->yielding_) {
      call->release();
    }
  }

  // Every text posted so far, for one slice of time. Node runs each wake-up
  // as one callback, so ticks and microtasks that progress callbacks queue
  // run after the slice. The texts taken from the stack wait in delivery_;
  // no environment while it is torn down.
  static void wake(napi_env env, napi_value, void* context, void*) {
    auto* call = static_cast<CoreProcessWorker*>(context);
    if (env == nullptr || call->state_ == State::kReleased || call->yielding_) return;
    call->deliverSlice(env);
  }

  // A slice's budget is counted over wake-ups, not per wake-up: a core that
  // posts a little slower than the texts are delivered drains the stack over
  // and over, and Node runs up to a thousand of those wake-ups in one go, so
  // a budget of each would hold the event loop for as many slices. Time
  // spent since the last yield counts against the next, whichever turn of
  // the loop it was in; at worst that yields once more than needed.
  //
  // The slice ends drained only once the stack has settled (PostStack): from
  // then on the next text posts a wake-up. Texts posted while it drained are
  // taken in the same slice, without one.
  void deliverSlice(napi_env env) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point until = delivery_.sliceEnd(start);
    bool settled = false;
    do {
      deliver(env, until);
      if (delivery_.holdsTaken()) break;
      settled = delivery_.settle();
    } while (!settled && Clock::now() < until);
    delivery_.spend(Clock::now() - start);
    if (!settled) {
      yieldTurn(env);
      return;
    }
    // Drained: once the core has returned nothing more can come.
    if (state_ == State::kCompleted) release();
  }

  // Texts are left after a slice: the next slice comes from setImmediate, so
  // that timers and I/O run first. Another wake-up would not do: Node runs up
  // to a thousand of a function's wake-ups in one go. It is the setImmediate
  // of the module's start (EnvState), not the global of the moment, which a
  // test's fake timers replace and never run. Without one, and where it
  // calls back before it returns (a polyfill), the next wake-up is posted
  // instead. No wake-up is delivered, nor the function released, until the
  // next slice has begun.
  void yieldTurn(napi_env env) {
    if (yieldToImmediate(env)) return;
    napi_value ignored = nullptr;
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_get_and_clear_last_exception(env, &ignored);
    }
    delivery_.newSlice();  // that wake-up begins the next slice
    if (napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking) != napi_ok &&
        state_ == State::kCompleted) {
      release();
    }
  }

  // What a resume function handed to setImmediate reaches: its call, once.
  // A setImmediate that is not Node's may call it twice, or long after the
  // call has ended; the function's finalizer frees its hold.
  struct YieldTicket {
    CoreProcessWorker* call;
  };
  using TicketHold = std::shared_ptr<YieldTicket>;

  // Whether the next slice is due from setImmediate.
  bool yieldToImmediate(napi_env env) {
    const EnvState* state = liveEnvState(env);
    const napi_value immediate = state != nullptr ? state->setImmediate(env) : nullptr;
    napi_value global = nullptr;
    napi_value resume = nullptr;
    auto hold = std::make_unique<TicketHold>(std::make_shared<YieldTicket>(YieldTicket{this}));
    if (immediate == nullptr || napi_get_global(env, &global) != napi_ok ||
        napi_create_function(env, "resumeProgress", NAPI_AUTO_LENGTH, resumeSlice, hold.get(),
                             &resume) != napi_ok ||
        napi_add_finalizer(env, resume, hold.get(), dropTicket, nullptr, nullptr) != napi_ok) {
      return false;
    }
    if (ticket_) ticket_->call = nullptr;
    ticket_ = *hold.release();  // the finalizer's now
    yielding_ = true;
    inYield_ = true;
    resumedEarly_ = false;
    const bool scheduled = callIfFunction(env, global, immediate, 1, &resume) != nullptr;
    inYield_ = false;
    if (scheduled && !resumedEarly_) return true;
    yielding_ = false;
    return false;
  }

  static void dropTicket(napi_env, void* data, void*) { delete static_cast<TicketHold*>(data); }

  static napi_value resumeSlice(napi_env env, napi_callback_info info) {
    void* data = nullptr;
    if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok || data == nullptr)
      return nullptr;
    YieldTicket& ticket = **static_cast<TicketHold*>(data);
    CoreProcessWorker* call = ticket.call;
    ticket.call = nullptr;
    if (call == nullptr) return nullptr;  // called again, or after its call ended
    if (call->inYield_) {
      // Called back at once, inside yieldToImmediate: a slice begun here
      // would nest in the one that yields; a wake-up brings it instead.
      call->resumedEarly_ = true;
      return nullptr;
    }
    call->yielding_ = false;
    call->delivery_.newSlice();
    if (call->state_ != State::kReleased) call->deliverSlice(env);
    return nullptr;
  }

  // The JavaScript side is done: the completion comes now, whatever late
  // callers still do, and the function no longer keeps the loop alive
  // (a core thread stopped inside the sink must not keep the process).
  void release() {
    state_ = State::kReleased;
    completeOnce(env_);
    napi_unref_threadsafe_function(env_, tsfn_);
    napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
  }

  void completeOnce(napi_env env) {
    if (completed_ || status_ == napi_cancelled) return;
    completed_ = true;
    deliver(env, Clock::time_point::max());
    completeInJs(env);
  }

  // The function's two holders: the JavaScript side, and the late callers.
  static constexpr size_t kHolders = 2;

  // The late callers' hold, released once: by the last of them to leave
  // (LiveCallTable's lastLeft), or by run() for a call that never became
  // live. Not once the function is being finalized.
  static void lateCallersLeft(CoreProcessWorker* call) { call->releaseLateHold(); }
  void releaseLateHold() {
    const std::lock_guard<std::mutex> lock(lateHoldLock_);
    if (lateHoldGone_) return;
    lateHoldGone_ = true;
    napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
  }
  // In the finalizer: whether the late callers' hold was still held (the
  // environment is ending, and the host finalizes the function regardless).
  bool endLateHold() {
    const std::lock_guard<std::mutex> lock(lateHoldLock_);
    const bool held = !lateHoldGone_;
    lateHoldGone_ = true;
    return held;
  }

  static void finalize(napi_env env, void* data, void*) {
    auto* call = static_cast<CoreProcessWorker*>(data);
    if (call->state_ == State::kAbandoned) {
      delete call;
      return;
    }
    const bool ending = call->endLateHold();
    if (call->state_ == State::kRunning) {
      // The environment is ending while the core still runs: from here on
      // the sink copies and posts nothing, and the completion hook deletes
      // the call once the core has returned.
      call->state_ = State::kOrphaned;
      call->refuseTexts();
      return;
    }
    // Late callers may still be inside: none may reach the call once it is freed.
    if (ending) call->refuseTexts();
    call->completeOnce(env);
    call->end();
  }

  // The environment's cleanup hook: no more texts are copied for the call,
  // and those copied so far are freed, as are the blocks kept for reuse. The
  // call itself waits for the host to complete it, if it does.
  void envEnded() {
    refuseTexts();
    cell_.endEnvironment();
    delivery_.freeTexts();
    if (!stuckSink_) delivery_.dropRecycled();
  }

  // Deletes the call, unless a sink call may still be inside it (a core
  // thread stopped in one past LiveCallTable's wait as the environment
  // ended): it is then kept, a small leak rather than memory freed under
  // that thread.
  void end() {
    if (!stuckSink_) delete this;
  }

  // On the JavaScript thread, as the environment ends: no sink call gets in
  // after this returns, none is inside, and none will release the late
  // callers' hold. Races run() making the call live: each sees the other's
  // write (both sequentially consistent), and at least one refuses.
  void refuseTexts() {
    refused_.store(true, std::memory_order_seq_cst);
    void* progressContext = progressContext_.load(std::memory_order_seq_cst);
    if (progressContext != nullptr && !LiveCallTable::disown(progressContext)) stuckSink_ = true;
  }

  void deliver(napi_env env, Clock::time_point until) {
    while (!droppedAsGivenUp() && Clock::now() < until && delivery_.next(until)) {
      bool goOn = false;
      auto batch = [this, &goOn](napi_env inner) { goOn = deliverBatch(inner); };
      runInContext(env, context_, batch);
      if (!goOn) return;
    }
  }

  // Up to ProgressDelivery::kScopeTexts of the pending texts, in one handle scope and, through
  // runInContext, one callback of the call's context; false when no scope
  // could be opened or the call was given up.
  bool deliverBatch(napi_env env) {
    const DeliveryScope scope(env);
    if (!scope) return false;
    ProgressDelivery::Handled handled(delivery_.recycler());
    for (size_t i = 0; i < ProgressDelivery::kScopeTexts && delivery_.hasPending(); ++i) {
      // Read before every text: the progress callback itself may give the call up.
      if (droppedAsGivenUp()) return false;
      ProgressItem* item = delivery_.pop();
      napi_value args[2] = {nullOf(env), nullptr};
      if (textOrFailure(env, "progress text", item->text(), item->length, &args[1], undelivered_)) {
        callPlain(env, onProgress_, 2, args);
      }
      handled.add(item);
    }
    return true;
  }

  // A call given up (its cell set) gets no more texts: those held are freed.
  bool droppedAsGivenUp() {
    if (!cell_.aborted()) return false;
    delivery_.freeTexts();
    return true;
  }

  // The work step's failure, else the first text that was lost: a call
  // whose texts did not all arrive fails.
  const FailureText& outcome() const {
    if (failure_.text() == nullptr && textLost_.load(std::memory_order_relaxed)) return kTextLost;
    return failure_.text() != nullptr ? failure_ : undelivered_;
  }

  void completeInJs(napi_env env) {
    const DeliveryScope scope(env);
    if (!scope) return;
    const char* failure = outcome().text();
    if (failure == nullptr) {
      napi_value args[2] = {nullOf(env), nullptr};
      if (detachedString(env, "ok", 2, &args[1]))
        callInContext(env, context_, onComplete_, 2, args);
    } else if ((cell_.flags() & CallCell::kCodedFailures) != 0) {
      completeWithError(env);
    } else {
      // The failure form: one string, the error's text.
      napi_value text = nullptr;
      if (detachedString(env, failure, std::strlen(failure), &text))
        callInContext(env, context_, onComplete_, 1, &text);
    }
  }

  // The coded failure form: the Error alone, with the code the failure was
  // recorded with and the export's name, as callCoreAsync's callback gets it.
  void completeWithError(napi_env env) {
    const FailureText& failure = outcome();
    napi_value name = nullptr;
    if (napi_create_string_utf16(env, name_.data(), name_.size(), &name) != napi_ok) name = nullptr;
    napi_value error = codedError(env, failure.code(), failure.text(), name);
    if (error == nullptr) {
      reportUncaught(env);
      return;
    }
    callInContext(env, context_, onComplete_, 1, &error);
  }

  CoreRef core_;  // keeps the library loaded until the call has ended
  CoreProcessFunc func_;
  ArgumentBlock argument_;
  FailureText failure_;
  CallCell cell_;
  std::u16string name_;
  FailureText undelivered_;  // a text that could not become a string; JavaScript thread only
  std::atomic<bool> textLost_{false};  // a text that could not be copied
  ProgressDelivery delivery_;          // the texts on their way to JavaScript
  napi_env env_ = nullptr;
  CallLink link_;
  CallContext context_;  // the callCoreProcess call's, for every callback
  napi_async_work work_ = nullptr;
  corepool::PoolJob job_;  // on the addon's pool, instead of work_
  napi_threadsafe_function tsfn_ = nullptr;
  napi_ref onProgress_ = nullptr;  // both held by context_
  napi_ref onComplete_ = nullptr;
  napi_status status_ = napi_ok;  // the work item's, once it has completed
  State state_ = State::kRunning;
  // The live handle, once run() has one; refused_ once texts are refused.
  std::atomic<void*> progressContext_{nullptr};
  std::atomic<bool> refused_{false};
  std::mutex lateHoldLock_;    // orders releaseLateHold() and the finalizer
  bool lateHoldGone_ = false;  // under lateHoldLock_
  bool completed_ = false;     // completeOnce() has run
  bool stuckSink_ = false;     // refuseTexts(): one was, past the wait
  bool yielding_ = false;      // a setImmediate will deliver the next slice
  bool inYield_ = false;       // inside yieldToImmediate's call of setImmediate
  bool resumedEarly_ = false;  // that call called back before it returned
  TicketHold ticket_;          // the resume handed to setImmediate last

  static const FailureText kTextLost;
};

const FailureText CoreProcessWorker::kTextLost = [] {
  FailureText lost;
  lost.set(failure::kNoMemory);
  return lost;
}();

// How long a sink call that is turned away waits before it returns.
constexpr std::chrono::milliseconds kRefusedPause{1};

// The core may call this from any of its threads, at any rate, while its
// process function runs; a text that comes later, or with a context that is
// not a running call's, is dropped, and its caller waits a moment: a faulty
// core's threads that go on calling in a tight loop after the return would
// otherwise take the processor from the threads that deliver the call's
// texts and its completion. A call whose environment is ending while its
// core function runs drops its texts without the wait, so that it returns
// as soon as it would have.
void coreProgressSink(void* progressContext, const char* text) noexcept {
  if (text == nullptr) return;
  {
    const LiveCallTable::Entry entry(progressContext);
    if (CoreProcessWorker* call = entry.call()) {
      call->post(text);
      return;
    }
  }
  if (!LiveCallTable::disownedWhileRunning(progressContext))
    std::this_thread::sleep_for(kRefusedPause);
}

void CoreProcessWorker::run() {
  if (refusedBeforeStart(cell_, argument_, failure_)) {
    releaseLateHold();  // no sink call can come
    return;
  }
  const LiveCall live(this, lateCallersLeft);
  if (!live) {
    failure_.set(failure::kTooManyCalls);
    releaseLateHold();
    return;
  }
  progressContext_.store(live.progressContext(), std::memory_order_seq_cst);
  // Refused before the handle was there to see: no sink call has it yet.
  if (refused_.load(std::memory_order_seq_cst)) LiveCallTable::disown(live.progressContext());
  // The block is the core's now.
  runGuarded(failure_, [this, &live] {
    func_(argument_.release(), coreProgressSink, live.progressContext());
  });
}

}  // namespace
