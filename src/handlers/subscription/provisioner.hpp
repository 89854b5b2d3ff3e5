// The Provisioner turns one administrator request into a working hosting account: a
// subscription of a package on a server, with Linux user, site, domain, DNS zone and its
// default records, certificate, FTP account, disk quota, mail rate limit, resource slice and
// automatic backup schedule.
// Built once at start (wiring step 3) and shared; it keeps no state of its own.
//
//   auto r = provisioner->AddSubscriptionToCustomer(c.Request().cancel, req);
//   if (!r && r.error().is(kProvisionDomainInUse)) ... 409
//
// The rows of one call (user and customer when new, subscription, site, domain, FTP
// account, backup schedule) are written in one short transaction under the domain's claim,
// held pending (services/pending_create.hpp) while the site's agent makes the site and the
// FTP login with nothing held; a second short transaction keeps them (the subscription
// marked "error" when the site was refused) or, when they cannot be kept, the objects and
// the rows go. A server killed in between leaves them to the settle, which removes both
// objects and the rows. The zone, its records, the certificate and the limits follow; an
// agent failure there is logged and the next step runs. The domain is checked before
// anything is written or sent.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "services/pending_create.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/db_password.hpp"

namespace hd::handlers {

// Error kinds (and texts) of a refused domain; nothing was written or sent then.
inline constexpr std::string_view kProvisionInvalidDomain = "invalid domain";
inline constexpr std::string_view kProvisionDomainInUse = "domain already in use";
inline constexpr std::string_view kProvisionPublicSuffix = "domain is a public suffix";
// A Linux user an earlier, killed provisioning of the domain left on its server could not be
// removed (nothing was written; the retry would make a second user serve the domain).
inline constexpr std::string_view kProvisionLeftoverRemains = services::kLeftoverSiteRemains;
// ... and of a PHP version outside the sites' own set (it lands in the site's configuration).
inline constexpr std::string_view kProvisionInvalidPHPVersion = "invalid php_version";
// The request names a customer or package without a row (a database failure keeps the
// kind of its own).
inline constexpr std::string_view kProvisionCustomerNotFound = "customer not found";
inline constexpr std::string_view kProvisionPackageNotFound = "package not found";
// The site's agent did not make the site: the rows went again (refused), or (unanswered)
// stay held pending until the settle removed the site the agent may have made, then them.
inline constexpr std::string_view kProvisionSiteNotCreated = "site not created";

struct CreateCustomerRequest {
  std::string FirstName;
  std::string LastName;
  std::string Company;
  std::string Email;
  std::optional<std::uint64_t> ResellerID;
  std::optional<std::uint64_t> PackageID;  // none: user and customer only
  std::string Domain;                      // empty: a billing-only subscription
  std::string PHPVersion;                  // empty: "8.4"
  std::optional<std::uint64_t> ServerID;   // none: placement picks a "web" server
  std::optional<std::uint64_t> IPAddressID;
  std::optional<std::uint64_t> MailServerID;
};

struct AddSubscriptionRequest {
  std::uint64_t CustomerID = 0;
  std::uint64_t PackageID = 0;
  std::string Domain;
  std::string PHPVersion;
  std::optional<std::uint64_t> ServerID;
  std::optional<std::uint64_t> IPAddressID;
  std::optional<std::uint64_t> MailServerID;
};

struct ProvisionResult {
  models::User User;
  models::Customer Customer;
  std::optional<models::Subscription> Subscription;
  std::optional<models::Site> Site;
  std::optional<models::Domain> Domain;
  std::optional<models::FTPAccount> FTPAccount;
  std::string Password;     // the clear login password, returned once
  std::string FTPPassword;  // returned once; never stored or logged
  std::string SSLFailure;   // the package asked for a certificate and the domain has none: why
};

struct AddSubscriptionResult {
  models::Subscription Subscription;
  models::Site Site;
  models::Domain Domain;
  models::FTPAccount FTPAccount;
  std::string FTPPassword;
  std::string SSLFailure;  // as in ProvisionResult
};

// The settle of provisionings no server saw to their end: their site and FTP login removed
// on the agent, then the subscription's rows (an existing customer's) or the customer's
// with its login (a new one).
std::vector<services::PendingKind> provisioningPendingKinds();
// Every row of a subscription, the subscription last (its deletion and the settle's).
Status deleteSubscriptionRows(db::Tx& tx, std::uint64_t subscriptionID);

boost::json::object toJSON(const ProvisionResult& r);
boost::json::object toJSON(const AddSubscriptionResult& r);

class Provisioner {
 public:
  // `fieldKey` seals the secrets of the automatic backup schedule.
  Provisioner(db::DB db, agent::ResolverPtr resolver, crypto::Key fieldKey);

  Result<ProvisionResult> CreateCustomerWithSubscription(const CancelToken& cancel, const CreateCustomerRequest& req);
  Result<AddSubscriptionResult> AddSubscriptionToCustomer(const CancelToken& cancel, const AddSubscriptionRequest& req);

  // Tests: the byte source of the generated passwords and user names.
  void SetRandomSource(services::RandomSource source) { random_ = std::move(source); }

  struct Sequence;

 private:
  agent::ClientPtr agentForServer(std::optional<std::uint64_t> serverID) const;
  agent::ClientPtr agentForRole(std::string_view role) const;
  // Under the claim: the rows, held pending when the site's agent is known.
  Status reserve(db::Tx& tx, Sequence& seq) const;
  // After the commit, nothing held: the agent steps and the second transaction.
  Status build(const CancelToken& cancel, Sequence& seq) const;
  // Before the domain's claim, nothing held: removes the Linux users that earlier
  // provisionings of the domain left on their servers without a row
  // (services/pending_create.hpp); the claim then asks `refuseLeftoverSites`.
  Status removeLeftoverSites(const CancelToken& cancel, const std::string& domain) const;
  // Removes what the agents made, newest first; false when an object may remain.
  bool undo(Sequence& seq) const;

  db::DB db_;
  agent::ResolverPtr resolver_;
  crypto::Key fieldKey_;
  services::RandomSource random_;
};

}  // namespace hd::handlers
