#include "handlers/common/site_texts.hpp"

namespace hd::handlers {

namespace {

bool siteTextControlOrSpace(unsigned char u) { return u <= 0x20 || u == 0x7f; }

}  // namespace

bool isSafeSitePath(std::string_view path, bool leadingSlash) {
  if (path.empty() || path.size() > 255) return false;
  if (leadingSlash && path.front() != '/') return false;
  if (path.find("..") != std::string_view::npos) return false;
  for (char ch : path) {
    if (siteTextControlOrSpace(static_cast<unsigned char>(ch))) return false;
    if (ch == '"' || ch == '\'' || ch == '`' || ch == '\\' || ch == ';' || ch == '{' || ch == '}') return false;
  }
  return true;
}

bool isSafeRealm(std::string_view realm) {
  if (realm.empty() || realm.size() > 128) return false;
  for (char ch : realm) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u >= 0x7f || ch == '"' || ch == '\'' || ch == '\\') return false;
  }
  return true;
}

bool isSafeHtpasswdUser(std::string_view user) {
  if (user.empty()) return false;
  for (char ch : user) {
    if (ch == ':' || siteTextControlOrSpace(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

}  // namespace hd::handlers
