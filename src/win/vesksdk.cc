// vesksdk: the bridge from JavaScript to the client's core library. The core
// is loaded by path and its exported C functions are called by name, either on
// the JavaScript thread, on Node's worker pool, or as a long-running process
// that streams progress texts back from any of the core's threads.
#include <napi.h>

#ifdef _WIN32
#include <windows.h>
#include <delayimp.h>
#include <string.h>
#else
#include "win32_layer.h"
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// The core library's two calling conventions.
using CoreTextFunc = char* (*)(char* argument);
using CoreProgressSink = void (*)(void* context, const char* text);
using CoreProcessFunc = char* (*)(char* argument, CoreProgressSink sink, void* context);

// Entry points are kept as the generic function pointer type and cast to
// their convention at the call site.
using CoreEntry = void (*)();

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
  CoreEntry find(const char* name) const {
    return reinterpret_cast<CoreEntry>(GetProcAddress(module_, name));
  }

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

// Export name to entry point, for the names resolved so far in one core.
// Keyed by the name's UTF-16 units, as JavaScript holds it, so that a hit
// needs no UTF-8 conversion and builds no string; the keys keep every unit,
// also those after an embedded NUL.
class NameCache {
 public:
  CoreEntry find(std::u16string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second;
  }
  void add(std::u16string_view name, CoreEntry entry) {
    names_.emplace_front(name);
    entries_.emplace(names_.front(), entry);
  }
  void clear() {
    entries_.clear();
    names_.clear();
  }

 private:
  std::forward_list<std::u16string> names_;  // owns the units the keys point at
  std::unordered_map<std::u16string_view, CoreEntry> entries_;
};

class NameArg;

// Strict-mode functions that call their first argument with the others and
// `this` undefined, compiled once per environment. napi_make_callback, which
// runs a callback in the async context of its call, takes only an object as
// `this`; going through the global Function.prototype.call instead would let
// user code that replaces it see, and swallow, every callback.
class Trampolines {
 public:
  // On the JavaScript thread, before the first callback that needs them;
  // throws when they cannot be made.
  void prepare(napi_env env);
  // The one that passes `argc` arguments (1 or 2) on; null before prepare.
  napi_value get(napi_env env, size_t argc) const;
  void release(napi_env env);

 private:
  napi_ref one_ = nullptr;
  napi_ref two_ = nullptr;
};

// What one JavaScript environment keeps: the core it calls and the names it
// has resolved there. Used only on that environment's thread, so it takes no
// lock; it is brought up to date when coreGeneration has moved on.
class EnvState {
 public:
  // The current core, or null when none is loaded.
  const CoreRef& core() {
    if (coreGeneration.load(std::memory_order_acquire) != generation_) refresh();
    return core_;
  }
  // With a core loaded (core() not null): a cached entry, else one resolved
  // now and cached. Null when the core has no export of that name.
  CoreEntry resolve(NameCache& cache, const NameArg& name);
  // Drops this environment's hold on a core that unloadCore released.
  void forget() { refresh(); }

  NameCache textFuncs;
  NameCache processFuncs;
  Trampolines trampolines;

  EnvState() = default;
  EnvState(const EnvState&) = delete;
  EnvState& operator=(const EnvState&) = delete;

  // The environment's end: its references go with it.
  static void finalize(Napi::Env env, EnvState* state) {
    state->trampolines.release(env);
    delete state;
  }

 private:
  void refresh() {
    {
      std::lock_guard<std::mutex> lock(coreCacheLock);
      core_ = coreHandle;
      generation_ = coreGeneration.load(std::memory_order_relaxed);
    }
    textFuncs.clear();
    processFuncs.clear();
  }

  CoreRef core_;
  std::uint64_t generation_ = ~std::uint64_t{0};
};

EnvState& envState(Napi::Env env) { return *env.GetInstanceData<EnvState>(); }

const CoreRef& requireCore(Napi::Env env, EnvState& state) {
  const CoreRef& core = state.core();
  if (!core) throw Napi::Error::New(env, "go lib not loaded");
  return core;
}

// A failed Node-API step, thrown by the failure convention: a value that is
// not a string becomes a TypeError with Node-API's own message.
[[noreturn]] void throwLastError(napi_env env) { throw Napi::Error::New(env); }

// An export name as JavaScript holds it, read into a stack buffer unless it
// is long. Its UTF-8 form, which the core's export table is searched by, is
// made only for a name that is not cached yet.
class NameArg {
 public:
  NameArg(napi_env env, napi_value value) : env_(env), value_(value) {
    size_t length = 0;
    if (napi_get_value_string_utf16(env, value, stack_, kStackUnits, &length) != napi_ok) throwLastError(env);
    if (length + 1 >= kStackUnits) {  // possibly cut: read it at its real length
      if (napi_get_value_string_utf16(env, value, nullptr, 0, &length) != napi_ok) throwLastError(env);
      heap_.resize(length + 1);
      if (napi_get_value_string_utf16(env, value, heap_.data(), length + 1, &length) != napi_ok) {
        throwLastError(env);
      }
    }
    units_ = std::u16string_view(heap_.empty() ? stack_ : heap_.data(), length);
  }
  NameArg(const NameArg&) = delete;
  NameArg& operator=(const NameArg&) = delete;

