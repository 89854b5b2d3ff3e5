// The values one request makes nginx build (set variables, header values, bodies, URIs a
// rewrite lengthens), added up over the request's turns: nginx keeps each until the request
// ends.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "nginx/conf_text.hpp"

namespace hd::nginx {

// "value too long: $… (at most 2097152 bytes in all)" when the values one request builds in all
// its turns pass kMaxBuiltValueBytes, naming the variable that counts most.
std::optional<std::string> directiveCheckBuiltValues(const std::vector<DirectiveEntry>& all);

// The most bytes of the text each regular expression of `all` is matched on (the URI, a
// variable, a header line), in the order of directiveCheckPatterns.
std::vector<double> directiveCheckPatternSubjects(const std::vector<DirectiveEntry>& all);

}  // namespace hd::nginx
