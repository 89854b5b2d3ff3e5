// Reading nginx configuration text exactly as nginx's own lexer reads it: words, quoted
// strings and their escapes, "#" comments at the start of a word, "{", "}" and ";" as
// tokens, blocks and their nesting; the variables a value names; and writing a word back so
// that nginx reads the same. The tenant check (directive_check.hpp) reads texts through it.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hd::nginx {

// One directive: its words and the block it stands in.
struct DirectiveEntry {
  std::vector<std::string> words;  // name first, then the arguments, unescaped as nginx does
  int parent = -1;                 // the block directive it stands in, -1 at the top
  bool block = false;              // ends in "{" rather than ";"
  // Where each word stands in the text, its quotes included: [first, end).
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};

// A letter, digit or "_": what a variable's name holds.
bool directiveCheckNameChar(char ch);

// The directives of a text, in its order; the fault nginx would report when it cannot read
// it (also "directives nested too deep" past 16 blocks, and "parameter too long: at most
// 4000 bytes" for a word, quoted string or comment longer than nginx reads).
std::optional<std::string> directiveCheckParse(std::string_view s, std::vector<DirectiveEntry>& out);

// One variable reference of a value: its name lower-cased as nginx looks it up ("1".."9"
// for captures) and where it stands, "$" to the last character it takes.
struct DirectiveVariableRef {
  std::string name;
  std::size_t begin = 0, end = 0;
};

// The variables a value names; nullopt when a "${" is not a plain "${name}".
std::optional<std::vector<DirectiveVariableRef>> directiveCheckVariables(std::string_view v);

// A word written so that nginx reads it back as `w`.
std::string directiveCheckQuoted(std::string_view w);

}  // namespace hd::nginx