  std::u16string_view units() const { return units_; }
  // NUL-terminated UTF-8; an embedded NUL ends it for the export lookup.
  std::string utf8() const { return Napi::Value(env_, value_).As<Napi::String>().Utf8Value(); }

 private:
  static constexpr size_t kStackUnits = 128;
  napi_env env_;
  napi_value value_;
  char16_t stack_[kStackUnits];
  std::vector<char16_t> heap_;
  std::u16string_view units_;
};

CoreEntry EnvState::resolve(NameCache& cache, const NameArg& name) {
  if (CoreEntry entry = cache.find(name.units())) return entry;
  CoreEntry entry = core_->find(name.utf8().c_str());
  if (entry != nullptr) cache.add(name.units(), entry);
  return entry;
}

struct FreeBlock {
  void operator()(char* block) const { std::free(block); }
};
using ArgumentBlock = std::unique_ptr<char, FreeBlock>;

// Copies the leading ASCII units of `in` as bytes to `out`, sixteen at a
// time where it can; returns how many it copied.
size_t asciiRun(const char16_t* in, size_t count, char* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i nonAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= count; i += 16) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
    const __m128i bits = _mm_and_si128(_mm_or_si128(low, high), nonAscii);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(bits, zero)) != 0xFFFF) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
  }
#endif
  for (; i < count && in[i] < 0x80; ++i) out[i] = static_cast<char>(in[i]);
  return i;
}

// UTF-16 to UTF-8 the way Node-API converts strings: an unpaired surrogate
// becomes U+FFFD. `out` has room for three bytes a unit and the NUL.
char* encodeUtf8(const char16_t* in, size_t count, char* out) {
  size_t i = 0;
  while (i < count) {
    const size_t ascii = asciiRun(in + i, count - i, out);
    i += ascii;
    out += ascii;
    if (i == count) break;
    char32_t c = in[i++];
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
      continue;
    }
    if (c < 0x800) {
      *out++ = static_cast<char>(0xC0 | (c >> 6));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i < count && in[i] >= 0xDC00 && in[i] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (in[i++] - 0xDC00);
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
        continue;
      }
      c = 0xFFFD;
    }
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  *out = '\0';
  return out;
}

// Above this many UTF-16 units the block is sized by the exact UTF-8 length
// (one more pass over the text) rather than for the worst case of three
// bytes a unit.
constexpr size_t kWorstCaseUnits = 64 * 1024;

// Up to this many UTF-16 units an argument is read as UTF-16 and encoded
// here, which costs less than Node-API's UTF-8 writer for short texts; longer
// ones are written by Node-API straight into the block.
constexpr size_t kEncodeHereUnits = 256;

ArgumentBlock encodedBlock(const char16_t* units, size_t count) {
  ArgumentBlock block(static_cast<char*>(std::malloc(count * 3 + 1)));
  if (block) encodeUtf8(units, count, block.get());
  return block;
}

ArgumentBlock writtenBlock(napi_env env, napi_value value, size_t units) {
  size_t size = units * 3 + 1;
  if (units > kWorstCaseUnits) {
    size_t bytes = 0;
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &bytes) != napi_ok) throwLastError(env);
    size = bytes + 1;
  }
  ArgumentBlock block(static_cast<char*>(std::malloc(size)));
  if (block && napi_get_value_string_utf8(env, value, block.get(), size, nullptr) != napi_ok) {
    throwLastError(env);
  }
  return block;
}

// The argument block the core receives and keeps, made straight from the
// JavaScript string: the core reads it as C text, so it ends at the first
// NUL. Null when memory runs out; throws when the value is not a string.
ArgumentBlock readArgumentBlock(napi_env env, napi_value value) {
  size_t count = 0;
  if (napi_get_value_string_utf16(env, value, nullptr, 0, &count) != napi_ok) throwLastError(env);
  if (count >= kEncodeHereUnits) return writtenBlock(env, value, count);
  char16_t units[kEncodeHereUnits];
  if (napi_get_value_string_utf16(env, value, units, kEncodeHereUnits, &count) != napi_ok) throwLastError(env);
  return encodedBlock(units, count);
}

// A result text as a JavaScript string: ASCII, the common case, is copied as
// it is; anything else goes through Node-API's UTF-8 decoding.
bool isAscii(const char* text, size_t length) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= length; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    if (_mm_movemask_epi8(bytes) != 0) return false;
  }
#endif
  for (std::uint64_t eight = 0; i + 8 <= length; i += 8) {
    std::memcpy(&eight, text + i, 8);
    if ((eight & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0x80) != 0) return false;
  }
  return true;
}

napi_status createText(napi_env env, const char* text, size_t length, napi_value* result) {
  if (isAscii(text, length)) return napi_create_string_latin1(env, text, length, result);
  return napi_create_string_utf8(env, text, length, result);
}

