/*
 * Turns stored load figures of active servers into an ordered candidate list and picks one server
 * row from it. SuggestServers reads the servers, joins site counts and metrics in memory by server
 * id, drops the full ones and those short of disk, then scores and sorts the rest. selectByRole
 * takes the front of that list and reads its row again, or falls back to a plain active server
 * when the list is empty. Nothing is reserved, so a suggestion reflects only what its queries saw.
 */
#include "services/placement.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

namespace hd::services {

Result<std::vector<ServerSuggestion>> PlacementService::SuggestServers(std::string_view role) {
  auto servers = db_.list<models::Server>(
      db::where("active = $1 AND " + models::serverRolesSQL(2), true,
                db::textArray({std::string(role), "standalone"}))
          .orderBy("id ASC"));
  if (!servers) return failWrap("query servers", servers.error());
  std::vector<ServerSuggestion> out;
  if (servers->empty()) return out;

  std::vector<std::uint64_t> ids;
  ids.reserve(servers->size());
  for (const auto& s : *servers) ids.push_back(s.ID);
  const std::string idList = db::idArray(ids);

  // A failed count or metrics read counts as zero, as for a server without rows.
  std::unordered_map<std::uint64_t, std::int64_t> counts;
  if (auto rows = db_.query("SELECT server_id, count(*) FROM sites WHERE server_id = ANY($1::bigint[]) GROUP BY server_id",
                            {idList}))
    for (const auto& r : *rows) counts[r[0].as<std::uint64_t>()] = r[1].as<std::int64_t>();
  std::unordered_map<std::uint64_t, models::ServerMetrics> metrics;
  if (auto rows = db_.list<models::ServerMetrics>(db::where("server_id = ANY($1::bigint[])", idList)))
    for (auto& m : *rows) metrics.emplace(m.ServerID, std::move(m));

  for (const auto& s : *servers) {
    ServerSuggestion sug;
    sug.ServerID = s.ID;
    sug.ServerName = s.Name;
    sug.Hostname = s.Hostname;
    sug.Roles = s.Roles;
    if (auto it = counts.find(s.ID); it != counts.end()) sug.AccountCount = it->second;
    // MaxSites wins whenever it is nonzero: 20 and 50 give 20, while 0 and 50 give 50.
    sug.MaxAccounts = s.MaxSites != 0 ? s.MaxSites : s.MaxAccounts;
    // A server at its limit is left out: 20 of 20 is full, 19 of 20 is not.
    if (sug.MaxAccounts >= 1 && sug.AccountCount >= sug.MaxAccounts) continue;
    // Without a metrics row the percentages stay 0, so the server is scored on its site count
    // alone.
    if (auto it = metrics.find(s.ID); it != metrics.end()) {
      sug.CPUUsagePct = it->second.CPUUsagePct;
      sug.MemoryPct = it->second.MemoryUsagePct;
      sug.DiskPct = it->second.DiskUsagePct;
      sug.DiskFreeGB = it->second.DiskFreeGB;
    }
    // An unknown free disk (0) never excludes a server.
    if (minFreeDiskGB_ > 0 && sug.DiskFreeGB > 0 && sug.DiskFreeGB < minFreeDiskGB_) continue;
    // Ten sites, 50% CPU, 40% memory and 20% disk give 4 + 15 + 8 + 2 = 29. The site count is
    // absolute, not a share of the limit, so 100 sites alone add 40.
    sug.Score = 0.4 * static_cast<double>(sug.AccountCount) + 0.3 * sug.CPUUsagePct + 0.2 * sug.MemoryPct +
                0.1 * sug.DiskPct;
    out.push_back(std::move(sug));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ServerSuggestion& a, const ServerSuggestion& b) { return a.Score < b.Score; });
  return out;
}

Result<models::Server> PlacementService::selectByRole(std::string_view role) {
  auto list = SuggestServers(role);
  if (!list) return std::unexpected(list.error());
  if (!list->empty()) {
    auto id = list->front().ServerID;
    auto srv = db_.find<models::Server>(id);
    if (!srv) return failWrap(fmt::format("server {} not found", id), srv.error());
    return srv;
  }
  auto any = db_.first<models::Server>(db::where("active = $1", true).orderBy("id ASC"));
  if (!any) return fail("no active servers available");
  return any;
}

boost::json::object toJSON(const ServerSuggestion& s) {
  return {{"server_id", s.ServerID},         {"server_name", s.ServerName},
          {"hostname", s.Hostname},          {"roles", s.Roles},
          {"account_count", s.AccountCount}, {"max_accounts", s.MaxAccounts},
          {"cpu_usage_pct", s.CPUUsagePct},  {"memory_usage_pct", s.MemoryPct},
          {"disk_usage_pct", s.DiskPct},     {"disk_free_gb", s.DiskFreeGB},
          {"score", s.Score}};
}

}  // namespace hd::services
