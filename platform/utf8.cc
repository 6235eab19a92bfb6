/*
 * Checks, decodes and encodes UTF-8, and maps arbitrary bytes to a text form and back. utf8Length
 * is the one rule of validity the other functions share: it refuses overlong forms, surrogate
 * forms and values beyond U+10FFFF. appendTextForm writes each invalid byte as U+FFFD followed by
 * two hex digits and marks a genuine U+FFFD with "--", so fromTextForm can tell the two apart and
 * restore the exact bytes.
 */
#include "platform/utf8.h"

namespace brantel {

// i must be below s.size(); gives the length of the valid sequence starting there, or 0 for an
// invalid one, such as a stray continuation byte, C0 or C1 (which could only be overlong), or F5
// and above.
size_t utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && at(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && at(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && at(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && at(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

size_t decodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  size_t n = utf8Length(s, i);
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1:
      *cp = at(0);
      return 1;
    case 2:
      *cp = ((at(0) & 0x1F) << 6) | (at(1) & 0x3F);
      return 2;
    case 3:
      *cp = ((at(0) & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
      return 3;
    case 4:
      *cp =
          ((at(0) & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
      return 4;
    default:
      *cp = kReplacementChar;
      return 1;
  }
}

void appendUtf8(std::string& out, char32_t cp) {
  // Values that no UTF-8 may carry are written as U+FFFD instead.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Each invalid byte becomes its own U+FFFD, the same one-byte step that decodeUtf8 takes.
void replaceInvalidUtf8(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Length(s, i);
    if (n == 0) {
      appendUtf8(*out, kReplacementChar);
      i++;
    } else {
      out->append(s.data() + i, n);
      i += n;
    }
  }
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void appendTextForm(std::string& out, std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8Length(bytes, i);
    // A byte 0xFF, for example, becomes EF BF BD followed by the characters F and F.
    if (n == 0) {
      auto b = static_cast<unsigned char>(bytes[i]);
      out.append(kReplacement);
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      i++;
      continue;
    }
    out.append(bytes.data() + i, n);
    // A genuine U+FFFD gets "--" after it, so it cannot read back as an escape.
    if (bytes.substr(i, n) == kReplacement) out.append("--");
    i += n;
  }
}

std::string fromTextForm(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  for (;;) {
    size_t at = text.find(kReplacement, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    i = at + kReplacement.size();
    if (text.substr(i, 2) == "--") {
      out.append(kReplacement);
      i += 2;
      continue;
    }
    // Both digits must exist and be uppercase, as appendTextForm writes them; hi >= 8 below means
    // a byte of 0x80 or above.
    int hi = i + 1 < text.size() ? hexValue(text[i]) : -1;
    int lo = hi >= 0 ? hexValue(text[i + 1]) : -1;
    // Only bytes that UTF-8 cannot have stood for alone come back: never a
    // separator, a dot or any other ASCII character.
    if (hi >= 8 && lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      // Anything else keeps the U+FFFD as text, and the characters after it stay as they were.
      out.append(kReplacement);
    }
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace brantel