napi_value functionArg(const Napi::CallbackInfo& info, size_t index, const char* what) {
  Napi::Value value = info[index];
  if (!value.IsFunction()) {
    throw Napi::TypeError::New(info.Env(), std::string(what) + " must be a function");
  }
  return value;
}

napi_ref referenceTo(napi_env env, napi_value value) {
  napi_ref ref = nullptr;
  if (napi_create_reference(env, value, 1, &ref) != napi_ok) throwLastError(env);
  return ref;
}

void delayedAbort() {
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  std::abort();
}

// Hands what a callback threw to Node's uncaught-exception handling: there is
// no JavaScript caller below to catch it, and every Node-API host reports a
// fatal exception the same way, which a plain throw from a completion is not.
// An environment that is ending has no exception pending and reports nothing.
void reportUncaught(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return;
  napi_value error = nullptr;
  if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_fatal_exception(env, error);
}

napi_ref compiledFunction(napi_env env, const char* source) {
  napi_value script = nullptr;
  napi_value function = nullptr;
  if (napi_create_string_latin1(env, source, NAPI_AUTO_LENGTH, &script) != napi_ok ||
      napi_run_script(env, script, &function) != napi_ok) {
    throwLastError(env);
  }
  return referenceTo(env, function);
}

void Trampolines::prepare(napi_env env) {
  if (two_ != nullptr) return;
  // The number of arguments is part of what a callback sees.
  napi_ref one = compiledFunction(env, "(function (f, a) { 'use strict'; f(a); })");
  try {
    two_ = compiledFunction(env, "(function (f, a, b) { 'use strict'; f(a, b); })");
  } catch (...) {
    napi_delete_reference(env, one);
    throw;
  }
  one_ = one;
}

napi_value Trampolines::get(napi_env env, size_t argc) const {
  napi_value function = nullptr;
  napi_ref ref = argc == 1 ? one_ : two_;
  if (ref == nullptr || napi_get_reference_value(env, ref, &function) != napi_ok) return nullptr;
  return function;
}

void Trampolines::release(napi_env env) {
  for (napi_ref* ref : {&one_, &two_}) {
    if (*ref != nullptr) napi_delete_reference(env, *ref);
    *ref = nullptr;
  }
}

// Calls a callback with `this` undefined and one or two arguments, in the
// async context of the call that it belongs to (AsyncLocalStorage follows it
// in every Node line).
void callInContext(napi_env env, napi_async_context context, napi_ref callback, size_t argc,
                   const napi_value* args) {
  napi_value trampoline = envState(Napi::Env(env)).trampolines.get(env, argc);
  napi_value passed[3] = {nullptr, nullptr, nullptr};
  if (trampoline == nullptr || argc < 1 || argc > 2 ||
      napi_get_reference_value(env, callback, &passed[0]) != napi_ok || passed[0] == nullptr) {
    return;
  }
  std::copy(args, args + argc, passed + 1);
  napi_value result = nullptr;  // some hosts write it unasked
  if (napi_make_callback(env, context, trampoline, trampoline, argc + 1, passed, &result) != napi_ok) {
    reportUncaught(env);
  }
}

// A string for a detached callback; when Node-API refuses (a text longer than
// JavaScript allows), its error goes to the uncaught-exception handling.
bool detachedString(napi_env env, const char* text, size_t length, napi_value* result) {
  if (createText(env, text, length, result) == napi_ok) return true;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && !pending) {
    napi_fatal_exception(env, Napi::Error::New(env).Value());
  } else {
    reportUncaught(env);
  }
  return false;
}

// The async resource name of every call's work and thread-safe function.
napi_value resourceName(napi_env env) {
  napi_value name = nullptr;
  if (napi_create_string_latin1(env, "generic", 7, &name) != napi_ok) throwLastError(env);
  return name;
}

napi_value nullOf(napi_env env) {
  napi_value value = nullptr;
  napi_get_null(env, &value);
  return value;
}

// ---- callCoreAsync ----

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

// Lock-free stack of items linked through their `next`, posted by any number
// of threads and taken all at once by one. Posting is one compare-and-swap,
// so a poster never waits; taking reverses the stack, which gives the items
// in the order they were posted, and so each thread's in its own order.
template <typename Item>
class PostStack {
 public:
  // True when the stack was empty: the taker then needs a wake-up.
  bool push(Item* item) noexcept {
    Item* head = head_.load(std::memory_order_relaxed);
    do {
      item->next = head;
    } while (!head_.compare_exchange_weak(head, item, std::memory_order_release, std::memory_order_relaxed));
    return head == nullptr;
  }
  // Everything posted so far, oldest first; `*last`, when asked for, is the
  // newest.
  Item* takeAll(Item** last = nullptr) noexcept {
    Item* item = head_.exchange(nullptr, std::memory_order_acquire);
    if (last != nullptr) *last = item;
    Item* ordered = nullptr;
    while (item != nullptr) {
      Item* next = item->next;
      item->next = ordered;
      ordered = item;
      item = next;
    }
    return ordered;
  }

 private:
  std::atomic<Item*> head_{nullptr};
};

