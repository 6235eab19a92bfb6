/*
 * JobFolders keeps each Job's pins in memory and mirrors them to a JSON file. load() parses the
 * file into a fresh map and swaps it in, leaving memory as it was on any error. pin, repin and
 * forget change the map under writeMu_ and then mu_, and rewrite the whole file from a copy taken
 * under mu_. Places live only in memory: checkLoopsThrough copies them, the Job's own first, and
 * runs checkLoops after releasing the lock.
 */
#include "core/job_folders.h"

#include <charconv>

#include "core/data_folder.h"
#include "core/json_writer.h"
#include "core/records_json.h"

namespace brantel {
namespace {

// An identity as the file writes it: "device:inode:birth", in decimal, so
// that no reader rounds it to a double.
std::string idText(const FileId& id) {
  // For example device 2049, inode 131 and birth 0 give "2049:131:0".
  return std::to_string(id.device) + ":" + std::to_string(id.inode) + ":" +
         std::to_string(id.birth);
}

// Accepts exactly three decimal numbers joined by colons; a missing part, a trailing character or
// an out-of-range number gives false.
bool parseId(const std::string& text, FileId* out) {
  const char* p = text.data();
  const char* end = p + text.size();
  auto a = std::from_chars(p, end, out->device);
  // a.ptr is compared with end before it is dereferenced, so a text that ends after a number is
  // not read past.
  if (a.ec != std::errc() || a.ptr == end || *a.ptr != ':') return false;
  auto b = std::from_chars(a.ptr + 1, end, out->inode);
  if (b.ec != std::errc() || b.ptr == end || *b.ptr != ':') return false;
  auto c = std::from_chars(b.ptr + 1, end, out->birth);
  return c.ec == std::errc() && c.ptr == end;
}

}  // namespace

std::string notTheFolderSetUp(const std::string& path) {
  return path + " is not the folder that was set up";
}

std::string folderMissing(const std::string& path) {
  return path + " is missing: is the drive or share connected?";
}

Status JobFolders::load() {
  std::string text;
  Status s = env_->readFile(path_, &text);
  // A missing file is success and leaves pins_ as it was.
  if (s.isNotFound()) return Status();
  if (!s.ok()) return s;
  nlohmann::json v;
  s = parseJsonDocument(text, &v);
  if (s.ok()) s = requireObject(v, "folders");
  // Any error returns here, before pins_ is touched.
  if (!s.ok()) return s;
  std::map<std::string, Pins> pins;
  for (const auto& [id, entry] : v.items()) {
    // Entries that are not objects are dropped; a member that is absent, not a string or not
    // parsable leaves that pin at the default FileId.
    if (!entry.is_object()) continue;
    Pins p;
    for (auto [name, into] : {std::pair{"source", &p.source}, {"destination", &p.destination}}) {
      auto it = entry.find(name);
      if (it != entry.end() && it->is_string()) parseId(it->get<std::string>(), into);
    }
    // Kept even when neither pin was read, so the Job still has an entry.
    pins[id] = p;
  }
  MutexLock lock(&mu_);
  pins_ = std::move(pins);
  return Status();
}

bool JobFolders::pinned(const std::string& id, Role role, FileId* out) const {
  MutexLock lock(&mu_);
  auto it = pins_.find(id);
  if (it == pins_.end()) return false;
  *out = role == Role::kSource ? it->second.source : it->second.destination;
  // An entry whose pin for this role is not known also gives false.
  return out->known();
}

Status JobFolders::pin(const std::string& id, Role role, const FileId& folder) {
  // writeMu_ spans the change and the write, so files are written in the order of their changes
  // and the last one holds the latest map.
  MutexLock write(&writeMu_);
  {
    MutexLock lock(&mu_);
    // operator[] creates an entry with default Pins when the Job has none; the other role is left
    // as it was.
    Pins& p = pins_[id];
    (role == Role::kSource ? p.source : p.destination) = folder;
  }
  return this->write();
}

Status JobFolders::repin(const std::string& id, const FileId& source, const FileId& destination) {
  MutexLock write(&writeMu_);
  {
    MutexLock lock(&mu_);
    pins_[id] = Pins{source, destination};
  }
  return this->write();
}

Status JobFolders::forget(const std::string& id) {
  MutexLock write(&writeMu_);
  {
    MutexLock lock(&mu_);
    places_.erase(id);
    // The place is erased even when no pin existed, and then nothing is written.
    if (pins_.erase(id) == 0) return Status();
  }
  return this->write();
}

Status JobFolders::write() {
  JsonWriter w(true);
  {
    // The text is built under mu_ and written only after it is released.
    MutexLock lock(&mu_);
    w.beginObject();
    for (const auto& [id, p] : pins_) {
      w.key(id);
      w.beginObject();
      // Unknown pins are left out, and load() reads them back as the default.
      if (p.source.known()) w.member("source", idText(p.source));
      if (p.destination.known()) w.member("destination", idText(p.destination));
      w.endObject();
    }
    w.endObject();
  }
  return saveJSON(env_, path_, w.take());
}

void JobFolders::publish(const std::string& id, FolderPlace place) {
  MutexLock lock(&mu_);
  places_[id] = std::move(place);
}

void JobFolders::withdraw(const std::string& id) {
  MutexLock lock(&mu_);
  places_.erase(id);
}

std::map<std::string, FolderPlace> JobFolders::places() const {
  MutexLock lock(&mu_);
  return places_;
}

Status JobFolders::checkLoopsThrough(const std::string& id) const {
  std::vector<FolderPlace> nodes;
  {
    MutexLock lock(&mu_);
    auto it = places_.find(id);
    if (it == places_.end()) return Status();
    // Put first, as checkLoops walks from node 0.
    nodes.push_back(it->second);
    for (const auto& [other, place] : places_) {
      if (other != id) nodes.push_back(place);
    }
  }
  return checkLoops(nodes);
}

}  // namespace brantel
