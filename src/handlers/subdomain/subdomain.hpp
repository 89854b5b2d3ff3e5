// Subdomains: a label under one of a customer's domains, served by one of its sites from a
// directory of its own.
//
//   GET/POST /admin/subdomains, DELETE /admin/subdomains/:id   (any customer's)
//   GET/POST /subdomains,       DELETE /subdomains/:id         (the caller's own)
//
// A creation writes the row and answers; detached tasks on the background pool (each with
// its own copies) make the directory and the A record in the parent domain's zone, re-send
// the site and reissue its certificate. Those steps are recorded pending with the row, so a
// server killed before they are done leaves them to the settle (services/pending_create.hpp),
// which runs them again. A deletion removes the row; detached tasks delete the A record,
// re-send the site and reissue the certificate. The directory stays.
#pragma once
#include "agent/resolver.hpp"
#include "handlers/common/twin_routes.hpp"
#include "services/pending_create.hpp"

namespace hd::handlers {

struct SubdomainArea;  // subdomain.cpp
using SubdomainHandler = TwinRoutes<SubdomainArea>;

// The settle of a subdomain create's steps a killed server left undone.
services::PendingKind subdomainPendingKind(agent::ResolverPtr resolver);

}  // namespace hd::handlers
