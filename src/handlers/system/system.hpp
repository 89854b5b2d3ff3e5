// SystemHandler: the administrator's system page — dashboard counts, the onboarding
// checklist, live status of one server's agent (metrics, services, fail2ban, OPcache),
// single actions (unban, OPcache reset, reboot), package updates and the changelog
// (system.cpp); the site and system repair (repair.cpp); orphaned Linux users
// (orphans.cpp). None of them writes the audit log.
//
// Agent choice: the query parameter "server_id" (handlers/common/agent_choice.hpp); reads
// fall back to the first active server, changes refuse an id they cannot use.
//
// One object, built at start with the database handle and the resolver.
#pragma once
#include <cstddef>
#include <string>

#include "agent/resolver.hpp"
#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::handlers {

// Where the vendor's changelog feed is fetched unless configured otherwise.
inline constexpr std::string_view kDefaultChangelogURL = "https://updates.velmora.example/hostdeck/changelog.json";

// The orphan scan reads a server's Linux user names this many at a time.
inline constexpr std::size_t kOrphanNameBatch = 5000;

class SystemHandler {
 public:
  SystemHandler(db::DB db, agent::ResolverPtr resolver) : db_(std::move(db)), resolver_(std::move(resolver)) {}
  // The changelog feed's address (CHANGELOG_URL); tests point it at a local server.
  void setChangelogURL(std::string url) { changelogURL_ = std::move(url); }

  void Stats(http::Context& c);
  void OnboardingStatus(http::Context& c);
  void Metrics(http::Context& c);
  void Services(http::Context& c);
  void Fail2ban(http::Context& c);
  void Unban(http::Context& c);
  void OPcacheStatus(http::Context& c);
  void OPcacheReset(http::Context& c);
  void Reboot(http::Context& c);
  void UpdateStatus(http::Context& c);
  void TriggerUpgrade(http::Context& c);
  void UpdateSettings(http::Context& c);
  void GetChangelog(http::Context& c);

  void RepairSites(http::Context& c);

  void ListOrphans(http::Context& c);
  void CleanupOrphan(http::Context& c);

 private:
  agent::ClientPtr requireAgentSys(http::Context& c, bool change);
  void repairSystem(http::Context& c, std::uint64_t serverID);

  db::DB db_;
  agent::ResolverPtr resolver_;
  std::string changelogURL_{kDefaultChangelogURL};
};

}  // namespace hd::handlers
