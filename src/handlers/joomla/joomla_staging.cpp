// Joomla staging copies: clone, list, delete, push to live. Clone and push run on the
// installers' detached pool under the process's stop token with their own deadlines (120 s,
// 180 s), so a caller who hangs up never leaves an unrecorded copy or a push cut half-way.
#include <chrono>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "agent/recoverable.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "db/pool.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/installer/auto_database.hpp"
#include "handlers/installer/install_rules.hpp"
#include "handlers/installer/staging_target.hpp"
#include "handlers/joomla/joomla_op.hpp"
#include "services/claim.hpp"
#include "services/pending_create.hpp"

namespace hd::handlers {

struct joomlaCloneRequest {
  std::string TargetURL;
};
HD_BINDING(joomlaCloneRequest, (TargetURL, "target_url", "required"))

struct joomlaDeleteStagingRequest {
  std::uint64_t StagingID = 0;
};
HD_BINDING(joomlaDeleteStagingRequest, (StagingID, "staging_id", "required"))

struct joomlaPushRequest {
  bool SyncFiles = false;
  bool SyncDB = false;
};
HD_BINDING(joomlaPushRequest, (SyncFiles, "sync_files", ""), (SyncDB, "sync_db", ""))

namespace {

constexpr auto kCloneDeadline = std::chrono::seconds(120);
constexpr auto kPushDeadline = std::chrono::seconds(180);

std::string cloneAnswerText(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string stagingParentDir(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  auto slash = root.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(root.substr(0, slash));
}

struct CloneOutcome {
  int status = 0;  // 0: recorded
  std::string error, message;
  boost::json::object data;
};

}  // namespace

std::string joomlaStagingDomain(std::string_view targetURL) { return stagingTargetHost(targetURL); }

services::PendingKind joomlaClonePendingKind() {
  return services::pendingKind<models::JoomlaInstallation>(
      services::kPendingJoomlaClone,
      [](db::DB db, agent::Resolver& resolver, const models::PendingCreate& rec, const CancelToken& t) -> Status {
        // The copy's target as recorded before the copy; the site's user owns it. A row or
        // site deleted meanwhile took the copy along.
        auto row = db.find<models::JoomlaInstallation>(rec.RowID);
        if (!row) return row.error().is(db::kNotFound) ? ok() : Status(std::unexpected(row.error()));
        auto site = db.find<models::Site>(row->SiteID);
        if (!site) return site.error().is(db::kNotFound) ? ok() : Status(std::unexpected(site.error()));
        auto client = resolver.ForServer(site->ServerID);
        if (!client) return client.error().is(db::kNotFound) ? ok() : Status(std::unexpected(client.error()));
        return (*client)->JoomlaDeleteStaging(t, rec.Name, row->StagingDBName, row->StagingNginxConfig,
                                              site->LinuxUsername);
      });
}

void JoomlaHandler::handleJoomlaClone(http::Context& c, std::uint64_t customerID) {
  auto t = openJoomlaTarget(*this, c, customerID);
  if (!t) return;
  joomlaCloneRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, kJoomlaBadRequest);
  const auto at = t->at();
  // No live name, no other copy's host and no other owner's name of the site's customer, on
  // the administrators' route too; held until the copy's row is written.
  auto stagingTarget = checkStagingTarget(c, db_, req.TargetURL, t->l.rec.CustomerID);
  if (!stagingTarget) return;
  const std::string domain = stagingTarget->host;
  std::string phpVersion;
  if (auto s = db_.find<models::Site>(t->site.ID)) phpVersion = s->PHPVersion;

