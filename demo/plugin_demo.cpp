// Sends a stream of 20 ms audio frames from one plugin to another: the sender
// encrypts each frame as the SDK's didEncodeAudio hook would, the receiver,
// configured with the same parameters, decrypts it in willDecodeAudio.
//
//   plugin_demo [--frames N] [--plugin PATH]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "plugin_host.h"

namespace {

using vesk_host::Bytes;
using Clock = std::chrono::steady_clock;

constexpr int kSampleRate = 48000;
// 48000 / 50 gives 960 samples, so a mono 16-bit frame holds 1920 bytes.
constexpr int kSamplesPerFrame = kSampleRate / 50;  // 20 ms
constexpr double kPi = 3.14159265358979323846;

struct Options {
  int frames = 5000;
  std::string pluginPath = vesk_host::defaultPluginPath();
};

// A flag given last, without its value, fails the i + 1 < argc test and lands in the final branch,
// so it is refused like an unknown argument.
bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) {
      // atoi yields 0 for text that is not a number, which the check on return then rejects
      // together with zero and negative counts.
      options.frames = std::atoi(argv[++i]);
    } else if (arg == "--plugin" && i + 1 < argc) {
      options.pluginPath = argv[++i];
    } else {
      return false;
    }
  }
  return options.frames > 0;
}

// 20 ms of a 440 Hz tone, 16-bit little-endian mono.
std::vector<Bytes> makeStream(int frames) {
  std::vector<Bytes> stream(static_cast<size_t>(frames), Bytes(kSamplesPerFrame * 2));
  // Counts on across frames instead of restarting. A frame holds 440 * 0.02 = 8.8 periods of the
  // tone, so a restart would put a jump in the wave at every frame boundary.
  long sample = 0;
  for (Bytes& frame : stream) {
    for (int i = 0; i < kSamplesPerFrame; ++i, ++sample) {
      const auto value =
          static_cast<int16_t>(8000 * std::sin(2 * kPi * 440.0 * sample / kSampleRate));
      // Low byte first: a value of -2 is 0xfffe and is stored as fe, ff.
      frame[2 * i] = static_cast<uint8_t>(value & 0xff);
      frame[2 * i + 1] = static_cast<uint8_t>((value >> 8) & 0xff);
    }
  }
  return stream;
}

Bytes randomBytes(size_t n) {
  std::random_device source;
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(source());
  return out;
}

double perSecond(size_t count, Clock::duration elapsed) {
  return static_cast<double>(count) / std::chrono::duration<double>(elapsed).count();
}

int run(const Options& options) {
  // Declared before the two handles so that it is destroyed after them: their destructors call a
  // function inside the loaded library.
  vesk_host::PluginLibrary library(options.pluginPath);
  vesk_host::PluginHandle sender = library.create();
  vesk_host::PluginHandle receiver = library.create();
  // One text with a fresh 16-byte key and 12-byte IV goes to both plugins; with separate values
  // the receiver could not restore the frames.
  const std::string parameters = vesk_host::parameterText(randomBytes(16), randomBytes(12));
  if (!vesk_host::configure(*sender, parameters) || !vesk_host::configure(*receiver, parameters)) {
    std::fprintf(stderr, "plugin_demo: configuring the plugins failed\n");
    return 1;
  }

  const std::vector<Bytes> stream = makeStream(options.frames);
  std::vector<Bytes> wire(stream.size());
  std::vector<Bytes> received(stream.size());

  const auto encryptStart = Clock::now();
  for (size_t i = 0; i < stream.size(); ++i) {
    // A frame whose hook fails is kept as empty bytes. That can never equal a 1920-byte source
    // frame, so it shows up as a mismatch in the count below instead of stopping the run.
    wire[i] =
        vesk_host::runFrame(*sender, vesk_host::Direction::Encrypt, stream[i]).value_or(Bytes{});
  }
  // One clock reading ends the encrypt phase and starts the decrypt phase. The whole stream is
  // encrypted before the first frame is decrypted, so the two rates don't mix.
  const auto decryptStart = Clock::now();
  for (size_t i = 0; i < wire.size(); ++i) {
    received[i] =
        vesk_host::runFrame(*receiver, vesk_host::Direction::Decrypt, wire[i]).value_or(Bytes{});
  }
  const auto end = Clock::now();

  size_t equal = 0;
  size_t plainOnWire = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    equal += received[i] == stream[i] ? 1 : 0;
    plainOnWire += wire[i] == stream[i] ? 1 : 0;
  }

  const double seconds = stream.size() * 0.02;
  std::printf("plugin_demo: %zu frames of 20 ms (48 kHz mono 16-bit, %d bytes), %.1f s of audio\n",
              stream.size(), kSamplesPerFrame * 2, seconds);
  std::printf("  received equal to sent: %zu of %zu frames; frames sent in the clear: %zu\n", equal,
              stream.size(), plainOnWire);
  std::printf("  sender encrypt:   %12.0f frames/s\n",
              perSecond(stream.size(), decryptStart - encryptStart));
  std::printf("  receiver decrypt: %12.0f frames/s\n",
              perSecond(stream.size(), end - decryptStart));
  // The factor is frames per second times 0.02 s of audio per frame: 50 frames/s is 1x, 100000
  // frames/s is 2000x.
  std::printf("  round trip:       %12.0f frames/s (%.0fx real time)\n",
              perSecond(stream.size(), end - encryptStart),
              perSecond(stream.size(), end - encryptStart) * 0.02);

  sender->enable(false);
  receiver->enable(false);
  // Equality alone would also hold for plugins that pass frames through untouched, so success
  // requires that no frame crossed the wire unchanged.
  return equal == stream.size() && plainOnWire == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: plugin_demo [--frames N] [--plugin PATH]\n");
    return 2;
  }
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plugin_demo: %s\n", e.what());
    return 1;
  }
}
