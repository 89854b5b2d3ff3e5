// The repair route: re-sends every selected site's configuration to its agent (making
// relative document roots absolute on the way and correcting WordPress addresses with the
// wrong scheme), or asks every selected server's agent to repair itself.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "handlers/system/system.hpp"
#include "http/envelope.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/site_config.hpp"

namespace hd::handlers {

namespace {

namespace json = boost::json;

// Zero and the empty string mean that the caller named no filter, so an empty body selects every
// active site.
struct repairBody {
  std::uint64_t ServerID = 0;
  std::uint64_t SubscriptionID = 0;
  std::string RepairType;
};

// An unreadable body is no error: what can be read is used, the rest counts as absent.
repairBody readRepairBody(const std::string& body) {
  repairBody b;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return b;
  const auto& o = v.as_object();
  // Boost.JSON stores an ordinary non-negative number as int64 and uses uint64 only above that
  // range, so both kinds are read. A negative number, a fraction or a quoted number gives 0, the
  // same as a missing key: 7 stays 7, while -1 and "7" become 0.
  auto id = [&](std::string_view key) -> std::uint64_t {
    const auto* x = o.if_contains(key);
    if (!x) return 0;
    if (x->is_uint64()) return x->as_uint64();
    if (x->is_int64() && x->as_int64() >= 0) return static_cast<std::uint64_t>(x->as_int64());
    return 0;
  };
  b.ServerID = id("server_id");
  b.SubscriptionID = id("subscription_id");
  if (const auto* t = o.if_contains("repair_type"); t && t->is_string()) b.RepairType = std::string(t->as_string());
  return b;
}

// An empty `err` stands for success: it sets the status to "ok" and leaves the "error" key out.
json::object repairResultJSON(const models::Site& s, const std::string& err) {
  json::object o;
  o["site_id"] = s.ID;
  o["domain"] = s.Domain;
  o["server_id"] = s.ServerID;
  o["status"] = err.empty() ? "ok" : "error";
  if (!err.empty()) o["error"] = err;
  return o;
}

// Installations whose stored address carries the wrong scheme for the domain's certificate
// state: the agent replaces the domain's address in the content, and the row keeps the right
// scheme followed by whatever came after the wrong one (a sub-path install keeps its path).
void repairWordPressURLs(db::DB& db, const agent::Client& client, const CancelToken& cancel, const models::Site& site,
                         const std::string& docRoot) {
  // Staging copies are left out, so only rows without a parent installation are corrected. If the
  // list cannot be read, the addresses stay as they are and the repair goes on.
  auto installs = db.list<models::WordPressInstallation>(
      db::where("site_id = $1 AND staging_of_id IS NULL", site.ID).orderBy("id ASC"));
  if (!installs) return;
  for (const auto& wp : *installs) {
    auto dom = db.first<models::Domain>(db::where("site_id = $1 AND name = $2", site.ID, site.Domain));
    if (!dom) continue;
    const std::string right = dom->SSLEnabled ? "https://" : "http://";
    const std::string wrong = dom->SSLEnabled ? "http://" : "https://";
    if (!wp.SiteURL.starts_with(wrong)) continue;
    agent::WPSearchReplaceRequest req;
    req.LinuxUsername = site.LinuxUsername;
    req.DocumentRoot = docRoot;
    req.WPPath = wp.WPPath;
    // Both addresses end at the domain name, without the sub-path that the stored address may
    // carry.
    req.OldURL = wrong + dom->Name;
    req.NewURL = right + dom->Name;
    // The agent goes first and the row follows only on success. After a failure the row still has
    // the wrong scheme, so the next repair finds the installation again.
    if (auto st = client.WPSearchReplace(cancel, req); !st) {
      log::warn("repair: failed to fix WordPress URL", {{"wp_id", wp.ID}, {"error", st.error()}});
      continue;
    }
    const std::string stored = right + wp.SiteURL.substr(wrong.size());
    (void)db.updateColumns<models::WordPressInstallation>(wp.ID, {{"site_url", stored}});
    log::info("repair: WordPress URL fixed", {{"wp_id", wp.ID}, {"old", wp.SiteURL}, {"new", stored}});
  }
}

}  // namespace

void SystemHandler::RepairSites(http::Context& c) {
  const repairBody body = readRepairBody(c.Body());
  // A system repair looks at the server id only and ignores the subscription id. Any other repair
  // type, including none, goes on to the sites.
  if (body.RepairType == "system") return repairSystem(c, body.ServerID);

  // Each filter pushes its value first and then uses the new size as its placeholder number. A
  // subscription id alone becomes $2; together with a server id it becomes $3. Swapping the two
  // steps would point a condition at the wrong value.
  std::string cond = "active = $1";
  db::Params params{true};
  if (body.ServerID != 0) {
    params.emplace_back(body.ServerID);
    cond += fmt::format(" AND server_id = ${}", params.size());
  }
  if (body.SubscriptionID != 0) {
    params.emplace_back(body.SubscriptionID);
    cond += fmt::format(" AND subscription_id = ${}", params.size());
  }
  db::Query q{cond, params, "id ASC"};
  auto sites = db_.list<models::Site>(q);
  if (!sites || sites->empty())
    return http::Success(c, 200, json::object{{"results", json::array()}, {"repaired", 0}, {"failed", 0}},
                         "Keine Sites gefunden");

  const CancelToken& cancel = c.Request().cancel;
  json::array results;
  // Each pass through the loop raises exactly one of the two counters and adds one result, so
  // together they equal the number of sites.
  std::int64_t repaired = 0, failed = 0;
  for (auto& site : *sites) {
    // Tested per site, so that each one gets its own error entry instead of the whole request
    // being refused, as repairSystem does.
    if (!resolver_) {
      results.emplace_back(repairResultJSON(site, "Kein Agent-Resolver"));
      ++failed;
      continue;
    }
    auto client = resolver_->ForServer(site.ServerID);
    if (!client || !*client) {
      // Two cases end here: the resolver failed and has an error to report, or it succeeded with a
      // null client. Only the first has an error that may be read.
      results.emplace_back(
          repairResultJSON(site, fmt::format("Agent nicht erreichbar: {}", client ? "no client" : client.error().msg)));
      ++failed;
      continue;
    }
    // A relative root becomes absolute and is stored at once, whatever the agent answers.
    std::string docRoot = site.DocumentRoot;
    if (!docRoot.empty() && !docRoot.starts_with('/')) {
      docRoot = services::absoluteDocumentRoot(site.LinuxUsername, docRoot);
      (void)db_.updateColumns<models::Site>(site.ID, {{"document_root", docRoot}});
      // The row in memory has to follow the stored one, because the request below is built from
      // it.
      site.DocumentRoot = docRoot;
    }
    // The full configuration from the stored row, so a repair resets nothing it did not mean to.
    auto req = services::buildSiteReconfigureRequest(db_, site);
    req.DocumentRoot = docRoot;
    // A site with no stored version is sent with 8.4; its row is not changed here.
    req.PHPVersion = site.PHPVersion.empty() ? "8.4" : site.PHPVersion;
    if (auto st = (*client)->ReconfigureSite(cancel, site.LinuxUsername, req); !st) {
      results.emplace_back(repairResultJSON(site, st.error().msg));
      ++failed;
    } else {
      results.emplace_back(repairResultJSON(site, ""));
      ++repaired;
    }
    // Runs whether or not the agent accepted the configuration, and its outcome enters neither the
    // counters nor the results.
    repairWordPressURLs(db_, **client, cancel, site, docRoot);
  }
  log::info("repair completed",
            {{"repaired", repaired}, {"failed", failed}, {"total", static_cast<std::int64_t>(sites->size())}});
  json::object d;
  d["results"] = std::move(results);
  d["repaired"] = repaired;
  d["failed"] = failed;
  http::Success(c, 200, std::move(d), fmt::format("{} repariert, {} fehlgeschlagen", repaired, failed));
}

// Asks each selected active server in id order and reports per server, so one failure does not
// stop the rest. Server id 0 selects all of them.
void SystemHandler::repairSystem(http::Context& c, std::uint64_t serverID) {
  if (!resolver_) return http::Failure(c, 502, "no agent resolver", "");
  auto q = serverID != 0 ? db::where("active = $1 AND id = $2", true, serverID) : db::where("active = $1", true);
  auto servers = db_.list<models::Server>(std::move(q).orderBy("id ASC"));
  // Stays null, with `n` at 0, unless the list comes back with at least one server. `n` counts the
  // servers selected, including those whose repair failed.
  json::value results = nullptr;
  std::size_t n = 0;
  if (servers && !servers->empty()) {
    n = servers->size();
    json::array list;
    for (const auto& s : *servers) {
      json::object e;
      e["server_id"] = s.ID;
      e["server_name"] = s.Name;
      auto client = resolver_->ForServerRow(s);
      if (!client || !*client) {
        e["status"] = "error";
        e["error"] = fmt::format("Agent nicht erreichbar: {}", client ? "no client" : client.error().msg);
      } else if (auto r = (*client)->RepairSystem(c.Request().cancel); !r) {
        e["status"] = "error";
        e["error"] = r.error().msg;
      } else {
        e["status"] = "ok";
        // The "repairs" key appears only when the agent reports something, so an "ok" without it
        // means that nothing was listed as repaired.
        if (!r->empty()) {
          json::array reps;
          for (auto& x : *r) reps.emplace_back(x);
          e["repairs"] = std::move(reps);
        }
      }
      list.emplace_back(std::move(e));
    }
    results = std::move(list);
  }
  http::Success(c, 200, json::object{{"results", std::move(results)}},
                fmt::format("System-Reparatur auf {} Servern durchgeführt", n));
}

}  // namespace hd::handlers
