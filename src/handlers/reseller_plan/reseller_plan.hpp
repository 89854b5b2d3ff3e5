// Reseller plans, administrators only: GET/POST "/api/v1/admin/reseller-plans",
// PUT/DELETE ".../:id". A plan bounds a reseller's pool, whether it may make packages of
// its own and which features those may switch on (see handlers/package/package.hpp).
//
// The path id is read as a plain decimal number; anything else counts as 0 and matches no
// plan. An update always overwrites the numbers, allowed_php_versions and the outgoing
// limits (absent means 0 or empty), a switch only when the body gives it, the overuse
// policy only when it is not empty. No audit-log entries.
#pragma once
#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::handlers {

class ResellerPlanHandler {
 public:
  explicit ResellerPlanHandler(db::DB db) : db_(std::move(db)) {}

  void List(http::Context& c);
  void Create(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);

 private:
  db::DB db_;
};

}  // namespace hd::handlers
