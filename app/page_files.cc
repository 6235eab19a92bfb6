/*
 * Builds the page that forwards the browser to the instance's address, the file: URLs for data
 * files and the session text. The URL is escaped once and used both in a zero-delay refresh and in
 * a link; dataFileUrl makes the path absolute before fileUrl encodes it.
 */
#include "app/page_files.h"

#include <cctype>

#include "core/data_folder.h"
#include "core/json_writer.h"
#include "platform/system.h"
#include "service/routes.h"

namespace brantel {

std::string openPageHtml(const std::string& url) {
  const std::string to = htmlEscape(url);
  return "<!doctype html>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         to +
         "\">\n"
         "<title>Brantel</title>\n"
         "<a href=\"" +
         to + "\">Brantel</a>\n";
}

Status writeOpenPage(Env* env, const std::string& path, const std::string& url) {
  return saveJSON(env, path, openPageHtml(url));
}

std::string fileUrl(std::string_view absolutePath, PathStyle style) {
  std::string path(absolutePath);
  std::string url = "file://";
  if (style == PathStyle::kWindows) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    // "C:/x" takes a third slash; a share "//server/x" names its host.
    if (path.compare(0, 2, "//") == 0) {
      path.erase(0, 2);
    } else {
      url.push_back('/');
    }
  }
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    // Any other byte, including each byte of a UTF-8 character, becomes one %XX group.
    if (std::isalnum(c) || std::string_view("-._~/:").find(ch) != std::string_view::npos) {
      url.push_back(ch);
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return url;
}

std::string dataFileUrl(const std::string& path) {
  std::string abs = path;
  // On failure abs keeps path unchanged.
  absolutePath(path, &abs).ignore();
  return fileUrl(abs);
}

std::string sessionText(const std::string& url) {
  JsonWriter w(true);
  w.beginObject();
  w.member("url", url);
  w.endObject();
  return w.take();
}

Status browser(const std::string& url) { return openBrowser(url); }

}  // namespace brantel
