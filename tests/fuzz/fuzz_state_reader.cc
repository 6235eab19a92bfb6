// Reads an arbitrary "state.json" two ways: with the copy state's own
// streaming reader (which hands any form but its own to the general reader)
// and with the general reader alone. Both must agree on whether the text
// loads, and on every record: a difference would make a start copy files
// again, or skip files that were never copied.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/copy_state.h"
#include "core/records_json.h"
#include "tests/fuzz/sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brantel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string dir = fuzzing::scratchFolder() + "/state";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/state.json";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  static fuzzing::SandboxEnv env(fuzzing::scratchFolder());

  State want;
  nlohmann::json doc;
  Status general = parseJsonDocument(text, &doc);
  if (general.ok()) general = readState(doc, &want);

  CopyState state(&env, path);
  const Status loaded = state.load();
  if (loaded.ok() != general.ok()) abort();
  if (!general.ok()) {
    if (loaded.message() != general.message()) abort();
    return 0;
  }
  for (const auto& [id, files] : want.Done) {
    for (const auto& [file, stamp] : files) {
      Stamp got;
      if (!state.lookup(id, file, &got) || !(got == stamp)) abort();
    }
  }
  // Written again, the records are the general reader's, byte for byte.
  if (!state.discard("none").ok()) abort();
  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (written != encodeState(want)) abort();
  return 0;
}
