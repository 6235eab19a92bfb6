#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brantel {

// Windows names are UTF-16 but need not be valid UTF-16: NTFS takes a lone
// surrogate. The program carries such a unit losslessly as its three-byte
// form (ED A0 80 to ED BF BF, the generalised UTF-8 known as WTF-8). Those
// bytes are not well-formed UTF-8, so the program's text form
// (platform/utf8.h) keeps them across its files and answers as it keeps any
// other such bytes.

// UTF-8 to UTF-16; a three-byte surrogate form becomes that unit, every
// other invalid byte U+FFFD.
std::u16string utf8ToUtf16(std::string_view s);
// UTF-16 to UTF-8; an unpaired surrogate becomes its three-byte form.
std::string utf16ToUtf8(std::u16string_view s);

// 3 when s[i] begins the three-byte form of a surrogate, else 0.
size_t surrogateLength(std::string_view s, size_t i);

}  // namespace brantel
