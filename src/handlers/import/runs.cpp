// Session runs: one customer (on a 30-minute token of its own under the workers' stop), one
// item or the whole plan (on the request's token), and the session's completion. Item
// statuses follow the run; an item a warning names ends "error" with it, and no item stays
// "running" once a run is over.
#include <chrono>
#include <exception>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "handlers/import/import.hpp"
#include "handlers/import/import_internal.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

namespace json = boost::json;
namespace plesk = services::plesk;
using importh::refuse;

namespace {

// Runs parts of a stored import plan through the Plesk executor and writes the outcome into the
// session's item rows. The run routes open the session, fill missing package and server ids from
// its defaults, execute, and let attributeWarnings tie the executor's text warnings to items.
// Order matters in the bulk runs: warned items are marked first, the others are set to done by a
// statement that leaves the warned ones alone, and migrated_count is recounted after that.
// MigrateItem judges its single item from the same attribution. CompleteSession runs nothing; it
// closes the session and drops its access data.
constexpr auto kCustomerRunLimit = std::chrono::minutes(30);

// The optional body of a customer run: "server_id" and "package_id", each a whole number
// or null. Anything unreadable counts as neither.
struct importRunOverrides {
  std::optional<std::uint64_t> serverID, packageID;
};
importRunOverrides importReadOverrides(const std::string& body) {
  importRunOverrides out;
  // With an error code the parser does not throw on bad text, so an empty body simply yields no
  // overrides.
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec || !v.is_object()) return out;
  auto id = [&](const char* key) -> std::optional<std::uint64_t> {
    auto* f = v.as_object().if_contains(key);
    if (!f) return std::nullopt;
    // Boost.JSON stores a whole number as int64 when it fits and as uint64 only above that, so
    // both kinds are read: 7 arrives as int64, 9223372036854775808 as uint64. -1, 7.0 and "7" give
    // nothing.
    if (f->is_uint64()) return f->get_uint64();
    if (f->is_int64() && f->get_int64() >= 0) return static_cast<std::uint64_t>(f->get_int64());
    return std::nullopt;
  };
  out.serverID = id("server_id");
  out.packageID = id("package_id");
  return out;
}

// Fills gaps only: an id the plan entry already has wins over the session's default. Package and
// server are decided separately, so one may come from the plan and the other from the session.
void importApplyDefaults(plesk::CustomerPlan& c, const models::ImportSession& s) {
  if (!c.PackageID && s.DefaultPackageID) c.PackageID = s.DefaultPackageID;
  if (!c.ServerID && s.DefaultServerID) c.ServerID = s.DefaultServerID;
}

// Parallel text arrays of item keys, for statements over many items at once.
struct importKeyArrays {
  // Index i of all four arrays describes one item; unnest puts them back together as rows, so the
  // arrays must stay equally long. Entries go in through add, which extends all four.
  std::vector<std::string> types, names, logins, texts;
  void add(const ItemKey& k, std::string text = {}) {
    types.push_back(k.type);
    names.push_back(k.name);
    logins.push_back(k.login);
    texts.push_back(std::move(text));
  }
};

// The condition "not among the kept items", the three arrays at parameters a, b and c.
std::string importNotKept(int a, int b, int c) {
  // The numbers become placeholders: 3, 4, 5 give $3, $4 and $5, and the caller must bind its
  // arrays at those positions. With empty arrays the subquery has no rows and the condition holds
  // for each item, which is what a run without warnings needs.
  return fmt::format(
    "NOT EXISTS (SELECT 1 FROM unnest(${}::text[], ${}::text[], ${}::text[]) AS k(type, name, login) "
    "WHERE k.type = import_session_items.type AND k.name = import_session_items.source_name AND "
    "k.login = import_session_items.customer_login)",
    a, b, c);
}