// What the taker has taken from a PostStack and not handled yet, oldest
// first. Used by the taker's thread only.
template <typename Item>
class TakenQueue {
 public:
  Item* front() const { return head_; }
  // Appends everything posted to `stack` so far.
  void takeFrom(PostStack<Item>& stack) noexcept {
    Item* last = nullptr;
    Item* taken = stack.takeAll(&last);
    if (taken == nullptr) return;
    if (tail_ != nullptr) {
      tail_->next = taken;
    } else {
      head_ = taken;
    }
    tail_ = last;
  }
  Item* pop() noexcept {
    Item* item = head_;
    if (item == nullptr) return nullptr;
    head_ = item->next;
    if (head_ == nullptr) tail_ = nullptr;
    return item;
  }

 private:
  Item* head_ = nullptr;
  Item* tail_ = nullptr;
};

// What a call reports in place of its result: a fixed text of the addon's,
// or the text of an exception that the core threw, copied.
class FailureText {
 public:
  void setFixed(const char* text) noexcept {
    copy_.reset();
    text_ = text;
  }
  void setCopy(const char* text) noexcept {
    const size_t length = std::strlen(text);
    copy_.reset(static_cast<char*>(std::malloc(length + 1)));
    if (!copy_) {
      text_ = "std::bad_alloc";
      return;
    }
    std::memcpy(copy_.get(), text, length + 1);
    text_ = copy_.get();
  }
  // Null while the call has not failed.
  const char* text() const { return text_; }

 private:
  const char* text_ = nullptr;
  std::unique_ptr<char, FreeBlock> copy_;
};

// The text for anything a core throws that is not a std::exception.
constexpr const char* kUnknownException = "unknown exception thrown by the core";

// Runs a work step that calls into the core. A core written in C++ may throw
// through its C interface; whatever it throws becomes the call's failure, as
// nothing a core does may end the process.
template <typename Step>
void runGuarded(FailureText& failure, Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    failure.setCopy(e.what() != nullptr ? e.what() : "");
  } catch (...) {
    failure.setFixed(kUnknownException);
  }
}

// One asynchronous call, with a work item of its own that is queued at once:
// Node's worker pool takes queued work in the order it was queued, so each
// call reaches a pool thread as soon as one is free, whatever the JavaScript
// thread is doing, and in turn with process calls and Node's own fs, dns and
// crypto work. Its callback runs from the work item's completion, ticks and
// microtasks after it, and the call then deletes itself.
class CoreAsyncCall {
 public:
  CoreAsyncCall(CoreRef core, CoreTextFunc func, ArgumentBlock argument)
      : core_(std::move(core)), func_(func), argument_(std::move(argument)) {}
  CoreAsyncCall(const CoreAsyncCall&) = delete;
  CoreAsyncCall& operator=(const CoreAsyncCall&) = delete;

  ~CoreAsyncCall() {
    if (work_ != nullptr) napi_delete_async_work(env_, work_);
    if (callback_ != nullptr) napi_delete_reference(env_, callback_);
    if (context_ != nullptr) napi_async_destroy(env_, context_);
  }

  // Takes ownership of itself once queued. The callback runs in an async
  // context of the call's own, the one current when callCoreAsync was called:
  // the work item's completion does not restore AsyncLocalStorage's store in
  // every Node line.
  static void queue(napi_env env, std::unique_ptr<CoreAsyncCall> call, napi_value callback,
                    napi_value resourceName) {
    call->env_ = env;
    call->callback_ = referenceTo(env, callback);
    napi_value resource = nullptr;
    if (napi_create_object(env, &resource) != napi_ok ||
        napi_async_init(env, resource, resourceName, &call->context_) != napi_ok ||
        napi_create_async_work(env, resource, resourceName, execute, complete, call.get(), &call->work_) !=
            napi_ok ||
        napi_queue_async_work(env, call->work_) != napi_ok) {
      throwLastError(env);
    }
    call.release();
  }

 private:
  static void execute(napi_env, void* data) {
    auto* call = static_cast<CoreAsyncCall*>(data);
    runGuarded(call->failure_, [call] { call->run(); });
  }

  // A missing export is reported as success with an empty text.
  void run() {
    if (!argument_) {
      failure_.setFixed("std::bad_alloc");
      return;
    }
    if (func_ == nullptr) return;
    const char* result = func_(argument_.release());  // the core's from here on
    if (result == nullptr) {
      failure_.setFixed("Error in native callback");
      return;
    }
    if (!result_.assign(result)) failure_.setFixed("std::bad_alloc");
  }

  // A cancelled work item calls nothing. While the environment is being torn
  // down, Node still completes the work but refuses the call into JavaScript.
  static void complete(napi_env env, napi_status status, void* data) {
    std::unique_ptr<CoreAsyncCall> call(static_cast<CoreAsyncCall*>(data));
    if (status != napi_cancelled) call->deliver(env);
  }

  void deliver(napi_env env) {
    napi_handle_scope scope = nullptr;
    if (napi_open_handle_scope(env, &scope) != napi_ok) return;
    if (failure_.text() != nullptr) {
      deliverError(env);
    } else {
      napi_value args[2] = {nullOf(env), nullptr};
      if (detachedString(env, result_.data(), result_.size(), &args[1])) {
        callInContext(env, context_, callback_, 2, args);
      }
    }
    napi_close_handle_scope(env, scope);
  }

