#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace brantel {

// The one reader and writer of UTF-8 in the program. Well-formed means the
// shortest form of a code point outside the surrogates, at most U+10FFFF.

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Length of the well-formed sequence that begins at s[i] (1 for ASCII), or 0
// when the bytes there are not well-formed. i must be inside s.
size_t utf8Length(std::string_view s, size_t i);

// Decodes the code point at s[i] into *cp and returns its length; a byte that
// does not begin a well-formed sequence gives U+FFFD and the length 1.
size_t decodeUtf8(std::string_view s, size_t i, char32_t* cp);

// Appends the UTF-8 form of cp (U+FFFD for a surrogate or beyond U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

// s with every byte that is not part of a well-formed sequence replaced by
// U+FFFD; out is reused by the caller.
void replaceInvalidUtf8(std::string_view s, std::string* out);

// The text form of bytes that may not be valid UTF-8 (file names on Linux
// need not be), as the program's JSON files and answers carry them: a byte
// that is not part of a well-formed sequence becomes U+FFFD followed by its
// value in two upper-case hexadecimal digits, and a U+FFFD of the bytes
// themselves becomes U+FFFD followed by "--". Everything else stays as it
// is, so valid text without U+FFFD is its own text form. appendTextForm
// writes the form of bytes; fromTextForm reverses it (a U+FFFD followed by
// anything else stays, as older files wrote it for a lost byte).
void appendTextForm(std::string& out, std::string_view bytes);
std::string fromTextForm(std::string_view text);
// Whether fromTextForm would change text (it holds a U+FFFD).
inline bool hasTextForm(std::string_view text) {
  // The first byte of U+FFFD, looked for with the fastest search there is.
  return std::memchr(text.data(), 0xEF, text.size()) != nullptr &&
         text.find("\xEF\xBF\xBD") != std::string_view::npos;
}

}  // namespace brantel
