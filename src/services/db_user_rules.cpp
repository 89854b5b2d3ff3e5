#include "services/db_user_rules.hpp"

#include <fmt/format.h>

namespace hd::services {

namespace {

bool dbRuleBlank(char c) { return c == ' ' || c == '\t'; }

char dbRuleUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string customerDBPrefix(std::uint64_t customerID) { return fmt::format("c{}_", customerID); }

bool hasOtherCustomerPrefix(std::string_view name, std::uint64_t customerID) {
  if (name.size() < 3 || (name[0] != 'c' && name[0] != 'C')) return false;
  std::size_t end = 1;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  if (end == 1 || end == name.size() || name[end] != '_') return false;
  return name.substr(1, end - 1) != fmt::format("{}", customerID);
}

std::optional<std::string_view> databasePrivilege(std::string_view text) {
  // Upper-cased words joined by single blanks; anything longer than the longest name, or
  // holding a character no name has, cannot match.
  std::string canon;
  for (std::size_t i = 0; i < text.size();) {
    if (dbRuleBlank(text[i])) {
      ++i;
      continue;
    }
    if (!canon.empty()) canon.push_back(' ');
    for (; i < text.size() && !dbRuleBlank(text[i]); ++i) {
      char c = dbRuleUpper(text[i]);
      if (c < 'A' || c > 'Z') return std::nullopt;
      canon.push_back(c);
    }
    if (canon.size() > 32) return std::nullopt;
  }
  for (auto p : kDatabasePrivileges)
    if (p == canon) return p;
  return std::nullopt;
}

std::optional<std::vector<std::string>> databasePrivileges(const std::vector<std::string>& grants) {
  std::vector<std::string> out;
  out.reserve(grants.size());
  for (const auto& g : grants) {
    auto p = databasePrivilege(g);
    if (!p) return std::nullopt;
    out.emplace_back(*p);
  }
  return out;
}

bool isDBUserHost(std::string_view host) {
  if (host.empty() || host.size() > kMaxDBUserHost) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == '%' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace hd::services
