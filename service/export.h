#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/records.h"
#include "platform/env.h"

namespace brantel {

// The export's own text tables, keyed by language code ("tr", "en", "de");
// an unknown code reads the English column.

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
inline constexpr size_t kExportMaxLine = 4 * 1024 * 1024;

// Writes the whole activity history as a CSV file: the byte-order mark, the
// title record, then one record per line of the activity file at path that
// parseEvent accepts, oldest first. A missing file gives the titles only; a
// line longer than 4 MiB ends the history there. Output leaves through write
// in pieces of at least kExportBuffer bytes (the last one may be shorter);
// when write returns false the export stops. Holds one line in memory at a
// time and takes no lock of the Manager, so the file may grow meanwhile.
void exportActivity(Env* env, const std::string& path, const std::string& lang,
                    const std::function<bool(std::string_view)>& write);

}  // namespace brantel
