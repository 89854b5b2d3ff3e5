/*
 * Switches web statistics on and off per subscription, and serves their settings, domain names and
 * HTML reports. Admin routes take the subscription from the path and customer routes through
 * resolveCustomerSubID; both then call the same private method, which trusts the id it gets. The
 * settings live in a WebStatsConfig row that exists only after the first enabling, so each method
 * decides what a missing row means. Reports come from the subscription's agent, which must
 * generate one before it is fetched, and are wrapped as response text without building a JSON
 * tree.
 */
#include "handlers/web_stats/web_stats.hpp"

#include <algorithm>
#include <cctype>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/answer_bound.hpp"
#include "agent/client.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "handlers/common/agent_for_server.hpp"
#include "handlers/common/customer_id.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/quota_check.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"

namespace hd::handlers {
namespace {

void webStatsInternal(http::Context& c) {
  http::Failure(c, 500, "internal server error", "An unexpected error occurred");
}

// Ids above the signed 64-bit maximum cannot be in the database; the loaders below turn them into
// "not found" without sending a query.
bool webStatsStorableID(std::uint64_t id) { return id <= static_cast<std::uint64_t>(INT64_MAX); }

boost::json::object webStatsConfigResponse(const models::WebStatsConfig& w) {
  boost::json::object o;
  o.reserve(7);
  o.emplace("id", w.ID);
  o.emplace("subscription_id", w.SubscriptionID);
  o.emplace("enabled", w.Enabled);
  o.emplace("report_path", w.ReportPath);
  // last_generated is always present in the object and is null until a report has been generated,
  // so clients need not test for the key.
  if (w.LastGenerated) o.emplace("last_generated", formatRFC3339UTC(*w.LastGenerated));
  else o.emplace("last_generated", nullptr);
  o.emplace("created_at", formatRFC3339UTC(w.CreatedAt));
  o.emplace("updated_at", formatRFC3339UTC(w.UpdatedAt));
  return o;
}

Result<models::WebStatsConfig> webStatsLoad(db::DB& d, std::uint64_t subscriptionID) {
  // The error has the same kind as a missing row, so callers handle both in one branch.
  if (!webStatsStorableID(subscriptionID)) return fail(std::string(db::kNotFound), std::string(db::kNotFound));
  return d.first<models::WebStatsConfig>(db::where("subscription_id = $1", subscriptionID));
}

Result<models::Subscription> webStatsSubscription(db::DB& d, std::uint64_t id) {
  if (!webStatsStorableID(id)) return fail(std::string(db::kNotFound), std::string(db::kNotFound));
  return d.find<models::Subscription>(id);
}

// Whether the name is one of the subscription's own: a domain of its sites, one of its
// domains, aliases or subdomains. The agent builds the report from the log of whatever name
// it is given, under the subscription's user.
Result<bool> webStatsOwnsDomain(db::DB& d, std::uint64_t subscriptionID, const std::string& domain) {
  // Names are compared in lower case on both sides, so "Shop.Example.com" matches a stored
  // "shop.example.com". A failed query is returned as an error rather than as false, which lets
  // the caller tell a database fault (500) from a foreign name (404).
  auto r = d.query(
      "SELECT EXISTS (SELECT 1 FROM sites WHERE subscription_id = $1 AND lower(domain) = lower($2)) "
      "OR EXISTS (SELECT 1 FROM domains WHERE subscription_id = $1 AND lower(name) = lower($2)) "
      "OR EXISTS (SELECT 1 FROM domain_aliases WHERE subscription_id = $1 AND lower(name) = lower($2)) "
      "OR EXISTS (SELECT 1 FROM subdomains WHERE subscription_id = $1 AND lower(full_name) = lower($2))",
      {subscriptionID, domain});
  if (!r) return std::unexpected(r.error());
  return !r->empty() && (*r)[0][0].as<bool>();
}

// The whole answer, {"data":{"html": report},...} as text, escaped 64 KiB at a time into
// bytes held beside the report's: together they keep the report's own memory part, and past
// it the text is made from the report's file into a file of its own, with no JSON tree.
Result<agent::AnswerBytes> webStatsReportData(const agent::AnswerBytes& report) {
  constexpr std::size_t kSlice = 64 << 10;
  auto out = agent::AnswerBytes::besides(report);
  // The envelope is written by hand around the escaped report: head, opening of the "html" string,
  // slices, closing quote and brace, tail. The pieces must be appended in this order to form valid
  // JSON.
  if (auto st = out.append(http::SuccessTextHead() + R"({"html":")"); !st) return std::unexpected(st.error());
  std::string slice, escaped;
  // Keeps the result of the last append for the code outside the lambda, because the copy callback
  // can only return true or false.
  Status failed = ok();
  auto escape = [&](bool last) {
    // Never inside a character: its bytes would each read as invalid. The last character
    // of a slice that is not the last waits for the next, whole or not.
    std::size_t end = slice.size();
    if (!last) {
      // Steps back over at most three continuation bytes to find the last character's lead byte. A
      // slice ending in E2 82, the first two bytes of a three-byte character, is cut before E2,
      // and both bytes stay for the next round. A complete four-byte character is held back too,
      // so at most four bytes remain. A slice ending in ASCII is used whole.
      std::size_t p = end;
      while (p > 0 && end - p < 3 && (static_cast<unsigned char>(slice[p - 1]) & 0xC0) == 0x80) --p;
      if (p > 0 && static_cast<unsigned char>(slice[p - 1]) >= 0xC0) end = p - 1;
    }
    escaped.clear();
    hd::json::appendQuoted(escaped, std::string_view(slice).substr(0, end));
    // appendQuoted adds surrounding quotes to each slice; they are cut off because the slices
    // together form one string.
    failed = out.append(std::string_view(escaped).substr(1, escaped.size() - 2));
    // Only the escaped part is removed; a held-back character stays at the front and is completed
    // by the next bytes.
    slice.erase(0, end);
    return bool(failed);
  };
  auto st = report.copyTo([&](std::string_view bytes) {
    while (!bytes.empty()) {
      // Fills the slice up to 64 KiB, whatever the size of the incoming chunk. With 3 bytes held
      // back there is room for 65533 more; a larger chunk goes round the loop again.
      const std::size_t n = std::min(bytes.size(), kSlice - std::min(kSlice, slice.size()));
      slice.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (slice.size() >= kSlice && !escape(false)) return false;
    }
    return true;
  });
  if (!st) return std::unexpected(st.error());
  // The order matters: a failed append during copying must be seen before escape(true) overwrites
  // it. The final call flushes what is left, including a held-back character, even if the slice is
  // empty.
  if (!failed || !escape(true)) return std::unexpected(failed.error());
  if (auto st2 = out.append("\"}" + http::SuccessTextTail("OK")); !st2) return std::unexpected(st2.error());
  return out;
}

}  // namespace

// Picks the subscription for a customer route and checks the package permission on it. nullopt
// means the response has been sent.
std::optional<std::uint64_t> WebStatsHandler::resolveCustomerSubID(http::Context& c) {
  if (!http::GetClaims(c)) {
    http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
    return std::nullopt;
  }
  auto customerID = resolveCustomerID(c, db_);
  if (!customerID) return std::nullopt;
  // The decimal prefix of the value; anything unusable silently means the first subscription.
  std::string q = c.Query("subscription_id");
  std::uint64_t want = 0;
  bool overflow = false;
  for (char ch : q) {
    // Parsing stops at the first non-digit: "12abc" gives 12, while "abc" and an empty value give
    // 0, which counts as no choice.
    if (!std::isdigit(static_cast<unsigned char>(ch))) break;
    // Up to this bound, want * 10 + 9 still fits into 64 bits. The flag stays set once raised, so
    // a wrapped value is never taken for a real id.
    if (want > (UINT64_MAX - 9) / 10) overflow = true;
    want = want * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  std::uint64_t chosen = 0;
  if (want != 0 && !overflow && webStatsStorableID(want)) {
    // The requested subscription counts only if it is active and belongs to this customer.
    // Otherwise chosen stays 0 and the fallback below applies, so a foreign id is never used.
    auto s = db_.first<models::Subscription>(
        db::where("id = $1 AND customer_id = $2 AND status = $3", want, *customerID, std::string("active")));
    if (s) chosen = s->ID;
  }
  if (chosen == 0) chosen = getSubscriptionIDForCustomer(db_, *customerID);
  if (chosen == 0) {
    http::Failure(c, 404, "no_subscription", "Keine aktive Subscription vorhanden");
    return std::nullopt;
  }
  // Every customer route of the statistics is the package's "perm_access_web_stats".
  if (!checkPackagePermission(db_, chosen, "perm_access_web_stats")) {
    http::Failure(c, 403, "permission_denied", "Web-Statistiken sind in Ihrem Paket nicht enthalten");
    return std::nullopt;
  }
  return chosen;
}

// A null client has two meanings, told apart by stop. With stop true, the subscription's own
// server gave no client and the caller must return without answering. With stop false, there is no
// default agent and the caller still has to answer: getDomains sends an empty list, getReport a
// 503.
agent::ClientPtr WebStatsHandler::agentForSubscription(http::Context& c, const models::Subscription& s, bool& stop) {
  stop = false;
  if (s.ServerID && *s.ServerID != 0) {
    auto client = agentForServerID(c, resolver_.get(), *s.ServerID);
    stop = !client;
    return client;
  }
  return resolver_->DefaultClient();
}

void WebStatsHandler::enableStats(http::Context& c, std::uint64_t subscriptionID) {
  // The subscription is checked first so that no settings row is created for one that does not
  // exist.
  auto sub = webStatsSubscription(db_, subscriptionID);
  if (!sub) {
    if (sub.error().is(db::kNotFound))
      return http::Failure(c, 404, "subscription not found", "Subscription nicht gefunden");
    log::error("failed to load subscription for web stats", {{"error", sub.error()}});
    return webStatsInternal(c);
  }
  auto cfg = webStatsLoad(db_, subscriptionID);
  models::WebStatsConfig row;
  if (cfg) {
    row = std::move(*cfg);
    // Only the flag is updated; the report path and generation time of an earlier period are kept.
    if (auto st = db_.updateFields<models::WebStatsConfig>(row.ID, {{"enabled", true}}); !st) {
      log::error("failed to enable web stats", {{"error", st.error()}});
      return webStatsInternal(c);
    }
    // Re-read for the layer's updated_at.
    if (auto fresh = db_.find<models::WebStatsConfig>(row.ID)) row = std::move(*fresh);
  } else if (cfg.error().is(db::kNotFound)) {
    // First enabling: no row exists yet, so one is inserted already switched on.
    row.SubscriptionID = subscriptionID;
    row.Enabled = true;
    if (auto st = db_.insert(row); !st) {
      log::error("failed to create web stats config", {{"error", st.error()}});
      return webStatsInternal(c);
    }
  } else {
    log::error("failed to load web stats config", {{"error", cfg.error()}});
    return webStatsInternal(c);
  }
  // If the re-read failed, row still holds the flag from before the update; setting it makes the
  // answer show the new state.
  row.Enabled = true;
  log::info("web stats enabled", {{"subscription_id", subscriptionID}});
  http::Success(c, 200, webStatsConfigResponse(row), "Web-Statistiken aktiviert");
}

void WebStatsHandler::disableStats(http::Context& c, std::uint64_t subscriptionID) {
  auto cfg = webStatsLoad(db_, subscriptionID);
  if (!cfg) {
    // Without a row the statistics are already off, so disabling succeeds and may be repeated.
    if (cfg.error().is(db::kNotFound)) return http::Success(c, 200, nullptr, "Web-Statistiken deaktiviert");
    log::error("failed to load web stats config", {{"error", cfg.error()}});
    return webStatsInternal(c);
  }
  // The row is kept with enabled = false. getReport therefore tests the flag as well as the row's
  // existence.
  if (auto st = db_.updateFields<models::WebStatsConfig>(cfg->ID, {{"enabled", false}}); !st) {
    log::error("failed to disable web stats", {{"error", st.error()}});
    return webStatsInternal(c);
  }
  log::info("web stats disabled", {{"subscription_id", subscriptionID}});
  http::Success(c, 200, nullptr, "Web-Statistiken deaktiviert");
}

void WebStatsHandler::getConfig(http::Context& c, std::uint64_t subscriptionID) {
  auto cfg = webStatsLoad(db_, subscriptionID);
  if (cfg) return http::Success(c, 200, webStatsConfigResponse(*cfg), "OK");
  if (!cfg.error().is(db::kNotFound)) {
    log::error("failed to load web stats config", {{"error", cfg.error()}});
    return webStatsInternal(c);
  }
  // Without a row the answer is a default configuration carrying the subscription's id. It is not
  // stored, so reading the settings never creates a row.
  models::WebStatsConfig none;
  none.SubscriptionID = subscriptionID;
  http::Success(c, 200, webStatsConfigResponse(none), "OK");
}

void WebStatsHandler::getDomains(http::Context& c, std::uint64_t subscriptionID) {
  auto sub = webStatsSubscription(db_, subscriptionID);
  if (!sub) {
    log::error("failed to load subscription for web stats domains", {{"error", sub.error()}});
    return webStatsInternal(c);
  }
  bool stop = false;
  auto client = agentForSubscription(c, *sub, stop);
  if (stop) return;
  boost::json::array names;
  // The list is best effort: having no default agent, or a failing agent call, gives an empty list
  // with status 200, and only the failed call is logged.
  if (client) {
    if (auto list = client->GetWebStatsDomains(c.Request().cancel, sub->LinuxUsername)) {
      names.reserve(list->size());
      for (auto& n : *list) names.emplace_back(n);
    } else {
      log::warn("GetWebStatsDomains failed", {{"error", list.error()}});
    }
  }
  http::Success(c, 200, std::move(names), "OK");
}

// Checks run from cheap to costly: name syntax, settings, subscription, ownership of the name,
// then the agent. An empty domain skips both name checks and is passed to the agent as it is.
void WebStatsHandler::getReport(http::Context& c, std::uint64_t subscriptionID) {
  std::string domain = c.Query("domain");
  // The name reaches the agent's report paths.
  if (!domain.empty() && !isDomainValid(domain)) return http::Failure(c, 400, "invalid domain", "Ungültige Domain");
  auto cfg = webStatsLoad(db_, subscriptionID);
  if (!cfg) {
    if (cfg.error().is(db::kNotFound))
      return http::Failure(c, 404, "web stats not enabled", "Web-Statistiken sind nicht aktiviert");
    log::error("failed to load web stats config", {{"error", cfg.error()}});
    return webStatsInternal(c);
  }
  if (!cfg->Enabled) return http::Failure(c, 404, "web stats not enabled", "Web-Statistiken sind nicht aktiviert");
  auto sub = webStatsSubscription(db_, subscriptionID);
  if (!sub) {
    log::error("failed to load subscription for web stats report", {{"error", sub.error()}});
    return webStatsInternal(c);
  }
  if (!domain.empty()) {
    auto own = webStatsOwnsDomain(db_, subscriptionID, domain);
    if (!own) {
      log::error("failed to check web stats domain", {{"error", own.error()}});
      return webStatsInternal(c);
    }
    // Valid syntax is not enough: a name outside this subscription ends here, before the agent
    // builds anything.
    if (!*own) return http::Failure(c, 404, "subscription not found", "Subscription nicht gefunden");
  }
  bool stop = false;
  auto client = agentForSubscription(c, *sub, stop);
  if (stop) return;
  if (!client) return http::Failure(c, 503, "no agent configured", "Kein Agent konfiguriert");
  const auto& user = sub->LinuxUsername;
  // Generation comes first, since the fetch below reads the report for the same user and domain.
  // The returned path is only recorded in the settings row; a failure to record it does not stop
  // the report.
  auto path = client->GenerateWebStats(c.Request().cancel, user, domain);
  if (!path) {
    log::error("agent GenerateWebStats failed", {{"error", path.error()}, {"username", user}, {"domain", domain}});
    return http::Failure(c, 502, path.error().msg, "GoAccess-Report konnte nicht generiert werden");
  }
  (void)db_.updateFields<models::WebStatsConfig>(
      cfg->ID, {{"report_path", *path}, {"last_generated", hd::now()}});
  // The report as read is freed once the answer's text is made from it.
  auto data = [&]() -> Result<agent::AnswerBytes> {
    auto html = client->GetWebStatsReport(c.Request().cancel, user, domain);
    if (!html) return std::unexpected(html.error());
    return webStatsReportData(*html);
  }();
  // Covers both a failed fetch and a failure while building the response text; either gives 502,
  // and nothing has been sent before this point.
  if (!data) {
    log::error("agent GetWebStatsReport failed", {{"error", data.error()}, {"username", user}, {"domain", domain}});
    return http::Failure(c, 502, data.error().msg, "Report konnte nicht abgerufen werden");
  }
  // The bytes are already the complete JSON envelope, so they are sent as raw data; http::Success
  // would need the report as a JSON value.
  c.Data(200, http::kSuccessTextType, data->handOn());
}

// The admin routes use the path id as it stands, with no ownership or package check here. An id
// that does not parse ends the request.
void WebStatsHandler::AdminEnable(http::Context& c) {
  if (auto id = http::parseIDParam(c, "id")) enableStats(c, *id);
}
void WebStatsHandler::AdminDisable(http::Context& c) {
  if (auto id = http::parseIDParam(c, "id")) disableStats(c, *id);
}
void WebStatsHandler::AdminGetConfig(http::Context& c) {
  if (auto id = http::parseIDParam(c, "id")) getConfig(c, *id);
}
void WebStatsHandler::AdminGetDomains(http::Context& c) {
  if (auto id = http::parseIDParam(c, "id")) getDomains(c, *id);
}
void WebStatsHandler::AdminGetReport(http::Context& c) {
  if (auto id = http::parseIDParam(c, "id")) getReport(c, *id);
}
// The customer routes pass through resolveCustomerSubID first, so the shared method gets only a
// subscription of the caller whose package includes the statistics.
void WebStatsHandler::CustomerEnable(http::Context& c) {
  if (auto id = resolveCustomerSubID(c)) enableStats(c, *id);
}
void WebStatsHandler::CustomerDisable(http::Context& c) {
  if (auto id = resolveCustomerSubID(c)) disableStats(c, *id);
}
void WebStatsHandler::CustomerGetConfig(http::Context& c) {
  if (auto id = resolveCustomerSubID(c)) getConfig(c, *id);
}
void WebStatsHandler::CustomerGetDomains(http::Context& c) {
  if (auto id = resolveCustomerSubID(c)) getDomains(c, *id);
}
void WebStatsHandler::CustomerGetReport(http::Context& c) {
  if (auto id = resolveCustomerSubID(c)) getReport(c, *id);
}

}  // namespace hd::handlers
