/*
 * Plays the host around one audio frame: runHook clears a process-wide record, calls the plugin's
 * hook, then reads back what fuzzAllocator noted there meanwhile. The chosen answer is not
 * cleared, so it holds from frame to frame. The record keeps one block at a time, so the result
 * carries a copy of the output.
 */
#include "frame_buffer.h"

#include <cstring>
#include <memory>

namespace fuzz_ref {

AllocatorRecord& allocatorRecord() {
  static AllocatorRecord record;
  return record;
}

bool fuzzAllocator(const uint8_t* input, uint8_t** outBuf, int32_t length) {
  AllocatorRecord& record = allocatorRecord();
  ++record.calls;
  record.input = input;
  record.length = length;
  FUZZ_CHECK(*outBuf == nullptr, "the output pointer is cleared before the allocator runs");
  if (record.answer == AllocatorAnswer::Refuse) return false;
  if (record.answer == AllocatorAnswer::NoBuffer) return true;
  FUZZ_CHECK(length >= 0, "the allocator is asked for a negative length");
  std::free(record.block);
  // malloc(0) still gives a block of its own, whose every byte is outside it.
  record.block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
  FUZZ_CHECK(record.block != nullptr || length == 0, "out of memory");
  // A known fill makes bytes the hook leaves unwritten show up as 0xA5 in the output, not as stale
  // heap data.
  if (length > 0) std::memset(record.block, 0xA5, static_cast<size_t>(length));
  *outBuf = record.block;
  return record.block != nullptr;
}

FrameResult runHook(IMediaEncryptDecryptPlugin& plugin, bool encrypt, const Bytes& payload,
                    int32_t length) {
  const size_t held = length > 0 ? static_cast<size_t>(length) : 1;
  std::unique_ptr<uint8_t[]> input(new uint8_t[held]);
  std::memset(input.get(), 0, held);
  // A payload shorter than the block leaves zeros behind it; a longer one is cut.
  if (!payload.empty()) std::memcpy(input.get(), payload.data(), std::min(held, payload.size()));
  const Bytes before(input.get(), input.get() + held);

  AllocatorRecord& record = allocatorRecord();
  // With the old block gone, a non-null block after the hook can only come from this frame.
  std::free(record.block);
  record.block = nullptr;
  record.calls = 0;
  HostAudioFrame frame{};
  frame.originData = input.get();
  frame.originDataLength = length;
  const bool result = encrypt ? plugin.didEncodeAudio(&frame) : plugin.willDecodeAudio(&frame);

  FUZZ_CHECK(Bytes(input.get(), input.get() + held) == before, "the payload was written to");
  FUZZ_CHECK(record.calls <= 1, "the allocator is called at most once per frame");
  if (record.calls == 1) {
    FUZZ_CHECK(record.input == input.get() && record.length == length,
               "the allocator gets the payload and its length");
  }
  FrameResult out{result, record.calls, std::nullopt};
  // A block of length 0 gives an empty Bytes, which differs from no output.
  if (record.block != nullptr) out.output = Bytes(record.block, record.block + length);
  return out;
}

}  // namespace fuzz_ref