// Items that keep their status at a run's end: those a warning made "error" or "skipped",
// and the objects of a customer or site that failed as a whole.
importKeyArrays importKeptItems(const WarningAttribution& a) {
  importKeyArrays keep;
  // Only the keys matter here. The warning texts are written by markWarnedItems, so the texts
  // array of the result holds empty strings.
  for (const auto& [k, w] : a.errors) keep.add(k);
  for (const auto& [k, w] : a.skipped) keep.add(k);
  for (const auto& k : a.keep) keep.add(k);
  return keep;
}

}  // namespace

// Checks both ids, the item and then the session, and has already answered when it returns
// nullopt; the caller just returns.
std::optional<std::pair<loadedSession, models::ImportSessionItem>> ImportHandler::loadItemRoute(http::Context& c) {
  auto id = importh::pathID(c, "id", "invalid session ID");
  if (!id) return std::nullopt;
  auto itemID = importh::pathID(c, "item_id", "invalid item ID");
  if (!itemID) return std::nullopt;
  // The session id is part of the condition, so an item id belonging to another session is
  // answered 404 like an unknown one.
  auto item = db_.first<models::ImportSessionItem>(db::where("id = $1 AND session_id = $2", *itemID, *id));
  if (!item) {
    refuse(c, item.error().is(db::kNotFound) ? 404 : 500,
           item.error().is(db::kNotFound) ? std::string("item not found") : item.error().msg);
    return std::nullopt;
  }
  auto loaded = loadSession(*id);
  if (auto* e = std::get_if<errResponse>(&loaded)) {
    refuse(c, e->status, e->error);
    return std::nullopt;
  }
  return std::pair{std::move(std::get<loadedSession>(loaded)), std::move(*item)};
}

// Builds an executor for one run, with the session's notification setting and the default server's
// agent.
plesk::Executor ImportHandler::newExecutorWithCreds(const models::ImportSession& s, const sessionCredentials& creds) {
  plesk::Executor ex(db_, resolver_->DefaultServerClient(), mailer_, panelBaseURL_);
  ex.SendNotifications = s.SendNotifications;
  // Only the SSH kinds give the executor a host to reach back to. For other session types the
  // Source fields keep their defaults. The key is handed over in its Base64 form, as the session
  // keeps it.
  if (creds.Type == "plesk_ssh" || creds.Type == "cpanel_ssh") {
    ex.SourceHost = creds.Host;
    ex.SourceUser = creds.User;
    ex.SourcePassword = creds.Password;
    ex.SourceSSHKeyB64 = creds.PrivateKeyB64;
  }
  return ex;
}

// Addresses the row by its natural key, since the executor's progress reports know type and name
// but no row id. The text replaces the previous message, so an empty one clears an old error. A
// failed write is ignored and does not stop the run.
void ImportHandler::updateItemStatus(std::uint64_t sessionID, std::string_view type, std::string_view name,
                                     std::string_view login, std::string_view status, std::string_view text) {
  (void)db_.updateFieldsWhere<models::ImportSessionItem>(
      db::where("session_id = $1 AND type = $2 AND source_name = $3 AND customer_login = $4", sessionID,
                std::string(type), std::string(name), std::string(login)),
      {{"status", std::string(status)}, {"error_message", std::string(text)}});
}

// Recounts the done rows in the database instead of adding to a number, so repeating a run cannot
// count an item twice. Call it after the item statuses are written.
void ImportHandler::updateMigratedCount(std::uint64_t sessionID) {
  (void)db_.updateColumns<models::ImportSession>(
      sessionID, {{"migrated_count", db::Expr("(SELECT COUNT(*) FROM import_session_items WHERE session_id = "
                                              "import_sessions.id AND status = 'done')")},
                  {"updated_at", hd::now()}});
}

