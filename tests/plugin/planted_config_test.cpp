// A configuration file of the kind another user could plant for OpenSSL: it
// turns on FIPS-only default properties (no cipher of the default provider
// can then be fetched), asks for a provider module that is not there and
// names an unknown module, with diagnostics on so that OpenSSL's start fails.
// The program plants it, shows that it takes hold of its own OpenSSL, and
// checks that the plugin's frames stay correct all the same.
//
//   plugin_config_tests                           through OPENSSL_CONF
//   plugin_config_tests --plant-at-default-path   (Windows) at the default path
//                                                 of the libcrypto built for the DLL
//
// This program links the same libcrypto as the plugin: on Linux the one the
// process shares, on Windows a static copy of the build the DLL carries, so
// its default path is the one the DLL would read.
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "plugin_test_support.h"

namespace plugin_test {
namespace {

namespace fs = std::filesystem;

const char kPlantedConfig[] = R"(# Planted by plugin_config_tests.
openssl_conf = openssl_init
config_diagnostics = 1

[openssl_init]
alg_section = evp_properties
providers = provider_sect
vesk_unknown_module = vesk_unknown_sect

[evp_properties]
default_properties = fips=yes

[provider_sect]
default = default_sect
vesk_missing = vesk_missing_sect

[default_sect]
activate = 1

[vesk_missing_sect]
module = vesk-missing-provider
activate = 1

[vesk_unknown_sect]
setting = 1
)";

// The file, and the folders made for it, removed again at the end.
class PlantedFile {
 public:
  explicit PlantedFile(const fs::path& path) : path_(path) {
    for (fs::path dir = path.parent_path(); !dir.empty() && !fs::exists(dir);
         dir = dir.parent_path()) {
      made_.push_back(dir);
    }
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << kPlantedConfig;
  }
  ~PlantedFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
    for (const fs::path& dir : made_) fs::remove(dir, ignored);  // innermost first
  }
  PlantedFile(const PlantedFile&) = delete;
  PlantedFile& operator=(const PlantedFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::vector<fs::path> made_;
};

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-128-GCM without tag from a library context of this program's own,
// which no configuration reaches.
Bytes referenceTransform(const Bytes& key, const Bytes& iv, const Bytes& payload) {
  static OSSL_LIB_CTX* const context = OSSL_LIB_CTX_new();
  static OSSL_PROVIDER* const provider = OSSL_PROVIDER_load(context, "default");
  static EVP_CIPHER* const gcm = EVP_CIPHER_fetch(context, "AES-128-GCM", nullptr);
  EXPECT_TRUE(provider != nullptr && gcm != nullptr) << "the reference cipher";
  Bytes out(payload.size() + 16);
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), gcm, key.data(), iv.data(), nullptr), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &written, payload.data(),
                              static_cast<int>(payload.size())),
            1);
  out.resize(payload.size());
  return out;
}

TEST(PlantedConfig, TakesHoldOfThisProcesssOwnOpenSsl) {
  EXPECT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr), 0)
      << "with diagnostics on, the unknown module makes OpenSSL's start fail";
  EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 1);
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EXPECT_EQ(gcm, nullptr) << "the process's default context has no cipher left";
  EVP_CIPHER_free(gcm);
}

TEST(PlantedConfig, PluginFramesStayCorrect) {
  const GcmVector& v = publishedGcmVectors()[2];
  StdoutCapture log;
  PluginHandle plugin = configuredPlugin(fromHex(v.key), fromHex(v.iv));
  EXPECT_EQ(toHex(transform(*plugin, Direction::Encrypt, fromHex(v.plaintext))), v.ciphertext);
  EXPECT_EQ(toHex(transform(*plugin, Direction::Decrypt, fromHex(v.ciphertext))), v.plaintext);

  // Past the stored keystream, where the plugin calls OpenSSL for the rest.
  const Bytes key = patternBytes(16, 51), iv = patternBytes(12, 52);
  ASSERT_TRUE(plugin->setParameter(vesk_host::parameterText(key, iv).c_str()));
  for (size_t n : {0, 160, 1500, 2048, 2049, 6149}) {
    SCOPED_TRACE(n);
    const Bytes payload = patternBytes(n, 53);
    const Bytes expected = referenceTransform(key, iv, payload);
    EXPECT_EQ(transform(*plugin, Direction::Encrypt, payload), expected);
    EXPECT_EQ(transform(*plugin, Direction::Decrypt, expected), payload);
  }
  for (const std::string& line : lines(log.text())) {
    EXPECT_EQ(line.find(":Error>"), std::string::npos) << line;
  }
}

void setConfigVariable(const char* value) {
#ifdef _WIN32
  _putenv_s("OPENSSL_CONF", value != nullptr ? value : "");
#else
  if (value != nullptr) {
    setenv("OPENSSL_CONF", value, 1);
  } else {
    unsetenv("OPENSSL_CONF");
  }
#endif
}

// Where this program's libcrypto (and the DLL's, built alike) looks without
// OPENSSL_CONF.
fs::path defaultConfigPath() {
  setConfigVariable(nullptr);
  char* path = CONF_get1_default_config_file();
  const fs::path out = path != nullptr ? fs::path(path) : fs::path();
  OPENSSL_free(path);
  return out;
}

}  // namespace
}  // namespace plugin_test

int main(int argc, char** argv) {
  using namespace plugin_test;
  const bool atDefaultPath = argc > 1 && std::strcmp(argv[1], "--plant-at-default-path") == 0;
  if (atDefaultPath) {
#ifndef _WIN32
    std::fprintf(stderr, "the default path is the system's own here: not planted\n");
    return 2;
#endif
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  // Before anything in the process starts OpenSSL: it reads its
  // configuration once, at its first start.
  // A name of its own: other runs may plant theirs in the same folder.
  const fs::path path =
      atDefaultPath ? defaultConfigPath()
                    : fs::temp_directory_path() / ("vesk_planted_openssl_" +
                                                   std::to_string(std::random_device()()) + ".cnf");
  if (path.empty()) {
    std::fprintf(stderr, "no default configuration path\n");
    return 2;
  }
  const PlantedFile planted(path);
  if (!atDefaultPath) setConfigVariable(path.string().c_str());
  std::printf("planted OpenSSL configuration: %s%s\n", path.string().c_str(),
              atDefaultPath ? " (default path)" : " (OPENSSL_CONF)");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
