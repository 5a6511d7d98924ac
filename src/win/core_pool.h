// The addon's own pool for core calls, beside Node's worker pool: a core
// call that hangs, or a process call that runs for the app's whole life,
// then holds one of the addon's threads, never one of the pool that Node's
// fs, dns, zlib and crypto work shares. An environment opts in (usePool);
// the calls of one that does not keep going to Node's pool.
//
// Two lanes: text calls (callCoreAsync) run on up to `size` threads, in the
// order they were queued; process calls (callCoreProcess) get a thread each,
// the lane growing up to kProcessCeiling threads (as many process calls as
// can run at once, LiveCallTable) so that a long-lived one never waits
// behind another. The threads are detached and never joined: the process
// may end while one is inside the core.
//
// Completions go back through one CompletionChannel per environment: a
// thread that finishes a call appends it to its environment's list and, in
// Node.js, only the first of a batch wakes the JavaScript thread, whose one
// wake-up then completes every call on the list (elsewhere each has a
// wake-up of its own, see Waker::coalesces).
//
// Threads: the lanes' threads run PoolJob::run and nothing else of the
// addon's; the JavaScript thread of each environment queues, completes and
// ends its calls. CorePool::lock_ guards the lanes, each channel's lock_ what
// it holds (taken inside the pool's where both are); neither is held while a
// core function or JavaScript runs. A lane's thread takes the pool's lock
// once a call and the channel's twice, the JavaScript thread the pool's
// once a call and the channel's once a batch: completions never wait for
// the lock that queues calls.
#pragma once

#include <napi.h>

#ifndef _WIN32
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "pool_queue.h"
#include "utf8.h"

namespace {

namespace corepool {

using Clock = std::chrono::steady_clock;

class CompletionChannel;

// One call on the pool, embedded in its worker. The functions are the
// worker's; each runs on the thread named.
struct PoolJob {
  void* owner = nullptr;
  void (*run)(void* owner) = nullptr;                     // a lane's thread: the core call
  void (*complete)(void* owner, napi_env env) = nullptr;  // JavaScript thread, after run
  // JavaScript thread, as the environment ends: the call never ran, or its
  // result can no longer be delivered; it ends without a callback. A call
  // still inside the core then is left to its thread and kept with the
  // orphans (call_links.h): a small leak rather than memory freed under it.
  void (*cancel)(void* owner, napi_env env) = nullptr;
  const char* kind = "";     // "callCoreAsync" or "callCoreProcess", for the exit line
  bool process = false;      // on the process lane
  bool holdsLoop = true;     // while pending, the loop stays alive
  std::u16string_view name;  // the export's, owned by the worker

