// The plugin's frame path as the SDK calls it (exports, plugin object,
// didEncodeAudio, the host's allocator) next to two plain ways of producing
// the same bytes: one AES-128-GCM context keyed once, per frame only the IV
// reset and one update; and a bare XOR of the payload with a keystream
// stored beforehand, the floor of any frame path. First checks that all
// three give the same cipher bytes.
//
//   plugin_bench [--json] [--quick]
//
// Rounds are paired and interleaved; a ratio is the median of the per-round
// ratios, with their range as a gauge of noise.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <io.h>
#include <psapi.h>
#else
#include <unistd.h>
#endif

#include "count_latch.h"
#include "plugin_host.h"

namespace {

using vesk_host::Bytes;
using Clock = std::chrono::steady_clock;

// Rows hold these names as bare pointers and printJson writes them unescaped, so they must live as
// long as the program and hold no quotes or backslashes.
const char* const kPeerName = "one keyed EVP_aes_128_gcm context, IV reset + one update per frame";
const char* const kXorPeerName = "a bare XOR with a stored keystream (the floor)";
const char* const kKeyingPeerName = "a fresh EVP_aes_128_gcm context keyed per parameter set";

struct Options {
  bool json = false;
  bool quick = false;
};

// Lets the context be freed on each way out of a scope; it also makes whatever holds a CtxPtr
// non-copyable, which is why workers share a KeyedGcm through a shared_ptr.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// A linear congruential generator whose bits 16 to 23 give each byte, so the same size and seed
// give the same bytes in every run. With seed 1 the first state is 1103527590, and the first byte
// is 0xc6.
Bytes pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  for (uint8_t& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

// The plugin and both peers use this key and IV, 16 bytes for AES-128 and 12 for GCM's default IV
// length; the byte comparison only holds while all of them share the pair.
const Bytes kKey = pattern(16, 1);
const Bytes kIv = pattern(12, 2);
const size_t kThreadFrameSize = 160;

// The peer: keyed once, IV reset per frame.
class KeyedGcm {
 public:
  KeyedGcm() : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ ||
        EVP_EncryptInit_ex(ctx_.get(), EVP_aes_128_gcm(), nullptr, kKey.data(), kIv.data()) != 1) {
      std::fprintf(stderr, "cannot key the GCM context\n");
      std::exit(2);
    }
  }
  // Passing a null cipher and key keeps the key schedule and only puts the IV back, so every frame
  // starts at the same keystream position. Without the reset a second frame would carry on where
  // the first ended. The context changes with each call, so each thread needs its own. No final
  // step runs, so no tag is made and exactly n bytes come out.
  bool frame(const uint8_t* in, uint8_t* out, int n) {
    int outLength = 0;
    return EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, kIv.data()) == 1 &&
           EVP_EncryptUpdate(ctx_.get(), out, &outLength, in, n) == 1;
  }

 private:
  CtxPtr ctx_;
};

// The floor: the keystream computed once (the GCM encryption of zeros), each
// frame a plain XOR loop into the output buffer.
class StoredXor {
 public:
  // Covers the timed sizes, of which 1500 is the largest; the 4096 and 65536 byte checks go
  // without the XOR comparison.
  static constexpr size_t kStored = 2048;
  StoredXor() : stream_(kStored, 0) {
    KeyedGcm gcm;
    const Bytes zeros(kStored, 0);
    // GCM encrypts by XOR with a counter keystream, so encrypting zeros yields the keystream
    // itself. One copy serves all frames because the IV is the same for each.
    if (!gcm.frame(zeros.data(), stream_.data(), static_cast<int>(kStored))) {
      std::fprintf(stderr, "cannot make the stored keystream\n");
      std::exit(2);
    }
  }
  bool frame(const uint8_t* in, uint8_t* out, size_t n) const {
    // A frame past the stored stream is refused before anything is written, which keeps the loop
    // below inside stream_.
    if (n > kStored) return false;
    const uint8_t* stream = stream_.data();
    for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ stream[i];
    return true;
  }

 private:
  Bytes stream_;
};

struct Plugin {
  // The library has to be declared before the handle: the handle is created from it, and members
  // are destroyed in reverse order, so the handle goes first.
  vesk_host::PluginLibrary library{vesk_host::defaultPluginPath()};
  vesk_host::PluginHandle handle = library.create();
  Plugin() {
    if (!vesk_host::configure(*handle, vesk_host::parameterText(kKey, kIv))) {
      std::fprintf(stderr, "plugin refused the configuration\n");
      std::exit(2);
    }
  }
};

