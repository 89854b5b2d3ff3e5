// The frame shared by the git and Composer routes of a site: find the caller's customer
// (customer routes), run the package gate for the tool's permission, read ":id", load the
// site (restricted to the customer on customer routes) and resolve its server's agent.
// The two tools differ only in texts and two steps, written down once as a `SiteToolTexts`.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "handlers/common/agent_handler.hpp"

namespace hd::models {
struct Site;
}

namespace hd::handlers {

struct SiteToolAnswer {
  int status;
  std::string_view error;
  std::string_view message;
};

struct SiteToolTexts {
  SiteToolAnswer noClaims;       // customer route without claims
  SiteToolAnswer noCustomer;     // no customer row for the user
  std::string_view permission;   // the package key of the gate (customer routes)
  // A database error while loading the site: logged and answered 500 "Datenbankfehler"
  // (true), or answered like a missing site, unlogged (false).
  bool reportLoadErrors;
};

inline constexpr SiteToolTexts kGitToolTexts{
    {401, "not authenticated", "Nicht authentifiziert"}, {403, "no customer", "Kein Kunden-Datensatz"},
    "perm_git_deploy", true};
inline constexpr SiteToolTexts kComposerToolTexts{
    {401, "unauthorized", "Nicht autorisiert"}, {404, "customer_not_found", "Kunden-Profil nicht gefunden"},
    "perm_composer", false};

class SiteToolFrame : public AgentHandler {
 public:
  SiteToolFrame(db::DB db, std::shared_ptr<agent::Resolver> resolver, const SiteToolTexts& texts);

  // The site of ":id": any site on an administrator route, one of the caller's own (after
  // the gate) on a customer route. nullopt after answering.
  std::optional<models::Site> siteForRoute(http::Context& c, bool adminRoute);
  // The agent of the site's server; nullptr after answering 502 "Server nicht erreichbar".
  std::shared_ptr<agent::Client> agentFor(http::Context& c, const models::Site& site);

 private:
  std::optional<std::uint64_t> resolveCustomerID(http::Context& c);
  std::optional<models::Site> loadSite(http::Context& c, std::uint64_t siteID, std::uint64_t customerID);

  const SiteToolTexts& texts_;
};

}  // namespace hd::handlers
