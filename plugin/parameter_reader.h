// The parameter document's reader: takes the text the host hands to
// setParameter as the classic jsoncpp reader with its default features reads
// it (comments allowed, any root, text after the first complete value
// ignored, a member given twice counts with its last value, nesting deeper
// than kMaxDepth refused) and keeps of it only the two members the plugin
// needs, decoded from strict Base64 straight into memory of its own that is
// wiped when it goes. Nothing of the text is copied anywhere else: no heap
// block, no string, no tree of values. It does not recurse, so its stack use
// does not grow with the depth of the document.
//
// Threads: none of its own; one document per call, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int32_t kParameterBufferSize = 32;

// One of the two members, as the root object gives it last.
struct ParameterMember {
  bool present = false;
  bool isString = false;
  // The number of bytes its Base64 text decodes to, counted also beyond the
  // buffer (clamped to INT32_MAX); 0 for an empty text or one that is not
  // padded one-line Base64 of the standard alphabet.
  int32_t decodedLength = 0;
  // The first kParameterBufferSize of them.
  uint8_t bytes[kParameterBufferSize] = {};
};

enum class DocumentVerdict {
  Read,       // a JSON object, with whatever members it has
  NotJson,    // the classic reader would not take it
  TooDeep,    // nested deeper than kMaxDepth before it ended or failed
  NotObject,  // a JSON value, but not an object
};

struct ParameterDocument {
  // The classic reader's limit: a value inside 1000 arrays or objects is refused.
  static constexpr int32_t kMaxDepth = 1000;

  ParameterDocument() = default;
  ~ParameterDocument();  // wipes both members
  ParameterDocument(const ParameterDocument&) = delete;
  ParameterDocument& operator=(const ParameterDocument&) = delete;

  DocumentVerdict verdict = DocumentVerdict::NotJson;
  ParameterMember key;  // "encryptKey"
  ParameterMember iv;   // "encryptIv"
};

// Reads the NUL-terminated text into `document`. Never throws, never allocates.
void readParameterDocument(const char* text, ParameterDocument& document) noexcept;

// Wipes memory so that the compiler cannot drop the stores.
void wipeSecret(void* data, std::size_t length) noexcept;
