#pragma once
// What the tray shows, decided without the window system: texts, the state
// icon, balloons and the menu. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace brantel {

// Balloon icons (NIIF_*).
inline constexpr uint32_t kBalloonInfo = 1;
inline constexpr uint32_t kBalloonError = 3;

// Menu entry flags (MF_*) and the menu's commands.
inline constexpr uint32_t kMenuString = 0x0;
inline constexpr uint32_t kMenuGrayed = 0x1;
inline constexpr uint32_t kMenuSeparator = 0x800;
inline constexpr uint32_t kCommandOpen = 101;
inline constexpr uint32_t kCommandExit = 102;
inline constexpr uint32_t kCommandErrors = 103;

// A text as Windows takes it: UTF-16, ending at the first NUL of value.
std::u16string shellText(std::string_view value);

// Writes value (UTF-8) into the fixed UTF-16 array dst of n units: the array
// is zeroed, the text is cut at its first NUL and, when it does not fit, cut
// to n-1 units so that the last unit stays NUL. A high surrogate left alone
// at the cut is dropped as well, so no broken character is shown.
void setTip(char16_t* dst, size_t n, std::string_view value);
template <size_t N>
void setTip(char16_t (&dst)[N], std::string_view value) {
  setTip(dst, N, value);
}

// Fills the %s and %d placeholders of format, in order, with args. The
// arguments are inserted as they are: a "%s" inside a Job name stays text.
std::string fillText(std::string_view format, const std::vector<std::string>& args);

// "Running jobs: 2 | Copying: 1 | Success today: 14 | Open errors: 0".
std::string tooltipText(const Stats& s, const std::string& lang);

enum class StateIcon { kIdle, kRunning, kError };
// Open errors take precedence over running Jobs.
StateIcon stateIconFor(const Stats& s);

struct Balloon {
  std::string title;  // "Brantel — Transfer failed"
  std::string text;
  uint32_t icon = 0;  // kBalloonInfo or kBalloonError

  bool operator==(const Balloon&) const = default;
};
// The balloon for a Signal, whatever its Notify flag says: every kind other
// than recovery and test is shown as an error.
Balloon balloonFor(const Signal& s, const std::string& lang);

struct MenuEntry {
  std::string text;  // empty for a separator
  uint32_t command = 0;
  uint32_t flags = kMenuString;

  bool operator==(const MenuEntry&) const = default;
};
// The eight entries of the context menu: three grey count lines, a separator,
// open and errors, a separator and exit.
std::vector<MenuEntry> menuEntries(const Stats& s, const std::string& lang);

}  // namespace brantel