  // A directory of its own beside the copied root.
  auto dirName = newStagingDirName(hd::now());
  if (!dirName) return http::Failure(c, 500, dirName.error().msg, "Staging-Erstellung fehlgeschlagen");
  const std::string parent = stagingParentDir(at.DocumentRoot);
  const std::string target = fmt::format("{}/{}", parent == "/" ? "" : parent, *dirName);
  const agent::JoomlaCloneRequest body{at, target, req.TargetURL, domain, phpVersion};
  const auto& live = t->l.rec;
  auto work = [&](const CancelToken& stop) {
    // The copy's row holds the host, "installing", with its target recorded before the copy
    // starts (services/pending_create.hpp): the ownership question is asked again under the
    // host's claim in a short transaction, the copy runs with nothing held, and a server
    // killed meanwhile leaves the pair for the settle, which removes the copy and the row.
    CloneOutcome out;
    models::JoomlaInstallation copy;
    copy.SiteID = live.SiteID;
    copy.SubscriptionID = live.SubscriptionID;
    copy.CustomerID = live.CustomerID;
    copy.JoomlaPath = "/";
    copy.SiteTitle = live.SiteTitle + " (Staging)";
    copy.AdminUser = live.AdminUser;
    copy.AdminEmail = live.AdminEmail;
    copy.Status = "installing";
    copy.StagingOfID = live.ID;
    copy.StagingPath = target;
    copy.StagingDomain = domain;
    services::PendingRow pending(services::kPendingJoomlaClone, t->site.ServerID, target, domain,
                                 kCloneDeadline + services::pendingCreateSettle());
    services::Claim claim;
    claim.name(domain);
    auto st = claim.run(db_, [&](db::Tx& tx) -> Status {
      auto taken = stagingTargetTaken(tx, domain, live.CustomerID);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) {
        out = CloneOutcome{409, "domain already in use", "Diese Domain ist bereits vergeben", {}};
        return std::unexpected(services::claimAnswered());
      }
      if (auto st = tx.insert(copy); !st) return st;
      return pending.hold(tx, copy);
    });
    if (!st) {
      if (st.error().is(services::kClaimAnswered)) return out;
      if (st.error().is(db::kDuplicateKey))
        return CloneOutcome{409, "domain already in use", "Diese Domain ist bereits vergeben", {}};
      log::error("joomla staging clone claim failed", {{"error", st.error().msg}, {"host", domain}});
      return CloneOutcome{500, "db_error", "Staging-Eintrag konnte nicht gespeichert werden", {}};
    }
    // Undone, else a vhost, a directory and a database stay unlisted.
    auto removeCopy = [&] {
      auto undo = CancelToken::none().withTimeout(agent::kShortTimeout);
      auto un = t->agent->JoomlaDeleteStaging(undo, copy.StagingPath, copy.StagingDBName, copy.StagingNginxConfig,
                                              at.LinuxUsername);
      if (!un) log::error("agent JoomlaDeleteStaging failed", {{"staging_path", copy.StagingPath}, {"error", un.error().msg}});
      return bool(un);
    };
    auto made = t->agent->JoomlaClone(stop.withTimeout(kCloneDeadline), body);
    if (!made) {
      log::error("joomla staging clone failed", {{"install_id", live.ID}, {"error", made.error().msg}});
      pending.abandon(db_, agent::mayHaveReached(made.error()) && !removeCopy());
      return CloneOutcome{502, made.error().msg, "Staging-Erstellung fehlgeschlagen", {}};
    }
    // Without its path a record would address the live site: treat it as a failed clone.
    if (cloneAnswerText(*made, "staging_path").empty()) {
      log::error("joomla staging clone failed", {{"install_id", live.ID}, {"error", "agent answer without staging_path"}});
      pending.abandon(db_, !removeCopy());
      return CloneOutcome{502, "agent answer without staging_path", "Staging-Erstellung fehlgeschlagen", {}};
    }
    copy.StagingPath = cloneAnswerText(*made, "staging_path");
    copy.StagingNginxConfig = cloneAnswerText(*made, "nginx_config_path");
    copy.StagingDBName = cloneAnswerText(*made, "staging_db_name");
    copy.SiteURL = cloneAnswerText(*made, "staging_url");
    if (copy.SiteURL.empty()) copy.SiteURL = "https://" + domain;
    copy.Status = "active";
    if (auto done = pending.complete(db_, [&](db::Tx& tx) { return tx.update(copy); }); !done) {
      log::error("failed to create joomla staging install record", {{"error", done.error().msg}});
      pending.abandon(db_, !removeCopy());
      if (done.error().is(db::kNotFound)) return CloneOutcome{404, "not found", std::string(kJoomlaNotFound), {}};
      return CloneOutcome{500, "db_error", "Staging-Eintrag konnte nicht gespeichert werden", {}};
    }
    log::info("joomla staging environment created",
              {{"parent_install_id", live.ID}, {"staging_install_id", copy.ID}, {"staging_domain", domain}});
    out.data = {{"staging_id", copy.ID},
                {"staging_path", copy.StagingPath},
                {"staging_url", copy.SiteURL},
                {"staging_db_name", copy.StagingDBName},
                {"nginx_config_path", copy.StagingNginxConfig}};
    return out;
  };
  RequestScope::release();
  Result<CloneOutcome> done =
      tasks_ ? tasks_->run<CloneOutcome>("joomla clone", work) : Result<CloneOutcome>(work(stop_));
  // No installer thread free in time is the scope's shortage: 503 "busy", not the agent's 502.
  if (!done) {
    const int status = done.error().is(db::kPoolBusy) ? 503 : 502;
    return http::Failure(c, status, done.error().msg, "Staging-Erstellung fehlgeschlagen");
  }
  if (done->status != 0) return http::Failure(c, done->status, done->error, done->message);
  http::Success(c, 201, std::move(done->data), "Staging-Kopie erstellt");
}

