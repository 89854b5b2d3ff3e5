#include "handlers/site/directive_check.hpp"

#include <array>
#include <vector>

namespace hd::handlers::siterules {

namespace {

constexpr std::array<std::string_view, 27> kTenantDirectives = {
    "location",    "if",         "set",        "return",        "rewrite",      "break",
    "try_files",   "index",      "error_page", "add_header",    "expires",      "etag",
    "charset",     "default_type", "allow",    "deny",          "limit_req",    "limit_conn",
    "limit_rate",  "limit_except", "client_max_body_size", "autoindex", "internal",
    "gzip",        "gzip_types", "gzip_vary",  "gzip_comp_level"};

bool directiveCheckAllowed(std::string_view name) {
  if (name.starts_with("gzip")) return true;
  for (auto d : kTenantDirectives)
    if (d == name) return true;
  return false;
}

bool directiveCheckSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

struct DirectiveToken {
  enum Kind { Word, Semicolon, Open, Close } kind = Word;
  std::string text;
};

// nginx's lexer: a quoted string is one word (backslash escapes inside), "#" at the start
// of a word runs to the end of the line, "${...}" inside a word keeps its braces.
std::optional<std::string> directiveCheckLex(std::string_view s, std::vector<DirectiveToken>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    char ch = s[i];
    if (directiveCheckSpace(ch)) { ++i; continue; }
    if (ch == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (ch == ';') { out.push_back({DirectiveToken::Semicolon, ";"}); ++i; continue; }
    if (ch == '{') { out.push_back({DirectiveToken::Open, "{"}); ++i; continue; }
    if (ch == '}') { out.push_back({DirectiveToken::Close, "}"}); ++i; continue; }
    std::string word;
    if (ch == '"' || ch == '\'') {
      const char q = ch;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) { word += s[i + 1]; i += 2; continue; }
        if (s[i] == q) { closed = true; ++i; break; }
        word += s[i++];
      }
      if (!closed) return "unterminated quoted string";
      out.push_back({DirectiveToken::Word, std::move(word)});
      continue;
    }
    while (i < s.size()) {
      char c = s[i];
      if (directiveCheckSpace(c) || c == ';' || c == '{' || c == '}' || c == '"' || c == '\'') break;
      if (c == '\\' && i + 1 < s.size()) { word += s[i + 1]; i += 2; continue; }
      if (c == '$' && i + 1 < s.size() && s[i + 1] == '{') {
        auto end = s.find('}', i);
        if (end == std::string_view::npos) return "unterminated variable";
        word.append(s.substr(i, end - i + 1));
        i = end + 1;
        continue;
      }
      word += c;
      ++i;
    }
    out.push_back({DirectiveToken::Word, std::move(word)});
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> checkCustomerDirectives(std::string_view text) {
  std::vector<DirectiveToken> toks;
  if (auto err = directiveCheckLex(text, toks)) return err;
  int depth = 0;
  bool atStart = true;  // the next word names a directive
  std::string current;
  for (const auto& t : toks) {
    switch (t.kind) {
      case DirectiveToken::Word:
        if (atStart) {
          current = t.text;
          if (!directiveCheckAllowed(current)) return "directive not allowed: " + current;
          atStart = false;
        }
        if (t.text.find("..") != std::string::npos) return "directive not allowed: " + current;
        break;
      case DirectiveToken::Semicolon:
        if (atStart) return "unexpected \";\"";
        atStart = true;
        break;
      case DirectiveToken::Open:
        if (atStart) return "unexpected \"{\"";
        ++depth;
        atStart = true;
        break;
      case DirectiveToken::Close:
        if (!atStart) return "unexpected \"}\"";
        if (--depth < 0) return "unexpected \"}\"";
        break;
    }
  }
  if (!atStart) return "unexpected end of directives, expecting \";\" or \"}\"";
  if (depth != 0) return "unexpected end of directives, expecting \"}\"";
  return std::nullopt;
}

}  // namespace hd::handlers::siterules
