// Linux user names the server keeps for itself. A site's files, cron jobs and processes run
// as its Linux user, and an FTP login acts on the server's files: a name of the base system,
// of a managed service or of the agent would hand that account to a customer. Every user the
// panel generates or imports passes `isUnfitNewLinuxUser`; agent requests carrying a site's
// user or an FTP login, and new FTP logins, refuse a reserved account (`isReservedLinuxUser`).
//
//   if (isUnfitNewLinuxUser(name)) ... draw another
#pragma once
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace hd {

namespace linuxuser_detail {

// The base system's accounts, those of the services a managed server runs, and the agent's.
inline constexpr std::string_view kReservedLinuxUsers[] = {
    "root",      "daemon",        "bin",       "sys",      "sync",     "games",       "man",
    "lp",        "mail",          "news",      "uucp",     "proxy",    "www-data",    "backup",
    "list",      "irc",           "gnats",     "nobody",   "nogroup",  "messagebus",  "sshd",
    "postfix",   "dovecot",       "dovenull",  "vmail",    "opendkim", "mysql",       "mariadb",
    "postgres",  "redis",         "nginx",     "apache",   "www",      "ftp",         "proftpd",
    "bind",      "named",         "pdns",      "rspamd",   "clamav",   "debian-spamd", "memcache",
    "syslog",    "tss",           "uuidd",     "tcpdump",  "polkitd",  "dnsmasq",     "ntp",
    "chrony",    "statd",         "landscape", "pollinate", "admin",   "ubuntu",      "velmora",
    "velmora-agent", "hostdeck"};

inline bool linuxUserEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace linuxuser_detail

// Reserved: an account of the base system or of the services the servers run (root,
// www-data, vmail, postgres, ...), one of the agent's own, or any "systemd-" or "_" name.
// ASCII letters compare without case.
inline bool isReservedLinuxUser(std::string_view name) {
  // No name is no account: a request without one would act on every customer's home.
  if (name.empty() || name.starts_with('_')) return true;
  if (name.size() >= 8 && linuxuser_detail::linuxUserEquals(name.substr(0, 8), "systemd-")) return true;
  return std::any_of(std::begin(linuxuser_detail::kReservedLinuxUsers), std::end(linuxuser_detail::kReservedLinuxUsers),
                     [&](std::string_view r) { return linuxuser_detail::linuxUserEquals(name, r); });
}

// A login the panel creates on a managed server's services from a name it was given (a new FTP
// login, an imported database user): a reserved Linux user, or one of the service accounts
// Debian's packages create as "Debian-<name>" or "debian-<name>" (Debian-exim, debian-tor,
// debian-sys-maint), in any case. Stored site users keep the narrower `isReservedLinuxUser`.
inline bool isReservedNewLogin(std::string_view name) {
  return isReservedLinuxUser(name) || (name.size() > 7 && linuxuser_detail::linuxUserEquals(name.substr(0, 7), "debian-"));
}

// What a name the panel generates or imports for a new site or subscription must not be:
// reserved, or shorter than 3 characters. Only new names: sites stored with a shorter user
// (older imports, a provisioning whose random source failed) keep working.
inline bool isUnfitNewLinuxUser(std::string_view name) { return name.size() < 3 || isReservedLinuxUser(name); }

// "reserved Linux user \"<name>\"" for a reserved name, else nothing.
inline std::optional<std::string> refuseReservedLinuxUser(std::string_view name) {
  if (!isReservedLinuxUser(name)) return std::nullopt;
  return fmt::format("reserved Linux user {:?}", name);
}

}  // namespace hd
