// The addon's UTF-16 to UTF-8 encoder and its ASCII test, against tables of
// texts whose UTF-8 form is written out byte by byte. Each text is also tried
// behind runs of ASCII of every length up to 40, so that the sixteen-at-a-time
// path meets it at every position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utf8.h"

namespace {

struct Case {
  const char* what;
  // Counted strings, so a NUL inside a text is kept; the table gives such literals their length,
  // as a plain pointer would end at the NUL.
  std::u16string units;
  std::string utf8;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"empty", u"", ""},
      {"ASCII", u"abc", "abc"},
      {"NUL inside", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {"last one-byte", u"\u007F", "\x7F"},
      {"first two-byte", u"\u0080", "\xC2\x80"},
      {"last two-byte", u"\u07FF", "\xDF\xBF"},
      {"first three-byte", u"\u0800", "\xE0\xA0\x80"},
      {"last below surrogates", u"\uD7FF", "\xED\x9F\xBF"},
      {"first above surrogates", u"\uE000", "\xEE\x80\x80"},
      {"last unit", u"\uFFFF", "\xEF\xBF\xBF"},
      {"first pair", u"\U00010000", "\xF0\x90\x80\x80"},
      {"last pair", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"mixed", u"gr\u00FC\u00DFe \u65E5\u672C \U0001F600",
       "gr\xC3\xBC\xC3\x9F"
       "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
      {"lone high at the end", u"a\xD800", "a\xEF\xBF\xBD"},
      {"lone high before ASCII", u"\xD83Dx", "\xEF\xBF\xBDx"},
      {"lone low", u"\xDC00", "\xEF\xBF\xBD"},
      {"low then high", u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high twice then low", u"\xD800\xD800\xDC00", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  return table;
}

std::string encoded(const std::u16string& units) {
  // One unit needs at most three bytes, and a pair takes four for its two units; the extra byte is
  // for the NUL. The nonzero fill makes a missing NUL show.
  std::vector<char> out(units.size() * 3 + 1, '\x55');
  char* end = encodeUtf8(units.data(), units.size(), out.data());
  EXPECT_EQ(*end, '\0') << "not NUL-terminated";
  EXPECT_LE(static_cast<size_t>(end - out.data()), units.size() * 3)
      << "wrote past three bytes a unit";
  return std::string(out.data(), end);
}

bool asciiOnly(const std::string& text) {
  // Unsigned, since where char is signed a byte from 0x80 up would be negative and pass as ASCII.
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

TEST(Utf8, EncodesLikeNodeApi) {
  for (const Case& c : cases()) {
    EXPECT_EQ(encoded(c.units), c.utf8) << c.what;
  }
}

TEST(Utf8, EncodesBehindAsciiRunsOfEveryLength) {
  for (const Case& c : cases()) {
    for (size_t run = 0; run <= 40; ++run) {
      const std::string ascii(run, 'x');
      // The tail starts with ASCII, so a lone high surrogate ending a case stays lone and the
      // expected bytes simply join up.
      const std::u16string units = std::u16string(run, u'x') + c.units + u"tail-of-seventeen";
      EXPECT_EQ(encoded(units), ascii + c.utf8 + "tail-of-seventeen")
          << c.what << " behind " << run;
    }
  }
}

TEST(Utf8, FindsTheFirstNonAsciiByteAnywhere) {
  for (const Case& c : cases()) {
    // Past 128 bytes: the byte falls in each block of the 64-byte steps too.
    for (size_t run = 0; run <= 140; ++run) {
      const std::string text = std::string(run, 'x') + c.utf8 + std::string(run % 9, 'y');
      EXPECT_EQ(isAscii(text.data(), text.size()), asciiOnly(c.utf8))
          << c.what << " behind " << run;
    }
  }
}

}  // namespace
