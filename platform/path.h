#pragma once

#include <string>
#include <string_view>

#include "platform/status.h"

namespace brantel {

// Lexical path rules. Both styles are plain functions, so the Windows rules
// are tested on every platform; the program uses the native style.
enum class PathStyle { kPosix, kWindows };

PathStyle nativePathStyle();
char pathSeparator(PathStyle style = nativePathStyle());

// The drive ("C:") or UNC root ("\\server\share") that begins p; empty on POSIX.
std::string_view volumeName(std::string_view p, PathStyle style = nativePathStyle());

// The shortest equivalent path by pure text processing: repeated separators
// collapsed, "." elements removed, ".." elements resolved where possible, no
// trailing separator. An empty path cleans to ".". Windows paths come out
// with backslashes; a UNC root keeps its two leading backslashes.
std::string cleanPath(std::string_view p, PathStyle style = nativePathStyle());

// a and b joined by one separator, then cleaned.
std::string joinPath(std::string_view a, std::string_view b, PathStyle style = nativePathStyle());

// The path of target relative to base, both cleaned first; elements compare
// as the platform compares them (without letter case on Windows). Returns
// false when no relative path exists (different volumes, or one path rooted
// and the other not).
bool relativePath(std::string_view base, std::string_view target, std::string* out,
                  PathStyle style = nativePathStyle());

// Where target lies relative to base, judged by the text of the two paths
// once cleaned, elements compared as the platform compares them.
enum class Placement {
  kSame,       // the same folder
  kBelow,      // inside base, at any depth
  kOutside,    // elsewhere on the same volume
  kUnrelated,  // no relative path exists (another volume, or one path rooted and one not)
};
// *rel (when given) receives the relative path where one exists.
Placement placeOf(std::string_view base, std::string_view target, std::string* rel = nullptr,
                  PathStyle style = nativePathStyle());

// The longest file name the file systems of the platform take: 255 bytes on
// POSIX, 255 UTF-16 units on Windows.
inline constexpr size_t kMaxNameUnits = 255;
// The length of a file name in those units.
size_t nameUnits(std::string_view name, PathStyle style = nativePathStyle());
// The longest start of name that takes at most units, cut between
// characters, never inside one.
std::string_view cutName(std::string_view name, size_t units, PathStyle style = nativePathStyle());

// The last element of p (after the last separator); p itself when it has none.
std::string_view baseName(std::string_view p, PathStyle style = nativePathStyle());
// Everything before the last element, cleaned.
std::string dirName(std::string_view p, PathStyle style = nativePathStyle());
// From the last "." of the last element, dot included; empty when it has none.
std::string_view extension(std::string_view p, PathStyle style = nativePathStyle());

// A Windows path in the form that lifts the 260-character limit: a long
// absolute path (240 characters or more once cleaned) gets the \\?\ prefix,
// or \\?\UNC\ for a share, after lexical cleaning, since the prefix turns
// off the system's own normalisation. Short, relative and already prefixed
// paths are returned as they are.
std::string longPathForm(const std::string& path);

bool isAbsolutePath(std::string_view p, PathStyle style = nativePathStyle());
// p made absolute against the current working folder, and cleaned.
Status absolutePath(const std::string& p, std::string* out);

}  // namespace brantel
