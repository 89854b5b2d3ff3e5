/*
 * Takes mail objects off their agents when a domain or an owner goes. One path works from lists of
 * forwarders and catch-alls its caller hands over, touches no rows and reports what was skipped or
 * failed. The other starts from a domain, reads its rows itself and drops each row once its object
 * is off the agent. Both carry on past a single refusal, so one stuck rule does not hold up the
 * rest.
 */
#include "handlers/email/mail_rules.hpp"

#include <fmt/format.h>

#include "agent/refusal.hpp"
#include "core/log.hpp"
#include "handlers/email/email.hpp"
#include "handlers/email/email_common.hpp"
#include "models/accounts.hpp"

namespace hd::handlers {

agent::ClientPtr mailRuleAgent(db::DB& db, agent::Resolver& r, std::string_view domain) {
  // A failed lookup, a missing row and an unresolved domain agent all fall through to the gateway;
  // the result is null only when that does not resolve either, so callers test it before use.
  if (auto d = db.first<models::Domain>(db::where("name = $1", std::string(domain))))
    if (auto c = r.ForDomainMail(d->ID)) return *c;
  auto gw = r.ForRole("mail_gateway");
  return gw ? *gw : nullptr;
}

MailRuleRemoval removeMailRules(db::DB& db, agent::Resolver& r, const CancelToken& cancel,
                                const std::vector<models::Forwarder>& forwarders,
                                const std::vector<models::CatchAll>& catchAlls) {
  MailRuleRemoval out;
  // Shared by both loops: a rule ends up in skipped, in failed or, when the agent removed it, in
  // neither list. Any agent error counts as failed here, a 404 too.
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

// ---- the mail of a domain that goes ----
namespace {

// An object the agent does not know is gone already.
bool domainMailObjectGone(const Status& st) {
  if (st) return true;
  // An error that carries no refusal, or one with another status, leaves it open whether the
  // object still exists, so it counts as present.
  auto r = agent::refusalOf(st.error());
  return r && r->status == 404;
}

}  // namespace

// An empty list means nothing is left; otherwise each entry reads "object: message". An error
// comes back only when reading the rows fails, and by then earlier groups may already be removed;
// a second run finds just the rows that remain.
Result<std::vector<std::string>> EmailHandler::removeDomainMail(const CancelToken& cancel, const models::Domain& d) {
  std::vector<std::string> left;
  auto refused = [&](const std::string& what, const Error& e) {
    log::warn("domain delete: mail object not removed", {{"domain", d.Name}, {"object", what}, {"error", e}});
    left.push_back(fmt::format("{}: {}", what, e.msg));
  };
  // A row goes only after its object: one the agent keeps stays listed, for a retry.
  auto dropRow = [&](const std::string& what, const Result<std::int64_t>& removed) {
    // Only a failed statement counts: a row that someone else deleted meanwhile, zero removed, is
    // as good as gone.
    if (!removed) refused(what, removed.error());
  };
  auto boxes = db_.list<models::Mailbox>(db::where("lower(domain) = lower($1)", d.Name));
  if (!boxes) return std::unexpected(boxes.error());
  for (const auto& b : *boxes) {
    if (auto st = deprovisionMailboxWith(cancel, d.ID, b.Email); !st) {
      refused(b.Email, st.error());
      continue;
    }
    dropRow(b.Email, db_.remove<models::Mailbox>(b.ID));
  }
  auto forwarders = db_.list<models::Forwarder>(db::where("lower(split_part(source, '@', -1)) = lower($1)", d.Name));
  if (!forwarders) return std::unexpected(forwarders.error());
  for (const auto& f : *forwarders) {
    auto client = mailRuleAgent(db_, *resolver_, d.Name);
    if (!client) {
      refused(f.Source, Error{"no mail agent"});
      continue;
    }
    if (auto st = client->DeleteForwarder(cancel, f.Source); !domainMailObjectGone(st)) {
      refused(f.Source, st.error());
      continue;
    }
    dropRow(f.Source, db_.remove<models::Forwarder>(f.ID));
  }
  auto catchAlls = db_.list<models::CatchAll>(db::where("lower(domain) = lower($1)", d.Name));
  if (!catchAlls) return std::unexpected(catchAlls.error());
  for (const auto& a : *catchAlls) {
    const std::string what = "@" + a.Domain;
    auto client = agentForCatchAllDomain(a.Domain);
    if (!client) {
      refused(what, Error{"no mail agent"});
      continue;
    }
    if (auto st = client->DeleteCatchAll(cancel, a.Domain); !domainMailObjectGone(st)) {
      refused(what, st.error());
      continue;
    }
    dropRow(what, db_.remove<models::CatchAll>(a.ID));
  }
  // The spam settings live on the gateway, as their own route sets them.
  auto spam = db_.count<models::DomainSpamSettings>(db::where("domain_id = $1", d.ID));
  if (!spam) return std::unexpected(spam.error());
  if (*spam > 0) {
    const std::string what = "spam settings of " + d.Name;
    auto gw = resolver_->ForRole("mail_gateway");
    // Without a gateway the settings rows go with no agent call, unlike forwarders and catch-alls,
    // whose rows stay when no agent is found.
    if (gw && *gw) {
      if (auto st = (*gw)->DeleteDomainSpamSettings(cancel, d.Name); !domainMailObjectGone(st)) refused(what, st.error());
      else dropRow(what, db_.removeWhere<models::DomainSpamSettings>(db::where("domain_id = $1", d.ID)));
    } else {
      dropRow(what, db_.removeWhere<models::DomainSpamSettings>(db::where("domain_id = $1", d.ID)));
    }
  }
  if (left.empty()) log::info("domain mail removed", {{"domain", d.Name}, {"mailboxes", boxes->size()},
                                                      {"forwarders", forwarders->size()}, {"catch_alls", catchAlls->size()}});
  return left;
}

}  // namespace hd::handlers
