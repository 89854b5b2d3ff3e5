// Web statistics of a subscription: a switch per subscription (enabling calls no agent)
// and reports the subscription's server generates anew on every request, passed through
// as HTML inside the envelope. Administrators name the subscription in the path;
// customers get the one named by "subscription_id" when it is theirs and active, else
// their first active one.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "agent/resolver.hpp"
#include "db/db.hpp"

namespace hd::http {
class Context;
}
namespace hd::models {
struct Subscription;
}

namespace hd::handlers {

class WebStatsHandler {
 public:
  WebStatsHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver)
      : db_(std::move(db)), resolver_(std::move(resolver)) {}

  void AdminEnable(http::Context& c);
  void AdminDisable(http::Context& c);
  void AdminGetConfig(http::Context& c);
  void AdminGetDomains(http::Context& c);
  void AdminGetReport(http::Context& c);
  void CustomerEnable(http::Context& c);
  void CustomerDisable(http::Context& c);
  void CustomerGetConfig(http::Context& c);
  void CustomerGetDomains(http::Context& c);
  void CustomerGetReport(http::Context& c);

 private:
  // nullopt after answering 401, 404 or 500.
  std::optional<std::uint64_t> resolveCustomerSubID(http::Context& c);
  // The subscription's server, else the first active one; `stop` after answering 502.
  agent::ClientPtr agentForSubscription(http::Context& c, const models::Subscription& s, bool& stop);

  void enableStats(http::Context& c, std::uint64_t subscriptionID);
  void disableStats(http::Context& c, std::uint64_t subscriptionID);
  void getConfig(http::Context& c, std::uint64_t subscriptionID);
  void getDomains(http::Context& c, std::uint64_t subscriptionID);
  void getReport(http::Context& c, std::uint64_t subscriptionID);

  db::DB db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace hd::handlers
