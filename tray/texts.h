#pragma once

#include <map>
#include <string>

namespace brantel {

// Language code -> text key -> text. Placeholders: %s a text, %d a number.
using TextTable = std::map<std::string, std::map<std::string, std::string>>;

// The tray's texts in "tr", "en" and "de", the same 16 keys in each. Built
// before main runs and never changed, so any thread may read it.
extern const TextTable nativeStrings;

// The text under lang and key in table when it is not empty, else the English
// one, else the empty text. nt() is lookupText over nativeStrings.
std::string lookupText(const TextTable& table, const std::string& lang, const std::string& key);

}  // namespace brantel
