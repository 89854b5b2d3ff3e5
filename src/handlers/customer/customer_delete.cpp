// Customer deletion jobs: the delete and status routes and the job's background work.
#include <algorithm>
#include <exception>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "extensions/hooks.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/customer/customer.hpp"
#include "handlers/email/mail_rules.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "services/pending_create.hpp"
#include "models/domains.hpp"
#include "models/sites.hpp"

namespace hd::handlers {
namespace {

namespace bjson = boost::json;

constexpr std::chrono::minutes kDeleteJobRetention{5};
constexpr std::chrono::seconds kDeleteCallTimeout{30};

const std::pair<const char*, const char*> kDeleteSteps[] = {
    {"sites", "Webseiten entfernen"},          {"databases", "Datenbanken entfernen"},
    {"ftp_accounts", "FTP-Accounts entfernen"}, {"cron_jobs", "Cron-Jobs entfernen"},
    {"dns_zones", "DNS-Zonen entfernen"},       {"mailboxes", "Postfächer entfernen"},
    {"records", "Datenbank-Einträge bereinigen"},
};

// The steps on the servers (their bit in `deleteStatement::keptFor`), in kDeleteSteps' order.
enum : unsigned {
  kSitesStep = 1u << 0,
  kDatabasesStep = 1u << 1,
  kFTPStep = 1u << 2,
  kCronStep = 1u << 3,
  kZonesStep = 1u << 4,
  kMailStep = 1u << 5,
};

// The rows of a customer, in the order they are removed: first a batch at a time, each batch
// its own short transaction, then whatever is left (rows written meanwhile) in the one
// transaction that removes the customer, so no transaction holds a large customer's rows
// for long and the customer itself goes with its last rows at once. A table's rows go in
// batches only once every step that reads them for its objects is done: while one is not,
// they stay for a retry, which finds the objects left on the servers through them, until the
// last transaction removes them with the customer.
struct deleteStatement {
  const char* table;
  const char* cond;  // $1: the customer's id
  const char* error;
  unsigned keptFor = 0;  // steps that read the rows
};
// A site's server also serves the steps of rows that name no server of their own.
constexpr unsigned kSiteReaders = kSitesStep | kDatabasesStep | kFTPStep | kCronStep | kMailStep;
const deleteStatement kDeleteRecords[] = {
    {"backup_jobs", "customer_id = $1", "delete backup jobs"},
    {"backup_schedules", "customer_id = $1", "delete backup schedules"},
    {"cron_jobs", "customer_id = $1", "delete cron jobs", kCronStep},
    {"wordpress_installations", "customer_id = $1", "delete wordpress installations"},
    {"protected_dirs", "customer_id = $1", "delete protected dirs"},
    {"error_documents", "customer_id = $1", "delete error documents"},
    {"ftp_accounts", "customer_id = $1", "delete ftp accounts", kFTPStep},
    {"forwarders", "customer_id = $1", "delete forwarders", kMailStep},
    {"catch_alls", "customer_id = $1", "delete catch-all rules", kMailStep},
    {"domain_spam_settings", "domain_id IN (SELECT id FROM domains WHERE customer_id = $1)", "delete domain spam settings"},
    {"mailboxes", "customer_id = $1", "delete mailboxes", kMailStep},
    {"databases", "customer_id = $1", "delete databases", kDatabasesStep},
    {"domain_aliases", "customer_id = $1", "delete domain aliases"},
    {"subdomains", "customer_id = $1", "delete subdomains"},
    {"dns_zones", "customer_id = $1", "delete dns zones", kZonesStep},
    // A mailbox's and a mail rule's agent is found through its domain.
    {"domains", "customer_id = $1", "delete domains", kMailStep},
    {"sites", "customer_id = $1", "delete sites", kSiteReaders},
    {"traffic_records", "subscription_id IN (SELECT id FROM subscriptions WHERE customer_id = $1)", "delete traffic records"},
    {"resource_limits", "subscription_id IN (SELECT id FROM subscriptions WHERE customer_id = $1)", "delete resource limits"},
    {"subscriptions", "customer_id = $1", "delete subscriptions"},
};
constexpr int kDeleteBatch = 1000;

// A version 4 UUID in its 36-character form.
Result<std::string> deleteJobUUID() {
  auto b = crypto::randomBytes(16);
  if (!b) return std::unexpected(b.error());
  auto u = reinterpret_cast<const unsigned char*>(b->data());
  unsigned char x[16];
  for (int i = 0; i < 16; ++i) x[i] = u[i];
  x[6] = static_cast<unsigned char>((x[6] & 0x0f) | 0x40);
  x[8] = static_cast<unsigned char>((x[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8], x[9], x[10], x[11], x[12], x[13], x[14],
                     x[15]);
}

std::string deleteJoin(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "; ") + s;
  return out;
}

// The outcome of one server step: the items that were not removed, by name.
struct deleteTally {
  std::int64_t read = 0;
  std::vector<std::string> failed;
  // A list that could not be read leaves its objects on the servers unknown: never "done".
  bool unread = false;
  void skipped(const std::string& name) { failed.push_back(name + " (kein Agent)"); }
  void callFailed(const std::string& name, const Error& e) { failed.push_back(name + ": " + e.msg); }
  template <class Rows>
  bool readOf(const Result<Rows>& rows, std::string_view what, std::uint64_t customerID) {
    if (rows) return true;
    log::error("customer delete: failed to read the rows of a step", {{"customer_id", customerID}, {"table", what}, {"error", rows.error()}});
    unread = true;
    return false;
  }
};

void deleteReport(CustomerHandler::DeleteJob& job, std::string_view key, const deleteTally& t,
                  std::string_view suffix = {}) {
  if (t.failed.empty() && !t.unread) return job.setStep(key, "done", t.read);
  std::vector<std::string> failed = t.failed;
  if (t.unread) failed.insert(failed.begin(), "database error");
  job.setStep(key, "failed", std::max<std::int64_t>(0, t.read - static_cast<std::int64_t>(t.failed.size())),
              "Nicht vollständig entfernt: " + deleteJoin(failed) + std::string(suffix));
}

agent::ClientPtr deleteForServer(agent::Resolver& r, std::uint64_t serverID) {
  if (serverID == 0) return nullptr;
  auto c = r.ForServer(serverID);
  return c ? *c : nullptr;
}
agent::ClientPtr deleteForRole(agent::Resolver& r, std::string_view role) {
  auto c = r.ForRole(role);
  return c ? *c : nullptr;
}

}  // namespace

void CustomerHandler::DeleteJob::setStep(std::string_view key, std::string_view status, std::int64_t count,
                                         std::string_view error) {
  std::lock_guard lock(mu);
  for (auto& s : Steps)
    if (s.Key == key) {
      s.Status = std::string(status);
      s.Count = count;
      if (!error.empty()) s.Error = std::string(error);
    }
}

void CustomerHandler::sweepDeleteJobsLocked() {
  const TimePoint t = hd::now();
  std::erase_if(deleteJobs_, [&](const auto& kv) { return kv.second.removeAt && t >= *kv.second.removeAt; });
}

void CustomerHandler::Delete(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto cust = db_.find<models::Customer>(*id);
  if (!cust) {
    if (cust.error().is(db::kNotFound))
      return http::Failure(c, 404, "customer not found", "No customer with the given ID exists");
    log::error("failed to fetch customer for deletion", {{"error", cust.error()}, {"customer_id", *id}});
    return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }
  // Its rows stay their creates' while these are at their agents or have steps to run: an
  // undo to come must not meet the objects of a second owner of the names. A record whose
  // create is over and whose undo the agent keeps refusing does not hold the administrator:
  // it stays to the settle, which removes the object only while no row holds its name.
  auto creating = services::createUnderWayBelow(db_, "customer_id", *id, false);
  if (!creating) {
    log::error("failed to check pending creates of a customer", {{"error", creating.error()}, {"customer_id", *id}});
    return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }
  if (*creating) return http::Busy(c);

  std::shared_ptr<DeleteJob> job;
  {
    std::unique_lock lock(deleteJobsMu_);
    sweepDeleteJobsLocked();
    // A second delete while the customer's job runs joins that job.
    for (const auto& [jid, slot] : deleteJobs_)
      if (slot.job->CustomerID == *id && !slot.removeAt)
        return http::Success(c, 202, bjson::object{{"job_id", jid}}, "Deletion started");
    auto uuid = deleteJobUUID();
    if (!uuid) {
      log::error("failed to generate deletion job id", {{"error", uuid.error()}});
      return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
    }
    job = std::make_shared<DeleteJob>();
    job->ID = *uuid;
    job->CustomerID = *id;
    for (const auto& [key, label] : kDeleteSteps) job->Steps.push_back(DeleteStep{key, label, "pending", 0, ""});
    deleteJobs_.emplace(job->ID, DeleteSlot{job, std::nullopt});
  }
  LogAction(db_, c, "delete", "customer", *id, "", "");
  spawn_([this, customer = *cust, job] {
    try {
      runDeleteJob(customer, job);
    } catch (const std::exception& e) {
      log::error("customer deletion job failed", {{"error", std::string(e.what())}, {"customer_id", customer.ID}});
      std::lock_guard lock(job->mu);
      job->Status = "error";
      job->Error = e.what();
    }
    finishDeleteJob(job->ID);
  });
  http::Success(c, 202, bjson::object{{"job_id", job->ID}}, "Deletion started");
}

void CustomerHandler::finishDeleteJob(const std::string& id) {
  const TimePoint removeAt = hd::now() + kDeleteJobRetention;
  std::unique_lock lock(deleteJobsMu_);
  if (auto it = deleteJobs_.find(id); it != deleteJobs_.end()) it->second.removeAt = removeAt;
}

void CustomerHandler::DeleteStatus(http::Context& c) {
  std::shared_ptr<DeleteJob> job;
  {
    std::unique_lock lock(deleteJobsMu_);
    sweepDeleteJobsLocked();
    if (auto it = deleteJobs_.find(c.Param("jobId")); it != deleteJobs_.end()) job = it->second.job;
  }
  if (!job) return http::Failure(c, 404, "job not found", "No deletion job with the given ID");
  std::string status, error;
  std::vector<DeleteStep> steps;
  {
    std::lock_guard lock(job->mu);
    status = job->Status;
    error = job->Error;
    steps = job->Steps;
  }
  bjson::array list;
  for (const auto& s : steps) {
    bjson::object o{{"key", s.Key}, {"label", s.Label}, {"status", s.Status}, {"count", s.Count}};
    if (!s.Error.empty()) o["error"] = s.Error;
    list.emplace_back(std::move(o));
  }
  http::Success(c, 200, bjson::object{{"id", job->ID}, {"status", status}, {"steps", std::move(list)}, {"error", error}},
                "");
}

void CustomerHandler::runDeleteJob(const models::Customer& customer, const std::shared_ptr<DeleteJob>& job) {
  const std::uint64_t cid = customer.ID;
  auto call = [] { return CancelToken::none().withTimeout(kDeleteCallTimeout); };
  auto sites = db_.list<models::Site>(db::where("customer_id = $1", cid).orderBy("id"));
  std::vector<models::Site> siteRows = sites ? std::move(*sites) : std::vector<models::Site>{};
  deleteTally siteTally;
  siteTally.readOf(sites, "sites", cid);
  // The first site (lowest id) stands in for resources that name no server.
  const std::uint64_t firstServer = siteRows.empty() ? 0 : siteRows.front().ServerID;

  if (resolver_) {
    auto& r = *resolver_;
    {
      job->setStep("sites", "running", 0);
      deleteTally& t = siteTally;
      t.read = static_cast<std::int64_t>(siteRows.size());
      for (const auto& site : siteRows) {
        if (site.LinuxUsername.empty()) continue;
        auto client = deleteForServer(r, site.ServerID);
        if (!client) client = deleteForServer(r, 1);
        if (!client) client = deleteForRole(r, "web");
        if (!client) {
          log::warn("no agent available for site deletion", {{"site_id", site.ID}, {"username", site.LinuxUsername}});
          t.skipped(site.LinuxUsername);
        } else if (auto s = client->DeleteSite(call(), site.LinuxUsername); !s) {
          log::error("agent DeleteSite failed during customer delete",
                     {{"site_id", site.ID}, {"username", site.LinuxUsername}, {"error", s.error()}});
          t.callFailed(site.LinuxUsername, s.error());
        } else {
          log::info("site deprovisioniert", {{"site_id", site.ID}, {"username", site.LinuxUsername}});
        }
      }
      deleteReport(*job, "sites", t,
                   ". Dateien/Linux-User bleiben auf dem Server — manuell aufräumen via /admin/system/orphans oder "
                   "`userdel -rf <user>` + `rm -rf /var/www/customers/<user>`.");
    }
    {
      job->setStep("databases", "running", 0);
      deleteTally t;
      auto rows = db_.list<models::Database>(db::where("customer_id = $1", cid));
      if (t.readOf(rows, "databases", cid)) {
        t.read = static_cast<std::int64_t>(rows->size());
        for (const auto& d : *rows) {
          auto client = deleteForServer(r, d.ServerID && *d.ServerID != 0 ? *d.ServerID : firstServer);
          if (!client) {
            t.skipped(d.Name);
          } else if (auto s = client->DeleteDatabase(call(), d.Name, d.DBUser); !s) {
            log::warn("agent DeleteDatabase failed during customer delete",
                      {{"db_id", d.ID}, {"name", d.Name}, {"error", s.error()}});
            t.callFailed(d.Name, s.error());
          }
        }
      }
      deleteReport(*job, "databases", t);
    }
    {
      job->setStep("ftp_accounts", "running", 0);
      deleteTally t;
      auto rows = db_.list<models::FTPAccount>(db::where("customer_id = $1", cid));
      if (t.readOf(rows, "ftp_accounts", cid)) {
        t.read = static_cast<std::int64_t>(rows->size());
        for (const auto& f : *rows) {
          auto client = deleteForServer(r, firstServer);
          if (!client) {
            t.skipped(f.Username);
          } else if (auto s = client->DeleteFTPAccount(call(), f.Username); !s) {
            log::warn("agent DeleteFTPAccount failed during customer delete",
                      {{"ftp_id", f.ID}, {"username", f.Username}, {"error", s.error()}});
            t.callFailed(f.Username, s.error());
          }
        }
      }
      deleteReport(*job, "ftp_accounts", t);
    }
    {
      job->setStep("cron_jobs", "running", 0);
      deleteTally t;
      auto rows = db_.list<models::CronJob>(db::where("customer_id = $1", cid));
      if (t.readOf(rows, "cron_jobs", cid)) {
        t.read = static_cast<std::int64_t>(rows->size());
        for (const auto& j : *rows) {
          std::uint64_t server = firstServer;
          if (auto s = db_.find<models::Site>(j.SiteID)) server = s->ServerID;
          auto client = deleteForServer(r, server);
          const std::string name = fmt::format("Cron-Job {}", j.ID);
          if (!client) {
            t.skipped(name);
          } else if (auto s = client->RemoveCronJob(call(), j.ID); !s) {
            log::warn("agent RemoveCronJob failed during customer delete", {{"cron_id", j.ID}, {"error", s.error()}});
            t.callFailed(name, s.error());
          }
        }
      }
      deleteReport(*job, "cron_jobs", t);
    }
    {
      job->setStep("dns_zones", "running", 0);
      deleteTally t;
      auto rows = db_.list<models::DNSZone>(db::where("customer_id = $1", cid));
      if (t.readOf(rows, "dns_zones", cid)) {
        t.read = static_cast<std::int64_t>(rows->size());
        for (const auto& z : *rows) {
          auto client = z.ServerID && *z.ServerID != 0 ? deleteForServer(r, *z.ServerID) : deleteForRole(r, "dns");
          if (!client) {
            t.skipped(z.ZoneName);
          } else if (auto s = client->DNSDeleteZone(call(), z.ZoneName); !s) {
            log::warn("agent DNSDeleteZone failed during customer delete",
                      {{"zone_id", z.ID}, {"name", z.ZoneName}, {"error", s.error()}});
            t.callFailed(z.ZoneName, s.error());
          }
        }
      }
      deleteReport(*job, "dns_zones", t);
    }
    {
      job->setStep("mailboxes", "running", 0);
      deleteTally t;
      auto rows = db_.list<models::Mailbox>(db::where("customer_id = $1", cid));
      if (t.readOf(rows, "mailboxes", cid) && !rows->empty()) {
        t.read = static_cast<std::int64_t>(rows->size());
        // Without a domain row: the mail gateway, else the first site's server.
        agent::ClientPtr fallback = deleteForRole(r, "mail_gateway");
        if (!fallback) fallback = deleteForServer(r, firstServer);
        for (const auto& m : *rows) {
          agent::ClientPtr client;
          if (auto dom = db_.first<models::Domain>(db::where("name = $1", m.Domain))) {
            auto got = r.ForDomainMail(dom->ID);
            if (got) client = *got;
          } else {
            client = fallback;
          }
          if (!client) {
            t.skipped(m.Email);
          } else if (auto s = client->DeleteMailbox(call(), m.Email); !s) {
            log::warn("agent DeleteMailbox failed during customer delete", {{"email", m.Email}, {"error", s.error()}});
            t.callFailed(m.Email, s.error());
          }
        }
      }
      // Forwarders and catch-alls go with the mailboxes: left on the agent they would catch
      // the mail of the domain's next owner.
      auto fwd = db_.list<models::Forwarder>(db::where("customer_id = $1", cid));
      auto catchAlls = db_.list<models::CatchAll>(db::where("customer_id = $1", cid));
      if (t.readOf(fwd, "forwarders", cid)) t.read += static_cast<std::int64_t>(fwd->size());
      if (t.readOf(catchAlls, "catch_alls", cid)) t.read += static_cast<std::int64_t>(catchAlls->size());
      auto rules = removeMailRules(db_, r, call(), fwd ? *fwd : std::vector<models::Forwarder>{},
                                   catchAlls ? *catchAlls : std::vector<models::CatchAll>{});
      for (const auto& name : rules.skipped) t.skipped(name);
      for (const auto& [name, e] : rules.failed) t.callFailed(name, e);
      deleteReport(*job, "mailboxes", t);
    }
  }

  job->setStep("records", "running", 0);
  const unsigned stepsDone = [&] {
    std::lock_guard lock(job->mu);
    unsigned done = 0;
    for (std::size_t i = 0; i < job->Steps.size(); ++i)
      if (job->Steps[i].Status == "done") done |= 1u << i;
    return done;
  }();
  for (const auto& st : kDeleteRecords) {
    if ((st.keptFor & stepsDone) != st.keptFor) continue;
    const std::string batch = fmt::format("DELETE FROM {0} WHERE id IN (SELECT id FROM {0} WHERE {1} LIMIT {2})",
                                          st.table, st.cond, kDeleteBatch);
    for (;;) {
      auto n = db_.exec(batch, {cid});
      if (!n) {
        // The last transaction removes what is left, or fails with the reason.
        log::warn("customer delete: batch failed", {{"customer_id", cid}, {"table", st.table}, {"error", n.error()}});
        break;
      }
      if (*n < kDeleteBatch) break;
    }
  }
  // The job's status is read by the admin: a refusal names its stage and "database error",
  // the database's own text goes to the log only.
  auto dbFail = [&](std::string_view stage, const Error& e) -> Status {
    log::error("customer delete: a statement failed", {{"customer_id", cid}, {"stage", std::string(stage)}, {"error", e}});
    return fail(fmt::format("{}: {}", stage, http::kDatabaseError));
  };
  auto s = db_.transaction([&](db::Tx& tx) -> Status {
    // The customer first, as a move's batches and its rows' writers lock it before its rows:
    // taken after the rows, a writer holding it and waiting for one of them was a deadlock.
    if (auto n = tx.exec("SELECT 1 FROM customers WHERE id = $1 FOR UPDATE", {cid}); !n)
      return dbFail("delete customer", n.error());
    for (const auto& st : kDeleteRecords)
      if (auto n = tx.exec(fmt::format("DELETE FROM {} WHERE {}", st.table, st.cond), {cid}); !n)
        return dbFail(st.error, n.error());
    if (auto n = tx.exec("DELETE FROM password_reset_tokens WHERE user_id = $1", {customer.UserID}); !n)
      return dbFail("delete password reset tokens", n.error());
    if (auto n = tx.exec("DELETE FROM customers WHERE id = $1", {cid}); !n) return dbFail("delete customer", n.error());
    if (auto n = tx.exec("DELETE FROM users WHERE id = $1", {customer.UserID}); !n)
      return dbFail("delete customer user", n.error());
    return ok();
  });
  if (!s) {
    log::error("failed to delete customer", {{"error", s.error()}, {"customer_id", cid}});
    // A failed commit carries the database's text as well.
    const std::string shown = s.error().msg.ends_with(http::kDatabaseError)
                                  ? s.error().msg
                                  : fmt::format("delete customer: {}", http::kDatabaseError);
    job->setStep("records", "error", 0, shown);
    std::lock_guard lock(job->mu);
    job->Status = "error";
    job->Error = shown;
    return;
  }
  job->setStep("records", "done", 0);
  log::info("customer deleted", {{"customer_id", cid}});
  extensions::Fire(extensions::kOnCustomerDeleted, {{"customer_id", cid}, {"email", customer.Email}});
  std::lock_guard lock(job->mu);
  job->Status = "done";
}

}  // namespace hd::handlers
