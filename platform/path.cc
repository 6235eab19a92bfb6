/*
 * Applies POSIX and Windows path rules to text alone, chosen by a PathStyle argument so that
 * either style runs on any platform. volumeLength finds a drive or UNC prefix, and the other
 * functions work on what follows it. cleanPath normalises the text and underlies joinPath,
 * relativePath, dirName and longPathForm, and relativePath in turn decides placeOf. On Windows,
 * elements compare without regard to letter case through equalIgnoringCase. Name lengths are
 * measured and cut in bytes on POSIX and in UTF-16 units on Windows.
 */
#include "platform/path.h"

#include <algorithm>

#include "platform/case_fold.h"
#include "platform/utf16.h"
#include "platform/utf8.h"

namespace brantel {
namespace {

// A forward slash separates in both styles; a backslash separates only on Windows, so on POSIX it
// is an ordinary name character.
bool isSep(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

// Returns 2 for a drive letter, the length of a leading "\\host\share" for a UNC prefix, and 0
// otherwise.
size_t volumeLength(std::string_view p, PathStyle style) {
  if (style != PathStyle::kWindows || p.size() < 2) return 0;
  char c = p[0];
  if (p[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  // UNC: \\host\share
  size_t l = p.size();
  // For "\\host\share\x" the scan finds the separator at index 6, steps onto 's', runs to the
  // separator at 12 and returns 12, so the volume is "\\host\share". A doubled separator after the
  // host, a share that begins with '.', or a third character that is '.' gives 0.
  if (l >= 5 && isSep(p[0], style) && isSep(p[1], style) && !isSep(p[2], style) && p[2] != '.') {
    for (size_t n = 3; n < l - 1; n++) {
      if (isSep(p[n], style)) {
        n++;
        if (!isSep(p[n], style)) {
          if (p[n] == '.') break;
          for (; n < l; n++) {
            if (isSep(p[n], style)) break;
          }
          return n;
        }
        break;
      }
    }
  }
  return 0;
}

// Windows compares names without regard to letter case, in every script.
bool sameElement(std::string_view a, std::string_view b, PathStyle style) {
  if (style != PathStyle::kWindows) return a == b;
  return equalIgnoringCase(a, b);
}

std::string fromSlash(std::string s, PathStyle style) {
  if (style == PathStyle::kWindows) std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

}  // namespace

char pathSeparator(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }

std::string_view volumeName(std::string_view p, PathStyle style) {
  return p.substr(0, volumeLength(p, style));
}

std::string cleanPath(std::string_view original, PathStyle style) {
  size_t volLen = volumeLength(original, style);
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    // Only a UNC prefix leaves nothing after it while starting with two separators. A drive alone
    // gets "." appended, so "C:" becomes "C:.", and the empty path becomes ".".
    if (volLen > 1 && isSep(original[0], style) && isSep(original[1], style)) {
      return fromSlash(std::string(original), style);  // a UNC root alone
    }
    return std::string(original) + ".";
  }
  const char sep = pathSeparator(style);
  bool rooted = isSep(path[0], style);
  size_t n = path.size();
  std::string out;
  out.reserve(n + 1);
  // out is built as r reads path. dotdot is the length of out that ".." may not remove: the root
  // separator, or a leading run of ".." elements that could not be resolved.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back(sep);
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r], style)) {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1], style))) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2], style))) {
      r += 2;
      // Removes the last element and the separator before it: with out "a/b", this pops 'b', stops
      // at '/', drops it, and leaves "a".
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && !isSep(out.back(), style)) out.pop_back();
        // drop the separator before the removed element
        if (out.size() > dotdot && isSep(out.back(), style)) out.pop_back();
      } else if (!rooted) {
        // Only a relative path keeps an unresolvable ".."; in a rooted one it is dropped, since
        // the root is its own parent. Moving dotdot past it protects it from later ".." elements,
        // so "a/../../c" cleans to "../c".
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      // Every element except the first is preceded by a separator, and no separator is added right
      // after the root.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !isSep(path[r], style); r++) out.push_back(path[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  // The volume keeps its text, with backslashes on Windows.
  return fromSlash(std::string(original.substr(0, volLen)), style) + fromSlash(out, style);
}

