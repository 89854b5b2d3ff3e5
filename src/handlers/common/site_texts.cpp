#include "handlers/common/site_texts.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "agent/value_kinds.hpp"
#include "core/text.hpp"
#include "services/name_rules.hpp"
#include "services/site_config.hpp"

namespace hd::handlers {

namespace {

bool sitePathLetterOrDigit(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

}  // namespace

bool isPlainSitePath(std::string_view path) { return agent::isPlainSitePath(path); }

bool isPlainDocRootDir(std::string_view path) {
  if (path.empty() || path.size() > 255) return false;
  if (!isPlainPathText(path)) return false;
  // The customers' homes by their place on the server: an agent that read the path as a
  // file-system one would protect, and so take over, another tenant's folder.
  std::string absolute = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  return !services::isFTPHomeWithin(absolute, {std::string(services::kCustomersRoot)});
}

bool isSafeRealm(std::string_view realm) {
  if (realm.empty() || !agent::isControlFree(realm) || utf8Characters(realm) > kMaxRealmCharacters) return false;
  // nginx's double-quoted string: a quote or backslash would end or escape it, "$" names a
  // variable there; every other character (UTF-8, "'") is its own text.
  return realm.find_first_of("\"\\$") == std::string_view::npos;
}

bool isSafeHtpasswdUser(std::string_view user) {
  if (user.empty() || user.size() > 255) return false;
  for (char ch : user)
    if (!sitePathLetterOrDigit(ch) && ch != '.' && ch != '_' && ch != '-') return false;
  return true;
}

bool isSafeHtpasswdPassword(std::string_view password) { return !hasControlCharacter(password); }

}  // namespace hd::handlers