void ImportHandler::markWarnedItems(std::uint64_t sessionID, const WarningAttribution& a) {
  // Writes one status for a whole list in a single statement, each row receiving its own warning
  // as message.
  auto mark = [&](std::string_view status, const std::vector<std::pair<ItemKey, std::string>>& items) {
    if (items.empty()) return;
    importKeyArrays e;
    for (const auto& [k, w] : items) e.add(k, w);
    (void)db_.exec(
        "UPDATE import_session_items AS i SET status = $7, error_message = e.msg, updated_at = $6 "
        "FROM unnest($2::text[], $3::text[], $4::text[], $5::text[]) AS e(type, name, login, msg) "
        "WHERE i.session_id = $1 AND i.type = e.type AND i.source_name = e.name AND i.customer_login = e.login",
        {sessionID, db::textArray(e.types), db::textArray(e.names), db::textArray(e.logins), db::textArray(e.texts),
         hd::now(), std::string(status)});
  };
  mark("error", a.errors);
  mark("skipped", a.skipped);
}

// Migrates one customer of the plan with all its objects. Only this route reads overrides from the
// body, and only this one reports statuses while it runs.
void ImportHandler::MigrateCustomer(http::Context& c) {
  auto id = importh::pathID(c, "id", "invalid session ID");
  if (!id) return;
  const std::string login(c.Param("login"));
  if (login.empty()) return refuse(c, 400, "customer login required");
  const auto overrides = importReadOverrides(c.Body());
  auto loaded = loadSession(*id);
  if (auto* e = std::get_if<errResponse>(&loaded)) return refuse(c, e->status, e->error);
  auto& ls = std::get<loadedSession>(loaded);
  const auto* found = importh::findCustomer(ls.plan, login);
  if (!found) return refuse(c, 404, fmt::format("customer {:?} not found in plan", login));

  // A copy, so that defaults and overrides apply to this run and leave the loaded plan alone.
  plesk::CustomerPlan entry = *found;
  importApplyDefaults(entry, ls.session);
  // Set after the defaults, so the body wins over both plan and session: plan 3, session default 5
  // and body 8 give package 8; without the body it stays 3.
  if (overrides.packageID) entry.PackageID = overrides.packageID;
  if (overrides.serverID) entry.ServerID = overrides.serverID;

  // The customer's own item carries the login both as its name and as its customer login, hence
  // the argument twice.
  updateItemStatus(*id, "customer", login, login, "running", "");
  // The run outlives its client: its own deadline, ended early only by the process's stop.
  const CancelToken cancel = stop_.withTimeout(kCustomerRunLimit);
  auto ex = newExecutorWithCreds(ls.session, ls.creds);
  // Progress reports name no customer, but the run has just one, so its login completes the key.
  // `login` is captured by reference and must outlive `ex`, as it does within this method.
  ex.OnProgress = [this, sid = *id, &login](std::string_view type, std::string_view name, std::string_view status,
                                            std::string_view text) {
    updateItemStatus(sid, type, name, login, status, text);
  };
  // A plan of just this customer: the executor works through what it is given, and warnings are
  // later attributed against the same reduced plan.
  plesk::ImportPlan runPlan;
  runPlan.Source = ls.plan.Source;
  runPlan.CreatedAt = ls.plan.CreatedAt;  // the session's plan: its runs take up what the others made
  runPlan.Customers = {entry};
  plesk::ExecuteResult result;
  try {
    result = ex.Execute(cancel, runPlan);
  } catch (const std::exception& e) {
    // Whatever this run left "running" would look alive for ever.
    (void)db_.updateFieldsWhere<models::ImportSessionItem>(
        db::where("session_id = $1 AND customer_login = $2 AND status = 'running'", *id, login),
        {{"status", std::string("error")}, {"error_message", std::string(e.what())}});
    // Objects finished before the exception keep their "done" and have to show in the count.
    updateMigratedCount(*id);
    return refuse(c, 500, e.what());
  }

  const auto warned = attributeWarnings(runPlan, result.Warnings);
  // Comes before the closing statement, which skips these items but does not write their warnings.
  markWarnedItems(*id, warned);
  // The customer item and every object of it that no warning names: done, in one statement.
  auto keep = importKeptItems(warned);
  (void)db_.exec("UPDATE import_session_items SET status = 'done', error_message = '', updated_at = $6 "
                 "WHERE session_id = $1 AND customer_login = $2 AND " + importNotKept(3, 4, 5),
                 {*id, login, db::textArray(keep.types), db::textArray(keep.names), db::textArray(keep.logins),
                  hd::now()});
  for (const auto& w : result.Warnings)
    log::warn("import session item warning", {{"session_id", *id}, {"customer", login}, {"warning", w}});
  // Recounted before the result is turned into JSON: should that fail, the route answers 500 but
  // the rows already show the finished run.
  updateMigratedCount(*id);

  auto data = plesk::toJSON(result);
  if (!data) return refuse(c, 500, data.error().msg);
  http::Success(c, 200, std::move(*data), fmt::format("Kunde {} migriert", login));
}