bool pluginFrame(IMediaEncryptDecryptPlugin& plugin, HostAudioFrame& frame) {
  return plugin.didEncodeAudio(&frame);
}

// ---- correctness -------------------------------------------------------

bool sameCipherBytes(IMediaEncryptDecryptPlugin& plugin) {
  KeyedGcm peer;
  const StoredXor floor;
  bool ok = true;
  // The sizes take in the empty frame, both sides of the 16-byte AES block, and frames far longer
  // than the timed ones.
  for (size_t n : {0, 1, 15, 16, 17, 31, 160, 1500, 1920, 4096, 65536}) {
    const Bytes payload = pattern(n, static_cast<uint32_t>(n) + 7);
    // The spare byte gives the peer a real output buffer even for an empty frame; it is cut off
    // again before the comparison.
    Bytes expected(n + 1);
    // The result is accumulated rather than returned at once, so one run reports every size that
    // differs.
    ok &= peer.frame(payload.data(), expected.data(), static_cast<int>(n));
    expected.resize(n);
    const std::optional<Bytes> ours =
        vesk_host::runFrame(plugin, vesk_host::Direction::Encrypt, payload);
    // Decryption is tried only if encryption produced a frame, and must give the payload back;
    // matching cipher bytes alone would not exercise that direction.
    const std::optional<Bytes> back =
        ours ? vesk_host::runFrame(plugin, vesk_host::Direction::Decrypt, *ours) : std::nullopt;
    if (!ours || *ours != expected || !back || *back != payload) {
      std::fprintf(stderr, "check failed: %zu B frame differs from the keyed GCM context\n", n);
      ok = false;
    }
    Bytes xored(n);
    if (n <= StoredXor::kStored &&
        (!floor.frame(payload.data(), xored.data(), n) || xored != expected)) {
      std::fprintf(stderr, "check failed: %zu B frame differs from the stored keystream\n", n);
      ok = false;
    }
  }
  return ok;
}

// ---- measurement helpers --------------------------------------------------

double median(std::vector<double> v) {
  // Sorts its own copy, because callers still need their figures in round order for pairing. At
  // least one value is required; an even count averages the middle two.
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 != 0 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The ratio is not the quotient of the ours and peer columns, which are medians taken separately.
// Above 1 it means slower in an ns/frame row but faster in a frames/s row.
struct Row {
  std::string path;
  double ours;
  double peer;
  const char* unit;
  double ratio;
  double min;
  double max;
  const char* peerName = kPeerName;
};

Row pairedRow(std::string path, const char* unit, const std::vector<double>& ours,
              const std::vector<double>& peer, const char* peerName = kPeerName) {
  std::vector<double> ratios;
  // Index i is the same round on both sides, so peer needs at least as many values as ours. For
  // ours 10, 30, 20 and peer 10, 10, 20 the ratios are 1, 3, 1 with median 1, while the medians 20
  // and 10 would suggest 2.
  for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / peer[i]);
  const auto range = std::minmax_element(ratios.begin(), ratios.end());
  // The range iterators point into ratios; they stay valid because median sorts a copy.
  return {std::move(path), median(ours), median(peer),  unit,
          median(ratios),  *range.first, *range.second, peerName};
}

// Figures of the three sides (ours, the GCM peer, the XOR floor), measured
// back to back in each round, starting with a different side each round.
struct Sides {
  std::vector<double> ours, gcm, floor;
};

Sides interleavedRounds(int rounds, const std::function<double()>& ours,
                        const std::function<double()>& gcm, const std::function<double()>& floor) {
  Sides sides;
  const std::function<double()>* measure[] = {&ours, &gcm, &floor};
  std::vector<double>* into[] = {&sides.ours, &sides.gcm, &sides.floor};
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      // Rotates the order: round 0 runs ours, gcm, floor; round 1 gcm, floor, ours; round 2 floor,
      // ours, gcm. Each side still gets one figure per round, so equal indexes stay paired.
      const int side = (r + k) % 3;
      into[side]->push_back((*measure[side])());
    }
  }
  return sides;
}

// A row against each peer.
void addPeerRows(std::vector<Row>& rows, const std::string& path, const char* unit,
                 const Sides& sides) {
  rows.push_back(pairedRow(path, unit, sides.ours, sides.gcm, kPeerName));
  rows.push_back(pairedRow(path, unit, sides.ours, sides.floor, kXorPeerName));
}

