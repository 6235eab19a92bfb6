/*
 * Finds the per-user data folder, names each file kept there, and provides the checks and writers
 * used on it. checkDataFolder walks kAllDataFiles and passes each file, its ".part" and its backup
 * name to checkDataFile before anything is written. saveJSON writes a ".part" file and renames it
 * into place, and backup writes a one-time copy under the name that backupPath gives. uid spells
 * 16 random bytes in hex.
 */
#include "core/data_folder.h"

#include "platform/path.h"
#include "platform/system.h"

namespace brantel {

std::string profile() {
  std::string base = getEnv("LOCALAPPDATA");
  if (base.empty()) base = userConfigDir();
  // Joining an empty base would give the bare relative name "Brantel", so the empty result goes
  // back for the caller to report with noDataFolder().
  if (base.empty()) return {};
  return joinPath(base, "Brantel");
}

Status noDataFolder() {
  return Status::Error(
      "no data folder: LOCALAPPDATA, the user's configuration folder and home folder are all "
      "unknown");
}

namespace {

// checkDataFolder checks only the files listed here, so a DataFile left out of this list would be
// written without its owner and modes being checked.
constexpr DataFile kAllDataFiles[] = {
    DataFile::kJobs,           DataFile::kState,  DataFile::kFolders,  DataFile::kStateJournal,
    DataFile::kLanguage,       DataFile::kAlerts, DataFile::kActivity, DataFile::kCheckpoint,
    DataFile::kSession,        DataFile::kError,  DataFile::kLock,     DataFile::kOpenPage,
    DataFile::kOpenErrorsPage,
};

Status checkDataFile(const std::string& path) {
  PathOwnership o;
  // Links are not followed, so a link at a data file's name is seen as a link and refused below
  // rather than judged by its target.
  Status s = pathOwnership(path, /*followLinks=*/false, &o);
  if (!s.ok()) return Status::Error("data file refused: " + s.message());
  // A file not written yet has nothing to refuse.
  if (!o.exists) return Status();
  if (o.isLink) return Status::Error("data file refused: " + path + " is a link");
  if (!o.ownedByUser) {
    return Status::Error("data file refused: " + path + " belongs to " + o.owner);
  }
  if (o.writableByOthers) {
    return Status::Error("data file refused: other users may write " + path);
  }
  return Status();
}

}  // namespace

Status checkDataFolder(const std::string& dir) {
  PathOwnership o;
  // A folder reached through a link is judged by the folder itself.
  Status s = pathOwnership(dir, /*followLinks=*/true, &o);
  if (!s.ok()) return Status::Error("data folder refused: " + s.message());
  if (!o.exists) return Status();
  if (!o.ownedByUser) {
    return Status::Error("data folder refused: " + dir + " belongs to " + o.owner);
  }
  if (o.writableByOthers) {
    return Status::Error("data folder refused: other users may write " + dir);
  }
  // Each file is checked under three names, for kJobs "jobs.json", "jobs.json.part" and
  // "jobs.v1.json", and the first refusal is returned without checking the rest.
  for (DataFile f : kAllDataFiles) {
    const std::string path = dataFilePath(dir, f);
    for (const std::string& p : {path, path + ".part", backupPath(path)}) {
      s = checkDataFile(p);
      if (!s.ok()) return s;
    }
  }
  return Status();
}

std::string_view dataFileName(DataFile f) {
  switch (f) {
    case DataFile::kJobs:
      return "jobs.json";
    case DataFile::kState:
      return "state.json";
    case DataFile::kFolders:
      return "folders.json";
    case DataFile::kStateJournal:
      return "state.journal";
    case DataFile::kLanguage:
      return "language.json";
    case DataFile::kAlerts:
      return "alerts.json";
    case DataFile::kActivity:
      return "activity.jsonl";
    case DataFile::kCheckpoint:
      return "activity-checkpoint.json";
    case DataFile::kSession:
      return "session.json";
    case DataFile::kError:
      return "error.txt";
    case DataFile::kLock:
      return "instance.lock";
    case DataFile::kOpenPage:
      return "open.html";
    case DataFile::kOpenErrorsPage:
      return "open-errors.html";
  }
  return "";
}

std::string dataFilePath(std::string_view dir, DataFile f) {
  return joinPath(dir, dataFileName(f));
}

std::string backupPath(std::string_view path) {
  constexpr std::string_view kJson = ".json";
  // Only a trailing ".json" is cut: "jobs.json" gives "jobs.v1.json", while "state.journal" keeps
  // its whole name and gives "state.journal.v1.json".
  if (path.size() >= kJson.size() && path.substr(path.size() - kJson.size()) == kJson) {
    path.remove_suffix(kJson.size());
  }
  return std::string(path) + ".v1.json";
}

Status saveJSON(Env* env, const std::string& path, const std::string& text) {
  const std::string part = path + ".part";
  // A part left behind on a full disk would hold the space that the next
  // write needs (state.json is tens of megabytes for large Jobs).
  Status s = env->writeFileSynced(part, WriteMode::kTruncate, kPrivateFile, text,
                                  /*removeOnFailure=*/true);
  if (!s.ok()) return s;
  s = env->rename(part, path);
  // The rename's error is the one returned, and a failed removal of the part is dropped.
  if (!s.ok()) env->remove(part).ignore();
  return s;
}

Status backup(Env* env, const std::string& path, const std::string& original) {
  const std::string name = backupPath(path);
  FileInfo info;
  // An existing backup and a stat error alike return success without writing; only not-found goes
  // on.
  if (!env->stat(name, &info).isNotFound()) return Status();
  // The exclusive create never replaces a backup that appeared meanwhile. A
  // partly written backup is removed: kept, it would stand for the original
  // forever and the next upgrade would not write the real one.
  return env->writeFileSynced(name, WriteMode::kExclusive, kPrivateFile, original,
                              /*removeOnFailure=*/true);
}

std::string uid() {
  unsigned char bytes[16];
  secureRandom(bytes, sizeof bytes);
  static const char kHex[] = "0123456789abcdef";
  // Each byte fills two characters, high half first, so a byte 0xA7 gives "a7" and 16 bytes fill
  // exactly 32.
  std::string out(32, '0');
  for (int i = 0; i < 16; i++) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace brantel
