// Start-up cost of replaying a long activity log.
//
// Writes an "activity.jsonl" of 1,000,000 Events spread over 30 days (into a
// temporary folder, or the folder given as the first argument), then times
// NewManager on it against `wc -l` on the same file, and against parsing every
// line with nlohmann::json alone.
//
//   replay_bench [folder] [lines]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_line.h"
#include "core/line_reader.h"
#include "core/manager.h"
#include "core/records_json.h"
#include "core/times.h"
#include "core/vocabulary.h"
#include "platform/path.h"

namespace brantel {
namespace {

using Seconds = std::chrono::duration<double>;

// Wall-clock and processor time of one piece of work. On a shared machine the
// processor time is the steadier figure.
struct Timing {
  // Both figures are in seconds. wall comes from the steady clock; cpu is this process's
  // std::clock time, except in wcLines, which replaces it with the shell's report for its
  // children.
  double wall = 0;
  double cpu = 0;
};

// Runs fn once. std::clock counts only this process, so work done in child processes is missing
// from cpu.
Timing timeIt(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();
  fn();
  return {Seconds(std::chrono::steady_clock::now() - start).count(),
          static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC};
}

// Medians of wall and processor time, each taken on its own.
Timing median3Of(const std::function<Timing()>& run) {
  // The two figures are sorted separately, so the wall and cpu returned may come from different
  // runs. With three runs, index 1 is the median: walls of 2.0, 1.1 and 1.4 give 1.4.
  std::vector<double> wall, cpu;
  for (int i = 0; i < 3; i++) {
    Timing t = run();
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[1], cpu[1]};
}

// Three timed runs of fn. median3Of is called directly where a run must build its own Timing, as
// the wc runs do.
Timing median3(const std::function<void()>& fn) {
  return median3Of([&] { return timeIt(fn); });
}

// Runs `wc -l` on path through the shell, whose `times` reports the
// processor time of its children.
bool wcLines(const std::string& path, const std::string& scratch, Timing* t) {
  // The inner shell runs wc, throws its count away and then runs times. The second line of times's
  // output holds the user and system time of its children, and both lines are written to scratch.
  const std::string cmd =
      "sh -c 'wc -l < \"" + path + "\" > /dev/null && times' > \"" + scratch + "\" 2>/dev/null";
  int rc = 0;
  *t = timeIt([&] { rc = std::system(cmd.c_str()); });
  std::ifstream in(scratch);
  std::string shell, children;
  std::getline(in, shell);
  std::getline(in, children);
  int um = 0, sm = 0;
  double us = 0, ss = 0;
  // If the command fails or the children line does not look like 0m0.120s 0m0.030s, the function
  // returns false and leaves timeIt's cpu in *t.
  if (rc != 0 || std::sscanf(children.c_str(), "%dm%lfs %dm%lfs", &um, &us, &sm, &ss) != 4) {
    return false;
  }
  // User and system minutes and seconds are summed: 0m0.120s 0m0.030s gives 0.15 s.
  t->cpu = um * 60 + us + sm * 60 + ss;
  return true;
}

// mb is the file size in megabytes, so the rate column is that size divided by the wall time.
void show(const char* what, const Timing& t, double mb) {
  std::printf("%-34s wall %7.3f s (%5.0f MB/s)   cpu %7.3f s\n", what, t.wall, mb / t.wall, t.cpu);
}

// The fixed traits of one synthetic Job. Its folders, stems and extensions are the pools that
// writeLog draws file names and source paths from.
struct JobSpec {
  std::string id;
  std::string name;
  std::string source;
  std::string destination;
  std::vector<std::string> folders;
  std::vector<std::string> stems;
  std::vector<std::string> extensions;
};

// Entry i of names, shares and targets goes to Job i. Each id is 32 hex digits made from two draws
// of rng, so a given seed yields the same ids every time.
std::vector<JobSpec> jobSpecs(std::mt19937_64& rng) {
  const char* names[] = {"Muhasebe Faturaları", "Scans Einkauf",       "Satış Teklifleri",
                         "Personel Belgeleri",  "Lager Lieferscheine", "Hukuk Sözleşmeler",
                         "Project Drawings",    "Kalite Raporları",    "Export Orders",
                         "Arşiv Taramaları"};
  const char* shares[] = {"\\\\nas01\\Tarama\\Muhasebe",     "\\\\fs-02\\Scans\\Einkauf",
                          "\\\\nas01\\Satis\\Teklifler",     "\\\\hr-srv\\Personel\\Gelen",
                          "\\\\fs-02\\Lager\\Lieferscheine", "\\\\nas01\\Hukuk\\Sozlesmeler",
                          "\\\\cad01\\Projects\\Drawings",   "\\\\nas01\\Kalite\\Raporlar",
                          "\\\\erp-export\\Orders\\Outbox",  "\\\\nas02\\Arsiv\\Tarama"};
  const char* targets[] = {"D:\\Muhasebe", "E:\\Einkauf",  "D:\\Satis",  "D:\\IK",     "E:\\Lager",
                           "D:\\Hukuk",    "F:\\Drawings", "D:\\Kalite", "F:\\Orders", "E:\\Arsiv"};
  const char* folders[] = {"2026\\01",   "2026\\02",  "2026\\03", "Gelen",
                           "Bearbeitet", "Onaylanan", "Revizyon", "Eski"};
  const char* stems[] = {"fatura_",     "Lieferschein_", "teklif_", "sozlesme_",
                         "drawing_rev", "rapor_",        "order_",  "scan_"};
  const char* exts[] = {".pdf", ".pdf", ".pdf", ".xlsx", ".docx", ".tif", ".dwg", ".csv"};
  std::vector<JobSpec> jobs;
  for (int i = 0; i < 10; i++) {
    JobSpec j;
    char id[33];
    std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    j.id = id;
    j.name = names[i];
    j.source = shares[i];
    j.destination = targets[i];
    // Folders are drawn with repeats allowed, so a Job may end up with fewer than three distinct
    // folders.
    for (int k = 0; k < 3; k++) j.folders.push_back(folders[rng() % 8]);
    // Stems i and i + 3 modulo 8 always differ, so each Job has two stems. Its second extension is
    // always .pdf.
    j.stems.push_back(stems[i % 8]);
    j.stems.push_back(stems[(i + 3) % 8]);
    j.extensions.push_back(exts[i % 8]);
    j.extensions.push_back(".pdf");
    jobs.push_back(std::move(j));
  }
  return jobs;
}

// Writes lines Events over the 30 days before now: mostly copies, some skips,
// failures that recover after a few retries (some still open at the end),
// unreadable sources that come back, Job changes and process warnings.
void writeLog(const std::string& path, size_t lines) {
  // The fixed seed makes the log's content repeat from run to run, except for the timestamps,
  // which follow the current time.
  std::mt19937_64 rng(20260301);
  auto jobs = jobSpecs(rng);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string buf;
  buf.reserve(1 << 20);

  const auto end = std::chrono::system_clock::now();
  const auto begin = end - std::chrono::hours(24 * 30);
  // Events are spaced evenly. With 1,000,000 lines over 30 days, the step is about 2.59 seconds.
  const auto step = (end - begin) / static_cast<int64_t>(lines);

  // A failure not yet followed by a success: the Job index, the source path and file name to
  // retry, and the attempts made so far.
  struct Failing {
    size_t job;
    std::string path;
    std::string file;
    int attempts;
  };
  std::vector<Failing> failing;
  // For each Job, whether its source is currently reported unreadable. The next source event of
  // that Job flips the flag back.
  std::vector<bool> sourceDown(jobs.size(), false);
  uint64_t serial = 0;
  const char* errors[] = {
      "open \\\\nas01\\Tarama\\fatura.pdf: The process cannot access the file because it is "
      "being used by another process.",
      "write D:\\Belgeler\\.transfer-3f2a.part: There is not enough space on the disk.",
      "source changed during copy",
      "sha256 mismatch after copy",
  };

  for (size_t n = 0; n < lines; n++) {
    Event e;
    size_t ji = rng() % jobs.size();
    const JobSpec& j = jobs[ji];
    e.JobID = j.id;
    e.Job = j.name;
    // roll chooses the kind of event out of 1000: 0 to 2 is a source change, 3 and 4 a saved Job,
    // 5 a process warning, and everything else a file event.
    int roll = static_cast<int>(rng() % 1000);

    if (roll < 3) {
      // The source folder goes away or comes back.
      e.Source = j.source;
      if (!sourceDown[ji]) {
        e.Status = kFailure;
        e.Code = "sourceUnreadable";
        e.Message = "open " + j.source + ": The network path was not found.";
      } else {
        e.Status = kRecovered;
        e.Code = "sourceRecovered";
      }
      sourceDown[ji] = !sourceDown[ji];
    } else if (roll < 5) {
      e.Source.clear();
      e.Status = kJobChange;
      e.Code = "jobSaved";
    } else if (roll < 6) {
      e.JobID.clear();
      e.Job.clear();
      e.Status = kWarning;
      e.Code = "browserUnavailable";
      e.Message = "exec: \"rundll32\": executable file not found in %PATH%";
    } else {
      // Rolls 6 to 59 retry a pending failure when one exists. Otherwise a new file is made: below
      // 90 it fails, from 90 to 139 it is skipped, and above that it is copied.
      bool retry = !failing.empty() && roll < 60;
      size_t owner = ji;
      if (retry) {
        size_t k = rng() % failing.size();
        Failing& f = failing[k];
        owner = f.job;
        e.JobID = jobs[f.job].id;
        e.Job = jobs[f.job].name;
        e.Source = f.path;
        e.File = f.file;
        e.Attempt = ++f.attempts;
        // Two retries in three succeed. A success removes its entry by moving the last entry into
        // its place, which changes the order but not the set.
        bool recovered = rng() % 3 != 0;
        if (recovered) {
          e.Status = kSuccess;
          e.Code = "copied";
          failing[k] = failing.back();
          failing.pop_back();
        } else {
          e.Status = kFailure;
          e.Code = "transferFailed";
          e.Message = errors[rng() % 4];
        }
      } else {
        const std::string& folder = j.folders[rng() % j.folders.size()];
        char name[64];
        // serial is zero-padded to at least six digits, as in fatura_000042.pdf, and rises with
        // each new file, so names never repeat within a log.
        std::snprintf(name, sizeof name, "%s%06llu%s", j.stems[rng() % 2].c_str(),
                      static_cast<unsigned long long>(++serial), j.extensions[rng() % 2].c_str());
        e.File = name;
        e.Source = j.source + "\\" + folder + "\\" + e.File;
        e.Attempt = 1;
        if (roll < 90) {
          e.Status = kFailure;
          e.Code = "transferFailed";
          e.Message = errors[rng() % 4];
          // The new failure becomes a candidate for retries, counted as attempt 1.
          failing.push_back({ji, e.Source, e.File, 1});
        } else if (roll < 140) {
          e.Status = kSkipped;
          e.Code = "fileSkipped";
        } else {
          e.Status = kSuccess;
          e.Code = "copied";
        }
      }
      // The destination uses owner, which for a retry is the failing entry's Job rather than the
      // Job drawn at the top of the loop.
      e.Destination = jobs[owner].destination + "\\" + e.File;
      e.Bytes = static_cast<int64_t>(rng() % 40000000) + 2048;
      // Duration is Bytes / 90000 plus 0 to 49; for example, 9,000,000 bytes gives 100 to 149.
      e.Duration = e.Bytes / 90000 + static_cast<int64_t>(rng() % 50);
    }
    // Time is set for every kind of event from its position in the log, so the lines are in time
    // order.
    e.Time = rfc3339Local(begin + step * static_cast<int64_t>(n));
    buf += encodeEvent(e);
    buf.push_back('\n');
    // Output is written in chunks of about a megabyte, flushed before buf grows past the 1 MiB it
    // reserved, as long as each line is shorter than 4096 bytes.
    if (buf.size() > (1 << 20) - 4096) {
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.clear();
    }
  }
  // Writes whatever is left after the last full chunk.
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

int run(int argc, char** argv) {
  namespace fs = std::filesystem;
  // With no folder argument, the bench makes its own folder, named with a random number, and
  // removes it at the end. A folder that was given is left in place.
  bool temporary = argc < 2;
  std::string dir = temporary ? (fs::temp_directory_path() /
                                 ("brantel-replay-bench-" + std::to_string(std::random_device()())))
                                    .string()
                              : argv[1];
  size_t lines = argc >= 3 ? std::stoul(argv[2]) : 1000000;
  fs::create_directories(dir);
  const std::string log = joinPath(dir, "activity.jsonl");

  std::printf("writing %zu events to %s\n", lines, log.c_str());
  // Only the wall time of writing the log is shown.
  double gen = timeIt([&] { writeLog(log, lines); }).wall;
  double mb = static_cast<double>(fs::file_size(log)) / 1e6;
  std::printf("  %.1f MB, %.0f bytes per line, written in %.2f s\n\n", mb,
              mb * 1e6 / static_cast<double>(lines), gen);

  // Warm the page cache so that every reader below sees the same conditions.
  const std::string scratch = joinPath(dir, "wc-times.txt");
  Timing wc;
  // This first run of wc is the cache warming and is not reported. If it fails, wc is left out of
  // every comparison after it.
  bool haveWc = wcLines(log, scratch, &wc);

  std::unique_ptr<Manager> m;
  Status status;
  // Destroying the previous Manager happens inside the timed call, so runs two and three include
  // its tear-down. The Manager from the last run is kept for the figures below.
  Timing replay = median3([&] {
    m.reset();
    status = Manager::NewManager(dir, &m);
  });
  // Only the status of the last run is checked.
  if (!status.ok()) {
    std::fprintf(stderr, "NewManager: %s\n", status.message().c_str());
    return 1;
  }
  Stats today = m->Stats();
  show("NewManager (median of 3)", replay, mb);
  std::printf(
      "  %.2f us per line; recent %zu, open Issues %zu, skipped lines %zu,\n"
      "  today %d copied and %d failed\n",
      replay.wall * 1e6 / static_cast<double>(lines), m->Events().size(), m->Issues().size(),
      m->skippedLines(), today.SuccessToday, today.FailedAttemptsToday);
  // The Manager is released before the remaining timings, so its memory is not held during them.
  m.reset();

  if (haveWc) {
    // haveWc stays true only if all three runs succeed. A failed run's Timing still enters the
    // medians.
    wc = median3Of([&] {
      Timing t;
      haveWc = wcLines(log, scratch, &t) && haveWc;
      return t;
    });
  }
  std::remove(scratch.c_str());
  if (haveWc) {
    show("wc -l (median of 3)", wc, mb);
  } else {
    std::printf("wc -l: not available\n");
  }

  // The parts of the replay, and the general JSON reader for comparison.
  size_t count = 0;
  // Counts lines without parsing them, using the Manager's line limit, which gives the cost of
  // reading alone. Returning true keeps the loop going.
  Timing read = median3([&] {
    count = 0;
    forEachLine(Env::Default(), log, Manager::kMaxLogLine, [&](std::string_view) {
      count++;
      return true;
    }).ignore();
  });
  show("forEachLine alone (median of 3)", read, mb);
  size_t bad = 0;
  // bad is reset at the start of each run, so afterwards it holds the last run's rejections by
  // parseEvent. The single nlohmann run adds to it, so the total printed covers both parsers.
  Timing parse = median3([&] {
    Event e;
    bad = 0;
    forEachLine(Env::Default(), log, Manager::kMaxLogLine, [&](std::string_view l) {
      bad += !parseEvent(l, &e).ok();
      return true;
    }).ignore();
  });
  show("  + parseEvent (median of 3)", parse, mb);
  // A single run, so this figure is not a median. With exceptions off, nlohmann::json marks an
  // unreadable line as discarded instead of throwing.
  Timing viaNlohmann = timeIt([&] {
    forEachLine(Env::Default(), log, Manager::kMaxLogLine, [&](std::string_view l) {
      nlohmann::json v = nlohmann::json::parse(l.begin(), l.end(), nullptr, false);
      bad += v.is_discarded();
      return true;
    }).ignore();
  });
  show("  + nlohmann::json::parse (1 run)", viaNlohmann, mb);
  std::printf("  (%zu lines, %zu unreadable)\n\n", count, bad);

  // Ratios above 1 mean NewManager took longer than wc.
  if (haveWc) {
    std::printf("NewManager / wc -l:          wall %5.1fx   cpu %5.1fx\n", replay.wall / wc.wall,
                replay.cpu / wc.cpu);
  }
  std::printf("nlohmann parse / NewManager: wall %5.1fx   cpu %5.1fx\n",
              viaNlohmann.wall / replay.wall, viaNlohmann.cpu / replay.cpu);

  // The error code keeps a failed removal from throwing.
  if (temporary) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}

}  // namespace
}  // namespace brantel

int main(int argc, char** argv) { return brantel::run(argc, argv); }