std::string joinPath(std::string_view a, std::string_view b, PathStyle style) {
  // Two empty inputs give an empty string, not ".". A rooted b does not replace a: "a" and "/x"
  // join as "a//x", which cleans to "a/x".
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b, style);
  if (b.empty()) return cleanPath(a, style);
  std::string s(a);
  s.push_back(pathSeparator(style));
  s.append(b);
  return cleanPath(s, style);
}

bool relativePath(std::string_view basePath, std::string_view targPath, std::string* out,
                  PathStyle style) {
  std::string baseVol(volumeName(basePath, style));
  std::string targVol(volumeName(targPath, style));
  std::string baseFull = cleanPath(basePath, style);
  std::string targFull = cleanPath(targPath, style);
  // Equal cleaned paths, volumes included, give "." without the element walk.
  if (sameElement(targFull, baseFull, style)) {
    *out = ".";
    return true;
  }
  std::string_view base = std::string_view(baseFull).substr(baseVol.size());
  std::string_view targ = std::string_view(targFull).substr(targVol.size());
  // After cleaning, sep is the only separator left in either path, so the walk below splits on it
  // alone.
  const char sep = pathSeparator(style);
  // A base of "." becomes the empty path, so every target element lies below it.
  if (base == ".") {
    base = "";
  } else if (base.empty() && baseVol.size() > 2) {
    base = style == PathStyle::kWindows ? "\\" : "/";  // a UNC root counts as rooted
  }
  bool baseSlashed = !base.empty() && base[0] == sep;
  bool targSlashed = !targ.empty() && targ[0] == sep;
  if (baseSlashed != targSlashed || !sameElement(baseVol, targVol, style)) return false;

  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Walks both paths one element at a time and stops at the first pair that differs. In rooted
  // paths the first pair is the empty text before the leading separator. For base "/a/b" and
  // target "/a/c/d" it stops at "b" and "c", and the result below is "../c/d".
  for (;;) {
    while (bi < bl && base[bi] != sep) bi++;
    while (ti < tl && targ[ti] != sep) ti++;
    if (!sameElement(targ.substr(t0, ti - t0), base.substr(b0, bi - b0), style)) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
    // Both paths ended together; without this break the loop would go on comparing empty elements
    // forever.
    if (b0 >= bl && t0 >= tl) break;
  }
  // Leaving the common part through ".." would need the names of folders above base, which the
  // text does not give, so base "../a" with target "b" has no relative path.
  if (base.substr(b0, bi - b0) == "..") return false;
  if (b0 != bl) {
    // Each separator in the rest of base marks one more element to climb out of, so a leftover
    // "b/c" gives "../..".
    size_t seps = static_cast<size_t>(std::count(base.begin() + b0, base.end(), sep));
    std::string r = "..";
    for (size_t i = 0; i < seps; i++) {
      r.push_back(sep);
      r += "..";
    }
    if (t0 != tl) {
      r.push_back(sep);
      r.append(targ.substr(t0));
    }
    *out = r;
    return true;
  }
  *out = std::string(targ.substr(t0));
  return true;
}

Placement placeOf(std::string_view base, std::string_view target, std::string* rel,
                  PathStyle style) {
  std::string r;
  if (!relativePath(base, target, &r, style)) return Placement::kUnrelated;
  // Matching ".." plus a separator, rather than a prefix of "..", makes an element such as "..x"
  // count as kBelow.
  const std::string up = std::string("..") + pathSeparator(style);
  Placement p = r == "."                                          ? Placement::kSame
                : (r == ".." || r.compare(0, up.size(), up) == 0) ? Placement::kOutside
                                                                  : Placement::kBelow;
  if (rel != nullptr) *rel = std::move(r);
  return p;
}

namespace {

// The length in bytes of the character at name[i] and its cost in the
// style's units. On Windows a lone surrogate carried as its three-byte form
// (platform/utf16.h) is one unit, as it is on the disk.
size_t nextChar(std::string_view name, size_t i, PathStyle style, size_t* cost) {
  if (style == PathStyle::kWindows) {
    if (size_t n = surrogateLength(name, i); n > 0) {
      *cost = 1;
      return n;
    }
  }
  char32_t cp;
  size_t n = decodeUtf8(name, i, &cp);
  *cost = style == PathStyle::kPosix ? n : (cp >= 0x10000 ? 2 : 1);
  return n;
}

}  // namespace

