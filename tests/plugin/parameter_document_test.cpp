// The parameter document through setParameter: what it accepts, what it
// refuses and why (the reason is logged, never the text), and that a refusal
// leaves the previous key in force.

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <utility>

#include "plugin_test_support.h"

namespace plugin_test {
namespace {

using vesk_host::base64Encode;

// The second key and IV, called B here, against testKey and testIv as A. They have the smallest
// sizes that are accepted, 16 and 12 bytes.
const Bytes kKeyB = patternBytes(16, 21);
const Bytes kIvB = patternBytes(12, 22);

// The value goes in without escaping, which is enough for Base64 text. Values with quotes,
// backslashes or line breaks go through jsonString instead.
std::string member(const char* name, const std::string& value) {
  return std::string("\"") + name + "\":\"" + value + "\"";
}

// A JSON string literal for any text, line breaks included.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      // JSON does not allow a raw line break inside a string. Escaped, it becomes part of the
      // value, so the Base64 step has to refuse it and not the JSON parser.
      out += "\\n";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

std::string doc(const Bytes& key, const Bytes& iv) {
  return "{" + member("encryptKey", base64Encode(key)) + "," +
         member("encryptIv", base64Encode(iv)) + "}";
}

std::string setParameterLine(const std::string& text) {
  return "<VeskGCM:Debug> MediaEncryptDecryptPlugin setParameter: " + std::to_string(text.size()) +
         " bytes";
}

// The verb is "got" for an accepted document and "refused" for one with unusable sizes, where the
// caller appends a colon and the reason.
std::string countsLine(const char* verb, int keyLength, int ivLength) {
  return std::string("<VeskGCM:Debug> ParseParameter ") + verb +
         " key and iv, keyLength: " + std::to_string(keyLength) +
         ", ivLength: " + std::to_string(ivLength);
}

// The installed key can't be read back, so the tests recognise it by its effect: the same payload
// is encrypted again and compared with the ciphertexts recorded under A and B. This works because
// the same key, IV and payload give the same output on every frame.
class ParameterDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = configuredPlugin(testKey(), testIv());
    underA_ = transform(*plugin_, Direction::Encrypt, payload_);
    // B's ciphertext comes from a plugin of its own, so plugin_ still holds A when a test starts.
    PluginHandle b = configuredPlugin(kKeyB, kIvB);
    underB_ = transform(*b, Direction::Encrypt, payload_);
    // If the two ciphertexts were equal, inForce could not tell which key is installed.
    ASSERT_NE(underA_, underB_);
  }

  struct Outcome {
    bool result;
    std::vector<std::string> log;
    // The unsplit output, kept so that the searches for key text cover everything that was
    // printed.
    std::string raw;
  };
  Outcome set(const char* text) {
    // The capture lives for this one call, so the log holds the lines of setParameter and none
    // from the frames around it.
    StdoutCapture capture;
    const bool result = plugin_->setParameter(text);
    const std::string raw = capture.text();
    return {result, lines(raw), raw};
  }
  Bytes inForce() { return transform(*plugin_, Direction::Encrypt, payload_); }

  PluginHandle plugin_{nullptr, nullptr};
  const Bytes payload_ = patternBytes(48, 3);
  Bytes underA_;
  Bytes underB_;
};

TEST_F(ParameterDocument, AcceptedDocumentsInstallTheirKeyAndLogOnlyCounts) {
  const std::string kB = base64Encode(kKeyB);
  const std::string ivB = base64Encode(kIvB);
  struct Case {
    const char* name;
    std::string text;
    // Both lengths are the decoded byte counts that the log line reports, not the lengths of the
    // Base64 text.
    int keyLength;
    int ivLength;
  };
  // The last case logs 32 and 32, yet it has to encrypt exactly like the 16-byte key and 12-byte
  // IV. In the duplicate case A's key comes first and B's second, so the ciphertext shows which
  // one won.
  const Case cases[] = {
      {"plain", doc(kKeyB, kIvB), 16, 12},
      {"comments everywhere",
       "// leading line comment\n/* block */ {" + member("encryptKey", kB) +
           " /* between */ , // to the end of the line\n" + member("encryptIv", ivB) +
           "} // after\n/* end */",
       16, 12},
      {"trailing text ignored",
       doc(kKeyB, kIvB) + " {\"encryptKey\":\"" + base64Encode(testKey()) + "\"} stray words", 16,
       12},
      {"extra and duplicate members, last wins",
       "{" + member("encryptKey", base64Encode(testKey())) + ",\"other\":[1,2,{}]," +
           member("encryptKey", kB) + "," + member("encryptIv", ivB) + "}",
       16, 12},
      {"longest members", doc(extendedTo(kKeyB, 32), extendedTo(kIvB, 32)), 32, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Going back to A first keeps B from staying in force from the case before, which would let a
    // document that installs nothing pass.
    ASSERT_TRUE(set(doc(testKey(), testIv()).c_str()).result);  // back to A
    const Outcome out = set(c.text.c_str());
    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.log, (std::vector<std::string>{setParameterLine(c.text),
                                                 countsLine("got", c.keyLength, c.ivLength)}));
    // Eight Base64 characters stand for the first six bytes, so even a shortened print of the key
    // is caught.
    EXPECT_EQ(out.raw.find(kB.substr(0, 8)), std::string::npos) << "key text in the log";
    EXPECT_EQ(out.raw.find(ivB.substr(0, 8)), std::string::npos) << "IV text in the log";
    EXPECT_EQ(inForce(), underB_);
  }
}