  // Guarded by the pool's lock on a lane, by the channel's after.
  PoolJob* next = nullptr;  // in a lane's queue or the channel's done list
  PoolJob* prev = nullptr;  // with next2: in the channel's list of calls inside the core
  PoolJob* next2 = nullptr;
  CompletionChannel* channel = nullptr;
  Clock::time_point entered{};
};

// A FIFO of jobs linked through `next`.
struct JobQueue {
  PoolJob* head = nullptr;
  PoolJob* tail = nullptr;
  void push(PoolJob* job) {
    job->next = nullptr;
    (tail != nullptr ? tail->next : head) = job;
    tail = job;
  }
  PoolJob* pop() {
    PoolJob* job = head;
    if (job != nullptr) {
      head = job->next;
      if (head == nullptr) tail = nullptr;
      job->next = nullptr;
    }
    return job;
  }
  // Moves every job of `channel` to `out`, keeping the order of both.
  void takeOf(const CompletionChannel* channel, JobQueue& out) {
    JobQueue kept;
    while (PoolJob* job = pop()) (job->channel == channel ? out : kept).push(job);
    *this = kept;
  }
};

std::string utf8Of(std::u16string_view units) {
  std::string out(units.size() * 3 + 1, '\0');
  const char* end = encodeUtf8(units.data(), units.size(), &out[0]);
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

// A number from the environment, or `fallback` when it is unset or no
// whole number within [low, high].
long environmentNumber(const char* name, long fallback, long low, long high) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == 0 && value >= low && value <= high ? value : fallback;
}

class CorePool;
CorePool& thePool();

// The host's libuv, where the host is Node.js: an async handle wakes the
// loop, and its callback runs outside any callback scope, so that each call's
// callback gets its own, ticks and microtasks drained before the next (a
// thread-safe function's wake-up runs as one callback). Looked up once, in
// the main program, as pool_queue.h looks up uv_queue_work.
namespace uv {
using AsyncCallback = void (*)(void* handle);
using CloseCallback = void (*)(void* handle);
struct Functions {
  int (*asyncInit)(void* loop, void* handle, AsyncCallback callback) = nullptr;
  int (*asyncSend)(void* handle) = nullptr;
  void (*ref)(void* handle) = nullptr;
  void (*unref)(void* handle) = nullptr;
  void (*close)(void* handle, CloseCallback callback) = nullptr;
  explicit operator bool() const { return asyncInit && asyncSend && ref && unref && close; }
};
constexpr int kAsyncHandleType = 1;  // UV_ASYNC, for uv_handle_size
constexpr std::size_t kHandleBytes = 256;

const Functions& host() {
  static const Functions found = [] {
    Functions f;
    HMODULE host = GetModuleHandleA(nullptr);
    if (host == nullptr) return f;
    auto size = pool::hostFunction<std::size_t (*)(int)>(host, "uv_handle_size");
    if (size == nullptr || size(kAsyncHandleType) > kHandleBytes) return f;
    f.asyncInit = pool::hostFunction<decltype(f.asyncInit)>(host, "uv_async_init");
    f.asyncSend = pool::hostFunction<decltype(f.asyncSend)>(host, "uv_async_send");
    f.ref = pool::hostFunction<decltype(f.ref)>(host, "uv_ref");
    f.unref = pool::hostFunction<decltype(f.unref)>(host, "uv_unref");
    f.close = pool::hostFunction<decltype(f.close)>(host, "uv_close");
    return f;
  }();
  return found;
}
}  // namespace uv

// How the pool's threads wake one environment's JavaScript thread: an async
// handle of the host's libuv where there is one to use (Node.js), else a
// thread-safe function. Either is unreferenced unless a call holds the loop.
class Waker {
 public:
  using Drain = void (*)(napi_env env, void* data);

  // On the JavaScript thread; false when neither can be made.
  bool open(napi_env env, void* loop, Drain drain, void* data) {
    env_ = env;
    drain_ = drain;
    data_ = data;
    if (loop != nullptr && uv::host()) {
      handle_ = new Handle();
      handle_->waker = this;
      if (uv::host().asyncInit(loop, handle_->storage, onAsync) == 0) {
        uv::host().unref(handle_->storage);
        return true;
      }
      delete handle_;
      handle_ = nullptr;
    }
    napi_value name = nullptr;
    if (napi_create_string_latin1(env, "vesksdk:pool", NAPI_AUTO_LENGTH, &name) != napi_ok ||
        napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, this,
                                        onCall, &tsfn_) != napi_ok) {
      return false;
    }
    napi_unref_threadsafe_function(env, tsfn_);
    return true;
  }
  // Any thread, until close().
  void post() {
    if (handle_ != nullptr) {
      uv::host().asyncSend(handle_->storage);
    } else {
      napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking);
    }
  }
  // Whether one wake-up may complete many calls. A thread-safe function's
  // wake-up runs as one callback, whose ticks and microtasks would run only
  // after all of them: there each completion has a wake-up of its own.
  bool coalesces() const { return handle_ != nullptr; }
  // The JavaScript thread.
  void hold(bool held) {
    if (handle_ != nullptr) {
      (held ? uv::host().ref : uv::host().unref)(handle_->storage);
    } else if (held) {
      napi_ref_threadsafe_function(env_, tsfn_);
    } else {
      napi_unref_threadsafe_function(env_, tsfn_);
    }
  }
  // The JavaScript thread, as the environment ends: no post() after this.
  void close() {
    if (handle_ != nullptr) {
      handle_->waker = nullptr;
      uv::host().close(handle_->storage,
                       [](void* handle) { delete reinterpret_cast<Handle*>(handle); });
      handle_ = nullptr;
    } else if (tsfn_ != nullptr) {
      napi_release_threadsafe_function(tsfn_, napi_tsfn_abort);
      tsfn_ = nullptr;
    }
  }

