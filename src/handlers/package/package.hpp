// Hosting packages: administrators manage every package (GET/POST "/api/v1/admin/packages",
// PUT/DELETE ".../:id"); resellers list the administrator's packages beside their own and
// create, update and delete their own (the same routes below "/api/v1/reseller"), within
// the feature switches of their reseller plan. Create, Update and Delete serve both groups
// and take the reseller branches for the role "reseller" in the caller's claims.
//
// Package names are unique across all owners (checked by reading first). An update merges
// only the keys present in the body; extension permissions keep boolean members only and
// never a fixed flag name, written back with their keys sorted.
#pragma once
#include <optional>
#include <string>

#include "db/db.hpp"
#include "http/context.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"

namespace hd::handlers {

// The first feature of the plan check that the plan forbids and the package requests.
struct planViolationError {
  std::string Feature;  // German name, e.g. "SSH-Zugang"
  // "Dein Reseller-Plan erlaubt kein(e) " followed by the feature.
  std::string text() const;
};

// The plan's feature switches against the package's flags, in the fixed order (DNS first);
// no plan passes everything. Number limits and PHP versions are not compared.
std::optional<planViolationError> validatePackageAgainstResellerPlan(const models::Package& pkg,
                                                                     const models::ResellerPlan* plan);

class PackageHandler {
 public:
  explicit PackageHandler(db::DB db) : db_(std::move(db)) {}

  void List(http::Context& c);          // administrator: every package with subscription_count
  void ResellerList(http::Context& c);  // reseller: administrator packages, then its own
  void Create(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);

 private:
  db::DB db_;
};

}  // namespace hd::handlers
