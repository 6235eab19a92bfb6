#pragma once

#include <span>
#include <string>
#include <string_view>

namespace brantel {

// CSV as spreadsheets read it: fields separated by commas, records ended by a
// line feed alone. A field is quoted when it holds a comma, a double quote, a
// carriage return or a line feed, or when it begins with a white-space
// character (any Unicode space, so a spreadsheet cannot trim it away); inside
// quotes a double quote is doubled and line breaks are kept as they are. An
// empty field is written as nothing. Pure functions: safe from any thread.

// raw as the export writes it: raw itself when it is valid UTF-8, else its
// text form (platform/utf8.h) written into form, so that the file stays
// UTF-8 and every name stays distinct.
std::string_view csvReadable(std::string_view raw, std::string& form);

// Whether field must be enclosed in double quotes.
bool csvNeedsQuotes(std::string_view field);

// Appends one field (csvReadable of it), quoted where needed.
void appendCsvField(std::string& out, std::string_view field);

// Whether a spreadsheet would take field as a formula (or as the start of
// one): it begins with "=", "+", "-", "@", a tab or a carriage return.
bool csvLooksLikeFormula(std::string_view field);

// Appends one field of text that came from outside the program (file and Job
// names, messages): a field that looks like a formula is written with an
// apostrophe in front, inside double quotes ("'=1+1"), which spreadsheets
// show as text and do not run; any other field as appendCsvField does.
void appendCsvText(std::string& out, std::string_view field);

// Appends the fields separated by commas, then a line feed.
void appendCsvRecord(std::string& out, std::span<const std::string_view> fields);

}  // namespace brantel
