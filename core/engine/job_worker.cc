#include "core/engine/job_worker.h"

#include <algorithm>

#include "core/data_folder.h"
#include "core/engine/leftovers.h"
#include "core/engine/scan.h"
#include "core/engine/transfer.h"
#include "core/job_rules.h"
#include "core/times.h"
#include "core/vocabulary.h"
#include "platform/path.h"

namespace brantel {
namespace {

constexpr auto kPeriod = 1s;
constexpr auto kSettle = 2s;
constexpr auto kUnreadableRepeat = 30s;
constexpr int kSettledPasses = 3;
constexpr int kMaxBackoffExponent = 6;  // 64 s
// How long a file may stay open in another program before that is reported.
constexpr auto kHeldReport = 10min;
// How long a finished copy waits for a target that another program holds
// before it is given up and the file copied anew.
constexpr auto kKeepFor = 10min;

TimePoint fromUnixNanos(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

template <typename Sample>
Stamp stampOf(const Sample& sample) {
  Stamp x;
  x.Bytes = sample.bytes;
  x.Modified = sample.modified;
  x.Id = sample.id;
  return x;
}

}  // namespace

JobWorker::JobWorker(Job j, Env* env, Clock* clock, CopyState* state, JobFolders* folders,
                     WorkerHost* host, uint64_t generation)
    : j_(std::move(j)),
      env_(env),
      clock_(clock),
      state_(state),
      folders_(folders),
      host_(host),
      generation_(generation),
      leftovers_(env, clock, j_.Destination) {}

Event JobWorker::jobEvent(const char* status, const char* code, std::string message) const {
  Event e;
  e.JobID = j_.ID;
  e.Job = j_.Name;
  e.Source = j_.Source;
  e.Status = status;
  e.Code = code;
  e.Message = std::move(message);
  return e;
}

void JobWorker::run(std::stop_token ctx) {
  sourceBroken_ = host_->HasIssue(j_.ID, j_.Source);
  // Entries left unreadable by an earlier run close when they can be read.
  for (const Issue& issue : host_->IssuesOf(j_.ID)) {
    if (issue.Code == codeName(EventCode::kSourceUnreadable) && issue.Source != j_.Source) {
      unreadable_.insert(issue.Source);
    }
  }
  SteadyPoint next = clock_->steadyNow() + kPeriod;
  for (;;) {
    if (!clock_->waitUntil(next, ctx)) break;
    const SteadyPoint now = clock_->steadyNow();
    // Passes never overlap; ticks missed during a long pass are not made up.
    next += kPeriod;
    if (next < now) next = now;
    if (!pass(ctx, now)) break;
    // Copies that an earlier run could not finish or clean up (a crash, a
    // sign-out) left their temporary files in the destination: swept once
    // the destination is known to be the folder set up.
    if (!foldersChecked_) continue;
    if (!swept_) {
      leftovers_.start(ctx);
      swept_ = true;
    } else {
      leftovers_.retryIfDue();
    }
  }
  folders_->withdraw(j_.ID);
  // Copies kept for a held target are not waited for by anyone else.
  for (auto& [path, retry] : failed_) dropKept(retry);
}

bool JobWorker::pass(std::stop_token ctx, SteadyPoint now) {
  if (!scan(ctx, now)) return !ctx.stop_requested();
  if (!initialized_ && !takeInFirstPass()) return !ctx.stop_requested();
  noteRecovery();
  // Settling compares modification times, which are wall-clock times.
  const TimePoint wallNow = clock_->now();

  // Nothing below adds to seen_ or removes from it before forgetVanished.
  for (auto& [path, sample] : seen_) {
    if (sample.pass != passes_) continue;  // gone from the source
    if (ctx.stop_requested()) return false;
    const Stamp x = stampOf(sample);
    if (!settled(sample, wallNow)) {
      noteFutureTime(path, x, wallNow);
      continue;
    }
    if (alreadyDone(path, sample, x)) continue;

    Retry retry;
    if (auto it = failed_.find(path); it != failed_.end()) retry = it->second;
    if (now < retry.after) continue;

    if (!copy(ctx, path, x, retry)) return false;
  }
  forgetVanished();
  initialized_ = true;
  if (!destTroublePass_) destTrouble_ = false;
  destTroublePass_ = false;
  return true;
}

Status JobWorker::checkFolders(EventCode* code) {
  using Role = JobFolders::Role;
  FolderPlace place = placeFolders(env_, j_);
  *code = EventCode::kSourceUnreadable;
  if (!place.sourceLookup.ok()) {
    folders_->withdraw(j_.ID);
    if (place.sourceLookup.isNotFound()) return Status::Error(folderMissing(j_.Source));
    return place.sourceLookup;
  }
  FileId pin;
  if (!folders_->pinned(j_.ID, Role::kSource, &pin)) {
    // Pinned in memory even when the file cannot be written.
    (void)folders_->pin(j_.ID, Role::kSource, place.sourceId);
    pin = place.sourceId;
  }
  if (!sameFolder(pin, place.sourceId)) {
    folders_->withdraw(j_.ID);
    return Status::Error(notTheFolderSetUp(j_.Source));
  }
  roots_.source = pin;

  *code = EventCode::kTransferFailed;
  const bool pinned = folders_->pinned(j_.ID, Role::kDestination, &pin);
  if (!place.destinationExists) {
    folders_->withdraw(j_.ID);
    if (!place.destinationLookup.isNotFound()) return place.destinationLookup;
    // Made once, when the Job first works; a destination that is gone after
    // that is a drive or share that is not there, not a folder to make
    // anew on whatever disk holds its name now.
    if (pinned) return Status::Error(folderMissing(j_.Destination));
    Status s = env_->createDirs(j_.Destination, kSharedDir);
    FileId made;
    if (s.ok()) s = env_->folderId(j_.Destination, &made);
    if (!s.ok()) return s;
    (void)folders_->pin(j_.ID, Role::kDestination, made);
    place.destinationExists = true;
    place.destinationChain.insert(place.destinationChain.begin(), made);
    pin = made;
  } else if (!pinned) {
    pin = place.destinationChain.front();
    (void)folders_->pin(j_.ID, Role::kDestination, pin);
  }
  if (!sameFolder(pin, place.destinationChain.front())) {
    folders_->withdraw(j_.ID);
    return Status::Error(notTheFolderSetUp(j_.Destination));
  }
  roots_.destination = pin;

  // Compared by identity as well as by name once links are resolved: a
  // destination that is a link into the source, a bind mount of it or
  // another name for it would feed the Job its own copies.
  Status s = checkOutsideSource(place);
  if (!s.ok()) {
    folders_->withdraw(j_.ID);
    return s;
  }
  folders_->publish(j_.ID, std::move(place));
  return folders_->checkLoopsThrough(j_.ID);
}

Status JobWorker::lookUpCopy(const std::string& target, FileInfo* info) {
  Status s = env_->stat(target, info);
  if (s.ok() || s.isNotFound()) return s;
  // A path longer than the system looks up at once was made a folder at a
  // time (transfer), and is found the same way.
  std::string rel;
  if (placeOf(j_.Destination, target, &rel) != Placement::kBelow) return s;
  std::string dir = dirName(rel);
  if (dir == ".") dir.clear();
  std::unique_ptr<Folder> folder;
  Status walked = env_->openFolder(j_.Destination, dir, false, 0, &folder);
  if (walked.ok()) walked = folder->stat(std::string(baseName(rel)), info);
  return walked;
}

void JobWorker::noteDestinationTrouble(const Status& why) {
  destTroublePass_ = true;
  const SteadyPoint now = clock_->steadyNow();
  if (destTrouble_ && now - lastScan_ <= kUnreadableRepeat) return;
  destTrouble_ = true;
  host_->addEvent(jobEvent(kFailure, codeName(EventCode::kTransferFailed), why.message()));
  lastScan_ = now;
  sourceBroken_ = true;
}

void JobWorker::dropKept(Retry& retry) {
  if (retry.kept.empty()) return;
  std::string rel;
  if (placeOf(j_.Destination, retry.kept, &rel) == Placement::kBelow) {
    std::string dir = dirName(rel);
    if (dir == ".") dir.clear();
    std::unique_ptr<Folder> folder;
    if (env_->openFolder(j_.Destination, dir, false, 0, &folder).ok()) {
      folder->remove(std::string(baseName(rel))).ignore();
    }
  }
  retry.kept.clear();
}

void JobWorker::noteUnreadable(const std::vector<Unreadable>& entries) {
  std::unordered_set<std::string> now;
  for (const Unreadable& u : entries) {
    now.insert(u.path);
    if (!unreadable_.insert(u.path).second) continue;
    Event e = jobEvent(kFailure, codeName(EventCode::kSourceUnreadable), u.message);
    e.Source = u.path;
    e.File = std::string(baseName(u.path));
    host_->addEvent(std::move(e));
  }
  for (auto it = unreadable_.begin(); it != unreadable_.end();) {
    if (now.count(*it)) {
      ++it;
      continue;
    }
    Event e = jobEvent(kRecovered, codeName(EventCode::kSourceRecovered));
    e.Source = *it;
    e.File = std::string(baseName(*it));
    host_->addEvent(std::move(e));
    it = unreadable_.erase(it);
  }
}

void JobWorker::noteFutureTime(const std::string& path, const Stamp& x, TimePoint now) {
  const Sample& sample = seen_[path];
  if (sample.count < kSettledPasses || fromUnixNanos(x.Modified) <= now) return;
  auto [it, first] = future_.try_emplace(path, x.Modified);
  if (!first && it->second == x.Modified) return;
  it->second = x.Modified;
  Event e = jobEvent(kWarning, codeName(EventCode::kFutureTime),
                     "modified " + rfc3339Local(fromUnixNanos(x.Modified)));
  e.Source = path;
  e.File = std::string(baseName(path));
  e.Bytes = x.Bytes;
  host_->addEvent(std::move(e));
}

bool JobWorker::scan(std::stop_token ctx, SteadyPoint now) {
  std::vector<Unreadable> entries;
  passes_++;
  // The destination's fault is reported as one: the source may read well.
  EventCode code = EventCode::kTransferFailed;
  Status s = checkFolders(&code);
  foldersChecked_ = s.ok();
  if (s.ok()) {
    code = EventCode::kSourceUnreadable;
    s = collectEach(
        env_, j_, [this](const std::string& path, const FileInfo& info) { see(path, info); },
        &entries, ctx);
  }
  // A look that a share held until the worker was asked to stop tells
  // nothing about the share.
  if (ctx.stop_requested()) return false;
  if (s.ok()) {
    noteUnreadable(entries);
    return true;
  }
  // A source that stays unreadable is reported again only every 30 s.
  if (sourceBroken_ && now - lastScan_ <= kUnreadableRepeat) return false;
  host_->addEvent(jobEvent(kFailure, codeName(code), s.message()));
  lastScan_ = now;
  sourceBroken_ = true;
  return false;
}

bool JobWorker::takeInFirstPass() {
  Status s = state_->initialize(
      j_,
      [&](const auto& visit) {
        for (const auto& [path, sample] : seen_) {
          if (sample.pass == passes_) visit(path, stampOf(sample));
        }
      },
      generation_);
  if (s.ok()) return true;
  if (s.isCancelled()) return false;  // the Job has changed since this worker started
  // A pass that ends here does not count towards settling.
  for (auto& [path, sample] : seen_) {
    if (sample.pass == passes_) sample.count--;
  }
  host_->addEvent(jobEvent(kFailure, codeName(EventCode::kStateWrite), s.message()));
  return false;
}

void JobWorker::noteRecovery() {
  // Also closes an Issue left under the source folder by an earlier run or a
  // failed first pass; not while the destination cannot be looked up.
  if (destTrouble_) return;
  if (sourceBroken_ || host_->HasIssue(j_.ID, j_.Source)) {
    host_->addEvent(jobEvent(kRecovered, codeName(EventCode::kSourceRecovered)));
    sourceBroken_ = false;
  }
}

void JobWorker::see(const std::string& path, const FileInfo& info) {
  auto it = seen_.find(path);
  if (it == seen_.end()) it = seen_.try_emplace(path).first;
  Sample& sample = it->second;
  if (sample.count > 0 && sample.bytes == info.size && sample.modified == info.modifiedNs) {
    sample.count++;
  } else {
    sample = Sample();
    sample.bytes = info.size;
    sample.modified = info.modifiedNs;
    sample.count = 1;
    // A changed file starts its attempts afresh.
    if (auto f = failed_.find(path); f != failed_.end()) {
      dropKept(f->second);
      failed_.erase(f);
    }
  }
  sample.id = info.id;
  sample.pass = passes_;
}

bool JobWorker::settled(const Sample& sample, TimePoint now) {
  return sample.count >= kSettledPasses && fromUnixNanos(sample.modified) <= now - kSettle;
}

bool JobWorker::alreadyDone(const std::string& path, Sample& sample, const Stamp& x) {
  if (!sample.recorded) {
    Stamp old;
    sample.recorded = state_->lookup(j_.ID, path, &old);
    if (!sample.recorded) return false;
    sample.recordBytes = old.Bytes;
    sample.recordModified = old.Modified;
    sample.recordIgnored = old.Ignored;
    if (old.Ignored) {
      sample.copied.reset();
    } else {
      sample.copied = std::make_unique<Sample::Copied>();
      sample.copied->target = std::move(old.Target);
    }
  }
  if (sample.recordBytes != x.Bytes || sample.recordModified != x.Modified) return false;
  if (sample.recordIgnored) return true;
  Sample::Copied& copied = *sample.copied;
  FileInfo info;
  Status st = lookUpCopy(copied.target, &info);
  if (st.isNotFound()) return false;
  if (!st.ok()) {
    // That says nothing about the copy: the file waits.
    noteDestinationTrouble(st);
    return true;
  }
  // With "skip" the destination file that was found there counts as done
  // whatever its size, so a skip is reported once, not every pass.
  if (info.size == x.Bytes || j_.Collision == Collision::kSkip) {
    confirm(path, sample, x);
    return true;
  }
  // A destination file fed by several sources holds the copy written last:
  // this one's copy counts as in place while the file holds another
  // source's recorded copy, or two sources would overwrite each other on
  // every pass.
  if (copied.superseded && info.size == copied.supersededAs.size &&
      info.modifiedNs == copied.supersededAs.modifiedNs) {
    return true;
  }
  copied.superseded = false;
  for (const CopyState::Record& other : state_->recordsWithTarget(copied.target)) {
    if ((other.id != j_.ID || other.path != path) && other.stamp.Bytes == info.size) {
      copied.superseded = true;
      copied.supersededAs = info;
      return true;
    }
  }
  return false;
}

bool JobWorker::copy(std::stop_token ctx, const std::string& path, Stamp x, Retry retry) {
  retry.attempt++;
  const SteadyPoint started = clock_->steadyNow();
  if (!retry.kept.empty() && started - retry.keptSince >= kKeepFor) dropKept(retry);
  x.Ignored = false;
  // The record goes to the journal before the rename: a process that ends
  // right after the rename has recorded the copy in place. One that ends
  // between the two leaves a record whose target is missing or of another
  // size, which alreadyDone does not take for a copy.
  Status recordErr;
  bool recorded = false;
  CopyState::Undo undo;
  auto record = [&](const std::string& target) {
    Stamp y = x;
    y.Target = target;
    recordErr = state_->record(j_.ID, path, y, &undo, generation_);
    recorded = recordErr.ok();
    return recordErr;
  };
  host_->setCopying(+1);
  TransferResult r = retry.kept.empty()
                         ? transfer(ctx, env_, clock_, j_, path, x, roots_, record)
                         : placeKept(ctx, env_, clock_, j_, path, x, retry.kept, roots_, record);
  host_->setCopying(-1);
  if (recorded && !r.err.ok()) state_->revert(undo).ignore();  // not put in place
  if (r.unsettled) {
    // The file is another version than the listing said: it waits like a
    // file that is still changing.
    retry.attempt--;
    dropKept(retry);
    if (auto f = failed_.find(path); f != failed_.end()) f->second = retry;
    seen_[path].count = 1;
    return true;
  }
  if (r.kept.empty()) {
    retry.kept.clear();  // placeKept removed it
  } else if (retry.kept.empty()) {
    retry.kept = r.kept;
    retry.keptSince = started;
  }
  if (r.err.isBusy() && r.kept.empty() && !ctx.stop_requested()) {
    noteBusy(path, x, r.err);
    return true;
  }
  held_.erase(path);

  Event e;
  e.JobID = j_.ID;
  e.Job = j_.Name;
  e.Source = path;
  e.File = std::string(baseName(path));
  e.Destination = r.target;
  e.Bytes = x.Bytes;
  e.Attempt = retry.attempt;
  e.Duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->steadyNow() - started).count();