  // The failure form: the Error alone, with a receiver object of the call's
  // own as `this`.
  void deliverError(napi_env env) {
    const char* text = failure_.text();
    napi_value message = nullptr;
    napi_value receiver = nullptr;
    napi_value error = nullptr;
    if (!detachedString(env, text, std::strlen(text), &message)) return;
    if (napi_create_object(env, &receiver) != napi_ok ||
        napi_create_error(env, nullptr, message, &error) != napi_ok) {
      reportUncaught(env);
      return;
    }
    napi_value fn = nullptr;
    if (napi_get_reference_value(env, callback_, &fn) != napi_ok || fn == nullptr) return;
    napi_value result = nullptr;  // some hosts write it unasked
    if (napi_make_callback(env, context_, receiver, fn, 1, &error, &result) != napi_ok) reportUncaught(env);
  }

  CoreRef core_;  // keeps the library loaded until the call has ended
  CoreTextFunc func_;
  ArgumentBlock argument_;
  ResultText result_;
  FailureText failure_;
  napi_env env_ = nullptr;
  napi_ref callback_ = nullptr;
  napi_async_context context_ = nullptr;
  napi_async_work work_ = nullptr;
};

// ---- callCoreProcess ----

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

class CoreProcessCall;

// The core may call the sink only while its process function runs, but a
// thread of a faulty core (a goroutine that outlives its call) may go on
// calling it, with a context that is stale by then or never was one. So the
// progressContext that the core gets is no address: it is a handle, checked
// against a table of the process calls whose core function runs now, and a
// text for a handle that is not in it is dropped. The table is static, so it
// is there for as long as the core's threads can be.
//
// The sink takes no lock: it counts itself in, checks that the handle is
// live, and counts itself out after posting; retiring a call marks it no
// longer live and then waits until no sink is counted in. The counts are kept
// in stripes, one per group of calling threads, so that several threads of
// one call do not all write to one cache line for every text.
class LiveCallTable {
  // A slot's word: the generation of its call and whether it is live.
  static constexpr std::uint64_t kLive = 1;
  // In the handle's top bits: no real address has them set, so a pointer
  // handed to the sink by mistake is never taken for a handle.
  static constexpr std::uint64_t kTag = 0xC0DE;
  // As many as Node's worker pool can run at once (1024 threads at most).
  static constexpr std::uint32_t kSlots = 1024;
  static constexpr unsigned kStripes = 8;

  struct Slot {
    std::atomic<std::uint64_t> word{0};  // written only when a call starts or ends
    std::atomic<CoreProcessCall*> call{nullptr};
  };
  // Sink calls inside each slot, for the threads of one stripe.
  struct alignas(64) Stripe {
    std::atomic<std::uint32_t> inside[kSlots];
  };

 public:
  // Holds the slot of a running call for the length of one sink call; no
  // call when the handle is not live.
  class Entry {
   public:
    explicit Entry(void* progressContext) noexcept : inside_(enter(progressContext, &call_)) {}
    ~Entry() {
      if (inside_ != nullptr) inside_->fetch_sub(1, std::memory_order_release);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    CoreProcessCall* call() const { return call_; }

   private:
    CoreProcessCall* call_ = nullptr;
    std::atomic<std::uint32_t>* inside_;
  };

  // A handle for `call`, live until retire(); null when every slot is taken.
  static void* add(CoreProcessCall* call) noexcept {
    std::uint32_t index;
    {
      std::lock_guard<std::mutex> lock(freeLock_);
      if (!freeSlots_.empty()) {
        index = freeSlots_.back();
        freeSlots_.pop_back();
      } else if (unused_ < kSlots) {
        index = unused_++;
      } else {
        return nullptr;
      }
    }
    // A generation of its own for every call, so that a handle of an
    // earlier call in the same slot, or of a neighbouring slot, never fits.
    std::uint64_t generation;
    do {
      generation = nextGeneration_.fetch_add(1, std::memory_order_relaxed);
    } while (generation == 0);  // wrapped round: 0 is no call's
    Slot& slot = slots_[index];
    slot.call.store(call, std::memory_order_relaxed);
    slot.word.store(generation << 32 | kLive, std::memory_order_release);
    return reinterpret_cast<void*>(kTag << 48 | generation << 16 | index);
  }

