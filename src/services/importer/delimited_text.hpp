// Rows of delimited text as the import sources' database clients print them (mysql -N with
// tabs, psql -A with "|"): CSV with a chosen separator, read leniently so that no source data
// can fail a whole result.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hd::services::importer {

// Splits `text` into rows of fields at `sep`. Rows may have any number of fields; empty lines
// are skipped; blanks are kept; "\r\n" ends a line like "\n". A field that begins with a
// double quote is a quoted CSV field ("" inside is one quote; it may span lines; a quote not
// followed by the separator or the line's end stays part of it, and an unclosed one runs to the
// end). A double quote inside an unquoted field is an ordinary character. Never fails.
std::vector<std::vector<std::string>> readDelimitedText(std::string_view text, char sep);

// The same rows handed to `onRow` one at a time in one vector that the next row reuses: a large
// result is never held twice. `onRow` may move fields out.
using DelimitedRowFn = std::function<void(std::vector<std::string>& row)>;
void forEachDelimitedRow(std::string_view text, char sep, const DelimitedRowFn& onRow);

}  // namespace hd::services::importer
