/*
 * Generates DKIM keys and lists the mail-related DNS records of a domain, for administrators and
 * for customers. Each route first requires a mail gateway agent, then turns the path id into a
 * domain, then calls generateDKIM or getDKIMRecords, which both kinds of caller share. The two
 * kinds differ only in the domain lookup, which limits customers to their own domains. Helpers
 * that fail answer the request themselves and return an empty result, so their caller must stop
 * without writing. Creating and reading keys is left to the domain's mail agent.
 */
#include "handlers/dkim/dkim.hpp"

#include <charconv>

#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "handlers/common/validators.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"

namespace hd::handlers {

struct dkimGenerateRequest {
  std::string Selector;
};
HD_BINDING(dkimGenerateRequest, (Selector, "selector", ""))

namespace {

// The lookup and agent failures carry no "data" key.
void dkimRefuse(http::Context& c, int status, std::string_view error, std::string_view message) {
  c.JSON(status, boost::json::object{{"error", error}, {"message", message}});
}

// Larger ids do not fit a signed 64-bit column. Callers skip the query for them and report "not
// found" instead of a database error.
bool dkimStorableID(std::uint64_t id) { return id <= static_cast<std::uint64_t>(INT64_MAX); }

std::optional<std::uint64_t> dkimPathID(http::Context& c) {
  auto v = c.Param("id");
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  // The number must fill the whole parameter: "12a" stops at the "a" and is refused, as are "-1",
  // "+1" and values beyond 64 bits. 0 passes and is left to the lookup.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
    dkimRefuse(c, 400, "invalid id", "Bad Request");
    return std::nullopt;
  }
  return id;
}

// Drops one trailing dot, so "a.test." and "a.test" lead to the same name. The record names built
// later add their own dot, which would otherwise be doubled.
std::string dkimDomainName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

// The agent names key files after the selector: DNS labels only.
bool dkimSelectorOr400(http::Context& c, std::string_view selector) {
  if (isValidDKIMSelector(selector)) return true;
  dkimRefuse(c, 400, "invalid selector", "Bad Request");
  return false;
}

// Takes the result by value so that the domain can be moved out. Only kNotFound becomes 404; any
// other error gives a 500 that does not reveal the cause.
std::optional<models::Domain> dkimDomainOr404(http::Context& c, Result<models::Domain> d) {
  if (d) return std::move(*d);
  if (d.error().is(db::kNotFound)) dkimRefuse(c, 404, "domain not found", "Not Found");
  else dkimRefuse(c, 500, "internal server error", "Internal Server Error");
  return std::nullopt;
}

}  // namespace

// Runs first in all four routes, so without a gateway even a malformed id gets 503. The client
// found here is only tested; the work goes through the one from agentForDomainMail.
bool DKIMHandler::requireAgentDKIM(http::Context& c) {
  if (auto gw = resolver_->ForRole("mail_gateway"); gw && *gw) return true;
  dkimRefuse(c, 503, "no server configured", "Kein Agent-Server konfiguriert");
  return false;
}

std::optional<models::Domain> DKIMHandler::resolveAdminDomain(http::Context& c) {
  auto id = dkimPathID(c);
  if (!id) return std::nullopt;
  Result<models::Domain> d = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (dkimStorableID(*id)) d = db_.find<models::Domain>(*id);
  return dkimDomainOr404(c, std::move(d));
}

// The path id is parsed before the claims are read, so a malformed id gives 400 even to a caller
// who is not signed in.
std::optional<models::Domain> DKIMHandler::resolveCustomerDomain(http::Context& c) {
  auto id = dkimPathID(c);
  if (!id) return std::nullopt;
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) {
    dkimRefuse(c, 401, "not authenticated", "Unauthorized");
    return std::nullopt;
  }
  Result<models::Customer> cust = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (dkimStorableID(claims->UserID)) cust = db_.first<models::Customer>(db::where("user_id = $1", claims->UserID));
  if (!cust) {
    if (cust.error().is(db::kNotFound)) dkimRefuse(c, 404, "customer not found", "Not Found");
    else dkimRefuse(c, 500, "internal server error", "Internal Server Error");
    return std::nullopt;
  }
  Result<models::Domain> d = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  // The customer condition sits in the query, so a foreign domain gives the same 404 as a missing
  // one.
  if (dkimStorableID(*id)) d = db_.first<models::Domain>(db::where("id = $1 AND customer_id = $2", *id, cust->ID));
  return dkimDomainOr404(c, std::move(d));
}