// Runs the smallest plan that covers the item and reads the item's fate from the warnings. An
// error means it failed, a text that it was skipped, nullopt that it was done.
Result<std::optional<std::string>> ImportHandler::migrateSpecificItem(const CancelToken& cancel,
                                                                      const loadedSession& ls,
                                                                      const plesk::CustomerPlan& customer,
                                                                      const models::ImportSessionItem& item) {
  plesk::CustomerPlan entry = customer;
  importApplyDefaults(entry, ls.session);
  plesk::ImportPlan runPlan;
  runPlan.Source = ls.plan.Source;
  runPlan.CreatedAt = ls.plan.CreatedAt;
  // A site can run alone; another type of item runs its customer's whole entry, and only the
  // verdict is narrowed to the item. Fields of the customer that are not copied below keep their
  // defaults, so the customer's other objects stay out of a site run.
  if (item.Type == "site") {
    const plesk::SitePlan* site = nullptr;
    for (const auto& s : entry.Sites)
      if (s.Domain == item.SourceName) {
        site = &s;
        break;
      }
    if (!site) return failf("site {:?} not found in plan", item.SourceName);
    plesk::CustomerPlan one;
    one.PleskLogin = entry.PleskLogin;
    one.FirstName = entry.FirstName;
    one.LastName = entry.LastName;
    one.Company = entry.Company;
    one.Email = entry.Email;
    one.Sites = {*site};
    one.PackageID = entry.PackageID;
    one.ServerID = entry.ServerID;
    runPlan.Customers = {std::move(one)};
  } else {
    runPlan.Customers = {std::move(entry)};
  }
  auto ex = newExecutorWithCreds(ls.session, ls.creds);
  auto result = ex.Execute(cancel, runPlan);
  const auto warned = attributeWarnings(runPlan, result.Warnings);
  // Failure is looked up before the skip, so an item with both counts as failed.
  if (auto w = warningForItem(warned, runPlan.Customers.front(), item)) return fail(*w);
  return skipForItem(warned, item);
}

void ImportHandler::MigrateItem(http::Context& c) {
  auto loaded = loadItemRoute(c);
  if (!loaded) return;
  auto& [ls, item] = *loaded;
  // Points into the plan held by `loaded`, which stays alive to the end of the route.
  const auto* customer = importh::findCustomer(ls.plan, item.CustomerLogin);
  if (!customer) return refuse(c, 404, "customer not found in plan");

  (void)db_.updateFields<models::ImportSessionItem>(
      item.ID, {{"status", std::string("running")}, {"error_message", std::string()}});
  // Holds one of three outcomes: an error, a skip reason, or an empty value for done. The initial
  // empty value is only a start; the call or the catch block replaces it.
  Result<std::optional<std::string>> st = std::nullopt;
  try {
    st = migrateSpecificItem(c.Request().cancel, ls, *customer, item);
  } catch (const std::exception& e) {
    // An exception is turned into an ordinary failure, so the branch below takes the item out of
    // "running" in both cases.
    st = fail(e.what());
  }
  if (!st) {
    (void)db_.updateFields<models::ImportSessionItem>(
        item.ID, {{"status", std::string("error")}, {"error_message", st.error().msg}});
    return refuse(c, 500, st.error().msg);
  }
  if (*st) {
    // Nothing was made for it: the item says why, and the answer does not claim a migration.
    (void)db_.updateFields<models::ImportSessionItem>(item.ID,
                                                     {{"status", std::string("skipped")}, {"error_message", **st}});
    updateMigratedCount(ls.session.ID);
    // The loaded item is brought in line with the row just written, so the answer shows the new
    // state without another read.
    item.Status = "skipped";
    item.ErrorMessage = **st;
    return http::Success(c, 200, db::toJSON(item), fmt::format("{} {} übersprungen", item.Type, item.SourceName));
  }
  // One time for the row and for the answer, so the two agree.
  const TimePoint now = hd::now();
  (void)db_.updateFields<models::ImportSessionItem>(
      item.ID, {{"status", std::string("done")}, {"error_message", std::string()}, {"last_sync_at", now}});
  updateMigratedCount(ls.session.ID);
  item.Status = "done";
  item.ErrorMessage.clear();
  item.LastSyncAt = now;
  http::Success(c, 200, db::toJSON(item), fmt::format("{} {} migriert", item.Type, item.SourceName));
}

