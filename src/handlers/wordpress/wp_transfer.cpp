// The long WordPress work: migration from an uploaded backup, the database export, and the
// staging copies (clone, list, delete, push to live).
//
// The migration and the export move whole sites' worth of bytes, so neither holds them in
// memory: the backup is spilled by the form reader and streamed to the agent with its exact
// length, the dump is spooled to an unlinked file and answered once whole. The migration,
// the clone and the push change the server for minutes: they run on the installers'
// detached pool (4-hour class under their own deadlines), so a caller who hangs up stops
// none of them halfway; the request waits for them and answers as usual.
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "agent/recoverable.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/installer/install_rules.hpp"
#include "handlers/installer/spooled_export.hpp"
#include "handlers/installer/staging_target.hpp"
#include "handlers/wordpress/wordpress.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "http/exchange.hpp"
#include "http/multipart.hpp"
#include "services/claim.hpp"
#include "services/pending_create.hpp"

namespace hd::handlers {

namespace {

// What a finished migration hands back to the waiting request. With `ok` false only `error`
// carries anything and `result` is default-built; with `ok` true it is the other way round. A
// failure of the pool itself never gets in here, it travels in the Result around this struct.
struct WPMigrateOutcome {
  bool ok = false;
  agent::WPMigrateResult result;
  std::string error;
};

// Everything the migration needs, held by value or by shared pointer, because the work runs on a
// pool thread and must not reach into the request's objects. `file` is kept beside `content` since
// its size and name go to the agent along with the bytes.
struct WPMigrateJob {
  std::uint64_t installID = 0;
  agent::WPDetailsRequest common;
  std::string oldURL, newURL;
  AutoDatabase database;
  std::shared_ptr<http::FormFile> file;
  std::shared_ptr<http::BodyReader> content;
};

// Streams the backup to the agent and then moves the installation's row out of "migrating": to
// "active" with the facts the agent reported, or to "error". handleMigrate sets "migrating" just
// before it queues this job, so each way out of here has to write a final status.
WPMigrateOutcome wpRunMigration(db::DB& db, const agent::Client& client, const WPMigrateJob& job,
                                const CancelToken& stop) {
  auto markError = [&] {
    // A failed status write is only logged: the migration's own error is what the caller should
    // see, and this must not replace it.
    if (auto st = db.updateFields<models::WordPressInstallation>(job.installID, {{"status", "error"}}); !st)
      log::error("failed to mark wordpress installation as error", {{"install_id", job.installID}, {"error", st.error()}});
  };
  try {
    // The agent call pulls the backup in pieces of at most `cap` bytes, so the file is never whole
    // in memory. The lambda holds its own reference to the reader, which keeps it alive for as
    // long as the source exists.
    agent::DataSource source = [content = job.content](char* buf, std::size_t cap) { return content->Read(buf, cap); };
    auto res = client.WPMigrateFromBackup(stop, job.common.LinuxUsername, job.common.DocumentRoot, job.common.WPPath,
                                          job.oldURL, job.newURL, job.database.name, job.database.name,
                                          job.database.password, std::move(source), job.file->size,
                                          job.file->filename);
    if (!res) {
      markError();
      log::error("wordpress migration failed", {{"install_id", job.installID}, {"error", res.error()}});
      return {false, {}, res.error().msg};
    }
    // The site on the server is already migrated here, so a row that can't be updated is logged
    // and the outcome still counts as a success. `site_url` takes the new URL as the caller gave
    // it, not one read back from the agent.
    if (auto st = db.updateFields<models::WordPressInstallation>(job.installID, {{"status", "active"},
                                                                                {"wp_version", res->WPVersion},
                                                                                {"site_title", res->SiteTitle},
                                                                                {"site_url", job.newURL},
                                                                                {"migrated_from", job.oldURL}});
        !st)
      log::error("failed to record wordpress migration", {{"install_id", job.installID}, {"error", st.error()}});
    log::info("wordpress migration completed via panel",
              {{"install_id", job.installID}, {"old_url", job.oldURL}, {"new_url", job.newURL}});
    return {true, std::move(*res), {}};
  } catch (...) {
    markError();  // nothing else would ever end "migrating"
    throw;
  }
}

// The local calendar day of `t` as YYYY-MM-DD.
std::string wpLocalDate(TimePoint t) {
  // localtime_r fills a caller-owned struct, where plain localtime shares one buffer between
  // threads. `tm_year` counts from 1900 and `tm_mon` from 0: 124, 2 and 5 give "2024-03-05".
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace

// Reserves the installation for one long writer at a time; migration and push to live both take
// it, so they exclude each other as well. Null means another job holds it. The returned pointer is
// only a handle: its deleter releases the ID when the last copy goes, and a job that captures a
// copy keeps the reservation even if the request ends first. `this` merely makes the pointer
// non-null and is not used by the deleter.
std::shared_ptr<void> WordPressHandler::claimLiveWriter(std::uint64_t installID) {
  if (!liveWriters_->claim(installID)) return nullptr;
  return std::shared_ptr<void>(static_cast<void*>(this), [w = liveWriters_, installID](void*) { w->release(installID); });
}

// Runs in an order that puts the cheap refusals first: form and URLs, then the file, the writer
// claim, the pool thread, and only then the new database and the "migrating" status. Moving the
// database step up would let a request that is refused later leave a database behind.
void WordPressHandler::handleMigrate(http::Context& c, std::uint64_t customerID) {
  // Declared outside the callback because the callback fills them while openTarget is still
  // running, and the file is taken from `form` afterwards.
  std::optional<http::MultipartForm> form;
  std::string oldURL, newURL;
  // Returns false once the request is answered or its caller is gone; openTarget then yields
  // nothing and handleMigrate stops without a second answer.
  auto t = openTarget(c, customerID, [&](http::Context& c, LoadedWordPress&) {
    RequestScope::release();  // a large backup takes its time to arrive
    http::MultipartOptions opts;
    opts.tempDir = transferTempDir_;
    auto read = http::ReadMultipartForm(c.BodyStream(), c.GetHeader("Content-Type"), opts);
    if (!read) {
      const auto& e = read.error();
      // Over the limit or broken off: the engine answers (413, 400) or the caller is gone.
      if (e.is(http::kBodyTooLarge) || e.is(http::kBodyMalformed) || e.is(http::kBodyIncomplete)) return false;
      // An error that isn't about the form's syntax means that the upload could not be spooled,
      // which is the server's trouble and so a 500. A syntax error falls through with both URLs
      // still empty and ends in the 400 for missing fields.
      if (!http::IsMultipartError(e)) {
        log::error("wordpress migration upload spool failed", {{"error", e}});
        http::Failure(c, 500, e.msg, "Datei konnte nicht geöffnet werden");
        return false;
      }
      // A malformed form carries no fields.
    } else {
      form = std::move(*read);
      oldURL = std::string(form->Get("old_url").value_or(""));
      newURL = std::string(form->Get("new_url").value_or(""));
    }
    if (oldURL.empty() || newURL.empty()) {
      http::Failure(c, 400, "missing fields", "Pflichtfelder: old_url, new_url");
      return false;
    }
    // Both are stored (site_url, migrated_from) and re-sent at push-to-live; the agent's URL
    // kind holds them too (no shell characters), refused here before a database is made.
    for (const auto& [url, refusal] : {std::pair{&oldURL, "invalid old_url"}, std::pair{&newURL, "invalid new_url"}})
      if (!isSiteURL(*url) || agent::refuseValue(agent::kind::url, *url)) {
        http::Failure(c, 400, refusal, kInvalidSiteURL);
        return false;
      }
    return true;
  });
  if (!t) return;
  const auto& rec = t->l.rec;

  // The file before the database: a request without one must not use up the site's names.
  std::shared_ptr<http::FormFile> file;
  // `form` is set whenever this point is reached, since the URLs checked above can only come from
  // a form that was read. The first file in the field "file" wins; further ones are ignored.
  for (auto& f : form->files)
    if (f.field == "file") {
      file = std::make_shared<http::FormFile>(std::move(f));
      break;
    }
  if (!file) return http::Failure(c, 400, "no file in field \"file\"", "Backup-Datei fehlt");
  std::shared_ptr<http::BodyReader> content = file->Open();
  if (!content) return http::Failure(c, 500, "cannot open uploaded file", "Datei konnte nicht geöffnet werden");

  // Taken only after the upload has arrived, so a slow upload doesn't block other jobs on this
  // installation, and before the database is made, so a second migration gets its 409 without
  // using up a name.
  auto claim = claimLiveWriter(rec.ID);
  if (!claim) return http::Failure(c, 409, "job running", "Für diese Installation läuft bereits ein Auftrag");
  if (!tasks_) return http::Failure(c, 500, "installer tasks not configured", "Interner Fehler");

  auto site = db_.find<models::Site>(rec.SiteID);
  if (!site) return http::Failure(c, 404, "not found", kWordPressNotFound);
  // A thread for the migration before its database: none free in time is 503 "busy".
  auto turn = tasks_->reserve();
  if (!turn) return http::Failure(c, 500, turn.error().msg, "Migration fehlgeschlagen");
  // Uses the pool's stop token, not the request's cancel token, so a caller who hangs up doesn't
  // interrupt the creation of the database halfway.
  auto database = provisionClaimedWordPressDB(c, *t->agent, *site, tasks_->stopToken());
  if (!database) return;

  if (auto st = db_.updateFields<models::WordPressInstallation>(rec.ID, {{"status", "migrating"}}); !st)
    return http::Failure(c, 500, st.error().msg, "Datenbankfehler");

  // The database credentials are moved into the job, while `file` and `content` are shared with
  // it. `database` must not be read after this line.
  WPMigrateJob job{rec.ID, t->common, oldURL, newURL, std::move(*database), file, content};
  // The closure owns a copy of each thing it uses, the agent client and the writer claim included.
  // The claim is therefore released only when both this function and the job have let go of it.
  auto outcome = tasks_->run<WPMigrateOutcome>(
      std::move(*turn), "wordpress migration", [db = db_, client = t->agent, job = std::move(job), claim](const CancelToken& s) mutable {
        return wpRunMigration(db, *client, job, s);
      });
  // Two layers of failure: an empty `outcome` means the job gave no result at all (500), while
  // `ok` false means the agent refused or failed the migration (502).
  if (!outcome) return http::Failure(c, 500, outcome.error().msg, "Migration fehlgeschlagen");
  if (!outcome->ok) return http::Failure(c, 502, outcome->error, "Migration fehlgeschlagen");
  http::Success(c, 200,
                boost::json::object{{"wp_version", outcome->result.WPVersion},
                                    {"site_title", outcome->result.SiteTitle}},
                "Migration erfolgreich abgeschlossen");
}

// Unlike the migration, the clone and the push, this runs under the request's own cancel token: an
// export changes no row here, so it may end with its caller. Since the dump is spooled completely
// before the answer starts, a failure midway can still be reported as a proper 502.
void WordPressHandler::handleExportDB(http::Context& c, std::uint64_t customerID) {
  auto t = openTarget(c, customerID);
  if (!t) return;
  auto dump = spoolAgentExport(
      [&](const agent::DumpSink& sink) { return t->agent->WPExportDBTo(c.Request().cancel, t->common, sink); },
      transferTempDir_, transferLimit_);
  if (!dump) {
    log::error("wordpress export failed", {{"install_id", t->l.rec.ID}, {"error", dump.error()}});
    return http::Failure(c, 502, dump.error().msg, "DB-Export fehlgeschlagen");
  }
  dump->clearDisposition();  // the name is ours, never the agent's
  auto disposition = fmt::format("attachment; filename=\"wp_db_{}_{}.sql\"", t->site().Domain, wpLocalDate(hd::now()));
  answerSpooledExport(c, *dump, "application/sql", disposition);
}

// ---- staging copies ----


namespace {

using boost::json::object;

// Limits for the agent calls themselves, set on top of the pool's stop token. The clone's limit
// also goes into the lifetime of its pending record, so the two have to change together.
constexpr auto kWPCloneDeadline = std::chrono::seconds(120);
constexpr auto kWPPushDeadline = std::chrono::seconds(180);

struct wpCloneBody {
  std::string TargetURL;
};
HD_BINDING(wpCloneBody, (TargetURL, "target_url", "required"))

struct wpPushBody {
  bool SyncFiles = false;
  bool SyncDB = false;
};
HD_BINDING(wpPushBody, (SyncFiles, "sync_files", ""), (SyncDB, "sync_db", ""))

std::string wpAnswerText(const object& o, std::string_view k) {
  // A missing key and a value that isn't a string both give "", which lets the caller apply one
  // fallback for either case.
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The clone job's answer as plain data, so that the pool thread never touches the http::Context;
// handleClone turns `status` into the response and its user message.
struct WPCloneOutcome {
  int status = 0;  // 201, 409, 500 or 502
  std::string error;
  object data;
};

}  // namespace

std::string wordpressStagingHost(std::string_view targetURL) { return stagingTargetHost(targetURL); }

std::string wordpressStagingPath(std::string_view documentRoot, std::string_view dirName) {
  // The directory beside the root: "/a/b/public" gives "/a/b", "/a/b/" gives "/a/b".
  auto dir = std::filesystem::path(documentRoot).lexically_normal().parent_path();
  // A relative root of a single part, such as "public", has no parent; "." keeps the copy beside
  // it instead of giving a bare name.
  if (dir.empty()) dir = ".";
  return (dir / dirName).string();
}

// Reads a leading decimal number: spaces and tabs before it are skipped and reading stops at the
// first character that isn't a digit, so " 12abc" gives 12. Text without a digit in first place,
// "-1" and "+1" among it, gives nullopt, as does a number too large for 64 bits. "0" is accepted
// as 0.
std::optional<std::uint64_t> parseStagingID(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  std::uint64_t n = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    auto d = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161 the digit 5 still fits and gives exactly UINT64_MAX, while for the digit
    // 6 the bound drops to 1844674407370955160 and the number is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Tells the settle how to undo a clone whose process ended before it could finish: find the row,
// its site and its server's agent, then delete the copy there. A row, site or server that no
// longer exists counts as done; any other lookup error is returned, so it isn't mistaken for a
// finished cleanup.
services::PendingKind wordpressClonePendingKind() {
  return services::pendingKind<models::WordPressInstallation>(
      services::kPendingWordPressClone,
      [](db::DB db, agent::Resolver& resolver, const models::PendingCreate& rec, const CancelToken& t) -> Status {
        // The copy's target as recorded before the copy; the site's user owns it. A row or
        // site deleted meanwhile took the copy along.
        auto row = db.find<models::WordPressInstallation>(rec.RowID);
        if (!row) return row.error().is(db::kNotFound) ? ok() : Status(std::unexpected(row.error()));
        auto site = db.find<models::Site>(row->SiteID);
        if (!site) return site.error().is(db::kNotFound) ? ok() : Status(std::unexpected(site.error()));
        auto client = resolver.ForServer(site->ServerID);
        if (!client) return client.error().is(db::kNotFound) ? ok() : Status(std::unexpected(client.error()));
        // The path comes from the pending record. The row's database name and web-server config
        // are written only by the update that completes a clone, so after an earlier stop they are
        // still as first inserted.
        return (*client)->WPDeleteStaging(
            t, {rec.Name, row->StagingDBName, row->StagingNginxConfig, site->LinuxUsername});
      });
}

// Checks the target, then hands the pool a job in three steps: claim the host and insert an
// "installing" row, let the agent copy, and complete the row. Each failure after the claim has to
// settle the pending record, through abandon or complete.
void WordPressHandler::handleClone(http::Context& c, std::uint64_t customerID) {
  auto t = openTarget(c, customerID);
  if (!t) return;
  wpCloneBody body;
  if (auto st = http::bindJSON(c, body); !st) return http::Failure(c, 400, st.error().msg, "");
  const auto& src = t->l.rec;
  // Held until the copy's row is written.
  auto target = checkStagingTarget(c, db_, body.TargetURL, src.CustomerID);
  if (!target) return;
  const std::string host = target->host;
  auto site = db_.find<models::Site>(src.SiteID);
  if (!site) return http::Failure(c, 404, "not found", kWordPressNotFound);
  if (!tasks_) return http::Failure(c, 500, "installer tasks not configured", "Interner Fehler");

  auto dirName = newStagingDirName(hd::now());
  if (!dirName) return http::Failure(c, 500, dirName.error().msg, "Staging-Erstellung fehlgeschlagen");
  // The copy goes into a fresh directory beside the live document root, not inside it, so that it
  // isn't served as part of the live site.
  agent::WPCloneRequest req{t->common, wordpressStagingPath(t->common.DocumentRoot, *dirName), body.TargetURL, host,
                            site->PHPVersion};

  // The copy's row holds the host, "installing", with its target recorded before the copy
  // starts (services/pending_create.hpp): the ownership question is asked again under the
  // host's claim in a short transaction, the copy runs with nothing held, and a server killed
  // meanwhile leaves the pair for the settle, which removes the copy and then the row.
  models::WordPressInstallation row;
  row.SiteID = src.SiteID;
  row.SubscriptionID = src.SubscriptionID;
  row.CustomerID = src.CustomerID;
  row.SiteTitle = src.SiteTitle + " (Staging)";
  row.AdminUser = src.AdminUser;
  row.AdminEmail = src.AdminEmail;
  row.WPPath = "/";
  row.Status = "installing";
  // Marks the row as a copy. Its path is "/" like that of a live root installation, so this field
  // is what keeps the scan's lookup (`staging_of_id IS NULL`) from taking it for the site's own
  // WordPress.
  row.StagingOfID = src.ID;
  row.StagingDomain = host;
  row.StagingPath = req.TargetPath;
  // Outlives the copy's 120 seconds by the settle margin, so that a clone still within its own
  // deadline isn't treated as abandoned.
  services::PendingRow pending(services::kPendingWordPressClone, site->ServerID, row.StagingPath, host,
                               kWPCloneDeadline + services::pendingCreateSettle());

  RequestScope::release();
  auto outcome = tasks_->run<WPCloneOutcome>(
      "wordpress clone", [db = db_, client = t->agent, req, row, user = t->common.LinuxUsername, host, pending,
                          customer = src.CustomerID](const CancelToken& stop) mutable -> WPCloneOutcome {
        // The claim's callback can only return a Status, so the full answer is left here and
        // kClaimAnswered signals that it should be used.
        WPCloneOutcome refused;
        services::Claim claim;
        claim.name(host);
        auto st = claim.run(db, [&](db::Tx& tx) -> Status {
          // checkStagingTarget has looked already, but the host may have been taken since then;
          // under the claim the answer holds until the row is in.
          auto taken = stagingTargetTaken(tx, host, customer);
          if (!taken) return std::unexpected(taken.error());
          if (*taken) {
            refused = {409, "domain already in use", {}};
            return std::unexpected(services::claimAnswered());
          }
          if (auto st = tx.insert(row); !st) return st;
          // Same transaction as the insert: a row without its pending record would stay
          // "installing" with nothing to clean it up.
          return pending.hold(tx, row);
        });
        if (!st) {
          if (st.error().is(services::kClaimAnswered)) return refused;
          // The database's unique key is the last barrier; a clash there is the same conflict as a
          // taken host and gets the same 409.
          if (st.error().is(db::kDuplicateKey)) return {409, "domain already in use", {}};
          log::error("staging clone claim failed", {{"error", st.error()}, {"host", host}});
          return {500, "db_error", {}};
        }
        // Whatever the copy left at its target, for a failed copy or a row not kept.
        auto removeCopy = [&] {
          agent::DeleteStagingRequest undo{row.StagingPath, row.StagingDBName, row.StagingNginxConfig, user};
          auto un = client->WPDeleteStaging(CancelToken::none().withTimeout(agent::kShortTimeout), undo);
          if (!un) log::error("agent WPDeleteStaging failed", {{"install_id", *row.StagingOfID}, {"error", un.error()}});
          return bool(un);
        };
        auto made = client->WPClone(stop.withTimeout(kWPCloneDeadline), req, agent::TimeoutClass::Long);
        if (!made) {
          log::error("staging clone failed", {{"install_id", *row.StagingOfID}, {"error", made.error()}});
          // The flag says whether something may be left on the server. If the call surely never
          // reached the agent, removeCopy is skipped and the flag is false; if it may have, the
          // flag is true only when the removal fails too.
          pending.abandon(db, agent::mayHaveReached(made.error()) && !removeCopy());
          return {502, made.error().msg, {}};
        }
        // The agent's own values win over the requested ones; the fallbacks keep path and URL
        // filled when its answer lacks them.
        row.StagingPath = wpAnswerText(*made, "staging_path");
        if (row.StagingPath.empty()) row.StagingPath = req.TargetPath;
        row.StagingDBName = wpAnswerText(*made, "staging_db_name");
        row.StagingNginxConfig = wpAnswerText(*made, "nginx_config_path");
        row.SiteURL = wpAnswerText(*made, "staging_url");
        if (row.SiteURL.empty()) row.SiteURL = "https://" + host;
        row.Status = "active";
        if (auto done = pending.complete(db, [&](db::Tx& tx) { return tx.update(row); }); !done) {
          // Unlisted, the copy would keep its database and web-server entry for good.
          log::error("failed to create staging install record", {{"error", done.error()}});
          pending.abandon(db, !removeCopy());
          // The row disappeared while the copy was running, for instance deleted by someone else;
          // the copy has just been asked to go as well.
          if (done.error().is(db::kNotFound)) return {404, "not found", {}};
          return {500, "db_error", {}};
        }
        log::info("staging environment created and registered",
                  {{"parent_install_id", *row.StagingOfID}, {"staging_install_id", row.ID}, {"staging_domain", host}});
        return {201,
                {},
                {{"staging_id", row.ID},
                 {"staging_path", row.StagingPath},
                 {"staging_url", row.SiteURL},
                 {"staging_db_name", row.StagingDBName},
                 {"nginx_config_path", row.StagingNginxConfig}}};
      });
  if (!outcome) return http::Failure(c, 500, outcome.error().msg, "Staging-Erstellung fehlgeschlagen");
  if (outcome->status == 409) return http::Failure(c, 409, outcome->error, "Diese Domain ist bereits vergeben");
  if (outcome->status == 404) return http::Failure(c, 404, outcome->error, kWordPressNotFound);
  if (outcome->status == 502) return http::Failure(c, 502, outcome->error, "Staging-Erstellung fehlgeschlagen");
  if (outcome->status == 500)
    return http::Failure(c, 500, outcome->error, "Staging-Eintrag konnte nicht gespeichert werden");
  http::Success(c, 201, std::move(outcome->data), "Staging-Kopie erstellt");
}

void WordPressHandler::handleGetStaging(http::Context& c, std::uint64_t customerID) {
  answerStagingCopies(c, customerID);
}

// Both IDs are parsed before the database is asked, so malformed input gets its 400 without a
// lookup. The parent installation is loaded under `customerID` before the copy is touched.
void WordPressHandler::handleDeleteStaging(http::Context& c, std::uint64_t customerID) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto raw = c.Param("stagingId");
  if (raw.empty()) return http::Failure(c, 400, "missing stagingId", "Staging-ID fehlt");
  auto stagingID = parseStagingID(raw);
  if (!stagingID) return http::Failure(c, 400, "invalid stagingId", "Ungültige Staging-ID");
  auto l = loadInstall(c, *id, customerID);
  if (!l) return;
  removeStagingCopy(c, *l, *stagingID);
}

// Overwrites the live installation with one of its copies. `customerID` is applied in
// openPushTarget, which also runs the body's binding; the references below point into `p`, while
// the job gets copies.
void WordPressHandler::handlePushToLive(http::Context& c, std::uint64_t customerID) {
  wpPushBody body;
  auto p = openPushTarget(c, customerID, [&] {
    auto st = http::bindJSON(c, body);
    if (!st) http::Failure(c, 400, st.error().msg, "");
    return st.has_value();
  });
  if (!p) return;
  const auto& copy = p->copy.rec;
  const auto& live = p->live.rec;
  const InstallSite& site = p->site();
  const agent::ClientPtr client = p->agent;

  // The live installation's automatic database: one of the 26 names, never c5_wp12 for site 1.
  std::string productionDB;
  // A missing record or a failed lookup isn't fatal: it is logged and the push goes on with an
  // empty production database name.
  auto dbs = wordpressAutoDatabases(db_, live.CustomerID, live.SiteID);
  if (dbs && !dbs->empty()) {
    productionDB = dbs->front().Name;
  } else {
    log::warn("could not find production DB record for push-to-live",
              {{"site_id", live.SiteID},
               {"prefix", fmt::format("c{}_wp{}", live.CustomerID, live.SiteID)},
               {"error", dbs ? std::string("no matching database") : dbs.error().msg}});
  }

  if (auto refusal = refusedPushURLs(live.SiteURL, copy.SiteURL))
    return http::Failure(c, 409, *refusal, kInvalidSiteURL);
  // Keyed by the live installation, not by the copy: two copies of one site can't be pushed at the
  // same time, nor can a push run during a migration of that site.
  auto claim = claimLiveWriter(live.ID);
  if (!claim) return http::Failure(c, 409, "job running", "Für diese Installation läuft bereits ein Auftrag");
  if (!tasks_) return http::Failure(c, 500, "installer tasks not configured", "Interner Fehler");

  agent::WPPushRequest req{{site.LinuxUsername, absDocRoot(site.LinuxUsername, site.DocumentRoot), live.WPPath},
                           live.SiteURL,
                           copy.StagingPath,
                           copy.SiteURL,
                           productionDB,
                           copy.StagingDBName,
                           body.SyncFiles,
                           body.SyncDB};
  RequestScope::release();
  // Client, request and claim are captured by value, so the push finishes and keeps its
  // reservation even if the caller is gone.
  auto pushed = tasks_->run<Result<object>>("wordpress push to live", [client, req, claim](const CancelToken& stop) {
    return client->WPPushToLive(stop.withTimeout(kWPPushDeadline), req, agent::TimeoutClass::Long);
  });
  if (!pushed) return http::Failure(c, 500, pushed.error().msg, "Push to Live fehlgeschlagen");
  // The outer Result is the pool's, the inner one the agent's. Only past both checks does the
  // double dereference below reach the agent's answer, which is passed on unchanged.
  if (!*pushed) {
    log::error("push-to-live failed",
               {{"staging_id", copy.ID}, {"parent_id", live.ID}, {"error", pushed->error()}});
    return http::Failure(c, 502, pushed->error().msg, "Push to Live fehlgeschlagen");
  }
  log::info("push-to-live completed", {{"staging_id", copy.ID}, {"parent_id", live.ID}});
  http::Success(c, 200, std::move(**pushed), "Staging erfolgreich auf Live übertragen");
}

}  // namespace hd::handlers
