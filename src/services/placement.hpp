// Server placement: ranks the active servers that can take a new hosting account by load
// (site count and the metrics worker's figures), lower score first.
//
//   services::PlacementService ps(tx);          // any handle: provisioning passes its transaction
//   auto list = ps.SuggestServers("web");       // error "query servers: <cause>"
//   auto srv = ps.SelectWebServer();            // best "web" server, else the lowest-id active one
//
// Three queries whatever the number of servers: the servers (by id, so equal scores keep
// that order), the site counts, the metrics rows.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/error.hpp"
#include "db/db.hpp"
#include "models/hosting.hpp"

namespace hd::services {

struct ServerSuggestion {
  std::uint64_t ServerID = 0;
  std::string ServerName;
  std::string Hostname;
  std::string Roles;
  std::int64_t AccountCount = 0;
  std::int64_t MaxAccounts = 0;  // max_sites, else max_accounts; 0 unlimited
  double CPUUsagePct = 0;
  double MemoryPct = 0;
  double DiskPct = 0;
  double DiskFreeGB = 0;
  double Score = 0;
};

class PlacementService {
 public:
  explicit PlacementService(db::Session& db, double minFreeDiskGB = 0) : db_(db), minFreeDiskGB_(minFreeDiskGB) {}

  Result<std::vector<ServerSuggestion>> SuggestServers(std::string_view role);
  // The first suggestion's row; with none, the lowest-id active server whatever its roles
  // and load. Errors: those of SuggestServers, "server %d not found: <cause>",
  // "no active servers available".
  Result<models::Server> selectByRole(std::string_view role);
  Result<models::Server> SelectWebServer() { return selectByRole("web"); }

 private:
  db::Session& db_;
  double minFreeDiskGB_;
};

// The JSON object of one suggestion, as the server-suggestion route answers it.
boost::json::object toJSON(const ServerSuggestion& s);

}  // namespace hd::services
