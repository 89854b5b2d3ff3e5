// The validation patterns of the handlers and the checks built on them. The patterns are
// compiled once (initHandlerTables at start) and shared read-only by every request thread.
// Digits and white space mean their ASCII forms only.
#pragma once
#include "core/text.hpp"
#include <cstddef>
#include <string_view>

#include "agent/value_kinds.hpp"
#include "core/error.hpp"
#include "services/name_rules.hpp"

namespace hd::handlers {

// Compiles every pattern. Called once at start, before the router is built; a failure
// means the process must not start.
Status initHandlerTables();

// Space, tab, line feed, vertical tab, form feed, carriage return.
bool isASCIISpace(char c);

// The cron rules live with the agent's value kinds, which install the same lines.
using agent::isValidCronField;
using agent::isValidCronSchedule;
using agent::kMaxCronScheduleLength;

// Domain, host-label and mail-address rules live with the services that share them.
using services::isDomainValid;
using services::isHostLabelSequence;
using services::isPublicSuffix;
using services::isValidEmailAddress;

// A host name a customer binds to a site (domain alias): isDomainValid as sent, without
// surrounding blanks, one final dot allowed.
bool isBoundHostNameValid(std::string_view name);

bool isValidDatabaseName(std::string_view nameSuffix);  // [a-zA-Z][a-zA-Z0-9_]{0,47}
bool isValidDatabaseUser(std::string_view username);    // [a-zA-Z0-9_]{1,32}
bool isValidFTPUsername(std::string_view username);     // [a-zA-Z0-9_]{1,64}
// A catch-all's domain: 1 to 253 letters, digits, dots and hyphens.
bool isValidMailDomain(std::string_view domain);
// A DKIM selector: dot-separated labels of letters, digits and inner hyphens (the agent
// names key files after it).
bool isValidDKIMSelector(std::string_view selector);
// The first administrator's address: no "@" or white space outside the one "@", and a
// dot inside the domain part.
bool isValidSetupEmail(std::string_view address);
// "128", "128M", "1G": digits with an optional upper-case K, M or G.
bool isValidPHPSize(std::string_view size);
// "dns_ns_<n>_hostname": the settings that hold the panel's nameserver host names (the
// DNS handlers and the panel settings share this one pattern).
bool isNameserverKey(std::string_view key);

}  // namespace hd::handlers
