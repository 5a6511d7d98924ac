// The frame path under arbitrary payloads and control sequences. The input is
// a program of operations (init, uninit, enable, disable, setParameter with a
// good or a refused text, allocator changes, frames of any length and
// content); a model of the plugin's state says what every frame must give:
// false without touching the allocator while switched off, false when the
// allocator gives no buffer, and with a buffer the exact transform under the
// parameters in force. No byte may be written outside the host's buffer.
#include <memory>
#include <string>

#include "frame_buffer.h"
#include "fuzz_reference.h"

namespace {

using fuzz_ref::AllocatorAnswer;
using fuzz_ref::Bytes;
using fuzz_ref::Parameters;

const Parameters kSets[] = {
    {Bytes(16, 0x01), Bytes(12, 0x02)},
    {Bytes{0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c, 0x6d, 0x6a, 0x8f, 0x94, 0x67, 0x30, 0x83,
           0x08},
     Bytes{0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88}},
    {Bytes(32, 0x5c), Bytes(16, 0xc5)},  // longer members: only the first 16 and 12 bytes count
};
constexpr size_t kSetCount = sizeof(kSets) / sizeof(kSets[0]);

const char* const kRefusedTexts[] = {
    "",
    "{",
    "[]",
    "{\"encryptKey\":\"AAAA\",\"encryptIv\":\"AAAA\"}",
    "{\"encryptKey\":1,\"encryptIv\":\"AAAAAAAAAAAAAAAA\"}",
};

// What the plugin's state must be, as far as frames can tell.
struct Model {
  bool engine = false;  // an init has run
  bool initialized = false;
  bool enabled = false;
  bool allocatorSet = false;
  AllocatorAnswer answer = AllocatorAnswer::Buffer;
  int params = -1;  // index into kSets, -1 for none
};

enum Op : uint8_t {
  kInit,
  kUninit,
  kEnable,
  kDisable,
  kGoodParameters,
  kRefusedParameters,
  kAllocator,
  kNoAllocator,
  kEncrypt,
  kDecrypt,
  kNullPayload,
  kOpCount
};

int32_t frameLength(fuzz_ref::Input& in) {
  const uint16_t raw = in.u16();
  if (raw == 0xffff) return -1;
  if (raw == 0xfffe) return INT32_MIN;
  return raw % 4096;
}

void checkFrame(IMediaEncryptDecryptPlugin& plugin, const Model& model, bool encrypt,
                fuzz_ref::Input& in) {
  const int32_t length = frameLength(in);
  Bytes payload = in.bytes(length > 0 ? static_cast<size_t>(length) : 0);
  if (length > 0) payload.resize(static_cast<size_t>(length), 0x3c);
  const fuzz_ref::FrameResult out = fuzz_ref::runHook(plugin, encrypt, payload, length);

  const bool asksHost = model.engine && model.enabled && model.allocatorSet && length >= 0;
  if (!asksHost) {
    FUZZ_CHECK(!out.result && out.allocatorCalls == 0,
               "a frame that the host's allocator must not see gives false");
    return;
  }
  FUZZ_CHECK(out.allocatorCalls == 1, "an enabled frame asks the host for its buffer");
  if (model.answer != AllocatorAnswer::Buffer) {
    FUZZ_CHECK(!out.result, "a frame without a buffer gives false");
    return;
  }
  if (model.params < 0) {
    FUZZ_CHECK(!out.result, "a frame without parameters is not reported as transformed");
    return;
  }
  FUZZ_CHECK(out.result, "an enabled frame with parameters and a buffer gives true");
  FUZZ_CHECK(out.output && *out.output == fuzz_ref::transform(kSets[model.params], payload.data(),
                                                              payload.size()),
             "the buffer holds exactly the transform under the parameters in force");
}

void step(IMediaEncryptDecryptPlugin& plugin, Model& model, fuzz_ref::Input& in) {
  const uint8_t op = in.byte() % kOpCount;
  switch (op) {
    case kInit:
      FUZZ_CHECK(plugin.init(), "init gives true");
      if (!model.initialized) model = Model{true, true};  // a fresh engine
      break;
    case kUninit:
      FUZZ_CHECK(plugin.uninit(), "uninit gives true");
      model.initialized = false;  // the engine stays as it is
      break;
    case kEnable:
    case kDisable: {
      const bool flag = op == kEnable;
      const bool result = plugin.enable(flag);
      if (model.engine) {
        FUZZ_CHECK(result, "enable gives true");
        model.enabled = flag;
      }
      break;
    }
    case kGoodParameters: {
      const size_t which = in.byte() % kSetCount;
      const bool result = plugin.setParameter(fuzz_ref::documentFor(kSets[which]).c_str());
      if (model.engine) {
        FUZZ_CHECK(result, "good parameters are taken");
        model.params = static_cast<int>(which);
      }
      break;
    }
    case kRefusedParameters: {
      const char* text =
          kRefusedTexts[in.byte() % (sizeof(kRefusedTexts) / sizeof(kRefusedTexts[0]))];
      FUZZ_CHECK(!plugin.setParameter(text), "a bad text is refused");
      break;
    }
    case kAllocator: {
      const AllocatorAnswer answer = static_cast<AllocatorAnswer>(in.byte() % 3);
      fuzz_ref::allocatorRecord().answer = answer;
      plugin.setOutputAllocator(fuzz_ref::fuzzAllocator);
      if (model.engine) model.allocatorSet = true;
      model.answer = answer;
      break;
    }
    case kNoAllocator:
      plugin.setOutputAllocator(nullptr);
      model.allocatorSet = false;
      break;
    case kEncrypt:
    case kDecrypt: checkFrame(plugin, model, in.byte() % 2 == 0, in); break;
    case kNullPayload: {
      HostAudioFrame frame{};
      frame.originDataLength = static_cast<int32_t>(in.u16());
      fuzz_ref::allocatorRecord().calls = 0;
      FUZZ_CHECK(!plugin.didEncodeAudio(&frame) && !plugin.willDecodeAudio(&frame),
                 "a null payload gives false");
      FUZZ_CHECK(fuzz_ref::allocatorRecord().calls == 0, "a null payload never reaches the host");
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<ITRTCPlugin, fuzz_ref::PluginDeleter> object(createTRTCPlugin());
  FUZZ_CHECK(object != nullptr, "createTRTCPlugin");
  auto& plugin = static_cast<IMediaEncryptDecryptPlugin&>(*object);
  Model model;
  fuzz_ref::Input in(data, size);
  while (!in.empty()) step(plugin, model, in);
  return 0;
}
