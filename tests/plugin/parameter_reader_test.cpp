// The parameter reader against the classic jsoncpp reader it stands in for:
// every short text over the characters that steer JSON's grammar, every
// short number token, and generated documents around the two members must get
// the same verdict from both, and the same members with the same decoded
// bytes. The fuzz target (tests/fuzz) goes on from here with arbitrary input.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "parameter_reader.h"
#include "strict_base64.h"

namespace {

struct Member {
  bool present = false;
  bool isString = false;
  int32_t decodedLength = 0;
  std::vector<uint8_t> head;  // the first 32 decoded bytes
  bool operator==(const Member& o) const {
    return present == o.present && isString == o.isString && decodedLength == o.decodedLength &&
           head == o.head;
  }
};

struct Reading {
  DocumentVerdict verdict;
  Member key, iv;
  bool operator==(const Reading& o) const {
    return verdict == o.verdict && key == o.key && iv == o.iv;
  }
};

std::string describe(const Reading& r) {
  const char* names[] = {"Read", "NotJson", "TooDeep", "NotObject"};
  std::string out = names[static_cast<int>(r.verdict)];
  for (const Member* m : {&r.key, &r.iv}) {
    out += m->present ? (m->isString ? " string:" + std::to_string(m->decodedLength) : " other")
                      : " absent";
  }
  return out;
}

Member classicMember(const Json::Value& root, const char* name) {
  Member m;
  const Json::Value* value = root.find(name, name + strlen(name));
  if (value == nullptr) return m;
  m.present = true;
  m.isString = value->isString();
  if (!m.isString) return m;
  const auto decoded = fuzz_ref::decodeBase64(value->asString());
  if (!decoded) return m;
  m.decodedLength = static_cast<int32_t>(decoded->size());
  m.head.assign(decoded->begin(), decoded->begin() + std::min<size_t>(decoded->size(), 32));
  return m;
}

Reading classic(const std::string& text) {
  Json::Value root;
  try {
    Json::Reader reader;
    if (!reader.parse(text.c_str(), text.c_str() + text.size(), root, true)) {
      return {DocumentVerdict::NotJson, {}, {}};
    }
  } catch (const Json::Exception&) {
    return {DocumentVerdict::TooDeep, {}, {}};
  }
  if (!root.isObject()) return {DocumentVerdict::NotObject, {}, {}};
  return {DocumentVerdict::Read, classicMember(root, "encryptKey"),
          classicMember(root, "encryptIv")};
}

Member ourMember(const ParameterMember& p) {
  Member m;
  m.present = p.present;
  m.isString = p.isString;
  m.decodedLength = p.decodedLength;
  if (p.present && p.isString && p.decodedLength > 0) {
    m.head.assign(p.bytes, p.bytes + std::min<int32_t>(p.decodedLength, kParameterBufferSize));
  }
  return m;
}

Reading ours(const std::string& text) {
  ParameterDocument document;
  readParameterDocument(text.c_str(), document);
  if (document.verdict != DocumentVerdict::Read) return {document.verdict, {}, {}};
  return {document.verdict, ourMember(document.key), ourMember(document.iv)};
}

// Counts the texts compared and reports the first few that differ.
class Comparison {
 public:
  void check(const std::string& text) {
    ++compared_;
    const Reading expected = classic(text);
    const Reading actual = ours(text);
    if (expected == actual) return;
    if (++differing_ <= 10) {
      ADD_FAILURE() << "text [" << text << "]: classic reader " << describe(expected)
                    << ", parameter reader " << describe(actual);
    }
  }
  size_t compared() const { return compared_; }

