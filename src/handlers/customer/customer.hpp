// Customer accounts kept by administrators (below "/api/v1/admin/customers"): the list with
// each customer's packages, reseller and resource counts; create (a login with a generated
// password plus the profile, then the welcome mail in the background); read; update;
// suspend and unsuspend (both active flags together); set the login password.
//
// A customer is two rows: the "users" login (role "customer") and the "customers" profile,
// linked by user_id and optionally owned by a "resellers" row through reseller_id. Raising
// users.password_version (set-password, a changed e-mail) ends the customer's sessions.
//
// Deleting a customer is a job: the route answers 202 with the job's id at once, the job
// removes the customer's sites, databases, FTP accounts, cron jobs, zones and mailboxes on
// the servers (one agent call at a time), then every row of the customer in one
// transaction; the status route shows its seven steps while it runs. A step whose items
// were not all removed ends "failed" and names them. Jobs live in memory and are dropped
// 5 minutes (by hd::now()) after they end. The job table's lock and a job's own lock are
// never held together.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/resolver.hpp"
#include "db/db.hpp"
#include "core/clock.hpp"
#include "http/context.hpp"
#include "models/accounts.hpp"
#include "services/notifier.hpp"

namespace hd::handlers {

class CustomerHandler {
 public:
  using Spawn = std::function<void(std::function<void()>)>;

  CustomerHandler(db::DB db, agent::ResolverPtr resolver);

  // Without a notifier no welcome mail is sent.
  void SetNotifier(std::shared_ptr<services::Notifier> n) { notifier_ = std::move(n); }
  // Where detached tasks run (backgroundPool() by default; tests run them by hand).
  void setSpawn(Spawn s) { spawn_ = std::move(s); }

  void List(http::Context& c);
  void Create(http::Context& c);
  void Get(http::Context& c);
  void Update(http::Context& c);
  void SetPassword(http::Context& c);
  void Suspend(http::Context& c);
  void Unsuspend(http::Context& c);
  void Delete(http::Context& c);
  void DeleteStatus(http::Context& c);

  struct DeleteStep {
    std::string Key, Label, Status = "pending";
    std::int64_t Count = 0;
    std::string Error;
  };
  struct DeleteJob {
    std::string ID;
    std::uint64_t CustomerID = 0;
    std::string Status = "running";
    std::vector<DeleteStep> Steps;
    std::string Error;
    std::mutex mu;  // guards Status, Steps and Error
    void setStep(std::string_view key, std::string_view status, std::int64_t count, std::string_view error = {});
  };

 private:
  void setActiveState(http::Context& c, bool active);
  void runDeleteJob(const models::Customer& customer, const std::shared_ptr<DeleteJob>& job);
  void finishDeleteJob(const std::string& id);
  // Drops the jobs whose retention has passed; the caller holds deleteJobsMu_ for writing.
  void sweepDeleteJobsLocked();

  struct DeleteSlot {
    std::shared_ptr<DeleteJob> job;
    std::optional<TimePoint> removeAt;  // set when the job ended
  };

  db::DB db_;
  agent::ResolverPtr resolver_;  // for the deletion jobs
  std::shared_ptr<services::Notifier> notifier_;
  Spawn spawn_;
  std::shared_mutex deleteJobsMu_;
  std::map<std::string, DeleteSlot, std::less<>> deleteJobs_;
};

}  // namespace hd::handlers
