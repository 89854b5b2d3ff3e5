// Minimal JSON text helpers for hot paths that write JSON without building a value tree.
#pragma once
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace hd::json {

// Appends `s` as a JSON string literal. Invalid UTF-8 bytes become U+FFFD so the output
// always parses.
void appendQuoted(std::string& out, std::string_view s);

// Serialises a Boost.JSON value: strings always valid UTF-8 (invalid bytes become U+FFFD),
// numbers in their shortest form ("12.5", not "1.25E1"), non-finite numbers as null.
void appendJSON(std::string& out, const boost::json::value& v);
std::string toJSON(const boost::json::value& v);

// "null", "bool", "number", "string", "array" or "object", as decode errors name kinds.
const char* kindName(const boost::json::value& v);

}  // namespace hd::json
