/*
 * Converts between time points, Unix seconds and text forms of local time. rfc3339Local and
 * compactLocalStamp floor nanoseconds to whole seconds and format the fields of localTime.
 * parseRfc3339 checks the fixed layout position by position, then turns the civil date into days
 * since the epoch and subtracts the zone offset. DayCache keeps one date string per quarter hour.
 */
#include "core/times.h"

#include <cstdio>
#include <cstdlib>

#include "platform/system.h"

namespace brantel {
namespace {

// Rounds toward negative infinity: floorDiv(-1, 900) gives -1, where plain division gives 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts January and February as months of the year before, so that a leap day falls at the end
  // of the counted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string rfc3339Local(TimePoint t) {
  // Flooring puts a time half a second before the epoch at -1 rather than 0.
  int64_t secs = floorDiv(unixNanos(t), 1000000000LL);
  LocalTime lt = localTime(secs);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.year, lt.month, lt.day,
                        lt.hour, lt.minute, lt.second);
  std::string out(buf, static_cast<size_t>(n));
  if (lt.offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    int off = lt.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    off = std::abs(off);
    // An offset of 10800 seconds gives "+03:00", and -16200 gives "-04:30".
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool parseRfc3339(std::string_view s, int64_t* unixSeconds) {
  int y, mo, d, h, mi, se;
  // digits checks its own bounds; the size check guarantees at least one character after the
  // seconds.
  if (!digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' ||
      !digits(s, 17, 2, &se)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return false;
  size_t i = 19;
  // Fraction digits are only skipped, so the result is truncated to whole seconds.
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i == start) return false;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, &om) || oh > 23 || om > 59) {
      return false;
    }
    // "14:05:09+03:00" yields 10800 here, and subtracting it gives 11:05:09 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  // Any trailing character after the zone makes the text invalid.
  if (i != s.size()) return false;
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  *unixSeconds = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return true;
}

std::string compactLocalStamp(TimePoint t) {
  LocalTime lt = localTime(floorDiv(unixNanos(t), 1000000000LL));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", lt.year, lt.month, lt.day, lt.hour,
                lt.minute, lt.second);
  return buf;
}

const std::string& DayCache::day(int64_t unixSeconds) {
  // Seconds 1000 fall into quarter 1, which is converted at second 900; second -1 falls into
  // quarter -1, converted at -900.
  int64_t quarter = floorDiv(unixSeconds, 900);
  auto it = byQuarter_.find(quarter);
  if (it != byQuarter_.end()) return it->second;
  LocalTime lt = localTime(quarter * 900);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", lt.year, lt.month, lt.day);
  // The reference stays valid while the cache grows, because std::unordered_map does not move its
  // elements on rehash.
  return byQuarter_.emplace(quarter, buf).first->second;
}

}  // namespace brantel