  // After the core function has returned, on its pool thread: from here on
  // the handle is stale. Waits for the sink calls that are inside already,
  // which copy a text and post it, so that the call may then end.
  static void retire(void* progressContext) noexcept {
    const std::uint32_t index = reinterpret_cast<std::uintptr_t>(progressContext) & 0xFFFF;
    Slot& slot = slots_[index];
    slot.word.fetch_and(~kLive, std::memory_order_seq_cst);
    for (Stripe& stripe : stripes_) {
      while (stripe.inside[index].load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }
    std::lock_guard<std::mutex> lock(freeLock_);
    freeSlots_.push_back(index);
  }

 private:
  // Counted in first and checked after, so that retire(), which clears the
  // flag first and reads the counts after, either sees this sink inside or
  // is seen by it (both sides in the one order of seq_cst operations).
  static std::atomic<std::uint32_t>* enter(void* progressContext, CoreProcessCall** call) noexcept {
    const auto handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(progressContext));
    const std::uint64_t index = handle & 0xFFFF;
    if (handle >> 48 != kTag || index >= kSlots) return nullptr;
    const std::uint64_t live = (handle >> 16 & 0xFFFFFFFF) << 32 | kLive;
    Slot& slot = slots_[index];
    std::atomic<std::uint32_t>& inside = stripes_[ownStripe()].inside[index];
    inside.fetch_add(1, std::memory_order_seq_cst);
    if (slot.word.load(std::memory_order_seq_cst) != live) {
      inside.fetch_sub(1, std::memory_order_release);
      return nullptr;
    }
    *call = slot.call.load(std::memory_order_relaxed);
    return &inside;
  }

  // The calling thread's stripe, given out in turn to threads as they first
  // call the sink.
  static unsigned ownStripe() noexcept {
    thread_local unsigned stripe = 0;  // 1 + the stripe, once given
    if (stripe == 0) stripe = 1 + nextStripe_.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripe - 1;
  }

  static Slot slots_[kSlots];
  static Stripe stripes_[kStripes];
  static std::atomic<std::uint32_t> nextGeneration_;
  static std::atomic<unsigned> nextStripe_;
  // Never destroyed: core threads may call the sink while the process exits.
  static std::mutex& freeLock_;
  static std::vector<std::uint32_t>& freeSlots_;
  static std::uint32_t unused_;
};

LiveCallTable::Slot LiveCallTable::slots_[LiveCallTable::kSlots];
LiveCallTable::Stripe LiveCallTable::stripes_[LiveCallTable::kStripes];
std::atomic<std::uint32_t> LiveCallTable::nextGeneration_{1};
std::atomic<unsigned> LiveCallTable::nextStripe_{0};
std::mutex& LiveCallTable::freeLock_ = *new std::mutex();
// With room for every slot, so that retiring a call never allocates.
std::vector<std::uint32_t>& LiveCallTable::freeSlots_ = *[] {
  auto* slots = new std::vector<std::uint32_t>();
  slots->reserve(kSlots);
  return slots;
}();
std::uint32_t LiveCallTable::unused_ = 0;

static_assert(sizeof(void*) == 8, "a progressContext handle takes 64 bits");

// The call's place in the table while its core function runs.
class LiveCall {
 public:
  explicit LiveCall(CoreProcessCall* call) noexcept : progressContext_(LiveCallTable::add(call)) {}
  ~LiveCall() {
    if (progressContext_ != nullptr) LiveCallTable::retire(progressContext_);
  }
  LiveCall(const LiveCall&) = delete;
  LiveCall& operator=(const LiveCall&) = delete;
  explicit operator bool() const { return progressContext_ != nullptr; }
  void* progressContext() const { return progressContext_; }

 private:
  void* progressContext_;
};

void coreProgressSink(void* progressContext, const char* text) noexcept;

// One process call. The sink's texts reach the JavaScript thread through one
// thread-safe function, as wake-ups: only a post onto an empty stack posts
// one, and each wake-up delivers every text posted until then. The completion
// runs from that function's finalizer, so it comes after the last text.
class CoreProcessCall {
 public:
  CoreProcessCall(CoreRef core, CoreProcessFunc func, ArgumentBlock argument)
      : core_(std::move(core)), func_(func), argument_(std::move(argument)) {}
  CoreProcessCall(const CoreProcessCall&) = delete;
  CoreProcessCall& operator=(const CoreProcessCall&) = delete;

