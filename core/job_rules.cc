/*
 * Checks that a Job's folders make sense on their own and among the running Jobs. validateJob
 * trims and cleans the fields, then requires a name, both folders and a collision mode, and
 * rejects a destination at or below the source by path, and malformed extensions. placeFolders
 * records real paths and folder identities, down to the existing folders above the destination, so
 * that containment through another name for the same folder shows too. checkLoops follows "a's
 * copies land in b's source" from node 0 and reports a cycle back to it by the Jobs' names.
 */
#include "core/job_rules.h"

#include <algorithm>
#include <string_view>

namespace brantel {
namespace {

bool isAsciiSpace(char c) {
  // ASCII whitespace only; other Unicode spaces are kept.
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

namespace {

std::string asAbsolute(const std::string& path) {
  std::string abs;
  // When absolutePath fails, the path is used as given.
  return absolutePath(path, &abs).ok() ? abs : path;
}

std::string realOrAsIs(Env* env, const std::string& path) {
  std::string real;
  // When realPath fails, the absolute form is used instead.
  if (env->realPath(path, &real).ok()) return real;
  return asAbsolute(path);
}

bool contains(const std::vector<FileId>& chain, const FileId& id) {
  return std::any_of(chain.begin(), chain.end(),
                     [&](const FileId& x) { return sameFolder(id, x); });
}

}  // namespace

Status checkOutsideSource(std::string_view src, std::string_view dst, PathStyle style) {
  // A destination at or below the source would feed the Job its own copies.
  Placement p = placeOf(src, dst, nullptr, style);
  if (p == Placement::kSame || p == Placement::kBelow) {
    return Status::Error("destination cannot be inside source");
  }
  return Status();
}

FolderPlace namedPlace(const Job& j) {
  FolderPlace p;
  p.name = j.Name;
  p.recursive = j.Recursive;
  p.source = asAbsolute(j.Source);
  p.destination = asAbsolute(j.Destination);
  return p;
}

FolderPlace placeFolders(Env* env, const Job& j) {
  FolderPlace p = namedPlace(j);
  p.source = realOrAsIs(env, j.Source);
  p.destination = realOrAsIs(env, j.Destination);
  // On a failed lookup sourceId is reset to the default, which feeds() treats as not known; the
  // status stays in sourceLookup.
  p.sourceLookup = env->folderId(j.Source, &p.sourceId);
  if (!p.sourceLookup.ok()) p.sourceId = FileId();
  FileId id;
  p.destinationLookup = env->folderId(j.Destination, &id);
  p.destinationExists = p.destinationLookup.ok();
  // The chain's front is the destination itself only when it exists; otherwise it starts at its
  // nearest ancestor that was found.
  if (p.destinationExists) p.destinationChain.push_back(id);
  // The folders above, where the destination really is: a second name of
  // the source among them shows as its identity.
  std::string at = p.destination;
  for (;;) {
    std::string up = dirName(at);
    // Stops at the root, where dirName gives the same path back, and at the top of a relative
    // path.
    if (up == at || up.empty() || up == ".") break;
    at = std::move(up);
    // Ancestors whose lookup fails are left out of the chain.
    if (env->folderId(at, &id).ok()) p.destinationChain.push_back(id);
  }
  return p;
}

Status checkOutsideSource(const FolderPlace& p) {
  // The identity check catches a destination below the source through another name; the path check
  // after it covers folders that could not be looked up.
  if (contains(p.destinationChain, p.sourceId)) {
    return Status::Error("destination cannot be inside source");
  }
  return checkOutsideSource(p.source, p.destination);
}

bool feeds(const FolderPlace& a, const FolderPlace& b) {
  if (b.sourceId.known() && !a.destinationChain.empty()) {
    // The front counts as the destination only when it exists, since otherwise it is an ancestor.
    if (a.destinationExists && sameFolder(a.destinationChain.front(), b.sourceId)) return true;
    // A source read without recursion takes nothing from folders below it, so only the exact
    // folder feeds such a Job.
    if (b.recursive && contains(a.destinationChain, b.sourceId)) return true;
  }
  // The path comparison also decides when identities are missing.
  Placement p = placeOf(b.source, a.destination);
  return p == Placement::kSame || (b.recursive && p == Placement::kBelow);
}

Status checkLoops(const std::vector<FolderPlace>& nodes) {
  if (nodes.empty()) return Status();
  // A walk from the Job along "its copies land in the next one's source";
  // coming back to the Job closes a cycle.
  std::vector<int> from(nodes.size(), -1);
  std::vector<size_t> pending{0};
  std::vector<bool> seen(nodes.size(), false);
  seen[0] = true;
  while (!pending.empty()) {
    size_t a = pending.back();
    pending.pop_back();
    for (size_t b = 0; b < nodes.size(); b++) {
      if (!feeds(nodes[a], nodes[b])) continue;
      // Any node feeding node 0 closes a cycle, node 0 included: a destination in its own source
      // prints "A → A".
      if (b == 0) {
        std::string chain = nodes[0].name;
        std::vector<std::string> names;
        // With from[2] = 1 and from[1] = 0, a = 2 collects C and then B, which reversed print "A →
        // B → C → A"; the loop stops at index 0.
        for (int at = static_cast<int>(a); at > 0; at = from[static_cast<size_t>(at)]) {
          names.push_back(nodes[static_cast<size_t>(at)].name);
        }
        for (auto it = names.rbegin(); it != names.rend(); ++it) chain += " \u2192 " + *it;
        return Status::Error("jobs would copy into each other: " + chain + " \u2192 " +
                             nodes[0].name);
      }
      if (seen[b]) continue;
      seen[b] = true;
      from[b] = static_cast<int>(a);
      pending.push_back(b);
    }
  }
  return Status();
}

Status checkFolders(const FolderPlace& own, std::vector<FolderPlace> others) {
  // own becomes node 0, and only it is checked for containment.
  others.insert(others.begin(), own);
  Status s = checkOutsideSource(others.front());
  if (!s.ok()) return s;
  return checkLoops(others);
}

std::vector<std::string> splitExtensions(std::string_view list) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // Each comma splits and empty items stay: "a,,b" gives "a", "" and "b", and an empty list
    // gives one empty item.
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

  // A folder that cleans to "." counts as not given.
  if (j.Name.empty() || j.Source == "." || j.Destination == ".") {
    return Status::Error("job name, source and destination are required");
  }
  if (j.Collision == Collision::kInvalid) return Status::Error("invalid collision mode");

  std::string src, dest;
  Status s = absoluteForCompare(j.Source, style, &src);
  if (!s.ok()) return s;
  s = absoluteForCompare(j.Destination, style, &dest);
  if (!s.ok()) return s;

  // Only the paths are compared here; folder identities are not looked at.
  s = checkOutsideSource(src, dest, style);
  if (!s.ok()) return s;
  return checkExtensions(j.Extensions);
}

}  // namespace brantel