// Runs all customers of the plan in one call on the request's token, so it ends with the request,
// unlike MigrateCustomer. No progress callback is set; item rows change only after Execute
// returns.
void ImportHandler::MigrateAll(http::Context& c) {
  auto id = importh::pathID(c, "id", "invalid session ID");
  if (!id) return;
  auto loaded = loadSession(*id);
  if (auto* e = std::get_if<errResponse>(&loaded)) return refuse(c, e->status, e->error);
  auto& ls = std::get<loadedSession>(loaded);
  // Changes the plan loaded for this request; the stored one is not written back.
  for (auto& entry : ls.plan.Customers) importApplyDefaults(entry, ls.session);

  auto ex = newExecutorWithCreds(ls.session, ls.creds);
  plesk::ExecuteResult result;
  try {
    result = ex.Execute(c.Request().cancel, ls.plan);
  } catch (const std::exception& e) {
    updateMigratedCount(*id);
    return refuse(c, 500, e.what());
  }
  const auto warned = attributeWarnings(ls.plan, result.Warnings);
  markWarnedItems(*id, warned);
  // The statement below touches only pending rows: an item that was already done, skipped or in
  // error before this run keeps that status unless a warning marks it anew.
  auto keep = importKeptItems(warned);
  (void)db_.exec("UPDATE import_session_items SET status = 'done', updated_at = $5 "
                 "WHERE session_id = $1 AND status = 'pending' AND " + importNotKept(2, 3, 4),
                 {*id, db::textArray(keep.types), db::textArray(keep.names), db::textArray(keep.logins), hd::now()});
  for (const auto& w : result.Warnings)
    log::warn("import session migrate-all warning", {{"session_id", *id}, {"warning", w}});
  updateMigratedCount(*id);

  auto data = plesk::toJSON(result);
  if (!data) return refuse(c, 500, data.error().msg);
  http::Success(c, 200, std::move(*data), "Alle Ressourcen migriert");
}

// Closes a session without opening its sealed data: the row is read directly and not through
// loadSession, so completing does not depend on the credentials being readable.
void ImportHandler::CompleteSession(http::Context& c) {
  auto id = importh::pathID(c, "id", "invalid session ID");
  if (!id) return;
  auto s = db_.find<models::ImportSession>(*id);
  if (!s && s.error().is(db::kNotFound)) return refuse(c, 404, "session not found");
  if (!s) return refuse(c, 500, s.error().msg);
  s->Status = "completed";
  // The access data to the source is needed only for runs and syncs; the update below removes it
  // from the row together with the status change.
  s->CredentialsEnc.clear();
  if (auto st = db_.update(*s); !st) {
    // The row can be deleted between the read and this write; that is answered like a session that
    // was not there at all.
    if (st.error().is(db::kNotFound)) return refuse(c, 404, "session not found");
    return refuse(c, 500, st.error().msg);
  }
  http::Success(c, 200, db::toJSON(*s), "Session abgeschlossen");
}

}  // namespace hd::handlers
