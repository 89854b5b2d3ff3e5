// The catalogue of agent operations, one class per area; `Client` inherits them all, so
// every operation is called as a method of the client: client->CreateSite(cancel, req).
// Each operation fixes its method, path (values escaped as one path segment each, query
// values as form values), body, time-out class and the part of the answer it returns;
// failures carry the texts of the common call ("agent: ...") unless the operation says
// otherwise. Agent endpoints without a named operation have their paths in `paths`.
#pragma once
#include "agent/ops_apps.hpp"
#include "agent/ops_databases.hpp"
#include "agent/ops_dns.hpp"
#include "agent/ops_files.hpp"
#include "agent/ops_mail.hpp"
#include "agent/ops_sites.hpp"
#include "agent/ops_system.hpp"
#include "agent/ops_wordpress.hpp"

namespace hd::agent {

class Operations : public SiteOperations,
                   public SystemOperations,
                   public FileOperations,
                   public DatabaseOperations,
                   public MailOperations,
                   public DNSOperations,
                   public WordPressOperations,
                   public AppOperations {};

}  // namespace hd::agent
