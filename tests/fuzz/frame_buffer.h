// The host's side of a frame in the fuzz targets: an allocator whose answer
// the target chooses, which hands out heap blocks of exactly the requested
// size (AddressSanitizer reports any byte written past either end), and the
// call of one audio hook.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "fuzz_reference.h"

namespace fuzz_ref {

enum class AllocatorAnswer { Refuse, NoBuffer, Buffer };

struct AllocatorRecord {
  AllocatorAnswer answer = AllocatorAnswer::Buffer;
  int calls = 0;
  const uint8_t* input = nullptr;
  int32_t length = -1;
  uint8_t* block = nullptr;  // the last block handed out; owned here
};

// State of the one allocator function the targets give the plugin.
AllocatorRecord& allocatorRecord();
bool fuzzAllocator(const uint8_t* input, uint8_t** outBuf, int32_t length);

struct FrameResult {
  bool result;
  int allocatorCalls;
  std::optional<Bytes> output;  // what the block holds, when one was handed out
};

// Runs one payload through didEncodeAudio (encrypt) or willDecodeAudio. The
// payload lies in a block of its own, exactly as long as `length` says (at
// least 1 byte so that the pointer is never null), and must come back
// unchanged.
FrameResult runHook(IMediaEncryptDecryptPlugin& plugin, bool encrypt, const Bytes& payload,
                    int32_t length);

}  // namespace fuzz_ref
