/*
 * Byte-level helpers over UTF-8 text. spaceAt recognises one white-space character and serves
 * trimming at both ends, which splitCommaList builds on; utf8SequenceLength decodes one sequence
 * and drives both the counting and the repair of text. They keep no state between calls.
 */
#include "core/text.hpp"

#include <algorithm>

namespace hd {
namespace {

// Length of the white-space character that `s` starts with, or 0.
std::size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  unsigned char c1 = b(1), c2 = b(2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
    return 3;                                           // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that `s` ends with, or 0.
std::size_t spaceAtEnd(std::string_view s) {
  // Tries tails of 1, 2 and 3 bytes and needs a match of the whole tail: for "a x" the tail " x"
  // starts with a space of length 1, not 2, so nothing is trimmed.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (spaceAt(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceAt(s)) s.remove_prefix(n);
  while (std::size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

std::string_view trimASCIISpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> splitCommaList(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    auto comma = s.find(',');
    auto part = trimSpace(s.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    // Must come before the remove_prefix: npos + 1 wraps to 0, so the loop would see the same last
    // part for ever.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  unsigned min;
  unsigned cp;
  if (c < 0x80) return 1;
  // The lead byte gives the length, the first bits of the code point and the smallest value that
  // needs this length. E2 82 AC gives n = 3 and builds 0x2, 0x82, then 0x20AC.
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // C0 AF decodes to 0x2F, below the minimum 0x80 for two bytes, and is refused as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::size_t utf8Characters(std::string_view s) {
  std::size_t n = 0;
  // An invalid byte has length 0 and is stepped over as 1, so the loop moves on: "a", FF, C3 A9
  // counts 3.
  for (std::size_t i = 0; i < s.size(); ++n) i += std::max<std::size_t>(1, utf8SequenceLength(s, i));
  return n;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (auto n = utf8SequenceLength(s, i)) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string shellQuote(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('\'');
  for (char ch : s) {
    // A backslash means nothing inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (ch == '\'') q += "'\\''";
    else q.push_back(ch);
  }
  q.push_back('\'');
  return q;
}

bool hasControlCharacter(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == 0x7f) return true;
    // U+0080..U+009F in UTF-8: 0xC2 followed by 0x80..0x9F.
    if (u == 0xc2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool isPlainPathText(std::string_view s) {
  if (s.find("..") != std::string_view::npos || s.find("//") != std::string_view::npos) return false;
  for (char ch : s) {
    const bool letterOrDigit = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!letterOrDigit && ch != '.' && ch != '_' && ch != '-' && ch != '/' && ch != '~') return false;
  }
  // Start may equal the size, which gives a last empty segment after a trailing "/". In "a/." the
  // second segment is "." and fails; "a/.b" passes.
  for (std::size_t start = 0; start <= s.size();) {
    const auto end = std::min(s.find('/', start), s.size());
    if (s.substr(start, end - start) == ".") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace hd
