// Long run of the plugin under the SDK's heaviest pattern: media threads pass
// 160-byte frames without pause through both audio hooks while a control
// thread switches the parameters about every millisecond and now and then
// replaces the engine with uninit and init. Every frame must be the transform
// under a parameter set that was in force while it ran, never a mix, and the
// process's memory must stay flat.
//
//   plugin_soak [--seconds N] [--threads N] [--reinit-every N] [--no-memory-check]
//
// Prints the figures; exit status 1 on a wrong frame, an unexplained refused
// frame or memory growth beyond the bounds below.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host.h"

namespace {

using vesk_host::Bytes;
using Clock = std::chrono::steady_clock;

constexpr size_t kFrameSize = 160;
constexpr int kParameterSets = 4;
constexpr int kPayloads = 8;
// Growth from the first sample to the last that counts as flat: what the
// allocator's caches and the thread stacks may still settle by.
constexpr double kHeapBoundMiB = 0.25;
constexpr double kRssBoundMiB = 2.0;

struct Options {
  int seconds = 60;
  int threads = 8;
  int reinitEvery = 100;  // switches between two uninit/init
  bool memoryCheck = true;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--seconds" && hasValue) {
      o.seconds = std::atoi(argv[++i]);
    } else if (arg == "--threads" && hasValue) {
      o.threads = std::atoi(argv[++i]);
    } else if (arg == "--reinit-every" && hasValue) {
      o.reinitEvery = std::atoi(argv[++i]);
    } else if (arg == "--no-memory-check") {
      o.memoryCheck = false;
    } else {
      return false;
    }
  }
  return o.seconds > 0 && o.threads > 0 && o.reinitEvery > 0;
}

struct MemorySample {
  double rssMiB;
  double heapMiB;
};

MemorySample sampleMemory() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  const double mib = 1024.0 * 1024.0;
  const struct mallinfo2 info = mallinfo2();
  return {static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / mib,
          static_cast<double>(info.uordblks) / mib};
}

struct ParameterSet {
  std::string text;
  Bytes expected[kPayloads];  // the transform of each payload; both directions give it
};

// Generations count parameter changes. The control thread raises `pending`
// before a change and `committed` after it; a frame that saw `committed` at a
// before it started and `pending` at b after it ended ran under one of the
// generations a..b. Generation g uses set g % kParameterSets.
struct Shared {
  std::atomic<uint64_t> pending{0};
  std::atomic<uint64_t> committed{0};
  // Odd while the engine is being replaced: frames may then be refused.
  std::atomic<uint64_t> reinitPhase{0};
  std::atomic<bool> stop{false};
};

struct ThreadCounts {
  uint64_t frames = 0;
  uint64_t refusedInReinit = 0;
  uint64_t refusedOtherwise = 0;
  uint64_t mixed = 0;
  uint64_t perSet[kParameterSets] = {};
};

bool matchesOneOf(const Bytes& out, const std::vector<ParameterSet>& sets, size_t payload,
                  uint64_t from, uint64_t to, ThreadCounts& counts) {
  if (to - from >= kParameterSets) to = from + kParameterSets - 1;  // any set will do
  for (uint64_t g = from; g <= to; ++g) {
    const int set = static_cast<int>(g % kParameterSets);
    if (out == sets[set].expected[payload]) {
      ++counts.perSet[set];
      return true;
    }
  }
  return false;
}

void mediaThread(IMediaEncryptDecryptPlugin& plugin, const std::vector<Bytes>& payloads,
                 const std::vector<ParameterSet>& sets, Shared& shared, int index,
                 ThreadCounts& counts) {
  for (uint64_t i = 0; !shared.stop.load(std::memory_order_relaxed); ++i) {
    const size_t which = static_cast<size_t>(i + static_cast<uint64_t>(index)) % kPayloads;
    const auto direction = (i + static_cast<uint64_t>(index)) % 2 == 0
                               ? vesk_host::Direction::Encrypt
                               : vesk_host::Direction::Decrypt;
    const uint64_t phaseBefore = shared.reinitPhase.load();
    const uint64_t from = shared.committed.load();
    const auto out = vesk_host::runFrame(plugin, direction, payloads[which]);
    const uint64_t to = shared.pending.load();
    const uint64_t phaseAfter = shared.reinitPhase.load();
    ++counts.frames;
    if (!out) {
      const bool inReinit = phaseBefore % 2 == 1 || phaseBefore != phaseAfter;
      ++(inReinit ? counts.refusedInReinit : counts.refusedOtherwise);
    } else if (!matchesOneOf(*out, sets, which, from, to, counts)) {
      ++counts.mixed;
    }
  }
}

void switchParameters(IMediaEncryptDecryptPlugin& plugin, const std::vector<ParameterSet>& sets,
                      Shared& shared, bool reinit) {
  const uint64_t next = shared.pending.load() + 1;
  shared.pending.store(next);
  const std::string& text = sets[next % kParameterSets].text;
  if (reinit) {
    shared.reinitPhase.fetch_add(1);
    plugin.uninit();
    vesk_host::configure(plugin, text);
    shared.reinitPhase.fetch_add(1);
  } else {
    plugin.setParameter(text.c_str());
  }
  shared.committed.store(next);
}

