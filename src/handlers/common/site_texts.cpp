#include "handlers/common/site_texts.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "services/name_rules.hpp"
#include "services/site_config.hpp"

namespace hd::handlers {

namespace {

bool sitePathLetterOrDigit(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// Letters, digits and "._-/~", no ".." anywhere, and no segment that is "." or empty
// ("//"): the agent may read the path as a file-system one, where "." and "//" lead to the
// same place by another spelling and so past any rule about where the path may point.
bool sitePathPlainCharacters(std::string_view path) {
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  for (char ch : path)
    if (!sitePathLetterOrDigit(ch) && ch != '.' && ch != '_' && ch != '-' && ch != '/' && ch != '~') return false;
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == ".") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool isPlainSitePath(std::string_view path) {
  if (path.empty() || path.size() > 255 || path.front() != '/') return false;
  return sitePathPlainCharacters(path);
}

bool isPlainDocRootDir(std::string_view path) {
  if (path.empty() || path.size() > 255) return false;
  if (!sitePathPlainCharacters(path)) return false;
  // The customers' homes by their place on the server: an agent that read the path as a
  // file-system one would protect, and so take over, another tenant's folder.
  std::string absolute = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  return !services::isFTPHomeWithin(absolute, {std::string(services::kCustomersRoot)});
}

bool isSafeRealm(std::string_view realm) {
  if (realm.empty() || realm.size() > 128) return false;
  for (char ch : realm) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u >= 0x7f) return false;
    if (ch == '"' || ch == '\'' || ch == '`' || ch == '\\' || ch == '$' || ch == '{' || ch == '}' || ch == ';')
      return false;
  }
  return true;
}

bool isSafeHtpasswdUser(std::string_view user) {
  if (user.empty() || user.size() > 255) return false;
  for (char ch : user)
    if (!sitePathLetterOrDigit(ch) && ch != '.' && ch != '_' && ch != '-') return false;
  return true;
}

bool isSafeHtpasswdPassword(std::string_view password) {
  for (std::size_t i = 0; i < password.size(); ++i) {
    auto u = static_cast<unsigned char>(password[i]);
    if (u < 0x20 || u == 0x7f) return false;
    // U+0080..U+009F in UTF-8: 0xC2 followed by 0x80..0x9F.
    if (u == 0xc2 && i + 1 < password.size()) {
      auto next = static_cast<unsigned char>(password[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

}  // namespace hd::handlers
