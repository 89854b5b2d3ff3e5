// The fixed, process-wide tables the request handlers share: sets of allowed values,
// the logo types, the sort-column maps of the lists, the handlers' refusal answers for
// those tables, the protected firewall rules and the nameserver settings. Everything here
// is immutable and read by any request thread without locking; the patterns and
// validators are in validators.hpp, the two run-time registries in registries.hpp.
//
//   if (!sitePHPVersions.contains(req.php_version)) return Refuse(c, kInvalidPHPVersion);
//   auto order = siteSortColumns.orderBy(p.Sort, p.Order);   // "sites.domain desc"
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace hd::http {
class Context;
}

namespace hd::handlers {

// A fixed set of texts; membership is an exact, case-sensitive comparison.
template <std::size_t N>
struct StringSet {
  std::array<std::string_view, N> members;
  constexpr bool contains(std::string_view v) const {
    for (auto m : members)
      if (m == v) return true;
    return false;
  }
};

inline constexpr StringSet backupFrequencies{std::array<std::string_view, 4>{"hourly", "daily", "weekly", "monthly"}};
inline constexpr StringSet backupTargets{std::array<std::string_view, 3>{"local", "s3", "ftp"}};
inline constexpr StringSet backupScopes{
    std::array<std::string_view, 8>{"full", "web", "db", "mail", "ssl", "config", "panel", "node"}};
inline constexpr StringSet restoreTypes{
    std::array<std::string_view, 7>{"full", "web", "db", "mail", "ssl", "config", "file"}};
inline constexpr StringSet sitePHPVersions{std::array<std::string_view, 4>{"8.1", "8.2", "8.3", "8.4"}};
inline constexpr StringSet protectedRuleComments{std::array<std::string_view, 6>{
    "Bestehende Verbindungen", "Bestehende Verbindungen - Antworten auf ausgehende Anfragen erlauben", "Loopback",
    "Loopback - Lokale Kommunikation zwischen Diensten", "SSH", "SSH - Sichere Fernwartung des Servers"}};

inline constexpr std::array<int, 5> errorDocumentCodes{403, 404, 500, 502, 503};
constexpr bool isErrorDocumentCode(long long code) {
  for (int c : errorDocumentCodes)
    if (c == code) return true;
  return false;
}

// Accepted logo types and the extension their stored file gets.
struct LogoType {
  std::string_view mime;
  std::string_view extension;
};
inline constexpr std::array<LogoType, 4> logoExtensions{{
    {"image/png", ".png"},
    {"image/jpeg", ".jpg"},
    {"image/webp", ".webp"},
    {"image/svg+xml", ".svg"},
}};
// The extension for `mime`; nullopt for a type that is not accepted.
std::optional<std::string_view> logoExtension(std::string_view mime);

// Maps a list's "sort" query value to the column it orders by. Only the columns written
// here can reach a query; any other value orders by the default column.
struct SortColumns {
  std::vector<std::pair<std::string_view, std::string>> columns;
  std::string defaultColumn;

