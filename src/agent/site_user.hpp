// The last check of every request to an agent: a site's Linux user or an FTP login it carries
// is never a reserved account (core/linux_user.hpp), whatever built the request. Rows and
// imports pick such names already; this keeps a row written before that rule, or a bug, from
// making the agent act as root, the mail server or a database. Nothing else is refused here:
// a stored user too short for a new site still reaches its site.
#pragma once
#include <optional>
#include <string>

#include "agent/client.hpp"

namespace hd::agent {

// Why `req` must not be sent: "reserved Linux user \"<name>\"" when a site's user or an FTP
// login in it is reserved. Looked at: the segment after a site route's prefix
// ("/api/v1/sites/<user>/…", logs, traffic, statistics, PHP settings, WAF exclusions, backups,
// FTP accounts), the file manager's "username" query, and of a JSON body "linux_username",
// "username" on the site, cron, file manager, web and FTP account routes, "owner_user" of a
// copy (the mail server's own user only for a maildir under /var/vmail/ or /var/mail/) and the
// user of each "sudo -u" of a command line.
std::optional<std::string> reservedSiteUser(const Request& req);

}  // namespace hd::agent
