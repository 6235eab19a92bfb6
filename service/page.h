#pragma once

#include <string_view>

namespace brantel {

// The interface page web/ui.html, carried inside the program (generated at
// build time), with its "@@TOKEN@@" placeholder still in it.
std::string_view uiHtml();

}  // namespace brantel
