// SecurityHandler: the security report over all active servers (each agent's own checks,
// asked side by side under one 15-second deadline) plus two checks of the panel's settings,
// and the fix of one check. Administrator routes; neither writes the audit log.
//
// One object, built at start with the database handle and the resolver.
#pragma once
#include <chrono>

#include "agent/resolver.hpp"
#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::handlers {

inline constexpr std::chrono::milliseconds kSecurityAuditDeadline{15'000};

class SecurityHandler {
 public:
  SecurityHandler(db::DB db, agent::ResolverPtr resolver) : db_(std::move(db)), resolver_(std::move(resolver)) {}

  void AdminSecurityAudit(http::Context& c);
  void AdminSecurityFix(http::Context& c);

  // The audit's shared deadline; tests shorten it before the first request.
  void setAuditDeadline(std::chrono::milliseconds d) { auditDeadline_ = d; }

 private:
  db::DB db_;
  agent::ResolverPtr resolver_;
  std::chrono::milliseconds auditDeadline_ = kSecurityAuditDeadline;
};

}  // namespace hd::handlers
