// Times copying one large file with transfer against the shell doing the same
// work: cp and sync for a plain copy; cp, sync and openssl dgst of both files
// for a verified one.
//
//   transfer_bench [SIZE] [DIR] [RUNS]
//
// SIZE in bytes with an optional K, M or G suffix (default 1G). DIR must be on
// a real disk, not tmpfs, so that the flush costs what it costs for users
// (default /var/tmp).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/engine/transfer.h"
#include "core/records.h"
#include "platform/path.h"

namespace fs = std::filesystem;
using brantel::Env;
using brantel::Job;

namespace {

int64_t parseSize(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  switch (end && *end ? (*end | 0x20) : 0) {
    case 'k':
      v *= 1024;
      break;
    case 'm':
      v *= 1024 * 1024;
      break;
    case 'g':
      v *= 1024.0 * 1024 * 1024;
      break;
    default:
      break;
  }
  return static_cast<int64_t>(v);
}

void writeSource(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (int64_t left = size; left > 0;) {
    for (auto& w : block) w = rng();
    int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * sizeof(uint64_t)));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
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

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

struct Pair {
  std::vector<double> ours, theirs;
};

void report(const char* what, const char* reference, const Pair& p, double aim) {
  double a = median(p.ours), b = median(p.theirs);
  std::printf("%-22s %9.1f ms\n", what, a);
  std::printf("%-22s %9.1f ms\n", reference, b);
  std::printf("%-22s %9.2f (aim <= %.1f)\n\n", "ratio", a / b, aim);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t size = argc > 1 ? parseSize(argv[1]) : int64_t{1} << 30;
  const std::string base = argc > 2 ? argv[2] : "/var/tmp";
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  if (size < 0) {
    std::fprintf(stderr, "bad size\n");
    return 2;
  }

  const fs::path root =
      fs::path(base) / ("brantel-transfer-bench-" + std::to_string(std::random_device()()));
  fs::create_directories(root / "in");
  fs::create_directories(root / "out");
  Job job;
  job.Source = (root / "in").string();
  job.Destination = (root / "out").string();
  job.Collision = brantel::Collision::kOverwrite;
  const std::string src = (root / "in" / "big.bin").string();
  const std::string dst = (root / "out" / "big.bin").string();
  std::printf("source: %lld bytes in %s, %d runs each\n\n", static_cast<long long>(size),
              root.string().c_str(), runs);
  writeSource(src, size);
  shell("sync '" + src + "'");

  brantel::FileInfo info;
  if (!Env::Default()->stat(src, &info).ok()) return 1;
  brantel::Stamp expect;
  expect.Bytes = info.size;
  expect.Modified = info.modifiedNs;

  auto ours = [&](bool sha) {
    job.SHA = sha;
    brantel::TransferResult r =
        brantel::transfer({}, Env::Default(), brantel::Clock::Real(), job, src, expect);
    if (!r.err.ok()) {
      std::fprintf(stderr, "transfer: %s\n", r.err.message().c_str());
      std::exit(1);
    }
  };
  const std::string copy = "cp '" + src + "' '" + dst + "' && sync '" + dst + "'";
  const std::string verify =
      copy + " && openssl dgst -sha256 '" + src + "' '" + dst + "' >/dev/null";
  // Each run starts from an empty destination folder, the way a new file arrives.
  auto fresh = [&] {
    std::error_code ec;
    fs::remove(dst, ec);
  };

  Pair plain, sha;
  for (int i = 0; i < runs + 1; i++) {
    // The first round only warms the caches; the order alternates after it.
    bool keep = i > 0;
    bool oursFirst = i % 2 == 1;
    for (int k = 0; k < 2; k++) {
      bool mine = (k == 0) == oursFirst;
      fresh();
      double t = mine ? timeMs([&] { ours(false); }) : timeMs([&] { shell(copy); });
      if (keep) (mine ? plain.ours : plain.theirs).push_back(t);
    }
    for (int k = 0; k < 2; k++) {
      bool mine = (k == 0) == oursFirst;
      fresh();
      double t = mine ? timeMs([&] { ours(true); }) : timeMs([&] { shell(verify); });
      if (keep) (mine ? sha.ours : sha.theirs).push_back(t);
    }
  }

  std::printf("medians of %d runs:\n", runs);
  report("transfer", "cp + sync", plain, 1.2);
  report("transfer, SHA-256 on", "cp + sync + 2x dgst", sha, 1.0);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