// ns per frame over `frames` runs of `step`.
template <typename Step>
double nsPerFrame(long frames, Step step) {
  // The step is a template argument, so no std::function call is added to each timed frame. The
  // success check is inside the timed loop for all sides alike. The frame count must be above
  // zero.
  const auto start = Clock::now();
  for (long i = 0; i < frames; ++i) {
    if (!step()) {
      std::fprintf(stderr, "a frame failed during the measurement\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(frames);
}

void singleThreadRows(std::vector<Row>& rows, IMediaEncryptDecryptPlugin& plugin, size_t size,
                      int rounds) {
  Bytes payload = pattern(size, 3);
  Bytes out(size + 1);
  HostAudioFrame frame{};
  frame.originData = payload.data();
  frame.originDataLength = static_cast<int32_t>(size);
  KeyedGcm peer;
  const StoredXor floor;
  // Fewer frames for larger sizes keeps the rounds of similar length: 16 bytes gives 34482 frames,
  // 160 gives 15384 and 1500 gives 2500. The minimum of 1000 takes over above 3900 bytes.
  const long frames =
      std::max<long>(1000, static_cast<long>(4e6 / (static_cast<double>(size) + 100)));
  auto ours = [&] { return nsPerFrame(frames, [&] { return pluginFrame(plugin, frame); }); };
  auto gcm = [&] {
    return nsPerFrame(
        frames, [&] { return peer.frame(payload.data(), out.data(), static_cast<int>(size)); });
  };
  auto xored = [&] {
    return nsPerFrame(frames, [&] { return floor.frame(payload.data(), out.data(), size); });
  };
  ours();  // warm all three
  gcm();
  xored();
  addPeerRows(rows, "frame " + std::to_string(size) + " B, 1 thread", "ns/frame",
              interleavedRounds(rounds, ours, gcm, xored));
}

// Frames per second of `threads` threads running `makeWorker()` for `duration`.
double framesPerSecond(int threads, std::chrono::milliseconds duration,
                       const std::function<std::function<bool()>()>& makeWorker) {
  // Waiting threads sleep rather than spin, so that they take nothing from
  // those still setting up.
  vesk_host::CountLatch ready(threads), go(1);
  std::atomic<bool> stop{false};
  std::vector<long> counts(static_cast<size_t>(threads), 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // The worker is made on the thread that runs it, before that thread reports ready, so keying
      // and allocation stay out of the timed span.
      std::function<bool()> step = makeWorker();
      ready.countDown();
      go.wait();
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // Reading the stop flag once per 64 frames keeps its cost out of the figure. A thread may
        // run up to one batch past the stop, and those frames are counted.
        for (int i = 0; i < 64; ++i) step();
        n += 64;
      }
      // Written once at the end, so the threads do not contend for neighbouring counters while
      // they run. The join orders this write before the sum, which is why the flag itself can be
      // relaxed.
      counts[static_cast<size_t>(t)] = n;
    });
  }
  ready.wait();
  // Taken after all workers are ready but before they are released, so no counted frame runs ahead
  // of the clock.
  const auto start = Clock::now();
  go.countDown();
  std::this_thread::sleep_for(duration);
  stop = true;
  for (std::thread& t : pool) t.join();
  // Read after the joins, so the time spent on the last batches is in the divisor just as their
  // frames are in the total.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long total = 0;
  for (long c : counts) total += c;
  return static_cast<double>(total) / seconds;
}

void threadRows(std::vector<Row>& rows, IMediaEncryptDecryptPlugin& plugin, int rounds,
                std::chrono::milliseconds duration) {
  auto pluginWorker = [&plugin]() -> std::function<bool()> {
    auto payload = std::make_shared<Bytes>(pattern(kThreadFrameSize, 4));
    auto frame = std::make_shared<HostAudioFrame>();
    frame->originData = payload->data();
    frame->originDataLength = static_cast<int32_t>(kThreadFrameSize);
    return [&plugin, payload, frame] { return pluginFrame(plugin, *frame); };
  };
  auto peerWorker = []() -> std::function<bool()> {
    auto payload = std::make_shared<Bytes>(pattern(kThreadFrameSize, 4));
    auto out = std::make_shared<Bytes>(kThreadFrameSize);
    auto peer = std::make_shared<KeyedGcm>();
    return [payload, out, peer] {
      return peer->frame(payload->data(), out->data(), static_cast<int>(kThreadFrameSize));
    };
  };
  auto floorWorker = []() -> std::function<bool()> {
    auto payload = std::make_shared<Bytes>(pattern(kThreadFrameSize, 4));
    auto out = std::make_shared<Bytes>(kThreadFrameSize);
    auto floor = std::make_shared<StoredXor>();
    return [payload, out, floor] {
      return floor->frame(payload->data(), out->data(), kThreadFrameSize);
    };
  };
  Sides one;
  for (int threads : {1, 2, 4, 8}) {
    auto rate = [&](const std::function<std::function<bool()>()>& worker) {
      return [&, worker] { return framesPerSecond(threads, duration, worker); };
    };
    const Sides sides =
        interleavedRounds(rounds, rate(pluginWorker), rate(peerWorker), rate(floorWorker));
    addPeerRows(rows,
                "frames " + std::to_string(kThreadFrameSize) + " B, " + std::to_string(threads) +
                    (threads == 1 ? " thread" : " threads"),
                "frames/s", sides);
    if (threads == 1) {
      one = sides;
      continue;
    }
    // Scaling against one thread; the range comes from pairing each round
    // with the one-thread round of the same index.
    auto scaling = [](const std::vector<double>& many, const std::vector<double>& single) {
      std::vector<double> out;
      for (size_t i = 0; i < many.size(); ++i) out.push_back(many[i] / single[i]);
      return out;
    };
    addPeerRows(rows, "scaling " + std::to_string(threads) + " threads / 1 thread", "x",
                {scaling(sides.ours, one.ours), scaling(sides.gcm, one.gcm),
                 scaling(sides.floor, one.floor)});
  }
}

