#pragma once

#include <string>
#include <string_view>

namespace brantel {

// Letter case ignored in names, in every script, as Windows does: the simple
// lower-case mapping of Unicode's Basic Multilingual Plane, one character to
// one character, so that "Çıktı" and "çıktı" are the same folder. The same
// rules run on every platform, so they are tested on Linux too.

// The lower-case form of c; c itself when it has none.
char32_t foldCase(char32_t c);

// s with every character folded; bytes that are not well-formed UTF-8 stay
// as they are. out is reused by the caller.
void foldCase(std::string_view s, std::string* out);

// Whether a and b are equal once folded.
bool equalIgnoringCase(std::string_view a, std::string_view b);

}  // namespace brantel
