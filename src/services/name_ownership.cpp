#include "services/name_ownership.hpp"

#include "core/text.hpp"

namespace hd::services {

std::vector<std::string> nameAndParents(std::string_view name) {
  std::string n(trimSpace(name));
  if (!n.empty() && n.back() == '.') n.pop_back();
  for (auto& ch : n)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  std::vector<std::string> out;
  if (n.empty()) return out;
  std::size_t from = 0;
  for (;;) {
    out.push_back(n.substr(from));
    auto dot = n.find('.', from);
    if (dot == std::string::npos || dot + 1 >= n.size()) break;
    from = dot + 1;
  }
  return out;
}

Result<bool> heldByOtherOwner(db::Session& db, std::string_view name, std::uint64_t customerID) {
  auto names = nameAndParents(name);
  if (names.empty()) return false;
  std::vector<std::string> forms;
  forms.reserve(names.size() * 2);
  for (const auto& n : names) {
    forms.push_back(n);
    forms.push_back(n + ".");
  }
  // lower() on both sides: the candidates are lower-cased for ASCII only, stored names may
  // carry other letters. The expression indexes on lower(name) / lower(zone_name) serve it.
  static const std::string kSQL =
      "WITH c AS (SELECT DISTINCT lower(x) AS n FROM unnest($1::text[]) AS x) "
      "SELECT EXISTS (SELECT 1 FROM domains d JOIN c ON lower(d.name) = c.n WHERE d.customer_id <> $2) "
      "OR EXISTS (SELECT 1 FROM dns_zones z JOIN c ON lower(z.zone_name) = c.n WHERE z.customer_id <> $2)";
  auto r = db.query(kSQL, {db::textArray(forms), customerID});
  if (!r) return failWrap("name ownership", r.error());
  if (r->empty()) return false;
  return (*r)[0][0].as<bool>();
}

}  // namespace hd::services
