// Reads arbitrary bytes as one activity line; whatever is accepted must write
// back to a line that reads as the same Event.
#include <cstdlib>

#include "core/event_line.h"
#include "core/records_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brantel;
  Event e;
  if (!parseEvent(std::string_view(reinterpret_cast<const char*>(data), size), &e).ok()) return 0;
  std::string again = encodeEvent(e);
  Event f;
  if (!parseEvent(again, &f).ok()) abort();
  if (!(e == f)) abort();
  return 0;
}
