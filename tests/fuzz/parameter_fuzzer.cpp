// setParameter with arbitrary bytes. The input is a run of parameter texts
// separated by NUL bytes, the first eight handed to setParameter in turn. The plugin must
// accept exactly the texts that an independent reading of the document
// accepts, and every frame after a text must be the transform under the
// parameters that reading gives: the new ones after an accepted text, the
// ones before after a refused text.
#include <memory>
#include <string>

#include "frame_buffer.h"
#include "fuzz_reference.h"

namespace {

using fuzz_ref::Bytes;
using fuzz_ref::Parameters;

// Payload sizes around block edges, with content that differs per size.
const size_t kPayloadSizes[] = {1, 61};
// Texts beyond these in one input are not used: long runs of NULs would
// only repeat the frame checks.
constexpr int kMaxTexts = 8;

void expectFramesUnder(IMediaEncryptDecryptPlugin& plugin, const Parameters& params) {
  for (size_t size : kPayloadSizes) {
    Bytes payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 29 + size);
    const Bytes expected = fuzz_ref::transform(params, payload.data(), payload.size());
    for (bool encrypt : {true, false}) {
      const fuzz_ref::FrameResult out =
          fuzz_ref::runHook(plugin, encrypt, payload, static_cast<int32_t>(size));
      FUZZ_CHECK(out.result, "a frame under accepted parameters succeeds");
      FUZZ_CHECK(out.output && *out.output == expected,
                 "the frame is the transform under the parameters in force");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Parameters initial{Bytes(16, 0x11), Bytes(12, 0x22)};
  std::unique_ptr<ITRTCPlugin, fuzz_ref::PluginDeleter> object(createTRTCPlugin());
  FUZZ_CHECK(object != nullptr, "createTRTCPlugin");
  auto& plugin = static_cast<IMediaEncryptDecryptPlugin&>(*object);
  fuzz_ref::allocatorRecord().answer = fuzz_ref::AllocatorAnswer::Buffer;
  FUZZ_CHECK(plugin.init(), "init");
  plugin.setOutputAllocator(fuzz_ref::fuzzAllocator);
  FUZZ_CHECK(plugin.setParameter(fuzz_ref::documentFor(initial).c_str()), "initial parameters");
  FUZZ_CHECK(plugin.enable(true), "enable");

  Parameters current = initial;
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t begin = 0;
  int texts = 0;
  do {
    const size_t end = std::min(input.find('\0', begin), input.size());
    const std::string text = input.substr(begin, end - begin);
    begin = end + 1;
    const std::optional<Parameters> read = fuzz_ref::readDocument(text.c_str());
    const bool accepted = plugin.setParameter(text.c_str());
    FUZZ_CHECK(accepted == read.has_value(), accepted
                                                 ? "the plugin took a text that must be refused"
                                                 : "the plugin refused a text that must be taken");
    if (read) current = *read;
    expectFramesUnder(plugin, current);
  } while (begin <= input.size() && ++texts < kMaxTexts);
  return 0;
}
