/*
 * Decides whether a server may take or lose a role, and carries an accepted change out to its
 * agent. The two checks work by counting rows and change nothing; refusing the request is left to
 * their caller. A count that fails is treated like zero, so a database error does not block a
 * change here. The checks belong before the server row is written and startServerRoleChange after
 * it, since its background task looks up the agent and reads the sites from the database when it
 * runs.
 */
#include "handlers/settings/server_roles.hpp"

#include <algorithm>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/site_config.hpp"

namespace hd::handlers {

namespace {

bool serverRolesHas(const std::vector<std::string>& roles, std::string_view r) {
  return std::find(roles.begin(), roles.end(), r) != roles.end();
}

// Runs a query whose first column of the first row is the count. A failed query and an empty
// result both give 0, which the callers read as nothing in use.
std::int64_t serverRolesCount(db::Session& db, const std::string& sql, const db::Params& params) {
  auto res = db.query(sql, params);
  if (!res || res->empty()) return 0;
  return (*res)[0][0].as<std::int64_t>();
}

std::int64_t serverRolesSubscriptions(db::Session& db, std::uint64_t id) {
  auto n = db.count<models::Subscription>(db::where("server_id = $1", id));
  return n ? *n : 0;
}

// Counts mailboxes through their subscription, whether it names this server as its mail server or
// as its main one. A subscription naming it in both columns still counts each mailbox once,
// because the two conditions are joined by OR.
std::int64_t serverRolesMailboxes(db::Session& db, std::uint64_t id) {
  return serverRolesCount(db,
                          "SELECT count(*) FROM mailboxes JOIN subscriptions ON subscriptions.id = mailboxes.subscription_id "
                          "WHERE subscriptions.mail_server_id = $1 OR subscriptions.server_id = $2",
                          {db::toValue(id), db::toValue(id)});
}

}  // namespace

bool mailGatewayTaken(db::Session& db, std::string_view roles, std::uint64_t exceptID) {
  // The whole text "standalone" counts, a "standalone" beside other roles does not.
  models::Server probe;
  // The probe is never stored; it exists so that the text is split by the model's own RoleList.
  probe.Roles = std::string(roles);
  // A role text that does not claim the gateway ends here without a query.
  if (!serverRolesHas(probe.RoleList(), "mail_gateway") && roles != "standalone") return false;
  // serverRolesSQL(1) takes the first placeholder, so the values must stay in this order: role
  // array, "standalone", active, excluded id.
  auto n = db.count<models::Server>(
      db::where("(" + models::serverRolesSQL(1) + " OR roles = $2) AND active = $3 AND id != $4",
                db::textArray({"mail_gateway"}), "standalone", true, exceptID));
  return n && *n > 0;
}

// Looks at each old role that the new list lacks and counts what depends on it. For example, going
// from standalone to web and dns skips the subscription check, as web remains, but warns if the
// server has mailboxes, as neither mail role is there.
std::vector<std::string> roleRemovalWarnings(db::Session& db, std::uint64_t id, const std::vector<std::string>& oldRoles,
                                             const std::vector<std::string>& newRoles) {
  std::vector<std::string> out;
  // A new list with standalone in it yields no warnings, whatever else was dropped.
  if (serverRolesHas(newRoles, "standalone")) return out;
  for (const auto& role : oldRoles) {
    if (serverRolesHas(newRoles, role)) continue;
    if (role == "web") {
      if (auto n = serverRolesSubscriptions(db, id); n > 0)
        out.push_back(fmt::format("{} Subscriptions (Websites, Datenbanken, FTP) nutzen diesen Server", n));
    } else if (role == "dns") {
      // Zones are counted over the whole installation, not per server.
      auto n = db.count<models::DNSZone>();
      if (n && *n > 0) out.push_back(fmt::format("{} DNS-Zonen würden nicht mehr aufgelöst", *n));
    } else if (role == "mail_storage") {
      if (auto n = serverRolesMailboxes(db, id); n > 0)
        out.push_back(fmt::format("{} Mailboxen sind auf diesem Server gespeichert", n));
    } else if (role == "mail_gateway") {
      // Dropping the gateway blocks only if no other active server is a gateway or standalone and
      // at least one mailbox exists.
      auto others = db.count<models::Server>(db::where("id != $1 AND active = $2 AND " + models::serverRolesSQL(3), id,
                                                       true, db::textArray({"mail_gateway", "standalone"})));
      if (others && *others == 0) {
        auto n = db.count<models::Mailbox>();
        if (n && *n > 0)
          out.push_back(fmt::format("Mail-Gateway bedient {} Mailboxen und kein anderer Server hat diese Rolle", *n));
      }
    } else if (role == "standalone") {
      if (!serverRolesHas(newRoles, "web")) {
        if (auto n = serverRolesSubscriptions(db, id); n > 0)
          out.push_back(fmt::format("{} Subscriptions nutzen diesen Server — Rolle 'web' wird benötigt", n));
      }
      if (!serverRolesHas(newRoles, "mail_storage") && !serverRolesHas(newRoles, "mail_gateway")) {
        if (auto n = serverRolesMailboxes(db, id); n > 0)
          out.push_back(fmt::format("{} Mailboxen auf diesem Server — Mail-Rolle wird benötigt", n));
      }
    }
  }
  return out;
}

void startServerRoleChange(db::DB db, agent::ResolverPtr resolver, serverRoleChange ch) {
  // The task owns its copies, because the request that started it may be finished before it runs.
  auto task = [db = std::move(db), resolver = std::move(resolver), ch = std::move(ch)]() mutable {
    auto client = resolver->ForServer(ch.serverID);
    if (!client) {
      log::warn("failed to resolve agent for apply-roles", {{"server_id", ch.serverID}, {"error", client.error()}});
      return;
    }
    // A fresh token, not tied to the request, so the end of the request does not cancel the work.
    const CancelToken bg;
    if (auto res = (*client)->ApplyRoles(bg, ch.roles, ch.newWebserver, ch.mailHostname); !res)
      log::warn("apply-roles failed", {{"server_id", ch.serverID}, {"error", res.error()}});
    else
      log::info("apply-roles completed", {{"server_id", ch.serverID}, {"result", boost::json::serialize(*res)}});
    // A failed ApplyRoles is logged but does not stop here; the sites are still re-sent if the web
    // server differs.
    if (ch.oldWebserver == ch.newWebserver) return;

    log::info("webserver changed — reconfiguring all sites",
              {{"server_id", ch.serverID}, {"old", ch.oldWebserver}, {"new", ch.newWebserver}});
    auto sites = db.queryRecords<models::Site>(
        "SELECT * FROM sites WHERE server_id = $1 AND active = $2 ORDER BY id",
        {db::toValue(ch.serverID), db::toValue(true)});
    if (!sites) {
      log::warn("failed to reconfigure site after webserver change", {{"server_id", ch.serverID}, {"error", sites.error()}});
      return;
    }
    for (const auto& site : *sites) {
      // The full re-send: a reduced request would switch the WAF off and drop aliases and
      // access lists on the way to the new web server.
      auto req = services::buildSiteReconfigureRequest(db, site);
      if (req.PHPHandler.empty()) req.PHPHandler = "apache";
      // One failing site is logged and the loop goes on with the next.
      if (auto st = (*client)->ReconfigureSite(bg, site.LinuxUsername, req); !st)
        log::warn("failed to reconfigure site after webserver change",
                  {{"site_id", site.ID}, {"domain", site.Domain}, {"error", st.error()}});
      else
        log::info("site reconfigured for new webserver",
                  {{"site_id", site.ID}, {"domain", site.Domain}, {"webserver", ch.newWebserver}});
    }
  };
  if (!backgroundPool().submit(std::move(task))) log::warn("background task refused: shutting down");
}

}  // namespace hd::handlers
