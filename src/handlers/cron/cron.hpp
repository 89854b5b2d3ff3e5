// Cron jobs of a site: a row of "cron_jobs" that the agent of the site's server installs
// under the row's id and runs as the site's Linux user. Administrators manage every job,
// a customer the jobs of its own sites. One `CronHandler`, built once.
//
// A creation writes the row first (the agent needs its id), pending while the agent installs
// the job (services/pending_create.hpp), and deletes it again when the agent refuses; an update writes and does not undo; a deletion asks the agent first and
// keeps the row when a reachable agent fails to remove the job, so a job never runs on
// without a row to remove it by. The stored schedule is kept as received; the agent gets
// its five fields joined by single blanks, and a command holding a control character or "%"
// is refused (a line break would add crontab lines; cron reads "%" as one).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/value_kinds.hpp"
#include "handlers/common/agent_handler.hpp"
#include "services/pending_create.hpp"

namespace hd::models {
struct CronJob;
struct Site;
}  // namespace hd::models

namespace hd::handlers {

// The schedule's fields joined by single blanks ("0  3\t* * *" -> "0 3 * * *"), and whether a
// command may be installed (agent/value_kinds.hpp: no control character but TAB, no "%", at
// most 1000 bytes).
using agent::isInstallableCronCommand;
using agent::normalizedCronSchedule;

// How the settle undoes a cron job's create a killed server left pending: the job on its
// server (by the row's id), then the row.
services::PendingKind cronPendingKind();

class CronHandler : public AgentHandler {
 public:
  CronHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver);

  void AdminList(http::Context& c);
  void AdminCreate(http::Context& c);
  void AdminUpdate(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerList(http::Context& c);
  void CustomerCreate(http::Context& c);
  void CustomerUpdate(http::Context& c);
  void CustomerDelete(http::Context& c);

 private:
  // Claims (401), then the caller's customer (404); nullopt after answering.
  std::optional<std::uint64_t> customerOfCaller(http::Context& c);
  void list(http::Context& c, std::optional<std::uint64_t> customerID);
  void create(http::Context& c, std::optional<std::uint64_t> customerID);
  void update(http::Context& c, std::optional<std::uint64_t> customerID);
  void remove(http::Context& c, std::optional<std::uint64_t> customerID);
  // Brings the agent in line with a saved job; false after answering 502.
  bool syncToAgent(http::Context& c, const models::CronJob& job, const models::Site& site);

};

}  // namespace hd::handlers
