/*
 * Lets one query do all the filtering and returns the address of its first row. Server 0 is turned
 * away before the database is asked.
 */
#include "handlers/common/public_ipv4.hpp"

#include "models/hosting.hpp"

namespace hd::handlers {

std::string firstPublicIPv4(db::Session& db, std::uint64_t serverID) {
  if (serverID == 0) return {};
  auto row = db.first<models::IPAddress>(
      db::where("server_id = $1 AND active = $2 AND address NOT LIKE '10.%' AND address NOT LIKE '172.%' "
                "AND address NOT LIKE '192.168.%' AND address NOT LIKE '%:%'",
                serverID, true)
          .orderBy("id ASC"));
  return row ? row->Address : std::string();
}

}  // namespace hd::handlers