 private:
  struct Handle {
    alignas(16) unsigned char storage[uv::kHandleBytes];
    Waker* waker = nullptr;
  };
  static_assert(offsetof(Handle, storage) == 0, "libuv's handle is the Handle's start");

  static void onAsync(void* handle) {
    Waker* waker = reinterpret_cast<Handle*>(handle)->waker;
    if (waker != nullptr) waker->drain_(waker->env_, waker->data_);
  }
  static void onCall(napi_env env, napi_value, void* context, void*) {
    auto* waker = static_cast<Waker*>(context);
    if (env != nullptr)
      waker->drain_(env, waker->data_);  // null: torn down; the hook cancels the calls
  }

  napi_env env_ = nullptr;
  Drain drain_ = nullptr;
  void* data_ = nullptr;
  Handle* handle_ = nullptr;
  napi_threadsafe_function tsfn_ = nullptr;
};

// One environment's way back from the pool: the calls it has queued, those
// inside the core, and those whose completion waits for the JavaScript
// thread, which one thread-safe function wakes. Made by the environment's
// first call on the pool; ended by its cleanup hook, and freed once no call
// of it is left on a lane.
class CompletionChannel {
 public:
  // `loop` is the host's libuv loop where it is Node.js, else null.
  static CompletionChannel* open(napi_env env, void* loop);

  // JavaScript thread: a call queued, and one completed or cancelled. While
  // one that holds the loop is pending, the event loop stays alive, as for a
  // call on Node's pool; one whose caller holds the loop itself (the
  // package's, CallCell::kCallerHoldsLoop) lets the loop end without it.
  void started(const PoolJob& job) {
    if (job.holdsLoop && held_++ == 0) wake_.hold(true);
  }
  void finished(const PoolJob& job) {
    if (job.holdsLoop && --held_ == 0) wake_.hold(false);
  }

 private:
  friend class CorePool;
  CompletionChannel() = default;

  static void drain(napi_env env, void* data);
  static void ending(void* data);

  napi_env env_ = nullptr;
  Waker wake_;
  size_t held_ = 0;  // pending calls that hold the loop; JavaScript thread only
  // Calls on a lane or inside the core: the channel lives while any is. Up
  // under the pool's lock as a call is queued, down under the channel's.
  std::atomic<size_t> jobs_{0};
  std::mutex lock_;
  std::condition_variable returned_;  // a call has left the core after the end began
  // Guarded by lock_.
  JobQueue done_;
  bool wakePosted_ = false;
  bool ended_ = false;    // its environment's hook has begun: nothing more is posted
  bool settled_ = false;  // the hook is done: the last job's thread frees the channel
  PoolJob inside_;        // the head of the list of calls inside the core
  bool anyInside() const { return inside_.next2 != &inside_; }
};

class CorePool {
 public:
  // Text calls that run at once; process calls that run at once (one thread
  // each, as many as the progress table has slots).
  static constexpr size_t kDefaultSize = 4;
  static constexpr size_t kMaxSize = 1024;
  static constexpr size_t kProcessCeiling = 1024;
  static constexpr long kDefaultGraceMs = 1000;
  static constexpr long kMaxGraceMs = 3600L * 1000;
  // An idle thread of the process lane ends after this.
  static constexpr std::chrono::seconds kProcessIdle{10};

  CorePool()
      : graceMs_(environmentNumber("VESKSDK_EXIT_GRACE_MS", kDefaultGraceMs, 0, kMaxGraceMs)) {
    text_.limit =
        static_cast<size_t>(environmentNumber("VESKSDK_POOL_SIZE", kDefaultSize, 1, kMaxSize));
    process_.limit = kProcessCeiling;
    std::atexit(atExit);
#ifndef _WIN32
    std::at_quick_exit(atExit);  // Bun's process.exit() and uncaught exceptions end by quick_exit()
#endif
  }

