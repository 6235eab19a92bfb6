#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock.h"

namespace brantel {

// Local time in RFC 3339 form with whole seconds and the zone offset
// ("2026-03-01T14:05:09+03:00"; a zero offset is written "Z").
std::string rfc3339Local(TimePoint t);

// Parses an RFC 3339 time (fractions allowed) into Unix seconds.
bool parseRfc3339(std::string_view s, int64_t* unixSeconds);

// Local date and time as YYYYMMDD-HHMMSS.
std::string compactLocalStamp(TimePoint t);

// Maps Unix seconds to the local date "YYYY-MM-DD". Zone offsets change only
// at quarter hours, so one conversion per quarter hour is remembered and
// replaying millions of Events costs a table look-up each. Not thread-safe.
class DayCache {
 public:
  const std::string& day(int64_t unixSeconds);

 private:
  std::unordered_map<int64_t, std::string> byQuarter_;
};

}  // namespace brantel
