/*
 * Scans delimited text once from left to right, one field at a time, and hands each finished row
 * to a callback. A single row buffer serves the whole pass, so a callback that wants to keep a row
 * has to copy it or move it out. The collecting variant runs the same scan with a callback that
 * moves each row into its result.
 */
#include "services/importer/delimited_text.hpp"

namespace hd::services::importer {

void forEachDelimitedRow(std::string_view text, char sep, const DelimitedRowFn& onRow) {
  std::vector<std::string> row;
  std::size_t i = 0, n = text.size();
  // A "\r" ends a line only before "\n" or as the last character of the text; elsewhere it is
  // field data.
  auto atLineEnd = [&](std::size_t k) {
    return k >= n || text[k] == '\n' || (text[k] == '\r' && (k + 1 >= n || text[k + 1] == '\n'));
  };
  auto skipLineEnd = [&](std::size_t k) {
    if (k < n && text[k] == '\r') ++k;
    if (k < n && text[k] == '\n') ++k;
    return k;
  };
  while (i < n) {
    if (atLineEnd(i)) {  // an empty line
      i = skipLineEnd(i);
      continue;
    }
    // Fields are written over those of the row before, keeping what they had allocated.
    std::size_t count = 0;
    // The returned reference holds only until the next call, because growing the row may relocate
    // its fields.
    auto nextField = [&]() -> std::string& {
      if (count == row.size()) row.emplace_back();
      auto& f = row[count++];
      f.clear();
      return f;
    };
    for (;;) {
      std::string& field = nextField();
      if (i < n && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= n) break;
          char c = text[i];
          if (c != '"') {
            // A "\r\n" inside a quoted field is read as "\n", as at a line's end.
            if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
              field += '\n';
              i += 2;
              continue;
            }
            field += c;
            ++i;
            continue;
          }
          // With "|" as separator, both "a""b" and "a"b" come out as a"b.
          if (i + 1 < n && text[i + 1] == '"') {
            field += '"';
            i += 2;
          } else if (i + 1 < n && text[i + 1] == sep) {
            ++i;
            break;
          } else if (atLineEnd(i + 1)) {
            ++i;
            break;
          } else {
            field += '"';  // a stray quote stays
            ++i;
          }
        }
      } else {
        std::size_t start = i;
        while (i < n && text[i] != sep && !atLineEnd(i)) ++i;
        field.assign(text.substr(start, i - start));
      }
      // A separator promises another field, so "a|" gives two fields, the second empty.
      if (i < n && text[i] == sep) {
        ++i;
        continue;
      }
      i = skipLineEnd(i);
      break;
    }
    // Drops fields left over from a longer row before the callback sees this one.
    row.resize(count);
    onRow(row);
  }
}

std::vector<std::vector<std::string>> readDelimitedText(std::string_view text, char sep) {
  std::vector<std::vector<std::string>> rows;
  forEachDelimitedRow(text, sep, [&rows](std::vector<std::string>& row) { rows.push_back(std::move(row)); });
  return rows;
}

}  // namespace hd::services::importer
