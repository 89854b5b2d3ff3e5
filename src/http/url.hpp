// Percent-decoding of request paths and query strings.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hd::http {

// Decodes %XX escapes; nullopt for a malformed escape. With `plusIsSpace` (query
// strings) '+' becomes a blank. The result is valid UTF-8: each byte that starts no valid
// sequence becomes U+FFFD.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace);

// key=value pairs split at '&', each decoded; a pair with a malformed escape or a ';'
// is dropped, as a browser-facing server does. Order is kept.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q);

}  // namespace hd::http
