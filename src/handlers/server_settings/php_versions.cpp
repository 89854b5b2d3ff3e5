// PHP versions: an installation runs in the background over every active server, one
// after another, and is followed through its job in phpInstallJobs(); the lists and the
// removal act on the default agent.
#include <chrono>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "handlers/common/registries.hpp"
#include "handlers/server_settings/server_settings.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"

namespace hd::handlers {
namespace {
namespace phpv {

// Each server's installation gets this long, however long the agent's class allows.
constexpr std::chrono::seconds kInstallDeadline{600};

void refusePHP(http::Context& c, int status, std::string_view error) { http::Failure(c, status, error, ""); }

// An empty list becomes an empty JSON array, not null, so the two list routes answer with an array
// whether or not the agent reported anything.
boost::json::array toArray(const std::vector<std::string>& v) {
  boost::json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace phpv
}  // namespace

struct phpInstallRequest {
  std::string Version;
};
HD_BINDING(phpInstallRequest, (Version, "version", "required"))

void ServerSettingsHandler::InstallPHPVersion(http::Context& c) {
  phpInstallRequest req;
  if (auto st = http::bindJSON(c, req); !st) return phpv::refusePHP(c, 400, st.error().msg);

  // Id and name are copied out here, so the background run covers the servers that were active at
  // this moment; one activated later is not added to it.
  std::vector<phpTarget> servers;
  if (auto rows = db_.list<models::Server>(db::where("active = true").orderBy("id")); rows)
    for (const auto& s : *rows) servers.push_back({s.ID, s.Name});
  if (servers.empty()) {
    // The single fallback entry has no id, which runPHPInstall maps to DefaultClient(). Asking for
    // that client here turns a missing agent into a 503 now rather than a job that can only fail.
    if (!resolver_ || !resolver_->DefaultClient()) return phpv::refusePHP(c, 503, "kein Agent erreichbar");
    // The list could not be read, but an active server answers: run on the default agent.
    servers.push_back({std::nullopt, "localhost"});
  }

  // Counted before the list is moved into the task, because both the job and the answer below
  // still need the number.
  auto total = static_cast<std::int64_t>(servers.size());
  // The job must exist before the task is submitted: a worker may start at once, and it reports
  // its progress under this id.
  auto id = phpInstallJobs().add(req.Version, total);
  bool queued = backgroundPool().submit([this, self = weak_from_this().lock(), id, version = req.Version,
                                         servers = std::move(servers)] { runPHPInstall(id, version, servers); });
  // A refused task never touches its job, so the job is closed here; otherwise a client following
  // it would wait without end. The answer stays a 202 with the id, and the reason is read from the
  // job.
  if (!queued) {
    phpInstallJobs().update(id, [](phpInstallJob& j) { j.Errors.push_back("shutting down"); });
    phpInstallJobs().finish(id, "error");
  }
  http::Success(c, 202, boost::json::object{{"job_id", id}, {"total_servers", total}},
                fmt::format("PHP {} Installation gestartet auf {} Server(n)", req.Version, total));
}

// Works through the servers in order and carries on after a failure, so one bad server does not
// keep the rest from being installed. Each pass raises Completed exactly once, on either path.
// With three servers and the second unreachable, Completed goes 1, 2, 3, Errors holds one entry
// and the job ends as "error".
void ServerSettingsHandler::runPHPInstall(const std::string& jobID, const std::string& version,
                                          const std::vector<phpTarget>& servers) {
  bool failed = false;
  for (const auto& s : servers) {
    phpInstallJobs().update(jobID, [&](phpInstallJob& j) { j.CurrentServer = s.name; });
    agent::ClientPtr client;
    if (resolver_) {
      // An entry without an id goes to the default agent. A failed lookup by id leaves the client
      // null and is handled below like a missing resolver.
      if (!s.id) {
        client = resolver_->DefaultClient();
      } else if (auto r = resolver_->ForServer(*s.id); r) {
        client = *r;
      }
    }
    if (!client) {
      failed = true;
      phpInstallJobs().update(jobID, [&](phpInstallJob& j) {
        j.Errors.push_back(fmt::format("{}: Agent nicht erreichbar", s.name));
        ++j.Completed;
      });
      continue;
    }
    // A deadline of its own: the request that started the run is long answered.
    auto st = client->DoJSONLong(stop_.withTimeout(phpv::kInstallDeadline), "POST", agent::paths::PHPVersionInstall,
                                 agent::PHPVersionInstallRequest{version}, nullptr);
    if (!st) {
      failed = true;
      log::warn("PHP install failed on server", {{"server", s.name}, {"version", version}, {"error", st.error()}});
    } else {
      log::info("PHP version installed on server", {{"server", s.name}, {"version", version}});
    }
    // The error text and the count go into one update, so the entry for a failed server and its
    // completion are recorded together.
    phpInstallJobs().update(jobID, [&](phpInstallJob& j) {
      if (!st) j.Errors.push_back(fmt::format("{}: {}", s.name, st.error().msg));
      ++j.Completed;
    });
  }
  // Cleared before finish, so that a finished job no longer names a server as being worked on.
  phpInstallJobs().update(jobID, [](phpInstallJob& j) { j.CurrentServer.clear(); });
  phpInstallJobs().finish(jobID, failed ? "error" : "done");
}

void ServerSettingsHandler::GetPHPInstallJob(http::Context& c) {
  auto job = phpInstallJobs().get(c.Param("id"));
  if (!job) return phpv::refusePHP(c, 404, "job not found");
  http::Success(c, 200, job->ToJSON(), "");
}

void ServerSettingsHandler::GetAvailablePHPVersions(http::Context& c) {
  auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
  // Having no agent is not an error for this list: the answer is a 200 with an empty array.
  if (!client) return http::Success(c, 200, boost::json::array(), "");
  agent::wire::Envelope<std::vector<std::string>> got;
  // A failed call is a 200 too, with the empty array as data and the agent's message in the
  // envelope; a caller has to read that text to tell failure from an empty list.
  if (auto st = client->DoJSON(c.Request().cancel, "GET", agent::paths::PHPVersionsAvailable, nullptr, &got); !st)
    return c.JSON(200, http::Envelope(boost::json::array(), st.error().msg, ""));
  http::Success(c, 200, phpv::toArray(got.data), "OK");
}

void ServerSettingsHandler::GetPHPModules(http::Context& c) {
  auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!client) return http::Success(c, 200, boost::json::array(), "");
  agent::wire::Envelope<std::vector<std::string>> got;
  // The path is built from the version in the URL and may fail. That error takes the same way out
  // as a failed call, and the agent is not contacted.
  auto path = agent::paths::PHPVersionModules(c.Param("version"));
  Status st = path ? client->DoJSON(c.Request().cancel, "GET", *path, nullptr, &got) : Status(std::unexpected(path.error()));
  if (!st) return c.JSON(200, http::Envelope(boost::json::array(), st.error().msg, ""));
  http::Success(c, 200, phpv::toArray(got.data), "OK");
}

void ServerSettingsHandler::RemovePHPVersion(http::Context& c) {
  std::string version(c.Param("version"));
  // The count has no server filter, so a site on another server also holds the version, although
  // the removal goes to the default agent. A count above zero answers 409 before the agent is
  // asked.
  auto inUse = db_.count<models::Site>(db::where("php_version = $1", version));
  if (inUse && *inUse > 0)
    return http::Failure(c, 409, "version_in_use",
                         fmt::format("PHP {} wird noch von {} Sites genutzt", version, *inUse));
  auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
  // Unlike the two lists, a removal cannot be answered with an empty result, so a missing agent is
  // a 503.
  if (!client) return phpv::refusePHP(c, 503, "kein Agent erreichbar");
  auto path = agent::paths::PHPVersion(version);
  Status st = path ? client->DoJSON(c.Request().cancel, "DELETE", *path, nullptr, nullptr)
                   : Status(std::unexpected(path.error()));
  if (!st) return phpv::refusePHP(c, 500, st.error().msg);
  log::info("PHP version removed", {{"version", version}});
  http::Success(c, 200, nullptr, fmt::format("PHP {} deinstalliert", version));
}

}  // namespace hd::handlers