// Gives 0 when the figure cannot be read, so callers see no growth rather than an error.
double rssMiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return 0;
  return static_cast<double>(counters.WorkingSetSize) / (1024.0 * 1024.0);
#else
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  // The second field of statm is the resident size in pages, hence the page size below: 2560 pages
  // of 4096 bytes are 10 MiB.
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
#endif
}

// RSS growth over many parameter changes, alone or while media threads pass
// frames without pause; the peer keys a fresh GCM context as often. Under
// traffic a parameter set is released only once the frames that started
// before its replacement have ended, so a media thread that the scheduler
// stops inside a frame lets replaced sets pile up meanwhile: the growth is
// then the heap's high-water mark, not a leak.
Row parameterRow(IMediaEncryptDecryptPlugin& plugin, long calls, int mediaThreads) {
  // Built before the first RSS reading, so that making the texts does not count as growth.
  std::vector<std::string> texts;
  for (uint32_t i = 0; i < 16; ++i)
    texts.push_back(vesk_host::parameterText(pattern(16, 100 + i), pattern(12, 200 + i)));
  // Runs body on the calling thread while the media threads pass frames, and joins them before it
  // returns, as they hold references to its locals. With no media threads it only runs body.
  auto withFrames = [mediaThreads](const std::function<std::function<bool()>()>& makeWorker,
                                   const std::function<void()>& body) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> media;
    for (int t = 0; t < mediaThreads; ++t) {
      media.emplace_back([&] {
        const std::function<bool()> frame = makeWorker();
        while (!stop.load(std::memory_order_relaxed)) frame();
      });
    }
    body();
    stop = true;
    for (std::thread& t : media) t.join();
  };

  double ours = 0;
  auto pluginWorker = [&plugin]() -> std::function<bool()> {
    auto payload = std::make_shared<Bytes>(pattern(160, 5));
    auto frame = std::make_shared<HostAudioFrame>();
    frame->originData = payload->data();
    frame->originDataLength = 160;
    return [&plugin, payload, frame] { return pluginFrame(plugin, *frame); };
  };
  withFrames(pluginWorker, [&] {
    const double before = rssMiB();
    // Cycling through 16 texts means each call brings a different key and IV from the call before
    // it.
    for (long i = 0; i < calls; ++i)
      plugin.setParameter(texts[static_cast<size_t>(i) % texts.size()].c_str());
    std::fflush(stdout);
    ours = rssMiB() - before;
  });
  // Puts the shared key and IV back once the media threads have ended; the closing sameCipherBytes
  // compares against peers keyed with them and would fail on the last text's set.
  plugin.setParameter(vesk_host::parameterText(kKey, kIv).c_str());

  double peer = 0;
  withFrames(
      []() -> std::function<bool()> {
        auto payload = std::make_shared<Bytes>(pattern(160, 5));
        auto out = std::make_shared<Bytes>(160);
        auto gcm = std::make_shared<KeyedGcm>();
        return [payload, out, gcm] { return gcm->frame(payload->data(), out->data(), 160); };
      },
      [&] {
        const double before = rssMiB();
        for (long i = 0; i < calls; ++i) {
          // Freed at the end of each pass, so the peer holds one such context at a time and its
          // growth is what the process keeps after the frees.
          CtxPtr ctx(EVP_CIPHER_CTX_new());
          const Bytes key = pattern(16, static_cast<uint32_t>(i));
          EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), kIv.data());
        }
        peer = rssMiB() - before;
      });
  const double ratio = ours / peer;  // not finite when the peer did not grow
  std::string path = "RSS growth, " + std::to_string(calls) + " setParameter";
  if (mediaThreads > 0) path += ", " + std::to_string(mediaThreads) + " media threads";
  // There is a single measurement and no rounds, so the range collapses to the ratio itself.
  return {path, ours, peer, "MiB", ratio, ratio, ratio, kKeyingPeerName};
}

