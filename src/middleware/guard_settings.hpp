// The panel settings the IP whitelist and maintenance guards read on every request, served
// from one process-wide cache each so that a request normally costs no query.
//
// Whitelist ("panel_ip_whitelist_enabled", "panel_ip_whitelist"): fresh for 60 s after a
// good read. A failed read logs ERROR "failed to load IP whitelist settings", keeps the
// values of the last good read (off and empty before the first one) and is retried after
// 10 s.
// Maintenance ("maintenance_mode"): fresh for 30 s after every read; a failed read or a
// missing row means off, without a log line.
// A switch is on only for the exact value "true". Nothing empties a cache early, so a
// settings change is seen within 60 s (whitelist) or 30 s (maintenance).
//
// Each cache has its own reader/writer lock; a refresh holds the writer lock across its
// query, so requests arriving meanwhile wait for its result instead of querying too.
// Times come from hd::now(); a clock that moved backwards past the last read counts as
// expired, so a wall-clock step back cannot stretch a cache's life.
#pragma once
#include <string>

#include "db/db.hpp"

namespace hd::middleware {

struct IPWhitelistSettings {
  bool enabled = false;
  std::string list;  // the entries as one text, unparsed
};

IPWhitelistSettings loadIPWhitelist(const db::DB& db);
bool loadMaintenanceMode(const db::DB& db);

// Empties both caches, and the counts and families the caller bounds keep (tests, whose
// ids and addresses repeat from one test to the next).
void resetGuardCaches();

}  // namespace hd::middleware
