#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/activity_log.h"
#include "core/records.h"

namespace brantel {

// The CSV export of the whole activity history. Texts are taken in the
// language code "tr", "en" or "de"; any other code reads English. Status words
// and standard messages come from the vocabulary table (core/vocabulary.h).

// Title of column 0-8 of the CSV file.
std::string_view csvTitle(const std::string& lang, int column);
// Display word for a stored status word; the stored word itself where the
// table has none.
std::string_view csvStatus(const std::string& lang, std::string_view status);
// Standard message of an event code; empty where the table has none.
std::string_view csvCodeText(const std::string& lang, std::string_view code);
// The message column: the code's standard text, then ": " and the stored
// message when there is one; the stored message alone for other codes.
std::string csvMessage(const std::string& lang, const Event& e);

inline constexpr size_t kExportBuffer = 4096;

// Writes the whole activity history as a CSV file: the byte-order mark, the
// title record, then one record per readable line of log, oldest first. Its text fields (every
// one but the three counts) are written with appendCsvText, so that none reaches a spreadsheet
// as a formula. A missing file gives the
// titles only; a line longer than 4 MiB ends the history there. Output leaves through write in
// pieces of at least kExportBuffer bytes (the last one may be shorter); when write returns false
// the export stops. Holds one line in memory at a time and takes no lock of the history's
// writers, so the history may grow meanwhile.
void exportActivity(const EventReader& history, const std::string& lang,
                    const std::function<bool(std::string_view)>& write);

}  // namespace brantel
