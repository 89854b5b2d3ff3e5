#include "handlers/common/validators.hpp"

#include <cctype>
#include <regex>
#include <string>

namespace hd::handlers {
namespace {

// "\d" and "\s" are spelled out as their ASCII classes so no locale can widen them.
#define HD_SPACE "[ \\t\\n\\v\\f\\r]"
#define HD_NOT_AT_OR_SPACE "[^@ \\t\\n\\v\\f\\r]"

// A letter first: after "c<id>_" a "_" or digit would let the name, read as a grant's
// pattern, reach another customer's ("c1__shop" covers "c12_shop").
constexpr const char* kDatabaseName = "^[a-zA-Z][a-zA-Z0-9_]{0,47}$";
constexpr const char* kDatabaseUser = "^[a-zA-Z0-9_]{1,32}$";
constexpr const char* kFTPUsername = "^[a-zA-Z0-9_]{1,64}$";
constexpr const char* kNameserverKey = "^dns_ns_[0-9]+_hostname$";
constexpr const char* kPHPSize = "^[0-9]+(K|M|G)?$";
constexpr const char* kSetupEmail = "^" HD_NOT_AT_OR_SPACE "+@" HD_NOT_AT_OR_SPACE "+\\." HD_NOT_AT_OR_SPACE "+$";

#undef HD_SPACE
#undef HD_NOT_AT_OR_SPACE

struct Patterns {
  std::regex databaseName, databaseUser, ftpUsername, nameserverKey, phpSize, setupEmail;
};

// libstdc++'s default matcher recurses once per input character and overflows the stack
// on long request values; the polynomial (breadth-first) matcher does not. None of the
// patterns uses back-references, so the results are the same.
std::regex compile(const char* text) {
  return std::regex(text, std::regex::ECMAScript | std::regex::optimize | std::regex_constants::__polynomial);
}

const Patterns& patterns() {
  static const Patterns p{compile(kDatabaseName), compile(kDatabaseUser), compile(kFTPUsername),
                          compile(kNameserverKey), compile(kPHPSize),      compile(kSetupEmail)};
  return p;
}

bool matches(const std::regex& re, std::string_view v) { return std::regex_match(v.begin(), v.end(), re); }

}  // namespace

Status initHandlerTables() {
  try {
    (void)patterns();
  } catch (const std::regex_error& e) {
    return fail(std::string("compile handler patterns: ") + e.what());
  }
  return ok();
}

bool isASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isBoundHostNameValid(std::string_view name) {
  if (name != trimASCIISpace(name)) return false;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return !name.empty() && isDomainValid(name);
}

bool isValidDatabaseName(std::string_view v) { return matches(patterns().databaseName, v); }
bool isValidDatabaseUser(std::string_view v) { return matches(patterns().databaseUser, v); }
bool isValidFTPUsername(std::string_view v) { return matches(patterns().ftpUsername, v); }
bool isValidMailDomain(std::string_view v) {
  if (v.empty() || v.size() > 253) return false;
  for (char ch : v)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-') return false;
  return true;
}
bool isValidDKIMSelector(std::string_view v) {
  if (v.empty() || v.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = v.find('.', start);
    auto label = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}
bool isValidSetupEmail(std::string_view v) { return matches(patterns().setupEmail, v); }
bool isValidPHPSize(std::string_view v) { return matches(patterns().phpSize, v); }
bool isNameserverKey(std::string_view v) { return matches(patterns().nameserverKey, v); }

}  // namespace hd::handlers
