#include "services/db_user_rules.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "db/db.hpp"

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
  if (canon == "ALL") return kDatabasePrivileges.back();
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

namespace {

char dbRuleLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One element of a pattern: a character to match (any case), or a wildcard.
struct DBPatternToken {
  enum Kind { Literal, One, Run } kind;
  char ch = 0;
};

std::vector<DBPatternToken> dbPatternTokens(std::string_view pattern) {
  std::vector<DBPatternToken> out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) out.push_back({DBPatternToken::Literal, dbRuleLower(pattern[++i])});
    else if (c == '_') out.push_back({DBPatternToken::One});
    else if (c == '%') out.push_back({DBPatternToken::Run});
    else out.push_back({DBPatternToken::Literal, dbRuleLower(c)});
  }
  return out;
}

// Where a name stands in "c<digits>_...": 0 at the start, 1 after "c", 2 in the digits
// (`digits` read; `other`: they are not the customer's id), 3 after the "_" of another
// customer's prefix (any rest).
struct PrefixState {
  int phase = 0;
  std::size_t digits = 0;
  bool other = false;
  auto operator<=>(const PrefixState&) const = default;
};

std::optional<PrefixState> prefixStep(PrefixState s, char c, std::string_view id) {
  const bool digit = c >= '0' && c <= '9';
  switch (s.phase) {
    case 0:
      if (c == 'c') return PrefixState{1, 0, false};
      return std::nullopt;
    case 1:
      if (!digit) return std::nullopt;
      return PrefixState{2, 1, id.empty() || id[0] != c};
    case 2:
      if (digit) {
        const bool other = s.other || s.digits >= id.size() || id[s.digits] != c;
        // Once other, the count no longer matters: keep the state set finite.
        return other ? PrefixState{2, 1, true} : PrefixState{2, s.digits + 1, false};
      }
      if (c == '_' && (s.other || s.digits != id.size())) return PrefixState{3, 0, false};
      return std::nullopt;
    default:
      return s;
  }
}

// The characters that stand for every class the steps tell apart.
constexpr std::string_view kPrefixClasses = "c0123456789_x";

}  // namespace

bool dbNamePatternMatches(std::string_view pattern, std::string_view name) {
  const auto tokens = dbPatternTokens(pattern);
  // reach[j]: the pattern's first i tokens can match the name's first j characters.
  std::vector<char> reach(name.size() + 1, 0), next(name.size() + 1, 0);
  reach[0] = 1;
  for (const auto& t : tokens) {
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t j = 0; j <= name.size(); ++j) {
      if (t.kind == DBPatternToken::Run) {
        if (reach[j] || (j > 0 && next[j - 1])) next[j] = 1;
      } else if (j > 0 && reach[j - 1] &&
                 (t.kind == DBPatternToken::One || t.ch == dbRuleLower(name[j - 1]))) {
        next[j] = 1;
      }
    }
    std::swap(reach, next);
  }
  return reach[name.size()] != 0;
}

bool dbNamePatternReachesOtherCustomer(std::string_view pattern, std::uint64_t customerID) {
  const std::string id = customerID == 0 ? std::string() : fmt::format("{}", customerID);
  std::set<PrefixState> states{PrefixState{}};
  auto stepAll = [&](const std::set<PrefixState>& from, std::string_view chars) {
    std::set<PrefixState> to;
    for (const auto& s : from)
      for (char c : chars)
        if (auto n = prefixStep(s, c, id)) to.insert(*n);
    return to;
  };
  for (const auto& t : dbPatternTokens(pattern)) {
    if (t.kind == DBPatternToken::Literal) {
      states = stepAll(states, std::string_view(&t.ch, 1));
    } else if (t.kind == DBPatternToken::One) {
      states = stepAll(states, kPrefixClasses);
    } else {
      for (;;) {
        auto more = stepAll(states, kPrefixClasses);
        const auto before = states.size();
        states.insert(more.begin(), more.end());
        if (states.size() == before) break;
      }
    }
    if (states.empty()) return false;
  }
  return std::any_of(states.begin(), states.end(), [](const PrefixState& s) { return s.phase == 3; });
}

Result<bool> dbNameReadsAsPattern(db::Session& db, std::string_view name, std::uint64_t customerID) {
  for (auto server : kServerDatabases)
    if (dbNamePatternMatches(name, server)) return true;
  if (dbNamePatternReachesOtherCustomer(name, customerID)) return true;
  // PostgreSQL's LIKE reads "_", "%" and "\" as MariaDB does; both sides lower-cased. A
  // stored name ending in a lone "\" (PostgreSQL refuses it as a pattern) matches only
  // names ending in "\", which no created name has.
  auto r = db.query(
      "SELECT EXISTS (SELECT 1 FROM databases WHERE customer_id <> $2 AND (lower(name) LIKE lower($1) OR "
      "(name ~ '[_%]' AND name !~ '(^|[^\\\\])(\\\\\\\\)*\\\\$' AND lower($1) LIKE lower(name))))",
      {std::string(name), customerID});
  if (!r) return failWrap("database name pattern", r.error());
  return !r->empty() && (*r)[0][0].as<bool>();
}

}  // namespace hd::services
