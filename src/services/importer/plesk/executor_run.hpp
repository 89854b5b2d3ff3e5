// What the executor's sources share: one run's state and small helpers. Private to the
// importer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/cancel.hpp"
#include "core/request_scope.hpp"
#include "services/importer/plesk/executor.hpp"

namespace hd::services::plesk {

inline constexpr std::string_view kImportSiteRoot = "/var/www/customers/";
inline constexpr std::string_view kImportSourceVhosts = "/var/www/vhosts/";

struct Executor::Run {
  const CancelToken& cancel;
  ExecuteResult result{};

  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... args) {
    result.Warnings.push_back(fmt::format(f, std::forward<A>(args)...));
  }
};

// The agent, after giving back what the request holds: every agent call can wait long.
inline const agent::Client& importAgent(const agent::ClientPtr& client) {
  RequestScope::release();
  return *client;
}

// A domain (or a parent of it) that a domain or DNS zone row of another owner carries:
// taking it would move that owner's web, mail or zone.
std::optional<std::string> refuseHeldName(db::Session& db, std::string_view name, std::uint64_t customerID);

inline std::string importSiteDir(std::string_view user) { return std::string(kImportSiteRoot) + std::string(user); }
inline std::string importDocRoot(std::string_view user) { return importSiteDir(user) + "/public_html"; }

}  // namespace hd::services::plesk
