/*
 * Folds letter case one character at a time: ASCII letters by arithmetic, other Basic Multilingual
 * Plane characters by a binary search of a sorted table. The comparison folds both strings and
 * then compares the results.
 */
#include "platform/case_fold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/utf8.h"

namespace brantel {
namespace {

struct Fold {
  char16_t from;
  char16_t to;
};

constexpr Fold kFolds[] = {
#include "platform/case_fold_table.inc"
};

}  // namespace

char32_t foldCase(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  if (c > 0xFFFF) return c;
  // lower_bound needs kFolds sorted by from. It finds the first entry whose from is not below c,
  // and that entry is used only when its from equals c.
  auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), c,
                             [](const Fold& f, char32_t x) { return f.from < x; });
  return it != std::end(kFolds) && it->from == c ? it->to : c;
}

void foldCase(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out->push_back(static_cast<char>(foldCase(b)));
      i++;
      continue;
    }
    char32_t c;
    size_t n = decodeUtf8(s, i, &c);
    if (n == 1) {
      out->push_back(static_cast<char>(b));  // not well-formed: kept as it is
    } else {
      appendUtf8(*out, foldCase(c));
    }
    i += n;
  }
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  // Byte-equal strings need no folding, which saves building two strings in the common case.
  if (a.size() == b.size() && a == b) return true;
  std::string fa, fb;
  foldCase(a, &fa);
  foldCase(b, &fb);
  return fa == fb;
}

}  // namespace brantel
