// Starts a Manager on a data folder holding one arbitrary file: "jobs.json",
// "state.json", "alerts.json", "language.json" or "activity.jsonl" (chosen
// by the first byte). Loading may fail with an error, never crash, and what
// it loaded must be usable.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/manager.h"
#include "core/records_json.h"
#include "tests/fuzz/sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brantel;
  if (size == 0) return 0;
  static const char* const kFiles[] = {"jobs.json", "state.json", "alerts.json", "language.json",
                                       "activity.jsonl"};
  const std::string dir = fuzzing::scratchFolder() + "/data";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir + "/" + kFiles[data[0] % 5], std::ios::binary);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  static fuzzing::SandboxEnv env(fuzzing::scratchFolder());
  std::unique_ptr<Manager> m;
  Manager::Options options;
  options.env = &env;
  if (!Manager::NewManager(dir, &m, options).ok()) return 0;
  // Everything loaded can be listed and written again.
  (void)encodeJobs(m->Jobs());
  for (const Event& e : m->Events()) (void)encodeEvent(e);
  (void)m->Issues();
  Stats s = m->Stats();
  if (s.OpenErrors < 0 || s.RunningJobs != 0) abort();
  AlertSettings a = m->AlertSettings();
  if (a.CooldownMinutes < 1 || a.CooldownMinutes > 120) abort();
  if (!validLanguage(m->Language())) abort();
  return 0;
}
