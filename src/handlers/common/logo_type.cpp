/*
 * Decides an upload's type from its name or first bytes, then accepts it only if logoExtensions
 * lists that type. The name is checked for SVG first; everything else goes through the signature
 * table, where the first match wins.
 */
#include "handlers/common/logo_type.hpp"

#include <array>

namespace hd::handlers {
namespace {

struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must equal
  std::string_view type;
};

using namespace std::string_view_literals;

// The image type pattern matching table, in the standard's order.
constexpr std::array<Signature, 8> kImages{{
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
}};

// Only the file's byte is masked, so a pattern must hold zero wherever its mask does; such a
// position then accepts any byte. A head shorter than the pattern cannot match.
bool matches(std::string_view head, const Signature& s) {
  if (head.size() < s.pattern.size()) return false;
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    auto b = static_cast<unsigned char>(head[i]);
    auto m = s.mask.empty() ? 0xFFu : static_cast<unsigned char>(s.mask[i]);
    if ((b & m) != static_cast<unsigned char>(s.pattern[i])) return false;
  }
  return true;
}

// Trailing slashes go first, so "a/logo.svg/" gives "logo.svg"; a path of slashes alone gives "".
std::string_view baseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Lowers ASCII letters only, so "Logo.SVG" counts as well.
bool endsWithSVG(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (auto& ch : tail)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return tail == ".svg";
}

}  // namespace

std::string_view sniffImageType(std::string_view head) {
  if (head.size() > 512) head = head.substr(0, 512);
  for (const auto& s : kImages)
    if (matches(head, s)) return s.type;
  return "application/octet-stream";
}

// SVG passes through the table like the sniffed types, and "application/octet-stream" is refused
// unless listed there.
std::optional<LogoType> detectLogoType(std::string_view head, std::string_view fileName) {
  std::string_view mime = endsWithSVG(baseName(fileName)) ? "image/svg+xml" : sniffImageType(head);
  for (const auto& t : logoExtensions)
    if (t.mime == mime) return t;
  return std::nullopt;
}

std::string logoFileName(std::string_view base, const LogoType& type) {
  return std::string(base) + std::string(type.extension);
}

}  // namespace hd::handlers
