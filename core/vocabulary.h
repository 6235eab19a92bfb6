#pragma once
// The closed vocabulary that Events carry: status words and event codes, with
// the one table of their display texts. The export (service/export.cc) and the
// page (web/ui.html, checked against this table by a test) take their texts
// from here; each surface keeps its own wording where the two differ.

#include <span>
#include <string_view>

namespace brantel {

// Status words, as stored in Event::Status.
inline constexpr const char kSuccess[] = "BAŞARILI";
inline constexpr const char kFailure[] = "HATA";
inline constexpr const char kSkipped[] = "ATLANDI";
inline constexpr const char kRecovered[] = "KURTARILDI";
inline constexpr const char kDismissed[] = "KAPATILDI";
inline constexpr const char kJobChange[] = "JOB";
inline constexpr const char kWarning[] = "UYARI";

// Every event code the program emits. Event::Code holds codeName(code).
enum class EventCode {
  kCopied,
  kFileSkipped,
  kTransferFailed,
  kStateWrite,
  kSourceUnreadable,
  kSourceRecovered,
  kDismissed,
  kJobSaved,
  kJobDeleted,
  kTrayUnavailable,
  kBrowserUnavailable,
  kTargetReplaced,
  kFutureTime,
  kFileInUse,
};

// A text in the three interface languages.
struct Texts {
  std::string_view tr, en, de;

  bool empty() const { return tr.empty() && en.empty() && de.empty(); }
  // The text in lang; English for any other code.
  std::string_view in(std::string_view lang) const;
};

struct StatusInfo {
  const char* word;     // the stored status word
  const char* pageKey;  // the page dictionary's key for it
  Texts exported;       // the CSV export's display word
  Texts page;           // the page's display word
};

struct CodeInfo {
  EventCode code;
  const char* name;     // the stored code
  const char* status;   // the status word it comes with
  const char* pageKey;  // the page dictionary's key for it
  Texts exported;       // the export's standard message; empty: the message alone
  Texts page;           // the page's text
};

std::span<const StatusInfo> statusTable();
std::span<const CodeInfo> codeTable();

// The entry of a stored word; nullptr for words the table does not know.
const StatusInfo* findStatus(std::string_view word);
const CodeInfo* findCode(std::string_view name);

// The stored name of code.
const char* codeName(EventCode code);

}  // namespace brantel