// ---- output -----------------------------------------------------------------

void printTable(FILE* out, const std::vector<Row>& rows) {
  std::fprintf(out, "%-36s %14s %14s %-9s %7s  %-11s  %s\n", "plugin path", "ours", "peer", "unit",
               "ratio", "range", "peer");
  for (const Row& r : rows) {
    std::fprintf(out, "%-36s %14.1f %14.1f %-9s %7.2f  %5.2f-%-5.2f  %s\n", r.path.c_str(), r.ours,
                 r.peer, r.unit, r.ratio, r.min, r.max, r.peerName);
  }
  std::fprintf(out, "peers of the frame rows: %s; %s\npeer of the RSS rows: %s\n", kPeerName,
               kXorPeerName, kKeyingPeerName);
}

// A number, or null where JSON has none (a ratio over a peer of 0).
std::string jsonNumber(double v) {
  // JSON has no infinity or NaN, which is what a ratio becomes over a peer of 0: infinity for
  // growth over 0, NaN for 0 over 0.
  if (!std::isfinite(v)) return "null";
  char text[32];
  std::snprintf(text, sizeof(text), "%.6g", v);
  return text;
}

void printJson(FILE* out, const std::vector<Row>& rows) {
  // Writes one object per line, not an array, so the output can be read line by line. Strings go
  // in unescaped, which works because paths and units are built here from plain literals and
  // numbers.
  for (const Row& r : rows) {
    std::fprintf(out,
                 "{\"section\":\"plugin\",\"path\":\"%s\",\"ours\":%s,\"peer\":%s,\"unit\":\"%s\","
                 "\"ratio\":%s,\"min\":%s,\"max\":%s,\"peerName\":\"%s\"}\n",
                 r.path.c_str(), jsonNumber(r.ours).c_str(), jsonNumber(r.peer).c_str(), r.unit,
                 jsonNumber(r.ratio).c_str(), jsonNumber(r.min).c_str(), jsonNumber(r.max).c_str(),
                 r.peerName);
  }
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      options.json = true;
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      options.quick = true;
    } else {
      std::fprintf(stderr, "usage: %s [--json] [--quick]\n", argv[0]);
      std::exit(2);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // The plugin's control calls log to stdout; keep it for the results.
#ifdef _WIN32
  const int saved = _dup(1);
  FILE* results = _fdopen(saved, "w");
  std::freopen("NUL", "w", stdout);
#else
  // The duplicate must be made before freopen, which closes the original descriptor; the copy
  // still leads to the caller's stdout.
  const int saved = dup(1);
  FILE* results = fdopen(saved, "w");
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 2;
#endif
  if (results == nullptr) return 2;

  // Created after the redirection, so the output of its configuration is dropped too.
  Plugin plugin;
  if (!sameCipherBytes(*plugin.handle)) return 1;

  // The round counts are odd, so each median is a figure that was really measured and not an
  // average of two.
  const int rounds = options.quick ? 1 : 31;
  const int threadRounds = options.quick ? 1 : 15;
  const auto duration = std::chrono::milliseconds(options.quick ? 5 : 60);
  std::vector<Row> rows;
  for (size_t size : {16, 160, 1500}) singleThreadRows(rows, *plugin.handle, size, rounds);
  threadRows(rows, *plugin.handle, threadRounds, duration);
  const long calls = options.quick ? 200 : 200000;
  // The quiet case first, then the same changes under traffic. Each row is a difference between
  // two readings, so memory already held from earlier rows is not counted.
  rows.push_back(parameterRow(*plugin.handle, calls, 0));
  rows.push_back(parameterRow(*plugin.handle, calls, 2));
  // Repeated after the load and the parameter changes; if the bytes no longer match, the run ends
  // with 1 and prints no results.
  if (!sameCipherBytes(*plugin.handle)) return 1;

  if (options.json) {
    printJson(results, rows);
  } else {
    printTable(results, rows);
  }
  std::fclose(results);
  return 0;
}
