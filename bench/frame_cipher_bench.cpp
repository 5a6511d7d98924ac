// Frames per second of the plugin's encrypt path (through the exported entry
// points and the audio hook, as the SDK calls it) next to a baseline that runs
// AES-128-GCM the plain way: a new EVP context keyed for every frame.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "plugin_host.h"

namespace {

using vesk_host::Bytes;

const Bytes kKey(16, 0x4b);
const Bytes kIv(12, 0x49);

void setFrameCounters(benchmark::State& state) {
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Baseline_FreshEvpContextPerFrame(benchmark::State& state) {
  const Bytes payload(static_cast<size_t>(state.range(0)), 0x55);
  Bytes out(payload.size());
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outLength = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey.data(), kIv.data());
    EVP_EncryptUpdate(ctx, out.data(), &outLength, payload.data(), static_cast<int>(payload.size()));
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  setFrameCounters(state);
}

struct PluginUnderTest {
  vesk_host::PluginLibrary library{vesk_host::defaultPluginPath()};
  vesk_host::PluginHandle plugin = library.create();
  PluginUnderTest() {
    if (!vesk_host::configure(*plugin, vesk_host::parameterText(kKey, kIv))) std::abort();
  }
};

PluginUnderTest& pluginUnderTest() {
  static PluginUnderTest shared;  // one plugin for every thread, as the SDK has
  return shared;
}

void BM_Plugin_DidEncodeAudio(benchmark::State& state) {
  IMediaEncryptDecryptPlugin& plugin = *pluginUnderTest().plugin;
  Bytes payload(static_cast<size_t>(state.range(0)), 0x55);
  HostAudioFrame frame{};
  frame.originData = payload.data();
  frame.originDataLength = static_cast<int32_t>(payload.size());
  for (auto _ : state) {
    if (!plugin.didEncodeAudio(&frame)) {
      state.SkipWithError("didEncodeAudio refused the frame");
      break;
    }
  }
  setFrameCounters(state);
}

// Baseline and plugin rows next to each other for each frame size and thread
// count: an encoded voice frame, 20 ms of 48 kHz mono PCM, and a large frame.
void registerPairs() {
  for (int64_t size : {160, 1920, 16384}) {
    for (int threads : {1, 4}) {
      benchmark::RegisterBenchmark("baseline/fresh_evp_ctx_per_frame", BM_Baseline_FreshEvpContextPerFrame)
          ->Arg(size)->Threads(threads)->UseRealTime();
      benchmark::RegisterBenchmark("plugin/didEncodeAudio", BM_Plugin_DidEncodeAudio)
          ->Arg(size)->Threads(threads)->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerPairs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
