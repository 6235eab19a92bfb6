#pragma once

#include <string>
#include <string_view>

namespace brantel {

// UTF-8 to UTF-16; each invalid byte becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view s);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view s);

}  // namespace brantel
