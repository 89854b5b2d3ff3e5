// Domain aliases: further host names under which the site of an existing domain answers.
//
//   GET/POST /admin/domain-aliases, DELETE /admin/domain-aliases/:id   (any customer's)
//   GET/POST /domain-aliases,       DELETE /domain-aliases/:id         (the caller's own)
//
// A creation writes the alias row and a domain row of the same name and answers; a detached
// task on the background pool (with copies of the rows) then creates the name's zone, points
// the name and its "www." name at the site server's public IPv4 address, re-sends the
// site's full configuration and reissues its certificate. Those steps are recorded pending
// with the rows, so a server killed before they are done leaves them to the settle
// (services/pending_create.hpp), which runs them again. A deletion removes the alias row;
// detached tasks remove the zone, re-send the site and reissue the certificate.
#pragma once
#include "agent/resolver.hpp"
#include "handlers/common/twin_routes.hpp"
#include "services/pending_create.hpp"

namespace hd::handlers {

struct DomainAliasArea;  // domain_alias.cpp
using DomainAliasHandler = TwinRoutes<DomainAliasArea>;

// The settle of an alias create's steps a killed server left undone.
services::PendingKind domainAliasPendingKind(agent::ResolverPtr resolver);

}  // namespace hd::handlers
