#include "parameter_reader.h"

#include <climits>
#include <cstring>

// The rules are the classic jsoncpp reader's with its default features, token
// by token, including its leniencies, which hosts' documents may rely on:
// after a comment where a comma belongs in an object, any one token stands in
// for the comma; a trailing comma closes an object whose last member name was
// empty; control characters stand unescaped in strings; and "-" alone is the
// number 0, although a number with a fraction or an exponent needs a digit
// before it ("-." is refused) and one in its exponent ("1e" is refused).
// Where the classic reader converts numbers with the process's locale, this
// reader uses the "C" rules: a host's global locale does not change what a
// document means.

void wipeSecret(void* data, std::size_t length) noexcept {
  volatile uint8_t* bytes = static_cast<volatile uint8_t*>(data);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = 0;
}

ParameterDocument::~ParameterDocument() {
  wipeSecret(key.bytes, sizeof(key.bytes));
  wipeSecret(iv.bytes, sizeof(iv.bytes));
}

namespace {

// ---- the member's Base64, decoded as it streams out of the JSON string -------

int base64Digit(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict RFC 4648: the standard alphabet in whole quanta of four characters,
// "=" only as the last one or two of the last quantum. Anything else (a line
// break, a space, a NUL from "\u0000", "=" inside) decodes to nothing.
class Base64Sink {
 public:
  explicit Base64Sink(ParameterMember& member) : member_(member) {}
  ~Base64Sink() { wipeSecret(&bits_, sizeof(bits_)); }
  Base64Sink(const Base64Sink&) = delete;
  Base64Sink& operator=(const Base64Sink&) = delete;

  void put(uint8_t c) {
    if (broken_) return;
    if (ended_) {
      broken_ = true;
    } else if (c == '=') {
      broken_ = filled_ < 2;
      ++padding_;
      ++filled_;
    } else {
      const int digit = base64Digit(c);
      broken_ = digit < 0 || padding_ > 0;
      bits_ = (bits_ << 6) | static_cast<uint32_t>(digit & 63);
      ++filled_;
    }
    if (!broken_ && filled_ == 4) emitQuantum();
  }

  // The member's count once the string has ended.
  void finish() {
    const bool whole = !broken_ && filled_ == 0;
    member_.decodedLength =
        whole ? static_cast<int32_t>(count_ > INT32_MAX ? INT32_MAX : count_) : 0;
  }

 private:
  void emitQuantum() {
    const uint32_t value = bits_ << (6 * padding_);
    for (int i = 0; i < 3 - padding_; ++i) {
      if (count_ < kParameterBufferSize) {
        member_.bytes[count_] = static_cast<uint8_t>(value >> (16 - 8 * i));
      }
      ++count_;
    }
    ended_ = padding_ > 0;
    bits_ = 0;
    filled_ = 0;
  }

  ParameterMember& member_;
  uint32_t bits_ = 0;
  int filled_ = 0;   // characters of the current quantum
  int padding_ = 0;  // "=" in it
  bool ended_ = false;
  bool broken_ = false;
  int64_t count_ = 0;
};

// ---- tokens, as the classic reader cuts them ---------------------------------

enum class Token {
  EndOfStream,
  ObjectBegin,
  ObjectEnd,
  ArrayBegin,
  ArrayEnd,
  String,
  Number,
  True,
  False,
  Null,
  ArraySeparator,
  MemberSeparator,
  Comment,
  Error,
};

struct Span {
  const char* begin;
  const char* end;
};

class Cursor {
 public:
  Cursor(const char* begin, const char* end) : current_(begin), end_(end) {}

  // The next token; `span` is its text (for strings, with both quotes).
  Token read(Span& span) {
    skipSpaces();
    span.begin = current_;
    const Token token = classify(next());
    span.end = current_;
    return token;
  }

  // Comments skipped; whatever follows them (an Error for a broken one).
  Token readSkippingComments(Span& span) {
    Token token;
    do {
      token = read(span);
    } while (token == Token::Comment);
    return token;
  }

  // True when the next character after spaces is c.
  bool peekIs(char c) {
    skipSpaces();
    return current_ != end_ && *current_ == c;
  }

 private:
  char next() { return current_ == end_ ? '\0' : *current_++; }

  void skipSpaces() {
    while (current_ != end_ &&
           (*current_ == ' ' || *current_ == '\t' || *current_ == '\r' || *current_ == '\n')) {
      ++current_;
    }
  }

  Token classify(char c) {
    switch (c) {
      case '{': return Token::ObjectBegin;
      case '}': return Token::ObjectEnd;
      case '[': return Token::ArrayBegin;
      case ']': return Token::ArrayEnd;
      case ',': return Token::ArraySeparator;
      case ':': return Token::MemberSeparator;
      case '\0': return Token::EndOfStream;
      case '"': return readString() ? Token::String : Token::Error;
      case '/': return readComment() ? Token::Comment : Token::Error;
      case 't': return match("rue") ? Token::True : Token::Error;
      case 'f': return match("alse") ? Token::False : Token::Error;
      case 'n': return match("ull") ? Token::Null : Token::Error;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          skipNumber();
          return Token::Number;
        }
        return Token::Error;
    }
  }

  bool match(const char* rest) {
    const size_t n = strlen(rest);
    if (static_cast<size_t>(end_ - current_) < n || memcmp(current_, rest, n) != 0) return false;
    current_ += n;
    return true;
  }

  // Up to the first unescaped quote; a backslash takes the character after it.
  bool readString() {
    char c = '\0';
    while (current_ != end_) {
      c = next();
      if (c == '\\') {
        next();
      } else if (c == '"') {
        break;
      }
    }
    return c == '"';
  }

  bool readComment() {
    const char c = next();
    if (c == '*') return readBlockComment();
    if (c == '/') {
      readLineComment();
      return true;
    }
    return false;
  }

  // Ends at "*/", or at a "/" that is the text's last character.
  bool readBlockComment() {
    while (end_ - current_ > 1) {
      const char c = next();
      if (c == '*' && *current_ == '/') break;
    }
    return next() == '/';
  }

  void readLineComment() {
    while (current_ != end_) {
      const char c = next();
      if (c == '\n') break;
      if (c == '\r') {
        if (current_ != end_ && *current_ == '\n') ++current_;
        break;
      }
    }
  }

  bool isDigitAt(const char* p) const { return p < end_ && *p >= '0' && *p <= '9'; }

  // The first character is taken; then digits, a fraction, an exponent, each
  // part possibly empty. Whether the text is a number is checked apart.
  void skipNumber() {
    while (isDigitAt(current_)) ++current_;
    if (current_ < end_ && *current_ == '.') {
      ++current_;
      while (isDigitAt(current_)) ++current_;
    }
    if (current_ < end_ && (*current_ == 'e' || *current_ == 'E')) {
      ++current_;
      if (current_ < end_ && (*current_ == '+' || *current_ == '-')) ++current_;
      while (isDigitAt(current_)) ++current_;
    }
  }

  const char* current_;
  const char* end_;
};

// ---- numbers -----------------------------------------------------------------

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// 2^1024 - 2^970, halfway between the largest double and 2^1024: a decimal
// value at or above it rounds to infinity, which the classic reader refuses.
constexpr const char* kOverflowThreshold =
    "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977"
    "587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845"
    "817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559"
    "699508093042880177904174497792";
constexpr int64_t kThresholdDigits = 309;

// Compares the significant digits (from `first`, skipping the '.') of a
// value whose integer part has kThresholdDigits digits with the threshold.
bool reachesThreshold(const char* first, const char* end) {
  const char* p = first;
  for (int64_t i = 0; i < kThresholdDigits; ++i) {
    while (p < end && *p == '.') ++p;
    const char digit = p < end && isDigit(*p) ? *p++ : '0';
    if (digit != kOverflowThreshold[i]) return digit > kOverflowThreshold[i];
  }
  return true;
}

// A decimal exponent, saturated far beyond any double's range.
int64_t exponentValue(const char* p, const char* end) {
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  int64_t value = 0;
  for (; p < end; ++p) value = value > 100000000 ? value : value * 10 + (*p - '0');
  return negative ? -value : value;
}

// A number token that the classic reader takes as a double: "-"? digits,
// an optional "." with digits, at least one digit in these two, an optional
// exponent with at least one digit; and its value must not round to infinity.
bool isFiniteDecimal(const char* begin, const char* end) {
  const char* p = begin;
  if (*p == '-') ++p;
  const char* mantissa = p;
  int64_t integerDigits = 0, fractionDigits = 0;
  while (p < end && isDigit(*p)) ++p, ++integerDigits;
  if (p < end && *p == '.') {
    ++p;
    while (p < end && isDigit(*p)) ++p, ++fractionDigits;
  }
  const char* mantissaEnd = p;
  if (integerDigits + fractionDigits == 0) return false;
  int64_t exponent = 0;
  if (p < end) {  // 'e' or 'E'
    ++p;
    const char* digits = p < end && (*p == '+' || *p == '-') ? p + 1 : p;
    if (digits == end) return false;
    exponent = exponentValue(p, end);
  }
  // The decimal position of the first significant digit.
  const char* first = mantissa;
  int64_t position = integerDigits;
  while (first < mantissaEnd && (*first == '0' || *first == '.')) {
    if (*first == '0') --position;
    ++first;
  }
  if (first == mantissaEnd) return true;  // zero
  // The value is 0.<digits from first> times ten to this.
  const int64_t magnitude = position + exponent;
  if (magnitude != kThresholdDigits) return magnitude < kThresholdDigits;
  return !reachesThreshold(first, mantissaEnd);
}

// Integers go the integer way, also "-" alone (0); those beyond 64 bits and
// everything with a fraction or an exponent the double way.
bool isNumber(const Span& span) {
  for (const char* p = span.begin + (*span.begin == '-' ? 1 : 0); p < span.end; ++p) {
    if (!isDigit(*p)) return isFiniteDecimal(span.begin, span.end);
  }
  return isFiniteDecimal(span.begin, span.end) || span.end - span.begin == 1;
}

// ---- strings -----------------------------------------------------------------

// Where a string's decoded bytes go: its raw bytes as they stand, and each
// escape as the byte it stands for, except that a "\u" escape beyond ASCII
// arrives as the one byte 0x80: the reader needs of it only that it is
// neither Base64 nor part of a member name it looks for.
class StringSink {
 public:
  virtual void put(uint8_t c) = 0;