  // Settings from usePool; zero leaves one as it is.
  void configure(size_t size, long graceMs) {
    std::lock_guard<std::mutex> guard(lock_);
    if (size != 0) text_.limit = size;
    if (graceMs >= 0) graceMs_ = graceMs;
    while (text_.threads < text_.limit && text_.queue.head != nullptr && startThread(text_)) {
    }
    text_.work.notify_all();  // those beyond a smaller size end
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(lock_);
    return text_.limit;
  }
  long graceMs() {
    std::lock_guard<std::mutex> guard(lock_);
    return graceMs_;
  }
  size_t threads() {
    std::lock_guard<std::mutex> guard(lock_);
    return text_.threads + process_.threads;
  }

  // JavaScript thread. False when no thread could take the call (none runs
  // and none can be started): the caller then fails it.
  bool queue(CompletionChannel* channel, PoolJob* job, bool process) {
    Lane& lane = process ? process_ : text_;
    std::lock_guard<std::mutex> guard(lock_);
    if (lane.idle <= lane.waiting.load(std::memory_order_relaxed) && lane.threads < lane.limit)
      startThread(lane);
    if (lane.threads == 0) return false;
    job->channel = channel;
    channel->jobs_.fetch_add(1, std::memory_order_relaxed);
    lane.queue.push(job);
    const size_t waiting = lane.waiting.fetch_add(1, std::memory_order_release) + 1;
    // Each spinning thread takes one queued call without the cost of a
    // wake-up; a call beyond them wakes a sleeping one.
    if (waiting > lane.spinning && lane.sleeping != 0) lane.work.notify_one();
    return true;
  }

  // unloadCore: the threads that wait for work end now, the others once
  // their call has returned; the next call starts them again.
  void stopIdle() {
    std::lock_guard<std::mutex> guard(lock_);
    ++stopGeneration_;
    text_.work.notify_all();
    process_.work.notify_all();
  }

