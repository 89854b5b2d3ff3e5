// What each word of a directive is to nginx: the patterns it compiles (location, rewrite,
// "if", valid_referers, gzip_disable) and their named groups, the parts of an "if"
// condition, and the places where it makes a file name or an internal URI of an argument.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nginx/conf_text.hpp"

namespace hd::nginx {

// The named groups of a PCRE pattern: (?<n>...), (?P<n>...), (?'n'...).
void directiveCheckNamedGroups(std::string_view p, std::set<std::string>& out);

bool directiveCheckRegexOp(std::string_view w);

// The words of a directive that nginx compiles as a PCRE pattern (location, rewrite, the
// right side of a match in "if", and the regular expressions of valid_referers and
// gzip_disable); a pattern is no path, so ".." there is pattern text.
std::vector<std::size_t> directiveCheckPatternWords(const DirectiveEntry& d);

// The first group of any pattern named like a variable nginx defines.
std::optional<std::string> directiveCheckCaptureNames(const DirectiveEntry& d);

// The same directives with every pattern that ends at "$" ending at "\z" instead (the "$"
// of the last word of "if" stands before its ")").
std::vector<DirectiveEntry> directiveCheckEndAtZ(std::vector<DirectiveEntry> all);

bool directiveCheckFileOp(std::string_view w);

// The words of an "if" condition without its parentheses, as nginx takes them apart: the
// "(" of the first word and the ")" of the last, each a word of its own when written apart.
std::vector<std::string_view> directiveCheckCondition(const DirectiveEntry& d);

// nginx's own test for a redirect: these prefixes, case as written, make rewrite (and
// error_page) answer with a Location instead of serving a file.
bool directiveCheckAbsoluteAddress(std::string_view v);

// A place where nginx turns an argument into a file name or an internal URI.
struct DirectivePathArg {
  std::string_view value;
  // A literal "?" ends the path: what follows is the query (internal URIs only; in a file
  // name "?" is an ordinary character).
  bool query = false;
  // The URI is split at its first "?" after the variables are filled in (try_files' last
  // argument, error_page), so "$is_args$args" is a query too: $args is empty whenever
  // $is_args is. A rewrite splits only where its text has a "?".
  bool splitAtRun = false;
  // The replacement of a rewrite: its own pattern's captures fill it.
  bool rewriteTarget = false;
  // How it must begin: nginx puts the root in front of a file name or an internal URI as
  // it is, so "x" opens "<root>x" beside the document root. A named location ("@") or a
  // status ("=404") is no path and may stand where nginx takes one.
  enum Start : std::uint8_t { AnyStart, Slash, SlashOrName } start = AnyStart;
  // A file name tested, not served or redirected to (try_files' tests, which take a final
  // "/" as a directory test and drop it from the URI, and the file tests of "if").
  bool fileName = false;
};

std::vector<DirectivePathArg> directiveCheckPathArgs(const DirectiveEntry& d);

// The files nginx tests for a directive on each turn of a request that reaches it: those
// of try_files but its last argument, each name of index, the file test of "if".
std::size_t directiveCheckFileTests(const DirectiveEntry& d);

bool directiveCheckNumbered(std::string_view n);

std::string_view directiveCheckLocationPattern(const std::vector<std::string>& w);

// The regular expressions nginx compiles from a directive, without their markers.
std::vector<std::string_view> directiveCheckPatterns(const DirectiveEntry& d);

}  // namespace hd::nginx
