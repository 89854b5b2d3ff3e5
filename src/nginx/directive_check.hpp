// The check of a customer's own nginx directives before they reach the agent.
//
// The text is read exactly as nginx's configuration parser reads it (a quote opens a string
// only at the start of a word, backslash escapes, "#" comments at the start of a word, "{",
// "}" and ";" as tokens); text it cannot read with certainty is refused, and so is text
// beyond the bounds below. Every directive at any depth must be one of the request-handling
// directives a tenant may use (location, if, rewrite, headers, limits, ...), in a block
// where nginx takes it (server, location, "if" at either, limit_except; a nested location
// as nginx allows it; once per block where nginx takes it once), so a saved text loads;
// root, alias, include, the *_pass family and log paths are refused because they reach
// other tenants' files or the agent. No argument may contain "..". Where nginx makes a file
// name or an internal URI of an argument (try_files, index, error_page, an internal rewrite,
// the file tests of "if"), only variables nginx normalises or the server sets may stand in
// the path ($uri, $document_root, $host, captures of patterns on $uri, ...); any other
// variable (client text such as $remote_user, $content_type, $http_*, $request_uri, and
// variables of "set") is refused. No path may get a ".." segment at request time, also for
// a URI the site's own backend redirects to (X-Accel-Redirect), which may hold "." and empty
// segments and need not begin with "/": a capture there passes only where the pattern that
// fills it (the rewrite's own, else the enclosing location's or "if ($uri ~ ...)"'s and
// those matched inside it) keeps it from making one with what stands beside it
// (capture_shape.hpp), and the same holds for server variables such as $uri before a "?"
// nginx splits at. The query of an internal URI and redirect targets are not paths, and
// ".." inside a pattern is pattern text. A path nginx puts the root in front of begins
// with "/" (or names a location with "@"; $uri counts as one, the root lying below the home);
// a file test names only $request_filename or a path below "$document_root/", or either
// followed by a fixed suffix without "/". Values nginx decodes from the request ($uri, the
// Basic-auth user, captures of them ...) stay out of response headers. No pattern may name a
// group like a variable nginx defines; what matching costs is bounded by PCRE2 itself, in the
// form the panel writes every pattern in (pattern_limit.hpp), so only what that limit cannot
// see is refused.
// Logging and Basic auth may be switched off (access_log off, log_not_found, auth_basic
// off); "types" holds MIME lines only. Administrators' directives are not checked here.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hd::nginx {

// nullopt when the text passes, else the refusal ("directive not allowed: <name>",
// "variable not allowed in a path: $<name>", "capture may leave the site: $<name>" (with
// " (write \z instead of $)" where that ending lets the capture out, or a note on "." where
// only a URI the site's own backend chose lets it out), "variable may leave the site:
// $<name>", "variable not allowed in a header: $<name>", "capture name not allowed: <name>", "file test must stay in the
// site: <operand>", "path must start with \"/\": <path>", a bound passed ("too many file tests: ...",
// "too many arguments: <name> (at most 64)" ...), or a syntax fault such as
// "unterminated quoted string").
std::optional<std::string> checkCustomerDirectives(std::string_view text);

// The text as the panel hands it to nginx: every pattern written under its match limit
// (pattern_limit.hpp), everything else as written; nothing for a text it cannot read. Only
// for a text checkCustomerDirectives accepts.
std::optional<std::string> limitedDirectives(std::string_view text);

// The regular expressions nginx compiles from a text (location, rewrite, "if", valid_referers,
// gzip_disable), without their markers; none for a text it cannot read.
std::vector<std::string> directivePatterns(std::string_view text);

// Bounds that keep a running nginx's memory and start-up, and the check's own work, small
// for any text a tenant saves (each refused with its own message).
inline constexpr std::size_t kMaxDirectivesText = 64 * 1024;  // bytes
// The request body of the directives routes: the text, JSON-escaped at most six-fold.
inline constexpr std::size_t kMaxDirectivesBody = 6 * kMaxDirectivesText + 4096;
inline constexpr std::size_t kMaxDirectiveBlocks = 256;    // location, if, limit_except, types
inline constexpr std::size_t kMaxTypesEntries = 256;       // extensions in all "types" blocks
inline constexpr std::size_t kMaxTypesExtension = 32;      // characters of one extension
// Arguments of one directive (a MIME line of "types" is bounded by its entries instead).
inline constexpr std::size_t kMaxDirectiveArguments = 64;
// File tests (a file of try_files but its last argument, a name of index, a file test of
// "if"): each is a system call on every turn of a request that reaches it (21,000 of
// try_files cost 678 ms a request in a loop of internal redirects).
inline constexpr std::size_t kMaxDirectiveFileTests = 16;  // in one directive
inline constexpr std::size_t kMaxFileTests = 64;           // in the text
// Regular expressions nginx compiles: their match limits share one request's budget.
inline constexpr std::size_t kMaxDirectivePatterns = 64;
inline constexpr std::size_t kMaxPatternBytes = 4096;      // of all those patterns together
// Bytes the patterns whose steps can grow with the subject (pattern_limit.hpp) are matched on
// in one request, each once a turn on the longest value it can meet: beside their steps, a
// match scans its subject once in steps of its own runs (a greedy class, the search's skip of
// bytes no match begins with) at 0.7-1.8 ns a byte; 63 such patterns on 8 KiB URIs cost 5.8 ms
// a request, on 32 KiB of joined cookies 9.2 ms. About 2 ms a request; the published rules
// of common applications fit.
inline constexpr double kMaxScannedBytes = 2 * 1048576;
// Bytes the values one request builds may reach together in all its turns (the first and the
// 10 URI changes nginx allows): nginx keeps each until the request ends, then frees them, and
// past about 140 KiB the allocator hands what they took back to the kernel, so the next
// request faults every page in again ("set $a $uri" in a loop of internal redirects on an 8
// KiB URI: 20 minor faults a request more for each, 1-5 ms on a loaded machine; 22 of them
// 421 faults, 13 ms). 384 KiB would hold a request to about 64 faults more than the loop
// alone, but refuses honest sets reckoned on every turn (Joomla's "if (!-e $request_filename)"
// rewrite beside "try_files $uri $uri/ /index.php?$args"); at this bound they, Nextcloud's and
// Magento's static and media rules fit, and a request takes at most about 100 faults more.
inline constexpr std::size_t kMaxBuiltValueBytes = 576 * 1024;

}  // namespace hd::nginx