  // The channel's cleanup hook, on its JavaScript thread: the calls not yet
  // started are cancelled, those inside are given the grace to return and
  // then left to their threads, and the channel lets go of the loop.
  void end(CompletionChannel* channel) {
    JobQueue cancelled;
    std::string still;
    long graceMs = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      text_.queue.takeOf(channel, cancelled);
      process_.queue.takeOf(channel, cancelled);
      for (PoolJob* job = cancelled.head; job != nullptr; job = job->next) {
        laneOf(job).waiting.fetch_sub(1, std::memory_order_relaxed);
        channel->jobs_.fetch_sub(1, std::memory_order_relaxed);
      }
      graceMs = graceMs_;
    }
    {
      std::unique_lock<std::mutex> guard(channel->lock_);
      channel->ended_ = true;
      const auto until = Clock::now() + std::chrono::milliseconds(graceMs);
      channel->returned_.wait_until(guard, until, [channel] { return !channel->anyInside(); });
      still = insideLine(*channel, "the environment ends");
      while (PoolJob* job = channel->done_.pop()) cancelled.push(job);
    }
    // No thread posts a wake-up once the channel has ended.
    channel->wake_.close();
    if (!still.empty()) printLine(still);
    while (PoolJob* job = cancelled.pop()) job->cancel(job->owner, channel->env_);
    bool last = false;
    {
      std::lock_guard<std::mutex> guard(channel->lock_);
      channel->settled_ = true;
      last = channel->jobs_.load(std::memory_order_relaxed) == 0;
    }
    if (last) delete channel;
  }

 private:
  struct Lane {
    JobQueue queue;
    std::condition_variable work;
    size_t limit = 0;
    size_t threads = 0;
    size_t idle = 0;      // threads spinning or sleeping for work
    size_t spinning = 0;  // of them, spinning
    size_t sleeping = 0;  // of them, waiting on `work`
    // Jobs queued: changed under the lock, read without it by spinning threads.
    std::atomic<size_t> waiting{0};
  };

  // How long a thread that has run out of work looks for more before it
  // sleeps: calls that come in quick succession then cost no wake-up each.
  static constexpr std::chrono::microseconds kSpin{50};

  // With the lock held, and held again on return: the next job, or null
  // when the thread is to end.
  PoolJob* nextJob(std::unique_lock<std::mutex>& guard, Lane& lane, unsigned long generation) {
    const bool lasting = &lane == &text_;
    const auto idleUntil = Clock::now() + kProcessIdle;
    bool spun = false;
    for (;;) {
      if (PoolJob* job = lane.queue.pop()) return job;
      if (generation != stopGeneration_ || lane.threads > lane.limit ||
          (!lasting && Clock::now() >= idleUntil)) {
        return nullptr;
      }
      if (!spun) {
        spun = true;
        ++lane.spinning;
        guard.unlock();
        // Only a thread that gets the lock at once takes the call: the others
        // go on looking rather than queue up on the lock behind it.
        const auto until = Clock::now() + kSpin;
        bool locked = false;
        while (!locked && Clock::now() < until) {
          locked = lane.waiting.load(std::memory_order_acquire) != 0 && guard.try_lock();
          if (!locked) std::this_thread::yield();
        }
        if (!locked) lockBriefly(guard);
        --lane.spinning;
        continue;
      }
      ++lane.sleeping;
      if (lasting) {
        lane.work.wait(guard);
      } else {
        lane.work.wait_until(guard, idleUntil);
      }
      --lane.sleeping;
      spun = false;
    }
  }

  Lane& laneOf(const PoolJob* job) { return job->process ? process_ : text_; }

  bool startThread(Lane& lane) {  // with the lock held
    try {
      std::thread(&CorePool::serve, this, &lane, stopGeneration_).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++lane.threads;
    return true;
  }

  void serve(Lane* lane, unsigned long generation) {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "vesk-core");
#endif
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      ++lane->idle;
      PoolJob* job = nextJob(guard, *lane, generation);
      --lane->idle;
      if (job == nullptr) break;
      lane->waiting.fetch_sub(1, std::memory_order_relaxed);
      runOne(guard, job);
      if (generation != stopGeneration_ || lane->threads > lane->limit) break;
    }
    --lane->threads;
  }

  // Called and left with the pool's lock held.
  void runOne(std::unique_lock<std::mutex>& guard, PoolJob* job) {
    CompletionChannel* channel = job->channel;
    {
      // Inside before the pool's lock goes, so that an ending environment,
      // which takes that lock first, either cancels the call or waits for it.
      std::lock_guard<std::mutex> inner(channel->lock_);
      job->entered = Clock::now();
      PoolJob& head = channel->inside_;
      job->prev = &head;
      job->next2 = head.next2;
      head.next2->prev = job;
      head.next2 = job;
    }
    guard.unlock();
    job->run(job->owner);
    if (returned(channel, job)) delete channel;
    lockBriefly(guard);
  }

  // Takes the lock as a lane's thread: a few tries first, so that the
  // JavaScript thread, which holds it only for a push, seldom finds a
  // sleeping waiter to wake as it lets go.
  static void lockBriefly(std::unique_lock<std::mutex>& guard) {
    for (int tries = 0; tries < 16; ++tries) {
      if (guard.try_lock()) return;
      std::this_thread::yield();
    }
    guard.lock();
  }

  // After the core has returned: the call joins the channel's completions,
  // unless its environment has ended. True when the channel is to be freed.
  static bool returned(CompletionChannel* channel, PoolJob* job) {
    std::lock_guard<std::mutex> guard(channel->lock_);
    job->prev->next2 = job->next2;
    job->next2->prev = job->prev;
    job->prev = job->next2 = nullptr;
    const bool last = channel->jobs_.fetch_sub(1, std::memory_order_relaxed) == 1;
    if (channel->ended_) {
      channel->returned_.notify_all();
      return last && channel->settled_;
    }
    channel->done_.push(job);
    if (!channel->wakePosted_ || !channel->wake_.coalesces()) {
      channel->wakePosted_ = true;
      // Never refused while the channel lives: the waker closes only as the
      // environment ends, after ended_ is set under this lock.
      channel->wake_.post();
    }
    return false;
  }

  // With the channel's lock held: its calls still inside the core, as one
  // line, or empty when none is.
  static std::string insideLine(const CompletionChannel& channel, const char* when);

  static void printLine(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  // At exit(): the main environment's calls that are still inside the core
  // get what is left of the grace, and are then named.
  static void atExit();

  friend class CompletionChannel;
  std::mutex lock_;
  Lane text_;
  Lane process_;
  long graceMs_;
  unsigned long stopGeneration_ = 0;
  std::vector<CompletionChannel*> open_;  // channels not yet ended, for the exit line
};

