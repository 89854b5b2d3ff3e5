// The allow-list of a tenant's nginx directives: the directives a tenant may use and the
// forms some may take only, the blocks where nginx takes each (so a saved text always loads),
// MIME lines of "types", and the variables a stock nginx defines.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nginx/conf_text.hpp"

namespace hd::nginx {

bool directiveCheckAllowed(std::string_view name);

// Directives a tenant may use only in one form: logging may be switched off, never pointed
// at a file; Basic auth may be switched off, never given a password file; "types" holds
// nothing but MIME lines.
bool directiveCheckArgumentsAllowed(const DirectiveEntry& d);

// A line of "types { ... }": a MIME type and its extensions ("include" and blocks are refused).
bool directiveCheckMimeLine(const DirectiveEntry& d);

bool directiveCheckNginxVariable(std::string_view lowerName);

// The first directive that stands where nginx does not take it (a saved text always loads).
std::optional<std::string> directiveCheckPlaces(const std::vector<DirectiveEntry>& all);

}  // namespace hd::nginx
