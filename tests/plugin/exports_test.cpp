// What the library shows the dynamic loader: exactly its exports (the SDK's two
// entry points and the optional ones), and libcrypto without libssl.
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>

#include "plugin_test_support.h"

namespace plugin_test {
namespace {

// Runs the command through the shell and returns what it wrote to standard output. A failed popen
// and a command that prints nothing both give an empty string, so callers must check the content.
std::string commandOutput(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe.get())) > 0) out.append(buffer, n);
  return out;
}

TEST(LibraryExports, DefinesExactlyItsExports) {
  const std::string out =
      commandOutput(std::string("nm -D --defined-only '") + VESK_PLUGIN_PATH + "'");
  ASSERT_FALSE(out.empty()) << "nm gave no output";
  std::set<std::string> symbols;
  for (const std::string& line : lines(out)) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    symbols.insert(type + " " + name);
  }
  EXPECT_EQ(symbols, (std::set<std::string>{"T createTRTCPlugin", "T destoryTRTCPlugin",
                                            "T veskpluginGetVersion", "T veskpluginSetLogLevel",
                                            "T veskpluginSetLogSink"}));
}

// The parameter document has a reader of its own, whose copies of the key
// text are wiped: no JSON library may come back in.
TEST(LibraryExports, NeedsLibcryptoButNotLibsslOrJsoncpp) {
  const std::string out = commandOutput(std::string("readelf -d '") + VESK_PLUGIN_PATH + "'");
  EXPECT_NE(out.find("[libcrypto.so"), std::string::npos) << out;
  EXPECT_EQ(out.find("[libjsoncpp.so"), std::string::npos) << out;
  EXPECT_EQ(out.find("[libssl.so"), std::string::npos) << out;
}

}  // namespace
}  // namespace plugin_test