 protected:
  ~StringSink() = default;
};

class Discard final : public StringSink {
 public:
  void put(uint8_t) override {}
};

// Tells whether a member name is one of the two, or empty.
class NameSink final : public StringSink {
 public:
  void put(uint8_t c) override {
    matchesKey_ =
        matchesKey_ && length_ < kKeyNameLength && c == static_cast<uint8_t>(kKeyName[length_]);
    matchesIv_ =
        matchesIv_ && length_ < kIvNameLength && c == static_cast<uint8_t>(kIvName[length_]);
    ++length_;
  }
  bool empty() const { return length_ == 0; }
  bool isKey() const { return matchesKey_ && length_ == kKeyNameLength; }
  bool isIv() const { return matchesIv_ && length_ == kIvNameLength; }

 private:
  static constexpr const char* kKeyName = "encryptKey";
  static constexpr const char* kIvName = "encryptIv";
  static constexpr size_t kKeyNameLength = 10;
  static constexpr size_t kIvNameLength = 9;
  size_t length_ = 0;
  bool matchesKey_ = true;
  bool matchesIv_ = true;
};

class MemberSink final : public StringSink {
 public:
  explicit MemberSink(ParameterMember& member) : base64_(member) {}
  void put(uint8_t c) override { base64_.put(c); }
  void finish() { base64_.finish(); }

