// The check of a customer's own nginx directives before they reach the agent.
//
// The text is read as nginx reads it (words, quoted strings, "#" comments, "{", "}", ";").
// Every directive at any depth must be one of the request-handling directives a tenant may
// use (location, if, rewrite, headers, limits, ...); root, alias, include, the *_pass family
// and log paths are refused because they reach other tenants' files or the agent. No
// argument may contain "..". Administrators' directives are not checked here.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace hd::handlers::siterules {

// nullopt when the text passes, else the refusal ("directive not allowed: <name>", or a
// syntax fault such as "unterminated quoted string").
std::optional<std::string> checkCustomerDirectives(std::string_view text);

}  // namespace hd::handlers::siterules
