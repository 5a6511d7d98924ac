// The core library's side of every call: its two calling conventions, the
// sink it reports progress through, and the argument block it receives. The
// block is made with the C allocator and becomes the core's once it is passed:
// the addon never frees a block that reached the core, nor a text that the
// core returns.
#pragma once

#include <cstdlib>
#include <memory>

namespace {

// The core library's two calling conventions.
using CoreTextFunc = char* (*)(char* argument);
using CoreProgressSink = void (*)(void* context, const char* text);
using CoreProcessFunc = char* (*)(char* argument, CoreProgressSink sink, void* context);

// Entry points are kept as the generic function pointer type and cast to
// their convention at the call site.
using CoreEntry = void (*)();

struct FreeBlock {
  void operator()(char* block) const { std::free(block); }
};
using ArgumentBlock = std::unique_ptr<char, FreeBlock>;

}  // namespace
