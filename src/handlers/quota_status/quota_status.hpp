// Quota status: how much of each countable resource a customer uses against its package,
// whether one more may be created, and the package's creation and access flags
// (GET "/api/v1/quota-status" for the caller's own customer profile,
// GET "/api/v1/admin/quota-status/:customer_id" for any customer id). Reads only; the
// binding checks are the quota gate's (handlers/quota_check.hpp).
//
// The optional "subscription_id" query value picks one active subscription when it is
// exactly the decimal id of one; otherwise all active subscriptions are counted together
// against the package of the first (lowest id). Failed reads give empty lists or zeros.
#pragma once
#include <cstdint>

#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::handlers {

class QuotaStatusHandler {
 public:
  explicit QuotaStatusHandler(db::DB db) : db_(std::move(db)) {}

  void CustomerQuotaStatus(http::Context& c);
  void AdminQuotaStatus(http::Context& c);

 private:
  void buildQuotaStatus(http::Context& c, std::uint64_t customerID);
  db::DB db_;
};

}  // namespace hd::handlers
