// Copies 10,000 files of 4 KiB through a running Job whose copy state already
// holds 100,000 entries, and times `rsync -a --fsync` on the same tree in the
// same run. Usage: state_bench [folder on a real disk] [files] [entries]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/data_folder.h"
#include "core/manager.h"
#include "core/records_json.h"

namespace fs = std::filesystem;
using namespace brantel;
using Clock_ = std::chrono::steady_clock;

static double seconds(Clock_::duration d) { return std::chrono::duration<double>(d).count(); }

// Builds a source tree and writes a large copy state and a single Job straight into the data
// folder. It then times the running Job from its first copy until its successes today reach files,
// and compares that with rsync.
int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/var/tmp/brantel-state-bench";
  int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  int entries = argc > 3 ? std::atoi(argv[3]) : 100000;
  // Everything under base is deleted first and again at the end, so the folder given must hold
  // nothing to keep.
  fs::remove_all(base);
  std::string src = base + "/src", data = base + "/data";
  fs::create_directories(src);
  fs::create_directories(data);

  std::string block(4096, 'x');
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < files; i++) {
    // Files are spread over folders d0 to d99 by i modulo 100. Each folder is created during the
    // first 100 files, the first to land in it.
    std::string dir = src + "/d" + std::to_string(i % 100);
    if (i < 100) fs::create_directories(dir);
    std::string p = dir + "/file" + std::to_string(i) + ".dat";
    std::ofstream(p, std::ios::binary) << block;
    // Every source file gets the same modification time, one hour in the past.
    fs::last_write_time(p, old);
  }

  // A Job with a long history: its state holds entries for files long gone.
  const std::string id = "0123456789abcdef0123456789abcdef";
  State state;
  state.Initialized[id] = true;
  // Entries are keyed by paths under /srv/inbox, which can be no file of src, so they only add to
  // the size of the state.
  for (int i = 0; i < entries; i++) {
    Stamp s{4096, 1700000000000000000LL + i,
            "/srv/archive/2024/customer-" + std::to_string(i % 977) + "/scan-" + std::to_string(i) +
                ".pdf",
            false};
    state.Done[id]["/srv/inbox/2024/customer-" + std::to_string(i % 977) + "/scan-" +
                   std::to_string(i) + ".pdf"] = s;
  }
  // Encoding and saving the state once is timed as the cost of one whole rewrite, reported at the
  // end.
  auto e0 = Clock_::now();
  std::string encoded = encodeState(state);
  Status saved = saveJSON(Env::Default(), data + "/state.json", encoded);
  double rewrite = seconds(Clock_::now() - e0);
  if (!saved.ok()) {
    std::fprintf(stderr, "%s\n", saved.message().c_str());
    return 1;
  }
  Job j;
  j.ID = id;
  j.Name = "bench";
  j.Source = src;
  j.Destination = base + "/dst";
  j.Recursive = true;
  j.Preserve = true;
  j.Collision = Collision::kRename;
  j.Existing = true;
  j.Enabled = true;
  // jobs.json gets the one Job, written directly rather than through the Manager.
  std::ofstream(data + "/jobs.json", std::ios::binary) << encodeJobs({j});

  std::unique_ptr<Manager> m;
  Status s = Manager::NewManager(data, &m);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  std::printf("state.json: %.1f MB, %d entries; %d files of 4 KiB\n", encoded.size() / 1e6, entries,
              files);
  m->StartAll();
  // The first copy starts after the settling passes; time from there.
  while (m->Stats().Copying == 0 && m->Stats().SuccessToday == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto t0 = Clock_::now();
  while (m->Stats().SuccessToday < files) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double ours = seconds(Clock_::now() - t0);
  m->StopAll();
  m.reset();

  // The trailing slash on src makes rsync copy the tree's contents into rsync/ itself.
  std::string cmd = "rsync -a --fsync '" + src + "/' '" + base + "/rsync/'";
  auto r0 = Clock_::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "rsync failed\n");
  double theirs = seconds(Clock_::now() - r0);
  std::printf("brantel: %.2f s   rsync -a --fsync: %.2f s   ratio %.2fx\n", ours, theirs,
              ours / theirs);
  // The estimate multiplies one rewrite by the number of files copied.
  std::printf(
      "one whole rewrite of state.json (encode, write, flush, rename): %.0f ms; "
      "rewritten after every copy it would add about %.0f s\n",
      rewrite * 1000, rewrite * files);
  fs::remove_all(base);
  return 0;
}
