// The optional exports through the loaded library, as a host resolves them:
// the version the DLL reports, and its lines going to the host's sink at the
// host's minimum level.
#include <string>
#include <vector>

#include "plugin_test_support.h"

namespace plugin_test {
namespace {

// The three pointers are looked up by symbol name in the loaded library, so a test has to compare
// one with null before it calls through it.
struct Exports {
  VeskPluginGetVersionFunc getVersion;
  VeskPluginSetLogSinkFunc setLogSink;
  VeskPluginSetLogLevelFunc setLogLevel;
};

Exports exports() {
  return {library().optional<VeskPluginGetVersionFunc>(kVeskPluginGetVersionSymbol),
          library().optional<VeskPluginSetLogSinkFunc>(kVeskPluginSetLogSinkSymbol),
          library().optional<VeskPluginSetLogLevelFunc>(kVeskPluginSetLogLevelSymbol)};
}

TEST(OptionalExports, VersionIsTheHeadersAndMatchesIt) {
  const Exports e = exports();
  ASSERT_NE(e.getVersion, nullptr);
  // Each field starts at 99, so one that the export leaves unwritten shows up as a mismatch below.
  VeskPluginVersion version{99, 99, 99, 99};
  e.getVersion(&version);
  EXPECT_EQ(version.major, static_cast<uint32_t>(VESKPLUGIN_VERSION_MAJOR));
  EXPECT_EQ(version.minor, static_cast<uint32_t>(VESKPLUGIN_VERSION_MINOR));
  EXPECT_EQ(version.patch, static_cast<uint32_t>(VESKPLUGIN_VERSION_PATCH));
  EXPECT_EQ(version.abi, static_cast<uint32_t>(VESKPLUGIN_ABI_VERSION));
  EXPECT_TRUE(veskpluginVersionMatches(version));
  e.getVersion(nullptr);  // ignored
}

TEST(OptionalExports, VersionCheckRefusesAnotherAbiOrMajorOrAnOlderMinor) {
  const VeskPluginVersion header{VESKPLUGIN_VERSION_MAJOR, VESKPLUGIN_VERSION_MINOR,
                                 VESKPLUGIN_VERSION_PATCH, VESKPLUGIN_ABI_VERSION};
  // The ABI number and the major version must be equal, a DLL with a newer minor is accepted, and
  // the patch number does not count. With a header at 1.2.3, for example, 1.2.10 and 1.3.0 match
  // while 2.2.3 does not.
  const struct {
    VeskPluginVersion dll;
    bool matches;
  } cases[] = {
      {header, true},
      {{header.major, header.minor, header.patch + 7, header.abi}, true},
      {{header.major, header.minor + 1, 0, header.abi}, true},
      {{header.major, header.minor, header.patch, header.abi + 1}, false},
      {{header.major + 1, header.minor, header.patch, header.abi}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(veskpluginVersionMatches(c.dll), c.matches)
        << c.dll.major << "." << c.dll.minor << "." << c.dll.patch << " abi " << c.dll.abi;
  }
  // A header whose minor is 0 has no older minor to try, so the case is left out then.
  if (header.minor > 0) {
    EXPECT_FALSE(veskpluginVersionMatches({header.major, header.minor - 1, 0, header.abi}));
  }
}

struct Collected {
  std::vector<std::string> lines;
  std::vector<int32_t> levels;
};

// The context is the Collected that was handed to setLogSink. The line is copied into a string, so
// nothing here depends on the pointer after the call returns.
void collect(int32_t level, const char* line, void* context) {
  auto& collected = *static_cast<Collected*>(context);
  collected.lines.emplace_back(line);
  collected.levels.push_back(level);
}

class PluginLogSink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(e_.setLogSink, nullptr);
    ASSERT_NE(e_.setLogLevel, nullptr);
  }
  void TearDown() override {
    // The sink's context is a local of the test body. Clearing it here also covers a test that
    // stopped at a failed assertion, and later tests find their lines on standard output again.
    e_.setLogSink(nullptr, nullptr);
    e_.setLogLevel(kVeskPluginLogDebug);
  }
  const Exports e_ = exports();
};

TEST_F(PluginLogSink, TakesThePluginsLinesInsteadOfStandardOutput) {
  PluginHandle plugin = library().create();
  Collected collected;
  // Capturing starts before the sink is set, so a line that still reached standard output would
  // spoil the exact comparison below.
  StdoutCapture capture;
  ASSERT_TRUE(e_.setLogSink(collect, &collected));
  plugin->init();
  // The member is a number, so the document is refused and no key gets installed. That is what
  // makes the frame below fail and log its two Error lines.
  plugin->setParameter("{\"encryptKey\": 12}");
  plugin->setOutputAllocator(vesk_host::threadOutputAllocator);
  plugin->enable(true);
  EXPECT_FALSE(vesk_host::runFrame(*plugin, Direction::Encrypt, patternBytes(20, 1)).has_value());
  ASSERT_TRUE(e_.setLogSink(nullptr, nullptr));
  plugin->uninit();
  EXPECT_EQ(capture.text(), "<VeskGCM:Debug> MediaEncryptDecryptPlugin uninit\n")
      << "only the line after the sink was taken away";

  ASSERT_EQ(collected.lines.size(), 6u);
  EXPECT_EQ(collected.lines[0], "<VeskGCM:Debug> MediaEncryptDecryptPlugin init");
  EXPECT_EQ(collected.lines[1], "<VeskGCM:Debug> MediaEncryptDecryptPlugin setParameter: 18 bytes");
  EXPECT_EQ(collected.lines[2],
            "<VeskGCM:Debug> ParseParameter refused the text: encryptKey is not a string");
  EXPECT_EQ(collected.lines[3], "<VeskGCM:Debug> MediaEncryptDecryptPlugin enable:1");
  // Only the start of the line is fixed: rfind with position 0 returns 0 just when the text begins
  // with this prefix.
  EXPECT_EQ(
      collected.lines[4].rfind("<VeskGCM:Error> encryptInner|EVP_CIPHER_CTX_ctrl, status: 0", 0),
      0u)
      << collected.lines[4];
  EXPECT_EQ(collected.lines[5], "<VeskGCM:Error> EVP_EncryptUpdate fail when EncryptAudioData");
  EXPECT_EQ(collected.levels, (std::vector<int32_t>{0, 0, 0, 0, 3, 3}));
}

TEST_F(PluginLogSink, ErrorLevelSilencesTheDebugLineOfEveryControlCall) {
  PluginHandle plugin = library().create();
  // The level is raised before the first control call, so that even the init line is held back.
  e_.setLogLevel(kVeskPluginLogError);
  StdoutCapture capture;
  plugin->init();
  plugin->load("somewhere");
  plugin->setParameter("{}");
  plugin->enable(true);
  plugin->setOutputAllocator(vesk_host::threadOutputAllocator);
  plugin->unload();
  EXPECT_FALSE(vesk_host::runFrame(*plugin, Direction::Decrypt, patternBytes(20, 1)).has_value());
  const std::vector<std::string> logged = lines(capture.text());
  ASSERT_EQ(logged.size(), 2u) << "the frame's two Error lines, nothing else";
  EXPECT_EQ(logged[1], "<VeskGCM:Error> EVP_DecryptUpdate fail when DecryptAudioData");
}

}  // namespace
}  // namespace plugin_test