  ~CoreProcessCall() {
    takePosted();
    freeItems(pending_.front());
    if (work_ != nullptr) napi_delete_async_work(env_, work_);
    if (onProgress_ != nullptr) napi_delete_reference(env_, onProgress_);
    if (onComplete_ != nullptr) napi_delete_reference(env_, onComplete_);
    if (context_ != nullptr) napi_async_destroy(env_, context_);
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
  static void queue(napi_env env, std::unique_ptr<CoreProcessCall> call, napi_value onProgress,
                    napi_value onComplete, napi_value resourceName) {
    call->env_ = env;
    call->onProgress_ = referenceTo(env, onProgress);
    call->onComplete_ = referenceTo(env, onComplete);
    napi_value resource = nullptr;
    if (napi_create_object(env, &resource) != napi_ok ||
        napi_async_init(env, resource, resourceName, &call->context_) != napi_ok) {
      throwLastError(env);
    }
    if (napi_create_async_work(env, nullptr, resourceName, execute, complete, call.get(), &call->work_) !=
            napi_ok ||
        napi_create_threadsafe_function(env, nullptr, nullptr, resourceName, 0, 1, call.get(), finalize,
                                        call.get(), wake, &call->tsfn_) != napi_ok) {
      throwLastError(env);
    }
    if (napi_queue_async_work(env, call->work_) != napi_ok) {
      Napi::Error error = Napi::Error::New(env);
      // The finalizer owns the call from here and deletes it without callbacks.
      call->abandoned_ = true;
      napi_release_threadsafe_function(call.release()->tsfn_, napi_tsfn_abort);
      throw error;
    }
    call.release();
  }

 private:
  // Texts delivered per wake-up, and inside one handle scope.
  static constexpr size_t kBatch = 1024;
  static constexpr size_t kScopeTexts = 64;

  static void execute(napi_env, void* data) { static_cast<CoreProcessCall*>(data)->run(); }

  void run() noexcept {
    if (!argument_) {
      failure_.setFixed("std::bad_alloc");
      return;
    }
    const LiveCall live(this);
    if (!live) {
      failure_.setFixed("too many process calls running");
      return;
    }
    // The block is the core's now.
    runGuarded(failure_, [this, &live] { func_(argument_.release(), coreProgressSink, live.progressContext()); });
  }

  static void complete(napi_env, napi_status status, void* data) {
    auto* call = static_cast<CoreProcessCall*>(data);
    call->completed_ = true;
    call->status_ = status;
    if (call->finalized_) {
      // An environment that ended while the core ran has finalized the
      // function already; nothing will come after this.
      napi_release_threadsafe_function(call->tsfn_, napi_tsfn_release);
      delete call;
      return;
    }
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
    auto* call = static_cast<CoreProcessCall*>(context);
    if (env == nullptr || call->released_) return;
    call->takePosted();
    call->deliver(env, kBatch);
    if (call->pending_.front() != nullptr) {
      if (napi_call_threadsafe_function(call->tsfn_, nullptr, napi_tsfn_nonblocking) == napi_ok) return;
    }
    // Drained: once the core has returned nothing more can come.
    if (call->completed_) call->release();
  }

  void release() {
    released_ = true;
    napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
  }

  static void finalize(napi_env env, void* data, void*) {
    auto* call = static_cast<CoreProcessCall*>(data);
    if (call->abandoned_) {
      delete call;
      return;
    }
    if (!call->completed_) {
      // The environment is ending while the core still runs: the completion
      // hook deletes the call once the core has returned.
      call->finalized_ = true;
      return;
    }
    std::unique_ptr<CoreProcessCall> owned(call);
    if (call->status_ == napi_cancelled) return;
    call->takePosted();
    call->deliver(env, SIZE_MAX);
    call->completeInJs(env);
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
      if (detachedString(env, failure, std::strlen(failure), &text)) {
        callInContext(env, context_, onComplete_, 1, &text);
      }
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
  napi_async_work work_ = nullptr;
  napi_threadsafe_function tsfn_ = nullptr;
  napi_ref onProgress_ = nullptr;
  napi_ref onComplete_ = nullptr;
  napi_async_context context_ = nullptr;  // the callCoreProcess call's
  napi_status status_ = napi_ok;
  bool completed_ = false;
  bool released_ = false;
  bool finalized_ = false;
  bool abandoned_ = false;
};

// The core may call this from any of its threads, at any rate, while its
// process function runs; a text that comes later, or with a context that is
// not a running call's, is dropped.
void coreProgressSink(void* progressContext, const char* text) noexcept {
  if (text == nullptr) return;
  const LiveCallTable::Entry entry(progressContext);
  if (CoreProcessCall* call = entry.call()) call->post(text);
}

// ---- the five functions on the exports object ----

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

// A failed load is not reported: the next call into the core says
// "go lib not loaded", and a later loadCore may try another path.
void loadCore(const Napi::CallbackInfo& info) {
  if (coreLoaded()) return;
  const std::string path = info[0].As<Napi::String>().Utf8Value();
  const std::vector<WCHAR> widePath = toWidePath(path);
  if (widePath.empty()) return;
  auto core = std::make_shared<CoreLibrary>();
  if (!core->load(widePath.data())) return;
  std::lock_guard<std::mutex> lock(coreCacheLock);
  if (!coreHandle) replaceCore(std::move(core));
}

// Drops the core at once; the process ends two seconds later whatever
// happens meanwhile, because a Go runtime cannot be unloaded and go on.
void unloadCore(const Napi::CallbackInfo& info) {
  CoreRef released;
  {
    std::lock_guard<std::mutex> lock(coreCacheLock);
    released = coreHandle;
    replaceCore(nullptr);
  }
  // FreeLibrary now, or when the last call in flight ends (other
  // environments let go of it at their next call).
  envState(info.Env()).forget();
  released.reset();
  try {
    std::thread(delayedAbort).detach();
  } catch (const std::system_error& e) {
    throw Napi::Error::New(info.Env(), std::string("cannot schedule the end of the process: ") +
                                           e.what());
  }
}

Napi::Value callCoreSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  EnvState& state = envState(env);
  requireCore(env, state);
  const NameArg name(env, info[0]);
  auto func = reinterpret_cast<CoreTextFunc>(state.resolve(state.textFuncs, name));
  if (func == nullptr) throw Napi::Error::New(env, "no gofunc");
  ArgumentBlock argument = readArgumentBlock(env, info[1]);
  if (!argument) throw std::bad_alloc();
  // `core` stays held by this environment across the call: only this thread
  // can make it let go. A std::exception from the core reaches JavaScript as
  // an Error with its text through node-addon-api's wrapper.
  const char* result = nullptr;
  try {
    result = func(argument.release());
  } catch (const std::exception&) {
    throw;
  } catch (...) {
    throw Napi::Error::New(env, kUnknownException);
  }
  if (result == nullptr) throw Napi::Error::New(env, "Error in native callback");
  napi_value text = nullptr;
  if (createText(env, result, std::strlen(result), &text) != napi_ok) throwLastError(env);
  return Napi::Value(env, text);
}

void callCoreAsync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  EnvState& state = envState(env);
  const CoreRef& core = requireCore(env, state);
  const NameArg name(env, info[0]);
  ArgumentBlock argument = readArgumentBlock(env, info[1]);
  const napi_value callback = functionArg(info, 2, "callback");
  // Resolved here, lock-free; a missing export is no error for this call.
  auto func = reinterpret_cast<CoreTextFunc>(state.resolve(state.textFuncs, name));
  state.trampolines.prepare(env);
  CoreAsyncCall::queue(env, std::make_unique<CoreAsyncCall>(core, func, std::move(argument)), callback,
                       resourceName(env));
}

void callCoreProcess(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  EnvState& state = envState(env);
  const CoreRef& core = requireCore(env, state);
  const NameArg name(env, info[0]);
  ArgumentBlock argument = readArgumentBlock(env, info[1]);
  const napi_value onProgress = functionArg(info, 2, "progress callback");
  const napi_value onComplete = functionArg(info, 3, "completion callback");
  auto func =
      reinterpret_cast<CoreProcessFunc>(state.resolve(state.processFuncs, name));
  if (func == nullptr) throw Napi::Error::New(env, "no gofunc");
  state.trampolines.prepare(env);
  CoreProcessCall::queue(env, std::make_unique<CoreProcessCall>(core, func, std::move(argument)), onProgress,
                         onComplete, resourceName(env));
}

// Node unloads an addon once the last environment that required it has
// ended, which may be a worker's while the process goes on: the core it
// loaded would be forgotten with the module-wide state, and a delayedAbort
// thread left running in unmapped code. Pinned, the addon stays for the life
// of the process, as the core library does.
void pinAddon() {
  static const bool pinned = [] {
    HMODULE self = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(&pinAddon), &self) != 0;
  }();
  (void)pinned;
}