size_t nameUnits(std::string_view name, PathStyle style) {
  // On POSIX the unit is the byte, so no decoding is needed.
  if (style == PathStyle::kPosix) return name.size();
  size_t units = 0;
  for (size_t i = 0; i < name.size();) {
    size_t cost = 0;
    i += nextChar(name, i, style, &cost);
    units += cost;
  }
  return units;
}

std::string_view cutName(std::string_view name, size_t units, PathStyle style) {
  size_t used = 0;
  size_t end = 0;
  while (end < name.size()) {
    size_t cost = 0;
    size_t n = nextChar(name, end, style, &cost);
    // Stops before the first character that would pass the limit: "aé" cut to 2 units stays "aé"
    // on Windows but becomes "a" on POSIX, where "é" takes 2 bytes.
    if (used + cost > units) break;
    used += cost;
    end += n;
  }
  return name.substr(0, end);
}

std::string_view baseName(std::string_view p, PathStyle style) {
  p = p.substr(volumeLength(p, style));
  while (p.size() > 1 && isSep(p.back(), style)) p.remove_suffix(1);
  size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1], style)) i--;
  return p.substr(i);
}

std::string dirName(std::string_view p, PathStyle style) {
  size_t vol = volumeLength(p, style);
  // A volume alone ("C:", "\\server\share") is its own parent, as a root is.
  if (vol > 0 && vol == p.size()) return fromSlash(std::string(p), style);
  size_t i = p.size();
  while (i > vol && !isSep(p[i - 1], style)) i--;
  std::string dir = cleanPath(p.substr(vol, i - vol), style);
  return std::string(p.substr(0, vol)) + dir;
}

std::string_view extension(std::string_view p, PathStyle style) {
  for (size_t i = p.size(); i > 0; i--) {
    char c = p[i - 1];
    // The scan stops at a separator, so a dot in a folder name does not count; ".bashrc" returns
    // itself and "a.tar.gz" returns ".gz".
    if (isSep(c, style)) break;
    if (c == '.') return p.substr(i - 1);
  }
  return {};
}

std::string longPathForm(const std::string& path) {
  constexpr PathStyle kWin = PathStyle::kWindows;
  // An already prefixed path passes through as written and is not cleaned.
  if (path.rfind("\\\\?\\", 0) == 0) return path;
  if (!isAbsolutePath(path, kWin)) return path;
  std::string clean = cleanPath(path, kWin);
  // The two leading backslashes of a cleaned UNC path are replaced, so "\\srv\share\f" becomes
  // "\\?\UNC\srv\share\f".
  if (clean.rfind("\\\\", 0) == 0) return "\\\\?\\UNC\\" + clean.substr(2);
  return "\\\\?\\" + clean;
}

ReparseKind reparseKind(uint32_t tag) {
  // Sockets and the devices of the Linux subsystem are not name surrogates,
  // yet hold no data a reader could take.
  switch (tag) {
    case 0x80000023:  // IO_REPARSE_TAG_AF_UNIX
    case 0x80000024:  // IO_REPARSE_TAG_LX_FIFO
    case 0x80000025:  // IO_REPARSE_TAG_LX_CHR
    case 0x80000026:  // IO_REPARSE_TAG_LX_BLK
      return ReparseKind::kSpecial;
    default:
      break;
  }
  // The name-surrogate bit (IsReparseTagNameSurrogate): the entry stands for
  // another name, as symbolic links, junctions and mount points do.
  return (tag & 0x20000000u) != 0 ? ReparseKind::kLink : ReparseKind::kPlain;
}

bool isAbsolutePath(std::string_view p, PathStyle style) {
  if (style == PathStyle::kPosix) return !p.empty() && p[0] == '/';
  size_t vol = volumeLength(p, style);
  // A drive counts as absolute only with a separator after it: "C:\x" is absolute, while "C:x" and
  // "\x" are not.
  if (vol > 2) return true;  // UNC
  std::string_view rest = p.substr(vol);
  return vol == 2 && !rest.empty() && isSep(rest[0], style);
}

}  // namespace brantel
