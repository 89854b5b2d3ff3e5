#include "handlers/email/mail_rules.hpp"

#include "core/log.hpp"
#include "handlers/email/email_common.hpp"

namespace hd::handlers {

agent::ClientPtr mailRuleAgent(db::DB& db, agent::Resolver& r, std::string_view domain) {
  if (auto d = db.first<models::Domain>(db::where("name = $1", std::string(domain))))
    if (auto c = r.ForDomainMail(d->ID)) return *c;
  auto gw = r.ForRole("mail_gateway");
  return gw ? *gw : nullptr;
}

MailRuleRemoval removeMailRules(db::DB& db, agent::Resolver& r, const CancelToken& cancel,
                                const std::vector<models::Forwarder>& forwarders,
                                const std::vector<models::CatchAll>& catchAlls) {
  MailRuleRemoval out;
  auto step = [&](const std::string& name, std::string_view domain, auto&& remove) {
    auto client = mailRuleAgent(db, r, domain);
    if (!client) {
      log::warn("no mail agent to remove a mail rule", {{"rule", name}});
      return out.skipped.push_back(name);
    }
    if (Status s = remove(*client); !s) {
      log::warn("agent mail rule removal failed", {{"rule", name}, {"error", s.error()}});
      out.failed.emplace_back(name, s.error());
    }
  };
  for (const auto& f : forwarders)
    step(f.Source, emailshared::domainPart(f.Source),
         [&](agent::Client& c) { return c.DeleteForwarder(cancel, f.Source); });
  for (const auto& a : catchAlls)
    step("@" + a.Domain, a.Domain, [&](agent::Client& c) { return c.DeleteCatchAll(cancel, a.Domain); });
  return out;
}

}  // namespace hd::handlers