Napi::Object initModule(Napi::Env env, Napi::Object exports) {
  pinAddon();
  // One state per environment; a second initialisation in the same one
  // (another module object) shares it.
  if (env.GetInstanceData<EnvState>() == nullptr) {
    env.SetInstanceData<EnvState, EnvState::finalize>(new EnvState());
  }
  exports.Set("loadCore", Napi::Function::New(env, loadCore));
  exports.Set("unloadCore", Napi::Function::New(env, unloadCore));
  exports.Set("callCoreSync", Napi::Function::New(env, callCoreSync));
  exports.Set("callCoreAsync", Napi::Function::New(env, callCoreAsync));
  exports.Set("callCoreProcess", Napi::Function::New(env, callCoreProcess));
  return exports;
}

napi_value registerModule(napi_env env, napi_value exports) {
  return Napi::RegisterModule(env, exports, initModule);
}

napi_module vesksdkModule = {
    NAPI_MODULE_VERSION,   // nm_version
    0,                     // nm_flags
    "src/win/vesksdk.cc",  // nm_filename
    registerModule,        // nm_register_func
    "vesksdk",             // nm_modname
    nullptr,               // nm_priv
    {nullptr, nullptr, nullptr, nullptr},
};

// Registers the module while the library is being loaded.
struct ModuleRegistration {
  ModuleRegistration() { napi_module_register(&vesksdkModule); }
} moduleRegistration;

}  // namespace

// The registration above runs only when the library is mapped. Pinned, it is
// mapped once: an environment that requires it after every earlier one has
// ended (Node then has forgotten that registration) finds the module through
// Node-API's exported initializer instead.
NAPI_MODULE_INIT() { return registerModule(env, exports); }

#ifdef _WIN32
// Node-API is imported from "node.exe" with delay loading. Binding that name to
// the process's main executable lets any program that embeds Node.js host the
// addon, whatever its file name.
static FARPROC WINAPI delayLoadHook(unsigned notification, PDelayLoadInfo info) {
  if (notification == dliNotePreLoadLibrary && _stricmp(info->szDll, "node.exe") == 0) {
    return reinterpret_cast<FARPROC>(GetModuleHandleA(nullptr));
  }
  return nullptr;
}

// mingw's delayimp.h declares the hook without the const that MSVC's has,
// and already with C linkage: repeating `extern "C"` on the definition would
// only draw "initialized and declared extern".
#ifdef __MINGW32__
PfnDliHook __pfnDliNotifyHook2 = delayLoadHook;
#else
extern "C" const PfnDliHook __pfnDliNotifyHook2 = delayLoadHook;
#endif
#endif  // _WIN32
