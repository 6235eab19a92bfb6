#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/copy_records.h"
#include "core/records.h"
#include "platform/env.h"
#include "platform/mutex.h"

namespace brantel {

// What a scan found: full source path to the file's size and modification time.
using FileMap = std::unordered_map<std::string, Stamp>;

// The copy state: for every Job whether its first pass has been taken in,
// and the Stamp of every source file it copied, skipped or was told to leave
// alone. It lives in two files of the data folder:
//   - "state.json", the whole state as saveJSON writes it, and
//   - "state.journal", the records made since "state.json" was last written:
//     one compact JSON object per line, each flushed to stable storage before
//     the call that made it returns. A line is an absolute change, so
//     replaying a line twice, or over a "state.json" that already holds it,
//     changes nothing:
//       {"job":ID,"path":P,"stamp":{...}}  the record of P is the Stamp
//       {"job":ID,"path":P}                P has no record
//       {"job":ID}                         Job ID has no records at all
// Loading reads "state.json" and then replays the journal; a last line
// without its line feed (a write cut off) is ignored. A compaction writes
// "state.json" from memory and then empties the journal; it runs when the
// journal has grown past the size of "state.json" (and at least a few MiB),
// for the whole writes (the first pass, a Job's removal, an upgrade) and,
// when cheap, at shutdown.
//
// Thread rules: readers take mu_ for in-memory work only. Every write takes
// writeMu_ first, which keeps the journal's lines and the whole writes in
// one order; a whole write encodes the state under mu_ and writes it with
// mu_ released, so readers never wait for the disk. A record reaches memory
// only after its line is on disk.
class CopyState {
 public:
  // path is "state.json"; the journal lies beside it.
  CopyState(Env* env, std::string path);
  ~CopyState();
  CopyState(const CopyState&) = delete;
  CopyState& operator=(const CopyState&) = delete;

  // Reads "state.json" (a missing file is an empty state), upgrades entries
  // of the older form ("size", "mtime", "destination", "ignored") once,
  // keeping a backup of the file as it was, and replays the journal.
  // Start-up only.
  Status load() EXCLUDES(writeMu_, mu_);

  // The Stamp recorded for a Job's source path, if any.
  bool lookup(const std::string& id, const std::string& path, Stamp* out) const EXCLUDES(mu_);

  // Each Job's records belong to a generation of its workers; discard and
  // rename begin a new one. A write made for an older generation is refused
  // (Cancelled), so that a worker asked to stop while a share held it, and
  // coming back after its Job was changed, records nothing into the state
  // its successor works on. kAnyGeneration skips the check.
  static constexpr uint64_t kAnyGeneration = UINT64_MAX;
  uint64_t generation(const std::string& id) const EXCLUDES(mu_);

  // The files a pass found: calls visit(path, stamp) for each.
  using FileList =
      std::function<void(const std::function<void(std::string_view, const Stamp&)>& visit)>;

  // Records a Job's first pass, unless one is recorded already: with
  // Existing off, every file present is marked to be left alone. A whole
  // write; on failure nothing of it stays in memory either.
  Status initialize(const Job& j, const FileList& files, uint64_t generation = kAnyGeneration)
      EXCLUDES(writeMu_, mu_);

  // What a record replaced, so that it can be taken back.
  struct Undo {
    std::string id;
    std::string path;
    bool had = false;  // whether an entry existed before
    Stamp previous;
    uint64_t generation = kAnyGeneration;  // of the record
  };
  // Records x for a Job's source path: appends its line to the journal,
  // flushed, and only then takes it into memory. On failure nothing changes
  // in memory, and the journal is rewritten (a compaction, now or before the
  // next line) so that a line that reached the disk all the same does not
  // count. *undo (when given) says how to take the record back.
  Status record(const std::string& id, const std::string& path, const Stamp& x,
                Undo* undo = nullptr, uint64_t generation = kAnyGeneration) EXCLUDES(writeMu_, mu_);
  // Takes a record back: memory holds the earlier entry again at once, and a
  // journal line says so. A failed line is made good as in record. Nothing
  // is taken back once the Job's generation has moved on.
  Status revert(const Undo& undo) EXCLUDES(writeMu_, mu_);

  // A record of some Job's source file, as recordsWithTarget lists it.
  struct Record {
    std::string id;
    std::string path;
    Stamp stamp;
  };
  // Every record, of any Job, whose copy was written to target. Looks at
  // every record: for the rare case of one destination file fed by several
  // sources.
  std::vector<Record> recordsWithTarget(const std::string& target) const EXCLUDES(mu_);

