// A domain's DKIM key, generated on the domain's own mail server (else the gateway's), and
// the SPF, DKIM and DMARC records its DNS zone needs. Nothing is stored: the key lives on
// the agent. The lookup and agent failures answer {"error", "message"} only, without
// "data"; a mail gateway must exist before anything else is looked at.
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
struct Domain;
}

namespace hd::handlers {

class DKIMHandler {
 public:
  DKIMHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver)
      : db_(std::move(db)), resolver_(std::move(resolver)) {}

  void AdminGetDKIMRecords(http::Context& c);
  void AdminGenerateDKIM(http::Context& c);
  void CustomerGetDKIMRecords(http::Context& c);
  void CustomerGenerateDKIM(http::Context& c);

 private:
  bool requireAgentDKIM(http::Context& c);
  std::optional<models::Domain> resolveAdminDomain(http::Context& c);
  std::optional<models::Domain> resolveCustomerDomain(http::Context& c);
  agent::ClientPtr agentForDomainMail(http::Context& c, std::uint64_t domainID);
  void generateDKIM(http::Context& c, const models::Domain& d);
  void getDKIMRecords(http::Context& c, const models::Domain& d);

  db::DB db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace hd::handlers