void JoomlaHandler::handleJoomlaGetStaging(http::Context& c, std::uint64_t customerID) {
  answerStagingCopies(c, customerID);
}

void JoomlaHandler::handleJoomlaDeleteStaging(http::Context& c, std::uint64_t customerID) {
  auto l = loadInstallByPath(c, customerID);
  if (!l) return;
  // The copy is the body's "staging_id"; the path's last segment is only the route's.
  joomlaDeleteStagingRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, kJoomlaBadRequest);
  removeStagingCopy(c, *l, req.StagingID);
}

void JoomlaHandler::handleJoomlaPushToLive(http::Context& c, std::uint64_t customerID) {
  joomlaPushRequest req;
  auto p = openPushTarget(c, customerID, [&] {
    auto st = http::bindJSON(c, req);
    if (!st) http::Failure(c, 400, st.error().msg, kJoomlaBadRequest);
    return st.has_value();
  });
  if (!p) return;
  const auto& copy = p->copy.rec;
  const auto& live = p->live.rec;
  const InstallSite& site = p->site();
  const auto& agent = p->agent;

  // The side pushed to: a copy of a copy goes back to the copy it came from (its own root
  // and database), a copy of a live installation to the site and its automatic database.
  const std::string liveRoot = installDocumentRoot(live, site);
  std::string productionDB;
  if (live.StagingOfID && !live.StagingPath.empty()) {
    productionDB = live.StagingDBName;
  } else {
    const auto names = autoDatabaseNames(live.CustomerID, "jm", live.SiteID);
    auto row = db_.first<models::Database>(db::where("customer_id = $1 AND name = ANY($2::text[])",
                                                     live.CustomerID, db::textArray(names))
                                               .orderBy("id"));
    if (row) productionDB = row->Name;
    else
      log::warn("could not find production DB record for joomla push-to-live",
                {{"site_id", live.SiteID}, {"prefix", names.front()}, {"error", row.error().msg}});
  }
  if (auto refusal = refusedPushURLs(live.SiteURL, copy.SiteURL))
    return http::Failure(c, 409, *refusal, kInvalidSiteURL);
  const agent::JoomlaPushRequest body{{site.LinuxUsername, liveRoot, live.JoomlaPath},
                                      live.SiteURL,
                                      copy.StagingPath,
                                      copy.SiteURL,
                                      productionDB,
                                      copy.StagingDBName,
                                      req.SyncFiles,
                                      req.SyncDB};
  const auto stagingID = copy.ID, parentID = live.ID;
  auto work = [&](const CancelToken& stop) { return agent->JoomlaPushToLive(stop.withTimeout(kPushDeadline), body); };
  RequestScope::release();
  Result<Result<boost::json::object>> done =
      tasks_ ? tasks_->run<Result<boost::json::object>>("joomla push-to-live", work)
             : Result<Result<boost::json::object>>(work(stop_));
  Result<boost::json::object> pushed = done ? std::move(*done) : Result<boost::json::object>(std::unexpected(done.error()));
  if (!pushed) {
    log::error("joomla push-to-live failed",
               {{"staging_id", stagingID}, {"parent_id", parentID}, {"error", pushed.error().msg}});
    const int status = pushed.error().is(db::kPoolBusy) ? 503 : 502;  // no installer thread in time
    return http::Failure(c, status, pushed.error().msg, "Push to Live fehlgeschlagen");
  }
  log::info("joomla push-to-live completed", {{"staging_id", stagingID}, {"parent_id", parentID}});
  http::Success(c, 200, std::move(*pushed), "Staging erfolgreich auf Live übertragen");
}

}  // namespace hd::handlers
