#include "services/name_rules.hpp"

#include <algorithm>
#include <optional>
#include <regex>
#include <string>

#include <libpsl.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace hd::services {
namespace {

// libstdc++'s default matcher recurses once per input character; the polynomial one does
// not, and none of these patterns uses back-references.
std::regex compileNameRule(const char* text) {
  return std::regex(text, std::regex::ECMAScript | std::regex::optimize | std::regex_constants::__polynomial);
}

// The last label: two or more letters, or an internationalised one in its ASCII form
// ("xn--p1ai").
const std::regex& domainNamePattern() {
  static const std::regex re = compileNameRule(
      "^[a-zA-Z0-9]([a-zA-Z0-9\\-]*[a-zA-Z0-9])?(\\.[a-zA-Z0-9]([a-zA-Z0-9\\-]*[a-zA-Z0-9])?)*"
      "\\.([a-zA-Z]{2,}|[xX][nN]--[a-zA-Z0-9]([a-zA-Z0-9\\-]*[a-zA-Z0-9])?)$");
  return re;
}

// Non-empty segments of a path; nullopt when it holds "." or "..".
std::optional<std::vector<std::string_view>> pathSegments(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto slash = p.find('/', i);
    auto end = slash == std::string_view::npos ? p.size() : slash;
    auto seg = p.substr(i, end - i);
    if (seg == "." || seg == "..") return std::nullopt;
    if (!seg.empty()) out.push_back(seg);
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

// The newest of the list compiled into libpsl and the one the publicsuffix package keeps
// current on disk (psl_latest compares their dates), so an updated package counts without
// a rebuild and a missing file still leaves a list. Loaded once; lookups only read it.
const psl_ctx_t* publicSuffixList() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* got = psl_latest(nullptr);
    if (!got) got = psl_builtin();
    if (!got)
      log::error("public suffix list unavailable: only single labels count as public suffixes",
                 {{"file", psl_dist_filename()}});
    return got;
  }();
  return list;
}

}  // namespace

bool isPublicSuffix(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  std::string lower(name);
  for (auto& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  const psl_ctx_t* list = publicSuffixList();
  if (!list) return lower.find('.') == std::string::npos;
  return psl_is_public_suffix2(list, lower.c_str(), PSL_TYPE_ANY) != 0;
}

std::string registrableDomain(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string lower(name);
  for (auto& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  const psl_ctx_t* list = publicSuffixList();
  if (!list || lower.empty()) return lower;
  // The shortest tail that is no ICANN suffix. The private section is left out: a hoster's
  // suffix ("us-east-1.amazonaws.com") lies below a name a customer may hold
  // ("amazonaws.com"), and both sides of it must come to one registrable domain.
  for (std::size_t i = lower.size(); i-- > 0;) {
    if (lower[i] != '.') continue;
    std::string tail = lower.substr(i + 1);
    if (!psl_is_public_suffix2(list, tail.c_str(), PSL_TYPE_ICANN)) return tail;
  }
  return lower;
}

bool isDomainValid(std::string_view domain) {
  domain = trimASCIISpace(domain);
  if (domain.size() > 253) return false;
  return std::regex_match(domain.begin(), domain.end(), domainNamePattern());
}



bool isFTPHomeWithin(std::string_view homeDir, const std::vector<std::string>& bases) {
  if (!homeDir.starts_with('/')) return false;
  auto segs = pathSegments(homeDir);
  if (!segs) return false;
  for (const auto& base : bases) {
    auto b = pathSegments(base);
    if (!b || b->empty() || b->size() > segs->size()) continue;
    if (std::equal(b->begin(), b->end(), segs->begin())) return true;
  }
  return false;
}

}  // namespace hd::services
