#pragma once

#include <cstdint>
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
// The length of a file name in those units (on Windows a lone surrogate
// carried in its three-byte form counts one unit).
size_t nameUnits(std::string_view name, PathStyle style = nativePathStyle());
// The longest start of name that takes at most units, cut between
// characters, never inside one.
std::string_view cutName(std::string_view name, size_t units, PathStyle style = nativePathStyle());

// The last element of p (after the last separator); p itself when it has none.
std::string_view baseName(std::string_view p, PathStyle style = nativePathStyle());
// Everything before the last element, cleaned; a root (C:\, /, a share
// \\server\share) is its own parent.
std::string dirName(std::string_view p, PathStyle style = nativePathStyle());
// From the last "." of the last element, dot included; empty when it has none.
std::string_view extension(std::string_view p, PathStyle style = nativePathStyle());

// A Windows path in the form that Windows takes literally: every absolute
// path, cleaned, gets the \\?\ prefix, or \\?\UNC\ for a share. Without it
// Windows rewrites names (a trailing dot or space is dropped, "nul" or
// "aux.txt" name devices) and limits the length to 260 characters, so a
// name that a listing returned could lead to another file. Relative and
// already prefixed paths are returned as they are.
std::string longPathForm(const std::string& path);

// What a Windows reparse point is, judged by its tag.
enum class ReparseKind {
  kLink,     // a name surrogate (symbolic link, junction, mount point): never followed
  kSpecial,  // a socket or device of the Linux subsystem: neither file nor folder
  kPlain,    // anything else (cloud files, deduplicated files): an ordinary entry
};
ReparseKind reparseKind(uint32_t tag);

bool isAbsolutePath(std::string_view p, PathStyle style = nativePathStyle());
// p made absolute against the current working folder, and cleaned.
Status absolutePath(const std::string& p, std::string* out);

}  // namespace brantel
