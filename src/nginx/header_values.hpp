// Response headers: values nginx decodes from the request (and captures or set variables that
// carry them) stay out of the headers nginx writes, where a decoded line break would split the
// answer.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "nginx/conf_text.hpp"
#include "nginx/path_containment.hpp"

namespace hd::nginx {

// The first variable of a header value that can carry a decoded line break: the variables
// nginx decodes, captures of a pattern matched against one of them, variables of "set"
// given any of these, and the query once decoded text can have been put into it ("set
// $args", the query of a rewrite, the target of try_files or error_page, which nginx splits
// at a "?" the decoded URI may hold).
std::optional<std::string> directiveCheckHeaderValues(const std::vector<DirectiveEntry>& all,
                                                      const DirectivePathScope& sc);

}  // namespace hd::nginx
