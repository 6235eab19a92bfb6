/*
 * Turns the program's Stats and Signals into what the tray shows: localized labels come from nt,
 * and fillText combines them with counts and Job names. shellText converts UTF-8 to UTF-16 and
 * cuts the text at its first NUL. setTip then copies that into the fixed arrays of IconData.
 * Nothing here keeps state.
 */
#include "tray/decisions.h"

#include <cstring>

#include "platform/utf16.h"
#include "tray/tray.h"

namespace brantel {

std::u16string shellText(std::string_view value) {
  // Windows reads texts up to their first NUL; what follows would only be
  // hidden, so it is not handed over at all.
  std::u16string text = utf8ToUtf16(value);
  // For "ab\0cd" the text handed over is "ab".
  if (size_t nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  return text;
}

void setTip(char16_t* dst, size_t n, std::string_view value) {
  // The array is zeroed before anything is copied, so every unit after the text stays NUL. When n
  // is 0, nothing is written.
  std::memset(dst, 0, n * sizeof(char16_t));
  if (n == 0) return;
  std::u16string text = shellText(value);
  // With n = 4 and a text of 5 units, 3 units are kept and unit 3 stays NUL from the memset. If
  // the third unit is a high surrogate, its low half was cut off, so it is dropped too and 2 units
  // remain.
  if (text.size() > n - 1) {
    text.resize(n - 1);
    if (char16_t last = text.back(); last >= 0xD800 && last <= 0xDBFF) text.pop_back();
  }
  std::memcpy(dst, text.data(), text.size() * sizeof(char16_t));
}

std::string fillText(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  // %s and %d are treated the same: each takes the next argument, and i++ skips the letter. Once
  // the arguments run out, or for any other letter, the '%' is copied as it is. For example, "%s:
  // %d" with {"A"} gives "A: %d".
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] == '%' && i + 1 < format.size() &&
        (format[i + 1] == 's' || format[i + 1] == 'd') && next < args.size()) {
      out += args[next++];
      i++;
      continue;
    }
    out += format[i];
  }
  return out;
}

std::string tooltipText(const Stats& s, const std::string& lang) {
  return fillText("%s: %d | %s: %d | %s: %d | %s: %d",
                  {nt(lang, "jobs"), std::to_string(s.RunningJobs), nt(lang, "copying"),
                   std::to_string(s.Copying), nt(lang, "success"), std::to_string(s.SuccessToday),
                   nt(lang, "openErrors"), std::to_string(s.OpenErrors)});
}

StateIcon stateIconFor(const Stats& s) {
  if (s.OpenErrors > 0) return StateIcon::kError;
  if (s.RunningJobs > 0) return StateIcon::kRunning;
  return StateIcon::kIdle;
}

Balloon balloonFor(const Signal& s, const std::string& lang) {
  std::string heading;
  Balloon b;
  // Only the failure body carries the open error count. The recovery body gets the Job name alone,
  // which matches the single %s in recoveryBody.
  if (s.Kind == SignalKind::kRecovery) {
    heading = nt(lang, "recovered");
    b.text = fillText(nt(lang, "recoveryBody"), {s.Job});
    b.icon = kBalloonInfo;
  } else if (s.Kind == SignalKind::kTest) {
    heading = nt(lang, "test");
    b.text = nt(lang, "testBody");
    b.icon = kBalloonInfo;
  } else {
    heading = nt(lang, "failure");
    b.text = fillText(nt(lang, "errorBody"), {s.Job, std::to_string(s.Open)});
    b.icon = kBalloonError;
  }
  b.title = nt(lang, "title") + " \u2014 " + heading;
  return b;
}

std::vector<MenuEntry> menuEntries(const Stats& s, const std::string& lang) {
  // The grey count lines and the separators carry command 0, which the popup also returns when
  // nothing is chosen. So only the three string entries map to commands.
  return {
      {fillText("%s: %d   %s: %d", {nt(lang, "jobs"), std::to_string(s.RunningJobs),
                                    nt(lang, "copying"), std::to_string(s.Copying)}),
       0, kMenuGrayed},
      {fillText("%s: %d   %s: %d", {nt(lang, "success"), std::to_string(s.SuccessToday),
                                    nt(lang, "attempts"), std::to_string(s.FailedAttemptsToday)}),
       0, kMenuGrayed},
      {fillText("%s: %d", {nt(lang, "openErrors"), std::to_string(s.OpenErrors)}), 0, kMenuGrayed},
      {"", 0, kMenuSeparator},
      {nt(lang, "open"), kCommandOpen, kMenuString},
      {nt(lang, "errors"), kCommandErrors, kMenuString},
      {"", 0, kMenuSeparator},
      {nt(lang, "exit"), kCommandExit, kMenuString},
  };
}

}  // namespace brantel
