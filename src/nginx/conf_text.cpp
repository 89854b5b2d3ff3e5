#include "nginx/conf_text.hpp"

#include <cctype>

namespace hd::nginx {

namespace {

bool confTextSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// nginx keeps a backslash before anything but a quote, a backslash or t/r/n.
std::string directiveCheckUnescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      const char n = raw[i + 1];
      if (n == '"' || n == '\'' || n == '\\') { out += n; i += 2; continue; }
      if (n == 't') { out += '\t'; i += 2; continue; }
      if (n == 'r') { out += '\r'; i += 2; continue; }
      if (n == 'n') { out += '\n'; i += 2; continue; }
    }
    out += raw[i++];
  }
  return out;
}

constexpr int kDirectiveMaxDepth = 16;
constexpr std::size_t kDirectiveMaxToken = 4000;

}  // namespace

bool directiveCheckNameChar(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_';
}

// A port of nginx's configuration lexer and block structure. Mid-word quotes, "#" and "}"
// are ordinary characters there, and "${" only keeps its brace from opening a block: every
// such difference from a naive reading is a way to hide a directive from the check.
std::optional<std::string> directiveCheckParse(std::string_view s, std::vector<DirectiveEntry>& out) {
  bool lastSpace = true, needSpace = false, comment = false, escaped = false;
  bool dquoted = false, squoted = false, variable = false;
  std::size_t start = 0;
  int depth = 0;
  std::vector<std::string> words;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::vector<int> blocks;  // the open block directives, innermost last
  auto endDirective = [&] {
    out.push_back({std::move(words), blocks.empty() ? -1 : blocks.back(), false, std::move(spans)});
    words.clear();
    spans.clear();
  };
  auto openBlock = [&] {
    endDirective();
    out.back().block = true;
    ++depth;
    blocks.push_back(static_cast<int>(out.size()) - 1);
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '\0') return "unexpected NUL byte";
    // What a block holds is read once for each block around it: a bound keeps a long text
    // from costing the server time by the square of its length.
    if (depth > kDirectiveMaxDepth) return "directives nested too deep";
    // nginx reads a word, a quoted string or a comment whole into a buffer of 4 KiB.
    if ((comment || (!lastSpace && !needSpace)) && i - start > kDirectiveMaxToken)
      return "parameter too long: at most " + std::to_string(kDirectiveMaxToken) + " bytes";
    if (comment) {
      if (ch == '\n') comment = false;
      continue;
    }
    if (escaped) {
      escaped = false;
      continue;
    }
    if (needSpace) {
      needSpace = false;
      lastSpace = true;
      if (confTextSpace(ch)) continue;
      if (ch == ';') { endDirective(); continue; }
      if (ch == '{') { openBlock(); continue; }
      if (ch != ')') return std::string("unexpected \"") + ch + "\"";
      // ")" after a quoted string starts a word of its own ("if" conditions).
    }
    if (lastSpace) {
      start = i;
      if (confTextSpace(ch)) continue;
      switch (ch) {
        case ';':
        case '{':
          if (words.empty()) return std::string("unexpected \"") + ch + "\"";
          if (ch == '{') openBlock();
          else endDirective();
          continue;
        case '}':
          if (!words.empty()) return "unexpected \"}\"";
          if (--depth < 0) return "unexpected \"}\"";
          blocks.pop_back();
          continue;
        case '#': comment = true; continue;
        case '\\': escaped = true; break;
        case '"': start = i + 1; dquoted = true; break;
        case '\'': start = i + 1; squoted = true; break;
        case '$': variable = true; break;
        default: break;
      }
      lastSpace = false;
      continue;
    }
    if (ch == '{' && variable) continue;
    variable = false;
    if (ch == '\\') { escaped = true; continue; }
    if (ch == '$') { variable = true; continue; }
    bool found = false;
    if (dquoted) {
      if (ch == '"') { dquoted = false; needSpace = true; found = true; }
    } else if (squoted) {
      if (ch == '\'') { squoted = false; needSpace = true; found = true; }
    } else if (confTextSpace(ch) || ch == ';' || ch == '{') {
      lastSpace = true;
      found = true;
    }
    if (!found) continue;
    words.push_back(directiveCheckUnescape(s.substr(start, i - start)));
    if (needSpace) spans.emplace_back(start - 1, i + 1);  // a quoted string
    else spans.emplace_back(start, i);
    if (ch == ';') endDirective();
    if (ch == '{') openBlock();
  }
  if (dquoted || squoted) return "unterminated quoted string";
  if (!words.empty() || !lastSpace || escaped) return "unexpected end of directives, expecting \";\" or \"}\"";
  if (depth != 0) return "unexpected end of directives, expecting \"}\"";
  return std::nullopt;
}

std::optional<std::vector<DirectiveVariableRef>> directiveCheckVariables(std::string_view v) {
  std::vector<DirectiveVariableRef> refs;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '$' || i + 1 >= v.size()) continue;
    std::size_t j = i + 1;
    const bool braced = v[j] == '{';
    if (braced) ++j;
    std::string name;
    // `next`: the first character after the variable, where the scan goes on. A "$" right
    // after a name starts the next variable ("$uri$arg_f"), so it must not be stepped over.
    std::size_t next = j;
    if (!braced && v[j] >= '1' && v[j] <= '9') {
      name = v[j];
      next = j + 1;
    } else {
      while (j < v.size() && directiveCheckNameChar(v[j]))
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(v[j++])));
      if (braced && (name.empty() || j >= v.size() || v[j] != '}')) return std::nullopt;
      next = braced ? j + 1 : j;
    }
    if (!name.empty()) refs.push_back({std::move(name), i, next});
    i = next - 1;
  }
  return refs;
}

// A word written so that nginx reads it back as `w`: double quotes, and a backslash doubled
// where nginx would take it and the next character as an escape (or the closing quote).
std::string directiveCheckQuoted(std::string_view w) {
  std::string out = "\"";
  for (std::size_t i = 0; i < w.size(); ++i) {
    const char c = w[i];
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      const char n = i + 1 < w.size() ? w[i + 1] : '"';
      out += (n == '"' || n == '\'' || n == '\\' || n == 't' || n == 'r' || n == 'n') ? "\\\\" : "\\";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace hd::nginx