TEST_F(ParameterDocument, DocumentsThatDoNotYieldTwoStringMembersAreRefusedWithTheReason) {
  const std::string kB = base64Encode(kKeyB);
  const std::string ivB = base64Encode(kIvB);
  // The brackets are balanced, 1500 opening and 1500 closing, so only the depth can be the reason
  // for the refusal.
  const std::string deep = std::string(1500, '[') + std::string(1500, ']');
  const std::string notJson = "not a JSON document";
  const std::string notObject = "the root is not a JSON object";
  // The reasons also fix the order of the checks: syntax first, then the type of the root, then
  // encryptKey before encryptIv. An empty object lacks both members but is reported only for
  // encryptKey.
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", notJson},
      {" \n\t ", notJson},
      {"// only a comment\n/* and another */", notJson},
      {"{\"encryptKey\" \"" + kB + "\"," + member("encryptIv", ivB) + "}", notJson},  // no colon
      {"{" + member("encryptKey", kB) + "," + member("encryptIv", ivB), notJson},     // unclosed
      {"null", notObject},
      {"[\"" + kB + "\",\"" + ivB + "\"]", notObject},
      {"\"" + kB + "\"", notObject},
      {"42", notObject},
      {"{}", "encryptKey is missing"},
      {"{" + member("encryptKey", kB) + "}", "encryptIv is missing"},
      {"{" + member("encryptIv", ivB) + "}", "encryptKey is missing"},
      {"{\"encryptKey\":16," + member("encryptIv", ivB) + "}", "encryptKey is not a string"},
      {"{" + member("encryptKey", kB) + ",\"encryptIv\":null}", "encryptIv is not a string"},
      {"{" + member("encryptKey", kB) + ",\"encryptIv\":[\"" + ivB + "\"]}",
       "encryptIv is not a string"},
      {"{\"encryptKey\":{\"encryptKey\":\"" + kB + "\"}," + member("encryptIv", ivB) + "}",
       "encryptKey is not a string"},
      {deep, "not a JSON document (nested too deep)"},
      {"{\"x\":" + deep + "," + member("encryptKey", kB) + "," + member("encryptIv", ivB) + "}",
       "not a JSON document (nested too deep)"},
  };
  for (const auto& c : cases) {
    // The nested cases run to 3000 characters and more, so the trace shows just the beginning.
    SCOPED_TRACE(c.text.substr(0, 80));
    const Outcome out = set(c.text.c_str());
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.log, (std::vector<std::string>{
                           setParameterLine(c.text),
                           "<VeskGCM:Debug> ParseParameter refused the text: " + c.reason}));
    EXPECT_EQ(out.raw.find(kB.substr(0, 8)), std::string::npos) << "key text in the log";
    EXPECT_EQ(out.raw.find(ivB.substr(0, 8)), std::string::npos) << "IV text in the log";
    EXPECT_EQ(inForce(), underA_) << "the previous key stays in force";
  }

  // A null pointer is logged as "(null)" where the byte count would stand, and it still gets a
  // refusal line with its own reason.
  const Outcome null = set(nullptr);
  EXPECT_FALSE(null.result);
  EXPECT_EQ(null.log, (std::vector<std::string>{
                          "<VeskGCM:Debug> MediaEncryptDecryptPlugin setParameter: (null)",
                          "<VeskGCM:Debug> ParseParameter refused the text: no text (null)"}));
  EXPECT_EQ(inForce(), underA_);
}

TEST_F(ParameterDocument, MembersOfUnusableSizeAreRefusedWithTheirCounts) {
  struct Case {
    const char* name;
    std::string keyText;
    std::string ivText;
    int keyLength;  // as decoded
    int ivLength;
    std::string reason;
  };
  // The key may decode to 16 to 32 bytes and the IV to 12 to 32, and the cases lie just outside:
  // 15 and 33, 11 and 33. The true count is logged even far past the limit, as with 1024. When
  // both members are unusable, both reasons appear, joined by a semicolon.
  const Case cases[] = {
      {"key 15 bytes", base64Encode(patternBytes(15, 1)), base64Encode(kIvB), 15, 12,
       "encryptKey decodes to fewer than 16 bytes"},
      {"iv 11 bytes", base64Encode(kKeyB), base64Encode(patternBytes(11, 1)), 16, 11,
       "encryptIv decodes to fewer than 12 bytes"},
      {"key 33 bytes", base64Encode(patternBytes(33, 1)), base64Encode(kIvB), 33, 12,
       "encryptKey decodes to more than 32 bytes"},
      {"iv 33 bytes", base64Encode(kKeyB), base64Encode(patternBytes(33, 1)), 16, 33,
       "encryptIv decodes to more than 32 bytes"},
      {"key 1 KiB", base64Encode(patternBytes(1024, 1)), base64Encode(kIvB), 1024, 12,
       "encryptKey decodes to more than 32 bytes"},
      {"both empty", "", "", 0, 0,
       "encryptKey decodes to nothing (empty or not Base64); "
       "encryptIv decodes to nothing (empty or not Base64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        "{" + member("encryptKey", c.keyText) + "," + member("encryptIv", c.ivText) + "}";
    const Outcome out = set(text.c_str());
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.log, (std::vector<std::string>{
                           setParameterLine(text),
                           countsLine("refused", c.keyLength, c.ivLength) + ": " + c.reason}));
    EXPECT_EQ(inForce(), underA_);
  }
}