  // Forgets everything of Job id and writes the state; the removal stays in
  // memory even when the write fails.
  Status discard(const std::string& id) EXCLUDES(writeMu_, mu_);

  // For a Job whose folders are the same folders under other names: every
  // record's source path under fromSource is moved under toSource, and every
  // target under fromDestination under toDestination; then the state is
  // written. The change stays in memory even when the write fails.
  Status rename(const std::string& id, const std::string& fromSource, const std::string& toSource,
                const std::string& fromDestination, const std::string& toDestination)
      EXCLUDES(writeMu_, mu_);
  // Compacts when the journal holds lines and "state.json" is small enough
  // (kCheapCompaction) that writing it costs little: for a clean shutdown,
  // so that the next start replays nothing. A failure is not reported; the
  // journal then stays as it is.
  void compactIfCheap() EXCLUDES(writeMu_, mu_);

  // The journal is compacted once it is larger than this and than
  // "state.json".
  static constexpr int64_t kMinCompaction = 4 << 20;
  // At shutdown, a compaction that writes at most this much.
  static constexpr int64_t kCheapCompaction = 8 << 20;

  // Bytes in the journal, as this object knows them (for tests and
  // measurements).
  int64_t journalBytes() const EXCLUDES(writeMu_);

 private:
  // Reads "state.json" into memory; *upgraded tells whether it held entries
  // of the older form, and then *original holds its text.
  Status loadWhole(bool* upgraded, std::string* original) REQUIRES(writeMu_) EXCLUDES(mu_);
  // Writes the state as it is now. Takes mu_ only to encode it.
  Status write() REQUIRES(writeMu_) EXCLUDES(mu_);
  // write(), then empties the journal. Returns write()'s result: the state
  // is saved whatever the emptying gives.
  Status compact() REQUIRES(writeMu_) EXCLUDES(mu_);
  // Compacts once the journal is larger than kMinCompaction and than
  // "state.json"; memory must hold every line.
  void maybeCompact() REQUIRES(writeMu_) EXCLUDES(mu_);
  // Closes the journal and truncates it to nothing.
  Status emptyJournal() REQUIRES(writeMu_);
  // Appends one line (without its line feed) to the journal and flushes it.
  // After a failure that wrote part of the line or all of it, compacts at
  // once, and failing that before the next line.
  Status append(const std::string& line) REQUIRES(writeMu_) EXCLUDES(mu_);
  // Applies the journal's text to memory; the bytes of a torn last line are
  // left for the next line to close.
  void replay(std::string_view text) REQUIRES(mu_, writeMu_);
  // The file's text, as encodeState writes the same records.
  std::string encode() REQUIRES(mu_);
  void take(const State& state) REQUIRES(mu_);
  void restore(const Undo& undo) REQUIRES(mu_);

  Env* const env_;
  const std::string path_;
  const std::string journalPath_;

  mutable Mutex writeMu_ ACQUIRED_BEFORE(mu_);
  // The journal, open for appending once a line was written.
  std::unique_ptr<WritableFile> journal_ GUARDED_BY(writeMu_);
  int64_t journalBytes_ GUARDED_BY(writeMu_) = 0;
  // Size of "state.json" as last read or written.
  int64_t stateBytes_ GUARDED_BY(writeMu_) = 0;
  // The journal may end in part of a line: the next line starts on a new one.
  bool openLine_ GUARDED_BY(writeMu_) = false;
  // A line failed and may have reached the disk all the same: the next line
  // waits for a compaction that overwrites it.
  bool mustCompact_ GUARDED_BY(writeMu_) = false;

  mutable Mutex mu_;
  // The copy state's two maps: Job ID to whether its first pass is taken
  // in, and Job ID to its records.
  std::map<std::string, bool, std::less<>> initialized_ GUARDED_BY(mu_);
  std::map<std::string, uint64_t, std::less<>> generations_ GUARDED_BY(mu_);
  // Whether a write for generation may go to Job id's records.
  bool current(const std::string& id, uint64_t generation) const REQUIRES(mu_);
  void nextGeneration(const std::string& id) REQUIRES(mu_) { generations_[id]++; }
  std::map<std::string, CopyRecords, std::less<>> done_ GUARDED_BY(mu_);
};

}  // namespace brantel
