// The Provisioner turns one administrator request into a working hosting account: a
// subscription of a package on a server, with Linux user, site, domain, DNS zone and its
// default records, certificate, FTP account, disk quota, mail rate limit, resource slice and
// automatic backup schedule.
// Built once at start (wiring step 3) and shared; it keeps no state of its own.
//
//   auto r = provisioner->AddSubscriptionToCustomer(c.Request().cancel, req);
//   if (!r && r.error().is(kProvisionDomainInUse)) ... 409
//
// All rows of one call are written in one transaction; the agents are driven step by step
// while it is open (every call under the caller's token). The site's create is recorded
// beforehand (services/pending_create.hpp): a later provisioning of the domain removes the
// Linux user a killed one left behind before it draws its own. An agent failure is logged and the
// next step runs; a database failure rolls the rows back and undoes, in reverse order, the
// FTP account, the zone and the site this call created on the servers. The domain is
// checked before anything is written or sent.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
};

struct AddSubscriptionResult {
  models::Subscription Subscription;
  models::Site Site;
  models::Domain Domain;
  models::FTPAccount FTPAccount;
  std::string FTPPassword;
};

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
  Status provision(db::Tx& tx, const CancelToken& cancel, Sequence& seq) const;
  // Under the domain's claim: removes the Linux users that earlier provisionings of the
  // domain left on their servers without a row (services/pending_create.hpp).
  Status removeLeftoverSites(db::Tx& tx, const CancelToken& cancel, const std::string& domain) const;
  void undo(Sequence& seq) const;

  db::DB db_;
  agent::ResolverPtr resolver_;
  crypto::Key fieldKey_;
  services::RandomSource random_;
};

}  // namespace hd::handlers