TEST_F(ParameterDocument, TextThatIsNotBase64IsRefused) {
  const std::string good = base64Encode(kKeyB);
  const std::string cases[] = {
      "!!!!not base64!!!!!!!!!!",
      good.substr(0, 12) + "\n" + good.substr(12),  // line break: the decoder takes one line
      good + "$$$$",
      std::string(24, '='),
      "AAAA=AAAAAAAAAAAAAAAAAA=",  // padding inside the text
      good.substr(0, 22),          // unpadded
  };
  std::vector<std::string> literals;
  for (const std::string& keyText : cases) literals.push_back(jsonString(keyText));
  // Escapes that put a NUL or a character beyond ASCII into the text.
  literals.push_back("\"" + good + "\\u0000AAAA\"");
  literals.push_back("\"" + good.substr(0, 23) + "\\u0000\"");
  literals.push_back("\"" + good.substr(0, 23) + "\\u00c1\"");
  for (const std::string& literal : literals) {
    SCOPED_TRACE(literal);
    const std::string text =
        "{\"encryptKey\":" + literal + "," + member("encryptIv", base64Encode(kIvB)) + "}";
    const Outcome out = set(text.c_str());
    EXPECT_FALSE(out.result);
    ASSERT_EQ(out.log.size(), 2u);
    EXPECT_EQ(out.log[1], countsLine("refused", 0, 12) +
                              ": encryptKey decodes to nothing (empty or not Base64)")
        << "nothing decodes";
    EXPECT_EQ(inForce(), underA_);
  }
}

// A control thread may have a small stack: the depth of a document must not
// decide how much of it setParameter takes.
void runOnSmallStack(void (*body)(void*), void* context) {
  constexpr size_t kStack = 64 * 1024;
#ifdef _WIN32
  struct Start {
    static DWORD WINAPI run(void* p) {
      auto* call = static_cast<std::pair<void (*)(void*), void*>*>(p);
      call->first(call->second);
      return 0;
    }
  };
  std::pair<void (*)(void*), void*> call{body, context};
  HANDLE thread =
      CreateThread(nullptr, kStack, Start::run, &call, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
#else
  struct Start {
    static void* run(void* p) {
      auto* call = static_cast<std::pair<void (*)(void*), void*>*>(p);
      call->first(call->second);
      return nullptr;
    }
  };
  std::pair<void (*)(void*), void*> call{body, context};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, kStack), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, Start::run, &call), 0);
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
#endif
}

TEST(ParameterDepth, DeepDocumentsAreReadOnASmallStack) {
  PluginHandle plugin = configuredPlugin(testKey(), testIv());
  struct Run {
    IMediaEncryptDecryptPlugin* plugin;
    std::vector<std::string> texts;
    std::vector<bool> expected;
    std::vector<bool> results;
  } run{plugin.get(), {}, {}, {}};
  // The member's innermost value sits at depth + 1: inside the limit up to 998.
  for (const int depth : {998, 999, 100000}) {
    std::string nested;
    for (int d = 0; d < depth; ++d) nested += "{\"a\":";
    nested += "1" + std::string(depth, '}');
    run.texts.push_back("{" + member("encryptKey", base64Encode(kKeyB)) + "," +
                        member("encryptIv", base64Encode(kIvB)) + ",\"x\":" + nested + "}");
    run.expected.push_back(depth < 999);
    run.texts.push_back(std::string(depth, '[') + std::string(depth, ']'));
    run.expected.push_back(false);
  }
  runOnSmallStack(
      [](void* p) {
        auto& r = *static_cast<Run*>(p);
        for (const std::string& text : r.texts)
          r.results.push_back(r.plugin->setParameter(text.c_str()));
      },
      &run);
  EXPECT_EQ(run.results, run.expected);
}

TEST(ParameterBeforeInit, IsRefusedWithoutAnEngine) {
  PluginHandle plugin = library().create();
  StdoutCapture capture;
  EXPECT_FALSE(plugin->setParameter(doc(testKey(), testIv()).c_str()));
  // The single line means that no ParseParameter line follows: without an engine the document gets
  // neither a "got" nor a "refused" result.
  EXPECT_EQ(lines(capture.text()).size(), 1u);
}

}  // namespace
}  // namespace plugin_test
