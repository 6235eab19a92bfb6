// Times one recursive scan of a large source tree against find(1) listing the
// same files with their sizes and modification times.
//
//   scan_bench [DIR] [RUNS]
//
// DIR (default: a fresh folder under /var/tmp, removed afterwards) gets 100
// folders of 1000 small files each unless it already holds them.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/engine/scan.h"
#include "platform/path.h"

namespace fs = std::filesystem;
using brantel::Env;
using brantel::FileMap;
using brantel::Job;

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

std::string folderName(int d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "d%03d", d);
  return buf;
}

std::string fileName(int f) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "file-%04d.dat", f);
  return buf;
}

void buildTree(const std::string& root) {
  const fs::path last = fs::path(root) / folderName(kFolders - 1) / fileName(kFilesPerFolder - 1);
  if (fs::exists(last)) return;
  std::printf("building %d files under %s ...\n", kFolders * kFilesPerFolder, root.c_str());
  std::fflush(stdout);
  for (int d = 0; d < kFolders; d++) {
    fs::path dir = fs::path(root) / folderName(d);
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; f++) {
      std::ofstream(dir / fileName(f), std::ios::binary) << d << ':' << f;
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename F>
double timeMs(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  bool own = argc < 2;
  std::string root;
  if (own) {
    root = (fs::path("/var/tmp") / ("brantel-scan-bench-" + std::to_string(std::random_device()())))
               .string();
  } else {
    root = brantel::cleanPath(argv[1]);
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  buildTree(root);

  Job job;
  job.Source = root;
  job.Recursive = true;
  const std::string find = "find '" + root + "' -type f -printf '%s %T@\\n' >/dev/null";

  FileMap files;
  std::vector<brantel::Unreadable> unreadable;
  size_t listed = 0;
  auto scan = [&] {
    brantel::Status s = brantel::collect(Env::Default(), job, &files, &unreadable);
    if (!s.ok()) {
      std::fprintf(stderr, "collect: %s\n", s.message().c_str());
      std::exit(1);
    }
    listed = files.size();
  };
  auto reference = [&] {
    if (std::system(find.c_str()) != 0) {
      std::fprintf(stderr, "find failed\n");
      std::exit(1);
    }
  };

  // Warm the caches (directory entries, inodes, the map's buckets).
  scan();
  reference();

  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; i++) {
    // Alternate the order so that neither side always runs right after the other.
    if (i % 2 == 0) {
      ours.push_back(timeMs(scan));
      theirs.push_back(timeMs(reference));
    } else {
      theirs.push_back(timeMs(reference));
      ours.push_back(timeMs(scan));
    }
  }

  double a = median(ours), b = median(theirs);
  std::printf("files listed:        %zu\n", listed);
  std::printf("collect (recursive): %8.1f ms median of %d\n", a, runs);
  std::printf("find -printf:        %8.1f ms median of %d\n", b, runs);
  std::printf("ratio collect/find:  %8.2f\n", a / b);

  if (own) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return listed == static_cast<size_t>(kFolders) * kFilesPerFolder || !own ? 0 : 1;
}
