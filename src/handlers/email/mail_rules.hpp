// Forwarders and catch-alls removed on their mail agents when their owner goes (a deleted
// subscription or customer): a rule left on the agent would go on catching the mail of the
// next owner of the domain, with no row that shows it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.hpp"
#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "db/db.hpp"
#include "models/domains.hpp"

namespace hd::handlers {

// The agent that applies a rule of `domain`: the domain's mail agent, else the mail gateway.
agent::ClientPtr mailRuleAgent(db::DB& db, agent::Resolver& r, std::string_view domain);

struct MailRuleRemoval {
  std::vector<std::string> skipped;                        // no agent for the rule's domain
  std::vector<std::pair<std::string, Error>> failed;       // the agent refused or failed
};
// Deletes each forwarder (by source) and catch-all (by domain) on its agent; logs failures.
MailRuleRemoval removeMailRules(db::DB& db, agent::Resolver& r, const CancelToken& cancel,
                                const std::vector<models::Forwarder>& forwarders,
                                const std::vector<models::CatchAll>& catchAlls);

}  // namespace hd::handlers
