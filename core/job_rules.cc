#include "core/job_rules.h"

#include <string_view>

namespace brantel {
namespace {

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The absolute form used only for the containment rule. A path of the other
// style cannot be resolved against this process's working folder, so it is
// compared as written.
Status absoluteForCompare(const std::string& p, PathStyle style, std::string* out) {
  if (style != nativePathStyle()) {
    *out = p;
    return Status();
  }
  return absolutePath(p, out);
}

Status checkExtensions(std::string_view list) {
  for (const std::string& item : splitExtensions(list)) {
    if (!item.empty() && (item[0] != '.' || item.find_first_of("*/\\?;") != std::string::npos)) {
      return Status::Error("invalid extension: " + item);
    }
  }
  return Status();
}

}  // namespace

std::vector<std::string> splitExtensions(std::string_view list) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    items.push_back(trimSpace(list.substr(start, comma == list.npos ? list.npos : comma - start)));
    if (comma == list.npos) return items;
    start = comma + 1;
  }
}

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isAsciiSpace(s[b])) b++;
  while (e > b && isAsciiSpace(s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

Status validateJob(Job& j, PathStyle style) {
  j.Name = trimSpace(j.Name);
  j.Source = cleanPath(trimSpace(j.Source), style);
  j.Destination = cleanPath(trimSpace(j.Destination), style);
  j.Extensions = trimSpace(j.Extensions);

  if (j.Name.empty() || j.Source == "." || j.Destination == ".") {
    return Status::Error("job name, source and destination are required");
  }
  if (j.Collision == Collision::kInvalid) return Status::Error("invalid collision mode");

  std::string src, dest;
  Status s = absoluteForCompare(j.Source, style, &src);
  if (!s.ok()) return s;
  s = absoluteForCompare(j.Destination, style, &dest);
  if (!s.ok()) return s;

  // A destination at or below the source would feed the Job its own copies.
  // Without any relative path (different volumes) the two cannot nest.
  Placement p = placeOf(src, dest, nullptr, style);
  if (p == Placement::kSame || p == Placement::kBelow) {
    return Status::Error("destination cannot be inside source");
  }

  return checkExtensions(j.Extensions);
}

}  // namespace brantel
