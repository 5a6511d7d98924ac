// UTF-16 to UTF-8 as Node-API converts strings, and the ASCII test that picks
// the cheaper way back. Plain functions over buffers: no Node-API, tested
// directly by tests/addon_native. Inline, so that a part that uses one of
// them (win32_layer.h) leaves no unused one behind.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Copies the leading ASCII units of `in` as bytes to `out`, sixteen at a
// time where it can; returns how many it copied.
inline size_t asciiRun(const char16_t* in, size_t count, char* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i nonAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= count; i += 16) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
    const __m128i bits = _mm_and_si128(_mm_or_si128(low, high), nonAscii);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(bits, zero)) != 0xFFFF) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
  }
#endif
  for (; i < count && in[i] < 0x80; ++i) out[i] = static_cast<char>(in[i]);
  return i;
}

// UTF-16 to UTF-8 the way Node-API converts strings: an unpaired surrogate
// becomes U+FFFD. `out` has room for three bytes a unit and the NUL.
inline char* encodeUtf8(const char16_t* in, size_t count, char* out) {
  size_t i = 0;
  while (i < count) {
    const size_t ascii = asciiRun(in + i, count - i, out);
    i += ascii;
    out += ascii;
    if (i == count) break;
    char32_t c = in[i++];
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
      continue;
    }
    if (c < 0x800) {
      *out++ = static_cast<char>(0xC0 | (c >> 6));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i < count && in[i] >= 0xDC00 && in[i] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (in[i++] - 0xDC00);
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
        continue;
      }
      c = 0xFFFD;
    }
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  *out = '\0';
  return out;
}

// Whether a text is ASCII only: a result text that is can be made a
// JavaScript string as it is, without UTF-8 decoding.
inline bool isAscii(const char* text, size_t length) {
  size_t i = 0;
#if defined(__SSE2__)
  // Four blocks a step, their high bits gathered before the one test: a
  // kilobyte result then costs a quarter of the tests and branches.
  for (; i + 64 <= length; i += 64) {
    const auto* at = reinterpret_cast<const __m128i*>(text + i);
    const __m128i any =
        _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                     _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
    if (_mm_movemask_epi8(any) != 0) return false;
  }
  for (; i + 16 <= length; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    if (_mm_movemask_epi8(bytes) != 0) return false;
  }
#endif
  for (std::uint64_t eight = 0; i + 8 <= length; i += 8) {
    std::memcpy(&eight, text + i, 8);
    if ((eight & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0x80) != 0) return false;
  }
  return true;
}

}  // namespace
