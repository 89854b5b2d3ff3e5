/*
 * Serves reading, replacing and deleting one domain's spam filter settings, for administrators and
 * for customers. Each public handler first resolves the domain through adminDomain or
 * verifyDomainOwnership; an empty result ends the request there, otherwise get, update or remove
 * does the shared work. Changes go to the mail gateway first, when one is found, and touch the
 * database only after it accepted them. Sender lists and thresholds are checked and normalised
 * before either side sees them, so both receive the same values.
 */
#include "handlers/spam_settings/spam_settings.hpp"

#include <cmath>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "agent/client.hpp"
#include "agent/refusal.hpp"
#include "agent/value_kinds.hpp"
#include "core/log.hpp"
#include "core/mail_address.hpp"
#include "core/text.hpp"
#include "db/record.hpp"
#include "handlers/common/validators.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"

namespace hd::handlers {
namespace {

// Answers with an error code and no message text. The two gateway failures call http::Failure
// directly because they carry a text for the user.
void spamRefuse(http::Context& c, int status, std::string_view error) { http::Failure(c, status, error, ""); }

// Database ids are signed 64-bit, so 9223372036854775807 passes and 9223372036854775808 does not.
// Callers test this before binding an id to a query and treat a larger one as a row that does not
// exist.
bool spamStorableID(std::uint64_t id) { return id <= static_cast<std::uint64_t>(INT64_MAX); }

constexpr std::size_t kSpamMaxSenders = 1000;
constexpr double kSpamMaxThreshold = 1000;

// One sender of a list as the gateway reads it: an address, "@domain" or "*@domain", the domain
// by the panel's rule in its ASCII form (an international one as IDNA writes it, which is how
// senders arrive); nullopt for anything else.
std::optional<std::string> spamSender(std::string_view e) {
  // The last "@" splits the entry, so any earlier one stays in the local part and has to pass the
  // address check below.
  const auto at = e.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto domain = hostNameASCII(e.substr(at + 1));
  if (!domain || !isDomainValid(*domain)) return std::nullopt;
  std::string out = std::string(e.substr(0, at + 1)) + *domain;
  const auto local = e.substr(0, at);
  // An empty or "*" local part stands for the whole domain and needs no address check:
  // "*@example.com" splits into "*" and "example.com" and is accepted at once. Other entries are
  // checked as a full address with the domain already in ASCII form.
  if (local.empty() || local == "*" || isValidEmailAddress(out)) return out;
  return std::nullopt;
}

// The lists go into the shared gateway's filter configuration, so only the entries it is
// meant to hold reach it: comma-separated senders, ASCII blanks around them dropped, at most 1,000.
// The stored and sent form is the entries joined by ",", which the agent's kind of it takes
// (no blank or line break inside an entry).
std::optional<std::string> spamSenderList(std::string_view s) {
  std::string out;
  std::size_t n = 0;
  std::size_t i = 0;
  while (i <= s.size()) {
    auto comma = s.find(',', i);
    std::string_view e = trimASCIISpace(s.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
    if (!e.empty()) {
      // The counter rises before the comparison, so entry 1,000 is still parsed and entry 1,001
      // refuses the list without being parsed.
      auto sender = ++n > kSpamMaxSenders ? std::nullopt : spamSender(e);
      if (!sender) return std::nullopt;
      if (!out.empty()) out += ',';
      out += *sender;
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma this equals s.size(), where substr still yields an empty view; that
    // last round adds nothing and leaves through the break.
    i = comma + 1;
  }
  // The joined text is held to the agent's own rule as well, so a list it would refuse ends as a
  // 400 here, before any call to the gateway.
  if (agent::refuseValue(agent::kind::senderList, out)) return std::nullopt;
  return out;
}

// The gateway's answer that it holds no settings of the domain: nothing there to remove.
bool spamNothingOnGateway(const Error& e) {
  auto refusal = agent::refusalOf(e);
  return refusal && refusal->status == 404;
}

// Both bounds are included: -1000 and 1000 pass, 1000.5, NaN and the infinities do not.
bool spamThresholdValid(double v) { return std::isfinite(v) && v >= -kSpamMaxThreshold && v <= kSpamMaxThreshold; }

}  // namespace

bool hasPermission(db::DB& db, std::uint64_t customerID, std::string_view key) {
  if (!spamStorableID(customerID)) return false;
  // Only the first active subscription decides. With active subscriptions 4 and 9, a permission
  // granted by the package of 9 alone does not count.
  auto sub = db.first<models::Subscription>(
      db::where("customer_id = $1 AND status = $2", customerID, std::string("active")).orderBy("id"));
  if (!sub || sub->PackageID == 0) return false;
  auto pkg = db.find<models::Package>(sub->PackageID);
  return pkg && pkg->HasPermission(key);
}

std::optional<models::Domain> SpamSettingsHandler::adminDomain(http::Context& c) {
  auto id = http::parseIDParam(c, "domain_id");
  if (!id) return std::nullopt;
  // Starting as "not found" lets an id too large for the database take the same 404 path as a
  // missing row, without a query.
  Result<models::Domain> d = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (spamStorableID(*id)) d = db_.find<models::Domain>(*id);
  if (d) return std::move(*d);
  if (d.error().is(db::kNotFound)) {
    spamRefuse(c, 404, "domain not found");
  } else {
    log::error("failed to find domain", {{"error", d.error()}, {"domain_id", *id}});
    spamRefuse(c, 500, "internal error");
  }
  return std::nullopt;
}

// The order of checks decides the answer: 401 without claims, 404 without a customer record, 404
// for a domain that is missing or belongs to someone else, and 403 last. A customer therefore
// cannot tell another's domain from one that does not exist.
std::optional<models::Domain> SpamSettingsHandler::verifyDomainOwnership(http::Context& c) {
  auto id = http::parseIDParam(c, "domain_id");
  if (!id) return std::nullopt;
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) {
    spamRefuse(c, 401, "not authenticated");
    return std::nullopt;
  }
  Result<models::Customer> cust = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (spamStorableID(claims->UserID)) cust = db_.first<models::Customer>(db::where("user_id = $1", claims->UserID));
  if (!cust) {
    if (cust.error().is(db::kNotFound)) {
      spamRefuse(c, 404, "customer not found");
    } else {
      log::error("failed to resolve customer", {{"error", cust.error()}, {"user_id", claims->UserID}});
      spamRefuse(c, 500, "internal error");
    }
    return std::nullopt;
  }
  Result<models::Domain> d = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (spamStorableID(*id)) d = db_.first<models::Domain>(db::where("id = $1 AND customer_id = $2", *id, cust->ID));
  if (!d) {
    if (d.error().is(db::kNotFound)) {
      spamRefuse(c, 404, "domain not found");
    } else {
      log::error("failed to find domain", {{"error", d.error()}, {"domain_id", *id}});
      spamRefuse(c, 500, "internal error");
    }
    return std::nullopt;
  }
  if (!hasPermission(db_, cust->ID, "perm_manage_spam_filter")) {
    spamRefuse(c, 403, "spam filter management not permitted");
    return std::nullopt;
  }
  return std::move(*d);
}

void SpamSettingsHandler::get(http::Context& c, const models::Domain& d) {
  auto row = db_.first<models::DomainSpamSettings>(db::where("domain_id = $1", d.ID));
  // A missing row is a normal state and falls through to the defaults; other database errors end
  // in a 500.
  if (!row && !row.error().is(db::kNotFound)) {
    log::error("failed to load spam settings", {{"error", row.error()}, {"domain_id", d.ID}});
    return spamRefuse(c, 500, "internal error");
  }
  models::DomainSpamSettings s;  // the defaults, not stored
  if (row) s = std::move(*row);
  s.DomainID = d.ID;
  s.DomainName = d.Name;
  http::Success(c, 200, db::toJSON(s), "");
}

void SpamSettingsHandler::update(http::Context& c, const models::Domain& d) {
  // Every PUT replaces all seven values: an absent key counts as zero, empty or false.
  models::DomainSpamSettings in;
  // The model's defaults, which get returns while no row exists, must not stand in for keys the
  // body leaves out.
  in.RejectThreshold = in.GreylistThreshold = in.AddHeaderThreshold = 0;
  in.GreylistEnabled = false;
  boost::json::value body;
  if (auto st = http::binding::parseBody(c.Body(), body); !st) return spamRefuse(c, 400, st.error().msg);
  if (auto st = db::bindJSON(in, body); !st) return spamRefuse(c, 400, st.error().msg);
  // Both lists are parsed before either is written back, and the normalised text replaces the
  // input, so the gateway request and the row below carry identical strings.
  auto whitelist = spamSenderList(in.WhitelistSenders);
  auto blacklist = spamSenderList(in.BlacklistSenders);
  if (!whitelist || !blacklist) return spamRefuse(c, 400, "invalid sender list");
  in.WhitelistSenders = std::move(*whitelist);
  in.BlacklistSenders = std::move(*blacklist);
  for (double v : {in.RejectThreshold, in.GreylistThreshold, in.AddHeaderThreshold})
    if (!spamThresholdValid(v)) return spamRefuse(c, 400, "invalid threshold");

  // The gateway first: a set it did not take is not stored, so the answer and a following GET
  // say what the gateway applies. Without a gateway there is nothing to push to.
  if (auto gw = resolver_->ForRole("mail_gateway"); gw && *gw) {
    agent::DomainSpamSettingsRequest req;
    req.Domain = d.Name;
    req.RejectThreshold = in.RejectThreshold;
    req.GreylistThreshold = in.GreylistThreshold;
    req.AddHeaderThreshold = in.AddHeaderThreshold;
    req.WhitelistSenders = in.WhitelistSenders;
    req.BlacklistSenders = in.BlacklistSenders;
    req.GreylistEnabled = in.GreylistEnabled;
    req.UpstreamAntispam = in.UpstreamAntispam;
    // A refusal or failed call returns here with 502 and the agent's message, before the database
    // is read or written.
    if (auto st = (*gw)->SetDomainSpamSettings(c.Request().cancel, req); !st) {
      log::error("failed to push spam settings to agent", {{"error", st.error()}, {"domain", d.Name}});
      return http::Failure(c, 502, st.error().msg, "Spam-Einstellungen konnten nicht übertragen werden");
    }
  }

  auto existing = db_.first<models::DomainSpamSettings>(db::where("domain_id = $1", d.ID));
  if (!existing && !existing.error().is(db::kNotFound)) {
    log::error("failed to query spam settings", {{"error", existing.error()}, {"domain_id", d.ID}});
    return spamRefuse(c, 500, "internal error");
  }
  // An existing row keeps its identity and takes on new settings. Only the seven values are copied
  // from the body, and the domain id comes from the resolved domain, so an id sent in the body
  // cannot redirect the write.
  models::DomainSpamSettings row = existing ? std::move(*existing) : models::DomainSpamSettings{};
  row.DomainID = d.ID;
  row.RejectThreshold = in.RejectThreshold;
  row.GreylistThreshold = in.GreylistThreshold;
  row.AddHeaderThreshold = in.AddHeaderThreshold;
  row.WhitelistSenders = in.WhitelistSenders;
  row.BlacklistSenders = in.BlacklistSenders;
  row.GreylistEnabled = in.GreylistEnabled;
  row.UpstreamAntispam = in.UpstreamAntispam;
  // Moving the row out above does not change whether the result holds a value, so this still tells
  // update from insert.
  if (existing) {
    if (auto st = db_.update(row); !st) {
      // Gone with its domain since it was read.
      if (st.error().is(db::kNotFound)) return spamRefuse(c, 404, "domain not found");
      log::error("failed to update spam settings", {{"error", st.error()}, {"domain_id", d.ID}});
      return spamRefuse(c, 500, "failed to save settings");
    }
  } else if (auto st = db_.insert(row); !st) {
    log::error("failed to create spam settings", {{"error", st.error()}, {"domain_id", d.ID}});
    return spamRefuse(c, 500, "failed to save settings");
  }
  http::Success(c, 200, nullptr, "Spam-Einstellungen gespeichert");
}

void SpamSettingsHandler::remove(http::Context& c, const models::Domain& d) {
  // As for a change: the row goes once the gateway no longer applies the settings.
  if (auto gw = resolver_->ForRole("mail_gateway"); gw && *gw) {
    // A 404 from the gateway counts as removed, so a deletion can be repeated after the gateway
    // part succeeded and the database part failed.
    if (auto st = (*gw)->DeleteDomainSpamSettings(c.Request().cancel, d.Name); !st && !spamNothingOnGateway(st.error())) {
      log::error("failed to remove spam settings from agent", {{"error", st.error()}, {"domain", d.Name}});
      return http::Failure(c, 502, st.error().msg, "Spam-Einstellungen konnten nicht entfernt werden");
    }
  }
  // Deleting no row is a success too, so a domain without stored settings gets the same answer.
  // Later reads return the defaults.
  if (auto st = db_.exec("DELETE FROM domain_spam_settings WHERE domain_id = $1", {d.ID}); !st) {
    log::error("failed to delete spam settings", {{"error", st.error()}, {"domain_id", d.ID}});
    return spamRefuse(c, 500, "failed to delete settings");
  }
  http::Success(c, 200, nullptr, "Spam-Einstellungen entfernt");
}

// The administrator handlers check only that the domain exists; who may call them has to be
// settled before they run.
void SpamSettingsHandler::AdminGet(http::Context& c) {
  if (auto d = adminDomain(c)) get(c, *d);
}
void SpamSettingsHandler::AdminUpdate(http::Context& c) {
  if (auto d = adminDomain(c)) update(c, *d);
}
void SpamSettingsHandler::AdminDelete(http::Context& c) {
  if (auto d = adminDomain(c)) remove(c, *d);
}
// The customer handlers go through ownership and permission on every call, for reading as well as
// for changes.
void SpamSettingsHandler::CustomerGet(http::Context& c) {
  if (auto d = verifyDomainOwnership(c)) get(c, *d);
}
void SpamSettingsHandler::CustomerUpdate(http::Context& c) {
  if (auto d = verifyDomainOwnership(c)) update(c, *d);
}
void SpamSettingsHandler::CustomerDelete(http::Context& c) {
  if (auto d = verifyDomainOwnership(c)) remove(c, *d);
}

}  // namespace hd::handlers