  const std::string& column(std::string_view sort) const;
  // "<column> <asc|desc>"; any order other than exactly "desc" is "asc".
  std::string orderBy(std::string_view sort, std::string_view order) const;
};

extern const SortColumns cronSortColumns;
extern const SortColumns databaseSortColumns;
extern const SortColumns mailboxSortColumns;
extern const SortColumns forwarderSortColumns;
extern const SortColumns errorDocumentSortColumns;
extern const SortColumns ftpSortColumns;
extern const SortColumns joomlaSortColumns;
extern const SortColumns protectedDirSortColumns;
extern const SortColumns siteSortColumns;
extern const SortColumns wordpressSortColumns;
extern const SortColumns customerSortColumns;
extern const SortColumns domainSortColumns;
extern const SortColumns resellerSortColumns;
extern const SortColumns resellerCustomerSortColumns;
extern const SortColumns notificationLogSortColumns;

// A handler's refusal of a value these tables reject: the envelope with data null.
struct Refusal {
  int status;
  std::string_view error;
  std::string_view message;
};
void Refuse(http::Context& c, const Refusal& r);

inline constexpr Refusal kInvalidCronSchedule{400, "invalid_schedule", "Ungültiger Cron-Ausdruck (5 Felder)"};
inline constexpr Refusal kInvalidDatabaseName{
    400, "invalid name_suffix",
    "Datenbankname muss mit einem Buchstaben beginnen und darf nur Buchstaben, Ziffern und Unterstriche enthalten "
    "(max. 48 Zeichen)"};
inline constexpr Refusal kInvalidDatabaseUser{
    400, "invalid username", "Benutzername darf nur Buchstaben, Ziffern und Unterstriche enthalten (max. 32 Zeichen)"};
inline constexpr Refusal kInvalidDatabaseUserParam{400, "invalid username", "Ungültiger Benutzername"};
inline constexpr Refusal kInvalidFTPUsername{
    400, "invalid username", "Benutzername darf nur Buchstaben, Ziffern und Unterstriche enthalten (max. 64 Zeichen)"};
inline constexpr Refusal kInvalidMailboxAddress{400, "invalid email address", "Ungültige E-Mail-Adresse"};
// A password the agent passes on (agent::isPasswordText): no control character, at most 128 characters.
inline constexpr Refusal kInvalidPassword{
    400, "invalid password", "Das Passwort darf keine Steuerzeichen enthalten und höchstens 128 Zeichen lang sein"};
inline constexpr Refusal kInvalidForwarderAddress{400, "invalid email address",
                                                  "Ungültige E-Mail-Adresse (source oder destination)"};
inline constexpr Refusal kInvalidCatchAllDestination{400, "invalid destination", "Ungültige Ziel-Adresse"};
inline constexpr Refusal kInvalidErrorDocumentCode{400, "invalid status_code",
                                                   "Ungültiger Statuscode. Erlaubt: 403, 404, 500, 502, 503"};
inline constexpr Refusal kInvalidPHPVersion{400, "invalid php_version",
                                            "Ungültige PHP-Version. Erlaubt: 8.1, 8.2, 8.3, 8.4"};
inline constexpr Refusal kInvalidDomain{400, "invalid domain", "Ungültiges Domain-Format"};
// A name that is a public suffix (`services::isPublicSuffix`), on every route that creates
// or renames a domain-like name.
inline constexpr Refusal kPublicSuffixDomain{400, "domain is a public suffix",
                                             "Öffentliche Domain-Endungen können nicht vergeben werden"};
inline constexpr Refusal kInvalidPHPSize{400, "invalid_size", "Ungültiger Größenwert (z.B. 128M, 1G)"};
inline constexpr Refusal kInvalidSetupEmail{400, "invalid email", "Ungültige E-Mail-Adresse"};
inline constexpr Refusal kInvalidLogoType{400, "Nur PNG, JPG, WebP und SVG erlaubt", ""};

// Backup refusals carry only "error" and "message", and the message is "Bad Request".
void RefuseBackup(http::Context& c, std::string_view error);
inline constexpr std::string_view kInvalidFrequencyLong = "invalid frequency (hourly|daily|weekly|monthly)";
inline constexpr std::string_view kInvalidFrequency = "invalid frequency";
inline constexpr std::string_view kInvalidTargetLong = "invalid target (local|s3|ftp)";
inline constexpr std::string_view kInvalidTarget = "invalid target";

// The agent's firewall rule list reduced to the listed rules, each with its "protected"
// flag: objects without protocol and port are dropped, anything but an object is skipped.
boost::json::array addProtectedFlag(const boost::json::value& agentRules);

// The panel's nameservers from its "dns_%" settings, in the order given: each key that is
// a nameserver host-name key and has a non-empty value, with a final "." added.
std::vector<std::string> collectNameservers(const std::vector<std::pair<std::string, std::string>>& settings);

}  // namespace hd::handlers