std::vector<ParameterSet> makeSets(vesk_host::PluginLibrary& library,
                                   const std::vector<Bytes>& payloads) {
  std::vector<ParameterSet> sets(kParameterSets);
  for (int s = 0; s < kParameterSets; ++s) {
    Bytes key(16), iv(12);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(s * 61 + i * 7 + 1);
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(s * 13 + i * 3 + 5);
    sets[s].text = vesk_host::parameterText(key, iv);
    vesk_host::PluginHandle reference = library.create();
    if (!vesk_host::configure(*reference, sets[s].text))
      throw std::runtime_error("reference plugin");
    for (int p = 0; p < kPayloads; ++p) {
      auto out = vesk_host::runFrame(*reference, vesk_host::Direction::Encrypt, payloads[p]);
      if (!out) throw std::runtime_error("reference frame");
      sets[s].expected[p] = *out;
    }
  }
  return sets;
}

void printSample(const char* when, const MemorySample& m, bool heapKnown) {
  if (heapKnown) {
    std::fprintf(stderr, "soak: %-6s RSS %7.2f MiB, heap in use %6.3f MiB\n", when, m.rssMiB,
                 m.heapMiB);
  } else {
    std::fprintf(stderr, "soak: %-6s RSS %7.2f MiB\n", when, m.rssMiB);
  }
}

int run(const Options& options) {
  vesk_host::PluginLibrary library(vesk_host::defaultPluginPath());
  std::vector<Bytes> payloads(kPayloads, Bytes(kFrameSize));
  for (int p = 0; p < kPayloads; ++p) {
    for (size_t i = 0; i < kFrameSize; ++i) payloads[p][i] = static_cast<uint8_t>(p * 37 + i * 11);
  }
  const std::vector<ParameterSet> sets = makeSets(library, payloads);

  vesk_host::PluginHandle plugin = library.create();
  if (!vesk_host::configure(*plugin, sets[0].text)) throw std::runtime_error("configure");
  Shared shared;
  std::vector<ThreadCounts> counts(static_cast<size_t>(options.threads));
  std::vector<std::thread> media;
  for (int t = 0; t < options.threads; ++t) {
    media.emplace_back(mediaThread, std::ref(*plugin), std::cref(payloads), std::cref(sets),
                       std::ref(shared), t, std::ref(counts[static_cast<size_t>(t)]));
  }

  // The first sample after a tenth of the run, once threads, buffers and
  // caches exist; then at the middle and at the end, with traffic running.
  const auto start = Clock::now();
  const auto duration = std::chrono::seconds(options.seconds);
  const Clock::time_point sampleAt[3] = {start + duration / 10, start + duration / 2,
                                         start + duration};
  MemorySample samples[3];
  int taken = 0;
  uint64_t switches = 0, reinits = 0;
  auto tick = start;
  while (taken < 3) {
    tick += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(tick);
    const bool reinit = ++switches % static_cast<uint64_t>(options.reinitEvery) == 0;
    reinits += reinit ? 1 : 0;
    switchParameters(*plugin, sets, shared, reinit);
    if (Clock::now() >= sampleAt[taken]) samples[taken++] = sampleMemory();
  }
  shared.stop = true;
  for (std::thread& t : media) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  ThreadCounts total;
  for (const ThreadCounts& c : counts) {
    total.frames += c.frames;
    total.refusedInReinit += c.refusedInReinit;
    total.refusedOtherwise += c.refusedOtherwise;
    total.mixed += c.mixed;
    for (int s = 0; s < kParameterSets; ++s) total.perSet[s] += c.perSet[s];
  }
  std::fprintf(stderr,
               "soak: %.1f s, %d media threads, %zu-byte frames: %llu frames (%.2f M/s), %llu "
               "parameter switches, %llu uninit/init\n",
               seconds, options.threads, kFrameSize, static_cast<unsigned long long>(total.frames),
               static_cast<double>(total.frames) / seconds / 1e6,
               static_cast<unsigned long long>(switches), static_cast<unsigned long long>(reinits));
  std::fprintf(stderr, "soak: frames per set:");
  for (int s = 0; s < kParameterSets; ++s) {
    std::fprintf(stderr, " %llu", static_cast<unsigned long long>(total.perSet[s]));
  }
  std::fprintf(
      stderr,
      "; refused while the engine was replaced: %llu; refused otherwise: %llu; mixed: %llu\n",
      static_cast<unsigned long long>(total.refusedInReinit),
      static_cast<unsigned long long>(total.refusedOtherwise),
      static_cast<unsigned long long>(total.mixed));
  // A sanitizer's allocator reports no heap figures.
  const bool heapKnown = samples[0].heapMiB > 0;
  printSample("start", samples[0], heapKnown);
  printSample("middle", samples[1], heapKnown);
  printSample("end", samples[2], heapKnown);

  // Frames under more than one set show that the switches met traffic.
  int setsSeen = 0;
  for (int s = 0; s < kParameterSets; ++s) setsSeen += total.perSet[s] > 0 ? 1 : 0;
  bool ok = total.mixed == 0 && total.refusedOtherwise == 0 && setsSeen >= 2;
  if (!ok)
    std::fprintf(stderr, "soak: FAILED: frames not under exactly one parameter set in force\n");
  if (options.memoryCheck) {
    const double heapGrowth = samples[2].heapMiB - samples[0].heapMiB;
    const double rssGrowth = samples[2].rssMiB - samples[0].rssMiB;
    std::fprintf(
        stderr,
        "soak: growth start to end: heap %+.3f MiB (bound %.2f), RSS %+.2f MiB (bound %.1f)\n",
        heapGrowth, kHeapBoundMiB, rssGrowth, kRssBoundMiB);
    if (heapGrowth > kHeapBoundMiB || rssGrowth > kRssBoundMiB) {
      std::fprintf(stderr, "soak: FAILED: memory grows under traffic\n");
      ok = false;
    }
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(
        stderr,
        "usage: plugin_soak [--seconds N] [--threads N] [--reinit-every N] [--no-memory-check]\n");
    return 2;
  }
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 1;
  }
}
