#pragma once
// The data folder: where it is, the one list of the files it holds, and the
// helpers every writer of the folder uses.

#include <string>
#include <string_view>

#include "platform/env.h"

namespace brantel {

// The data folder: "Brantel" under LOCALAPPDATA when that is set and not
// empty, else under the per-user configuration folder (userConfigDir()).
// Empty when neither is known: never a folder relative to the working
// folder, where another account may have prepared one. Does not create it.
std::string profile();

// The error for an empty profile().
Status noDataFolder();

// Whether the program may use the data folder dir: refuses, naming the path,
// a folder that is not its user's or that other users may write, and a
// data file in it (each of DataFile, its ".part" and its one-time backup)
// that is a link, is not its user's or that others may write. A folder that
// does not exist yet passes: the program creates it owner-only. Nothing is
// written before this has passed, error.txt included.
Status checkDataFolder(const std::string& dir);

// Every file of the data folder. No other code spells their names.
enum class DataFile {
  kJobs,            // "jobs.json": the Jobs
  kState,           // "state.json": the copy state
  kFolders,         // "folders.json": which folders each Job was set up with
  kStateJournal,    // "state.journal": copy records made since state.json was written
  kLanguage,        // "language.json"
  kAlerts,          // "alerts.json": notification settings
  kActivity,        // "activity.jsonl": the activity log, only ever appended
  kCheckpoint,      // "activity-checkpoint.json": what the log's first bytes add up to
  kSession,         // "session.json": the running instance's page address
  kError,           // "error.txt": the error that ended the process
  kLock,            // "instance.lock": locked by the instance that runs on the folder
  kOpenPage,        // "open.html": forwards the browser to the running instance's page
  kOpenErrorsPage,  // "open-errors.html": the same, to the page's errors view
};

std::string_view dataFileName(DataFile f);
// dir joined with the file's name.
std::string dataFilePath(std::string_view dir, DataFile f);
// The one-time backup of a file before its first upgrade: ".json" replaced by
// ".v1.json" ("jobs.json" gives "jobs.v1.json").
std::string backupPath(std::string_view path);

// Replaces the file at path with text: writes path + ".part" (owner-only),
// flushes it to stable storage, closes it and renames it over path. Returns
// the first error; the target is untouched and the part removed whenever
// this fails.
Status saveJSON(Env* env, const std::string& path, const std::string& text);

// Writes original (a file's content as it was read) to backupPath(path),
// unless that file exists already or its existence cannot be determined: an
// existing backup is never replaced, so it always holds the content from
// before the first upgrade. A backup that could not be written whole is
// removed again.
Status backup(Env* env, const std::string& path, const std::string& original);

// 32 lowercase hexadecimal characters from 16 secure random bytes.
std::string uid();

// What the program creates in its data folder takes the owner-only modes
// kPrivateFile and kPrivateDir of platform/env.h.
// Folders the engine creates in destination folders.
inline constexpr int kSharedDir = 0755;

}  // namespace brantel