  if (!r.err.ok()) {
    // A copy interrupted by a stop is not reported; it runs again after a restart.
    if (ctx.stop_requested()) {
      dropKept(retry);
      return false;
    }
    fail(path, retry, std::move(e),
         recordErr.ok() ? EventCode::kTransferFailed : EventCode::kStateWrite, r.err);
    return true;
  }
  if (r.status == kSkipped) {
    // Nothing was put in place: the file found there is recorded now.
    x.Target = r.target;
    if (Status s = state_->record(j_.ID, path, x, nullptr, generation_); !s.ok()) {
      if (s.isCancelled()) return false;  // the Job has changed since
      fail(path, retry, std::move(e), EventCode::kStateWrite, s);
      return true;
    }
  }
  seen_[path].recorded = false;  // looked up again: the record is new

  if (r.replaced) noteReplaced(path, r.target);
  e.Status = r.status;
  e.Code = codeName(r.status == kSkipped ? EventCode::kFileSkipped : EventCode::kCopied);
  failed_.erase(path);
  host_->addEvent(std::move(e));
  return true;
}

void JobWorker::confirm(const std::string& path, Sample& sample, const Stamp& x) {
  if (sample.confirmed) return;
  sample.confirmed = true;
  // An Issue left by a failure while the destination could not be reached,
  // or by an earlier run, closes once the copy is seen in place.
  if (!host_->HasIssue(j_.ID, path)) return;
  Event e = jobEvent(kRecovered, codeName(EventCode::kSourceRecovered));
  e.Source = path;
  e.File = std::string(baseName(path));
  e.Destination = sample.copied ? sample.copied->target : std::string();
  e.Bytes = x.Bytes;
  host_->addEvent(std::move(e));
}

void JobWorker::fail(const std::string& path, Retry retry, Event e, EventCode code,
                     const Status& why) {
  e.Status = kFailure;
  e.Code = codeName(code);
  e.Message = why.message();
  retry.after = clock_->steadyNow() +
                std::chrono::seconds(1LL << std::min(retry.attempt, kMaxBackoffExponent));
  failed_[path] = retry;
  host_->addEvent(std::move(e));
}

void JobWorker::noteBusy(const std::string& path, const Stamp& x, const Status& why) {
  const SteadyPoint now = clock_->steadyNow();
  Held& held = held_.try_emplace(path, Held{now}).first->second;
  if (held.reported || now - held.since < kHeldReport) return;
  held.reported = true;
  Event e = jobEvent(kWarning, codeName(EventCode::kFileInUse), why.message());
  e.Source = path;
  e.File = std::string(baseName(path));
  e.Bytes = x.Bytes;
  host_->addEvent(std::move(e));
}

void JobWorker::noteReplaced(const std::string& path, const std::string& target) {
  for (const CopyState::Record& other : state_->recordsWithTarget(target)) {
    if (other.id == j_.ID && other.path == path) continue;
    Event e = jobEvent(kWarning, codeName(EventCode::kTargetReplaced), other.path);
    e.Source = path;
    e.File = std::string(baseName(path));
    e.Destination = target;
    host_->addEvent(std::move(e));
    return;
  }
}

void JobWorker::forgetVanished() {
  // Every file of this pass went through see(), which marked its Sample.
  std::erase_if(seen_, [&](const auto& entry) { return entry.second.pass != passes_; });
  std::erase_if(failed_, [&](const auto& entry) { return !seen_.contains(entry.first); });
  std::erase_if(held_, [&](const auto& entry) { return !seen_.contains(entry.first); });
}

}  // namespace brantel