 private:
  Base64Sink base64_;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (advanced past them).
bool readHex4(const char*& p, const char* end, unsigned& value) {
  if (end - p < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hexValue(*p++);
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return true;
}

// After "\u": a code point; a high surrogate takes a second "\u" escape
// (of any value) after it.
bool readUnicodeEscape(const char*& p, const char* end, unsigned& codePoint) {
  if (!readHex4(p, end, codePoint)) return false;
  if (codePoint < 0xD800 || codePoint > 0xDBFF) return true;
  if (end - p < 6) return false;
  if (*p++ != '\\' || *p++ != 'u') return false;
  unsigned low = 0;
  if (!readHex4(p, end, low)) return false;
  codePoint = 0x10000 + ((codePoint & 0x3FF) << 10) + (low & 0x3FF);
  return true;
}

// The string token's content, its escapes resolved, into sink.
bool decodeString(const Span& span, StringSink& sink) {
  const char* p = span.begin + 1;
  const char* end = span.end - 1;
  while (p != end) {
    const char c = *p++;
    if (c != '\\') {
      sink.put(static_cast<uint8_t>(c));
      continue;
    }
    if (p == end) return false;
    const char escape = *p++;
    switch (escape) {
      case '"': sink.put('"'); break;
      case '/': sink.put('/'); break;
      case '\\': sink.put('\\'); break;
      case 'b': sink.put('\b'); break;
      case 'f': sink.put('\f'); break;
      case 'n': sink.put('\n'); break;
      case 'r': sink.put('\r'); break;
      case 't': sink.put('\t'); break;
      case 'u': {
        unsigned codePoint = 0;
        if (!readUnicodeEscape(p, end, codePoint)) return false;
        sink.put(codePoint < 0x80 ? static_cast<uint8_t>(codePoint) : 0x80);
        break;
      }
      default: return false;
    }
  }
  return true;
}

// ---- the document ------------------------------------------------------------

// The open arrays and objects, innermost last: one byte each, no recursion.
class Nesting {
 public:
  enum Kind : uint8_t { Array = 1, Object = 2, EmptyName = 4 };

  int32_t depth() const { return depth_; }
  bool empty() const { return depth_ == 0; }
  bool innermostIsArray() const { return (kinds_[depth_ - 1] & Array) != 0; }
  // The classic reader closes an object at "}" where a name should be while
  // the name read last is empty (at first, none was read).
  bool lastNameEmpty() const { return (kinds_[depth_ - 1] & EmptyName) != 0; }
  void setLastNameEmpty(bool empty) {
    kinds_[depth_ - 1] = static_cast<uint8_t>(empty ? Object | EmptyName : Object);
  }
  void push(Kind kind) { kinds_[depth_++] = static_cast<uint8_t>(kind); }
  void pop() { --depth_; }

 private:
  uint8_t kinds_[ParameterDocument::kMaxDepth];
  int32_t depth_ = 0;
};

class DocumentReader {
 public:
  DocumentReader(const char* text, ParameterDocument& document)
      : cursor_(text, text + strlen(text)), document_(document) {}

  DocumentVerdict run() {
    Step step = Step::Value;
    for (;;) {
      switch (step) {
        case Step::Value: step = value(); break;
        case Step::AfterValue:
          if (nesting_.empty())
            return rootIsObject_ ? DocumentVerdict::Read : DocumentVerdict::NotObject;
          step = nesting_.innermostIsArray() ? afterElement() : afterMember();
          break;
        case Step::MemberName: step = memberName(); break;
        case Step::TooDeep: return DocumentVerdict::TooDeep;
        case Step::Failed: return DocumentVerdict::NotJson;
      }
    }
  }

 private:
  enum class Step { Value, AfterValue, MemberName, TooDeep, Failed };

  // A value where one must stand; text after the root value is not read.
  Step value() {
    if (nesting_.depth() >= ParameterDocument::kMaxDepth) return Step::TooDeep;
    ParameterMember* member = target_;
    target_ = nullptr;
    Span span{};
    const Token token = cursor_.readSkippingComments(span);
    if (nesting_.empty()) rootIsObject_ = token == Token::ObjectBegin;
    if (member != nullptr) {
      *member = ParameterMember{};  // the last value counts
      member->present = true;
      member->isString = token == Token::String;
    }
    switch (token) {
      case Token::ObjectBegin:
        nesting_.push(static_cast<Nesting::Kind>(Nesting::Object | Nesting::EmptyName));
        return Step::MemberName;
      case Token::ArrayBegin:
        nesting_.push(Nesting::Array);
        if (!cursor_.peekIs(']')) return Step::Value;
        cursor_.read(span);
        nesting_.pop();
        return Step::AfterValue;
      case Token::String: return stringValue(span, member);
      case Token::Number: return isNumber(span) ? Step::AfterValue : Step::Failed;
      case Token::True:
      case Token::False:
      case Token::Null: return Step::AfterValue;
      default: return Step::Failed;
    }
  }

  Step stringValue(const Span& span, ParameterMember* member) {
    if (member == nullptr) {
      Discard discard;
      return decodeString(span, discard) ? Step::AfterValue : Step::Failed;
    }
    MemberSink sink(*member);
    if (!decodeString(span, sink)) return Step::Failed;
    sink.finish();
    return Step::AfterValue;
  }

  Step afterElement() {
    Span span{};
    const Token token = cursor_.readSkippingComments(span);
    if (token == Token::ArraySeparator) return Step::Value;
    if (token != Token::ArrayEnd) return Step::Failed;
    nesting_.pop();
    return Step::AfterValue;
  }

  // A member's name and its colon, or the "}" that closes the object.
  Step memberName() {
    Span span{};
    const Token token = cursor_.readSkippingComments(span);
    if (token == Token::ObjectEnd && nesting_.lastNameEmpty()) {
      nesting_.pop();
      return Step::AfterValue;
    }
    if (token != Token::String) return Step::Failed;
    NameSink name;
    if (!decodeString(span, name)) return Step::Failed;
    nesting_.setLastNameEmpty(name.empty());
    if (cursor_.read(span) != Token::MemberSeparator) return Step::Failed;
    if (nesting_.depth() == 1 && rootIsObject_) {
      target_ = name.isKey() ? &document_.key : name.isIv() ? &document_.iv : nullptr;
    }
    return Step::Value;
  }

  // After a member's value: "," or "}", or a comment, after which the
  // classic reader takes any one token in place of the comma.
  Step afterMember() {
    Span span{};
    Token token = cursor_.read(span);
    if (token != Token::ObjectEnd && token != Token::ArraySeparator && token != Token::Comment) {
      return Step::Failed;
    }
    if (token == Token::Comment) token = cursor_.readSkippingComments(span);
    if (token != Token::ObjectEnd) return Step::MemberName;
    nesting_.pop();
    return Step::AfterValue;
  }

  Cursor cursor_;
  ParameterDocument& document_;
  Nesting nesting_;
  bool rootIsObject_ = false;
  ParameterMember* target_ = nullptr;  // the member whose value comes next
};

}  // namespace

void readParameterDocument(const char* text, ParameterDocument& document) noexcept {
  document.key = ParameterMember{};
  document.iv = ParameterMember{};
  DocumentReader reader(text, document);
  document.verdict = reader.run();
}
