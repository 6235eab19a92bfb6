/*
 * Converts between UTF-8 and UTF-16 one code point at a time, carrying a lone surrogate in both
 * directions as its three-byte form, so a UTF-16 name with one survives the trip to UTF-8 and
 * back. Supplementary characters are split into and joined from surrogate pairs, and every other
 * invalid UTF-8 byte comes out as U+FFFD.
 */
#include "platform/utf16.h"

#include "platform/utf8.h"

namespace brantel {

size_t surrogateLength(std::string_view s, size_t i) {
  if (i + 3 > s.size()) return 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b(0) == 0xED && b(1) >= 0xA0 && b(1) <= 0xBF && b(2) >= 0x80 && b(2) <= 0xBF) return 3;
  return 0;
}

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (surrogateLength(s, i) > 0) {
      // ED A0 80 rebuilds 0xD000 | 0x20 << 6 | 0x00 = 0xD800.
      out.push_back(static_cast<char16_t>(0xD000 | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)));
      i += 3;
      continue;
    }
    char32_t cp;
    i += decodeUtf8(s, i, &cp);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // U+1F600 leaves 0xF600, giving D83D and then DE00.
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // Unpaired: its three-byte form, which appendUtf8 refuses to write.
      out.push_back(static_cast<char>(0xED));
      // 0xDC00 becomes ED B0 80.
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      continue;
    }
    appendUtf8(out, cp);
  }
  return out;
}

}  // namespace brantel
