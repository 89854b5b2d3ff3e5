// The extensions' side of the panel's hooks (services/hooks.hpp): the hook names and
// `Fire` under the extensions' names, and the registry that receives them.
//
//   extensions::Fire(extensions::kOnLogin, {{"user_id", id}, {"email", email}, {"role", role}, {"ip", ip}});
#pragma once
#include <memory>

#include "services/hooks.hpp"

namespace hd::extensions {

using services::Fire;
using services::kOnBackupCompleted;
using services::kOnCustomerCreated;
using services::kOnCustomerDeleted;
using services::kOnDomainChanged;
using services::kOnLogin;
using services::kOnMailboxCreated;
using services::kOnSiteCreated;
using services::kOnSiteDeleted;

class Registry;

// Makes `r` the registry every hook is delivered to (null: hooks are dropped again).
void SetDefaultRegistry(std::shared_ptr<Registry> r);

}  // namespace hd::extensions