// Covers two failures: an error from the resolver, and a successful result that holds a null
// client. Both are logged and answered with 500, so a caller that gets nullptr just returns.
agent::ClientPtr DKIMHandler::agentForDomainMail(http::Context& c, std::uint64_t domainID) {
  auto client = resolver_->ForDomainMail(domainID);
  if (client && *client) return std::move(*client);
  std::string err = client ? std::string("no mail agent") : client.error().msg;
  log::error("failed to resolve mail agent for domain", {{"error", err}, {"domain_id", domainID}});
  dkimRefuse(c, 500, err, "Server nicht erreichbar");
  return nullptr;
}

void DKIMHandler::generateDKIM(http::Context& c, const models::Domain& d) {
  dkimGenerateRequest req;
  (void)http::bindJSON(c, req);  // a missing or unreadable body means no selector
  // " s1 " becomes "s1", and a selector of blanks alone falls back to "mail". The check comes
  // after trimming, so it sees exactly the text that the agent receives.
  std::string selector(trimSpace(req.Selector));
  if (selector.empty()) selector = "mail";
  if (!dkimSelectorOr400(c, selector)) return;
  std::string name = dkimDomainName(d.Name);
  auto client = agentForDomainMail(c, d.ID);
  if (!client) return;
  auto key = client->GenerateDKIMKey(c.Request().cancel, name, selector);
  if (!key) {
    log::error("dkim key generation failed", {{"error", key.error()}, {"domain", name}});
    return dkimRefuse(c, 500, "agent: " + key.error().msg, "DKIM-Schlüssel konnte nicht generiert werden");
  }
  boost::json::object data;
  data.reserve(5);
  data.emplace("domain", name);
  data.emplace("domain_id", d.ID);
  // Taken from the agent's answer, not from the request, so that the selector and dkim_name
  // describe the key that was made.
  data.emplace("selector", key->Selector);
  data.emplace("dns_record", key->DNSRecord);
  // Selector "mail" and domain "a.test" give "mail._domainkey.a.test.". The final dot marks the
  // name as absolute, so a DNS zone does not append its own name again.
  data.emplace("dkim_name", key->Selector + "._domainkey." + name + ".");
  http::Success(c, 201, std::move(data), "DKIM-Schlüssel erfolgreich generiert");
}

void DKIMHandler::getDKIMRecords(http::Context& c, const models::Domain& d) {
  std::string selector = c.Query("selector");  // as given, not trimmed
  if (selector.empty()) selector = "mail";
  if (!dkimSelectorOr400(c, selector)) return;
  std::string name = dkimDomainName(d.Name);
  auto client = agentForDomainMail(c, d.ID);
  if (!client) return;
  // Stays null when the agent returns no key, whatever the reason. That is not an error here: the
  // SPF and DMARC suggestions are still answered with 200.
  boost::json::value dkim = nullptr;
  if (auto key = client->GetDKIMKey(c.Request().cancel, name, selector)) dkim = key->DNSRecord;
  boost::json::object data;
  data.reserve(9);
  data.emplace("domain", name);
  data.emplace("domain_id", d.ID);
  data.emplace("selector", selector);
  // This and the DMARC value are suggestions composed here, not read from DNS. "mx a" admits the
  // domain's own mail and address hosts, and "~all" marks other senders as a soft failure.
  data.emplace("spf_record", "v=spf1 mx a ~all");
  data.emplace("dkim_record", std::move(dkim));
  data.emplace("dmarc_record", "v=DMARC1; p=quarantine; rua=mailto:dmarc@" + name + "; fo=1");
  data.emplace("spf_name", name + ".");
  data.emplace("dkim_name", selector + "._domainkey." + name + ".");
  data.emplace("dmarc_name", "_dmarc." + name + ".");
  http::Success(c, 200, std::move(data), "OK");
}

void DKIMHandler::AdminGetDKIMRecords(http::Context& c) {
  if (!requireAgentDKIM(c)) return;
  // There is no else branch, because an empty result means that the resolver has already answered.
  // The other three routes rely on the same rule.
  if (auto d = resolveAdminDomain(c)) getDKIMRecords(c, *d);
}
void DKIMHandler::AdminGenerateDKIM(http::Context& c) {
  if (!requireAgentDKIM(c)) return;
  if (auto d = resolveAdminDomain(c)) generateDKIM(c, *d);
}
void DKIMHandler::CustomerGetDKIMRecords(http::Context& c) {
  if (!requireAgentDKIM(c)) return;
  // getDKIMRecords and generateDKIM do not check ownership, so customer routes must obtain the
  // domain through resolveCustomerDomain.
  if (auto d = resolveCustomerDomain(c)) getDKIMRecords(c, *d);
}
void DKIMHandler::CustomerGenerateDKIM(http::Context& c) {
  if (!requireAgentDKIM(c)) return;
  if (auto d = resolveCustomerDomain(c)) generateDKIM(c, *d);
}

}  // namespace hd::handlers
