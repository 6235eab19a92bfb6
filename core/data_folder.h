#pragma once

#include <string>

#include "platform/env.h"

namespace brantel {

// The data folder: "Brantel" under LOCALAPPDATA when that is set and not
// empty, else under the per-user configuration folder, else under ".".
// Does not create it.
std::string profile();

// Replaces the file at path with text: writes path + ".part" (owner-only),
// flushes it to stable storage, closes it and renames it over path. Returns
// the first error; the target is untouched whenever this fails.
Status saveJSON(Env* env, const std::string& path, const std::string& text);

// 32 lowercase hexadecimal characters from 16 secure random bytes.
std::string uid();

// Mode bits of what the program creates in its data folder.
inline constexpr int kPrivateFile = 0600;
inline constexpr int kPrivateDir = 0700;
// Folders the engine creates in destination folders.
inline constexpr int kSharedDir = 0755;

}  // namespace brantel
