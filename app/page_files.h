#pragma once

#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/path.h"
#include "platform/status.h"

namespace brantel {

// The page that the browser is sent to instead of the page address, whose
// token must not appear on any command line: a file of the data folder,
// readable by its owner only, that forwards the browser to url.
std::string openPageHtml(const std::string& url);
// Writes the page that forwards to url at path, owner-only, replacing it in
// one step.
Status writeOpenPage(Env* env, const std::string& path, const std::string& url);

// The file: URL of an absolute path.
std::string fileUrl(std::string_view absolutePath, PathStyle style = nativePathStyle());
// The file: URL of a file of the data folder (path made absolute first).
std::string dataFileUrl(const std::string& path);

// The text of "session.json": the page address of the running instance,
// which a second start (handOff) and --quit read.
std::string sessionText(const std::string& url);

// Opens url in the user's default browser without waiting; the error reports
// only a failure to start the launcher.
Status browser(const std::string& url);

}  // namespace brantel
