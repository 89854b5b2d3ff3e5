// How values enter agent addresses. Path values are escaped as one path segment, query
// values as HTML form values, so that no value ("/", "?", "#", "%", blanks, non-ASCII
// letters) can change which agent endpoint a request reaches.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace hd::agent {

// One path segment: letters, digits and "-_.~$&+:=@" stay, every other byte becomes "%"
// and two upper-case hex digits ("/" → %2F, " " → %20, "ü" → %C3%BC; IPv6 colons stay).
std::string escapePathSegment(std::string_view value);

// An HTML form value: letters, digits and "-_.~" stay, a blank becomes "+", every other
// byte "%" and two upper-case hex digits.
std::string escapeQueryValue(std::string_view value);

// Fills the "{name}" placeholders of a path template, in order, each with one escaped
// segment. An empty value, "." or ".." would name another endpoint and is refused; so is
// a count of values that does not fit the template.
Result<std::string> expandPath(std::string_view tmpl, std::initializer_list<std::string_view> values = {});

// Query key/value pairs, escaped as form values and joined by "&".
class Query {
 public:
  Query& add(std::string_view key, std::string_view value);
  Query& addIf(bool cond, std::string_view key, std::string_view value) { return cond ? add(key, value) : *this; }

  // Keys sorted (pairs of one key keep their order), as form encoding does.
  std::string form() const;
  // Keys in the order they were added.
  std::string ordered() const;

 private:
  std::vector<std::pair<std::string, std::string>> kv_;
};

}  // namespace hd::agent