 private:
  size_t compared_ = 0;
  size_t differing_ = 0;
};

// Every text of up to `length` characters from `alphabet`, each put through f.
template <typename F>
void everyText(const std::string& alphabet, size_t length, const F& f) {
  std::string text;
  std::vector<size_t> index;
  f(text);
  for (size_t n = 1; n <= length; ++n) {
    index.assign(n, 0);
    for (;;) {
      text.resize(n);
      for (size_t i = 0; i < n; ++i) text[i] = alphabet[index[i]];
      f(text);
      size_t i = n;
      while (i > 0 && ++index[i - 1] == alphabet.size()) index[--i] = 0;
      if (i == 0) break;
    }
  }
}

TEST(ParameterReader, EveryShortTextGetsTheClassicReadersVerdict) {
  Comparison comparison;
  // Structure, strings and escapes, comments, literals' first letters, spaces.
  everyText("{}[]\":,/*\\ \n1-tx", 5, [&](const std::string& t) { comparison.check(t); });
  // Inside a root object's member, where the key and IV are looked for.
  everyText("{}[]\":,/* 0", 4, [&](const std::string& t) {
    comparison.check("{\"encryptKey\":" + t);
    comparison.check("{\"encryptIv\":\"AAAAAAAAAAAAAAAA\"," + t);
  });
  EXPECT_GT(comparison.compared(), 1000000u);
}

// The classic reader decodes a number with the C++ library's stream, and
// libc++'s (the arm64 Windows build's) refuses a value that underflows where
// libstdc++'s, which the classic reader's rules were taken from, gives the
// tiny or zero value. The parameter reader accepts underflow everywhere, so
// against a libc++ reference those tokens are left out (and counted).
bool referenceRefusesUnderflow() {
  std::istringstream stream("1e-400");
  double value = 0;
  stream >> value;
  return stream.fail();
}

bool underflows(const std::string& token) {
  errno = 0;
  const double value = std::strtod(token.c_str(), nullptr);
  return errno == ERANGE && std::fabs(value) < 1.0;
}

TEST(ParameterReader, EveryShortNumberTokenGetsTheClassicReadersVerdict) {
  Comparison comparison;
  const bool leaveOutUnderflow = referenceRefusesUnderflow();
  size_t leftOut = 0;
  auto checkNumber = [&](const std::string& n) {
    if (leaveOutUnderflow && underflows(n)) {
      ++leftOut;
      return;
    }
    comparison.check("[" + n + "]");
  };
  everyText("-01.eE+", 7, [&](const std::string& t) {
    if (!t.empty()) checkNumber(t);
  });
  // Around the largest double: at 2^1024 - 2^970 the value rounds to infinity.
  const std::string threshold =
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017"
      "977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273"
      "854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704"
      "342711559699508093042880177904174497792";
  std::string below = threshold;
  below.back() = '1';
  for (const std::string& n :
       {threshold, below, below + ".999", "-" + threshold, "0." + threshold + "e309",
        "0.0" + below + "e310", "0.0" + threshold + "e310", threshold.substr(0, 40) + "e268",
        threshold.substr(0, 40) + "e269", std::string("1e-99999999999999999999"),
        std::string("1e99999999999999999999"), std::string("0e99999999999999999999"),
        std::string(400, '0') + "1", "0." + std::string(400, '0') + "1e400",
        "0." + std::string(400, '0') + "1e710", std::string(309, '9'), std::string(308, '9'),
        std::string("18446744073709551616"), std::string("-9223372036854775809")}) {
    checkNumber(n);
  }
  if (leftOut > 0) {
    std::printf("left out %zu underflowing tokens: this C++ library's stream refuses them\n",
                leftOut);
  }
}

// A document built from pieces that the two members' handling depends on:
// escapes, duplicates, comments in every place, nesting, Base64 of every
// padding and length near the limits, NULs and non-ASCII code points.
std::string generatedDocument(std::mt19937& rng) {
  auto pick = [&](const std::vector<std::string>& choices) {
    return choices[std::uniform_int_distribution<size_t>(0, choices.size() - 1)(rng)];
  };
  const std::vector<std::string> names = {"\"encryptKey\"",
                                          "\"encryptIv\"",
                                          "\"encrypt\\u004bey\"",
                                          "\"encryptKey\\u0000\"",
                                          "\"encryptIv \"",
                                          "\"\"",
                                          "\"other\"",
                                          "\"encryptK\\u0065y\""};
  const std::vector<std::string> values = {"\"AAAAAAAAAAAAAAAAAAAAAA==\"",
                                           "\"AAAAAAAAAAAAAAAA\"",
                                           "\"yv66vvrO263eyviI\"",
                                           "\"/v/pkoZlcxxtao+UZzCDCA==\"",
                                           "\"AAAAAAAAAAAAAAAAAAAAAA=\"",
                                           "\"AAAAAAAAAAAAAAAAAAAAAAA=\"",
                                           "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"",
                                           "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"",
                                           "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"",
                                           "\"AAAAAAAAAAAAAAAA\\u0000AAAA\"",
                                           "\"AAAAAAAA\\/AAAAAAA\"",
                                           "\"AAAA\\u0041AAAAAAAAAA\"",
                                           "\"AAAAAAAAAAAAAAA\\u00e9\"",
                                           "\"AAAAAAAAAAAAAAAA\\n\"",
                                           "\"AA==AAAAAAAAAAAA\"",
                                           "\"\"",
                                           "\"=\"",
                                           "\"A===\"",
                                           "\"\\ud800\\u0041\"",
                                           "\"\\ud83d\"",
                                           "\"\\x\"",
                                           "16",
                                           "-",
                                           "1.5e3",
                                           "null",
                                           "true",
                                           "[]",
                                           "[ ]",
                                           "[ /**/ ]",
                                           "{}",
                                           "{\"encryptKey\":\"AAAAAAAAAAAAAAAAAAAAAA==\"}",
                                           "[1,{\"a\":[]}]"};
  const std::vector<std::string> gaps = {"", " ", "\n", "/* c */", "// c\n", "/*/", "/x", "\t"};
  const std::vector<std::string> commas = {",", " , ", "/**/,", "/**/", "/**/ \"x\" ", ",,", ""};
  std::string doc = pick(gaps) + "{";
  const int members = std::uniform_int_distribution<int>(0, 4)(rng);
  for (int i = 0; i < members; ++i) {
    if (i > 0) doc += pick(commas);
    doc +=
        pick(gaps) + pick(names) + pick({"", " "}) + ":" + pick(gaps) + pick(values) + pick(gaps);
  }
  doc += pick({"}", "}", "}", ",}", "", "}]", "} trailing"});
  return doc;
}

TEST(ParameterReader, GeneratedDocumentsGetTheClassicReadersMembers) {
  Comparison comparison;
  std::mt19937 rng(20270103);
  for (int i = 0; i < 200000; ++i) comparison.check(generatedDocument(rng));
  // Depth: the classic limit of 1000, also under objects and with content.
  for (int depth : {998, 999, 1000, 1001, 5000}) {
    comparison.check(std::string(depth, '[') + std::string(depth, ']'));
    comparison.check(std::string(depth, '[') + "/**/" + std::string(depth, ']'));
    comparison.check(std::string(depth, '[') + "1" + std::string(depth, ']'));
    std::string objects;
    for (int d = 0; d < depth; ++d) objects += "{\"a\":";
    comparison.check(objects + "1" + std::string(depth, '}'));
    comparison.check(objects + "{}" + std::string(depth, '}'));
  }
}

}  // namespace
