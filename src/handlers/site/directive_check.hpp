// The check of a customer's own nginx directives before they reach the agent.
//
// The text is read exactly as nginx's configuration parser reads it (a quote opens a string
// only at the start of a word, backslash escapes, "#" comments at the start of a word, "{",
// "}" and ";" as tokens); text it cannot read with certainty is refused. Every directive at
// any depth must be one of the request-handling directives a tenant may use (location, if,
// rewrite, headers, limits, ...); root, alias, include, the *_pass family and log paths are
// refused because they reach other tenants' files or the agent. No argument may contain
// "..", and arguments that name a file or an internal URI may not carry a variable the
// client sets without nginx's normalisation ($arg_*, $http_*, $cookie_*, $request_uri,
// $args, ..., variables of "set", captures of "if" tests on such values). Administrators'
// directives are not checked here.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace hd::handlers::siterules {

// nullopt when the text passes, else the refusal ("directive not allowed: <name>",
// "variable not allowed in a path: $<name>", or a syntax fault such as
// "unterminated quoted string").
std::optional<std::string> checkCustomerDirectives(std::string_view text);

}  // namespace hd::handlers::siterules