CorePool& thePool() {
  static CorePool& pool = *new CorePool();  // never destroyed: its threads may outlive exit
  return pool;
}

std::string CorePool::insideLine(const CompletionChannel& channel, const char* when) {
  const auto now = Clock::now();
  std::string list;
  size_t count = 0;
  for (const PoolJob* job = channel.inside_.next2; job != &channel.inside_; job = job->next2) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - job->entered).count();
    list += count++ == 0 ? "" : ", ";
    list += utf8Of(job->name) + " (" + job->kind + ", " + std::to_string(ms) + " ms)";
  }
  if (count == 0) return {};
  return "vesksdk: " + std::string(when) + " with " + std::to_string(count) +
         (count == 1 ? " call" : " calls") + " still inside the core, left to run there: " + list +
         "\n";
}

// On Windows a library's exit handlers run after every other thread has been
// stopped: none can return then, and one may have been stopped holding the
// lock, so the line is written only if the lock can be had, with no wait.
void CorePool::atExit() {
  CorePool& pool = thePool();
  std::unique_lock<std::mutex> guard(pool.lock_, std::defer_lock);
#ifdef _WIN32
  if (!guard.try_lock()) return;
  const auto until = Clock::now();
#else
  guard.lock();
  const auto until = Clock::now() + std::chrono::milliseconds(pool.graceMs_);
#endif
  // The channels stay while they are open, and that takes the pool's lock to change.
  const std::vector<CompletionChannel*> open = pool.open_;
  guard.unlock();
  for (;;) {
    std::string lines;
    for (CompletionChannel* channel : open) {
      std::unique_lock<std::mutex> inner(channel->lock_, std::defer_lock);
#ifdef _WIN32
      if (!inner.try_lock()) continue;
#else
      inner.lock();
#endif
      lines += insideLine(*channel, "the process ends");
    }
    if (lines.empty()) return;
    if (Clock::now() >= until) {
      printLine(lines);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

CompletionChannel* CompletionChannel::open(napi_env env, void* loop) {
  auto* channel = new CompletionChannel();
  channel->env_ = env;
  channel->inside_.next2 = channel->inside_.prev = &channel->inside_;
  if (!channel->wake_.open(env, loop, drain, channel)) {
    delete channel;
    return nullptr;
  }
  if (napi_add_env_cleanup_hook(env, ending, channel) != napi_ok) {
    channel->wake_.close();
    delete channel;
    return nullptr;
  }
  CorePool& pool = thePool();
  std::lock_guard<std::mutex> guard(pool.lock_);
  pool.open_.push_back(channel);
  return channel;
}

// One wake-up: every call completed since the last, in the order they
// returned from the core. A call that one of them makes is taken by the
// next wake-up.
void CompletionChannel::drain(napi_env env, void* data) {
  auto* channel = static_cast<CompletionChannel*>(data);
  JobQueue done;
  {
    std::lock_guard<std::mutex> guard(channel->lock_);
    if (channel->wake_.coalesces()) {
      done = channel->done_;
      channel->done_ = JobQueue();
      channel->wakePosted_ = false;
    } else if (PoolJob* job = channel->done_.pop()) {
      done.push(job);
    }
  }
  while (PoolJob* job = done.pop()) {
    channel->finished(*job);  // read before the call deletes its job
    job->complete(job->owner, env);
  }
}

void CompletionChannel::ending(void* data) {
  auto* channel = static_cast<CompletionChannel*>(data);
  CorePool& pool = thePool();
  {
    std::lock_guard<std::mutex> guard(pool.lock_);
    pool.open_.erase(std::find(pool.open_.begin(), pool.open_.end(), channel));
  }
  pool.end(channel);
}

}  // namespace corepool

}  // namespace
