// Minimal JSON text helpers for hot paths that write JSON without building a value tree.
#pragma once
#include <string>
#include <string_view>

namespace hd::json {

// Appends `s` as a JSON string literal. Invalid UTF-8 bytes become U+FFFD so the output
// always parses.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace hd::json
