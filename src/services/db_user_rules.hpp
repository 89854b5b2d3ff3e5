// Rules for the MariaDB accounts a customer's database users become, shared by the
// database-user routes and the import. Accounts are server-wide: a name another tenant or
// the server itself uses must never be reachable through a customer's own database, and
// nothing but a plain privilege name or host pattern may reach the agent's GRANT.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace hd::db {
class Session;
}

namespace hd::services {

// "c<customer id>_": what a customer's databases and the users it creates begin with.
std::string customerDBPrefix(std::uint64_t customerID);

// Whether `name` begins with "c<digits>_" (or "C<digits>_") where the digits are not exactly `customerID` in
// decimal ("c07_" is not customer 7's prefix).
bool hasOtherCustomerPrefix(std::string_view name, std::uint64_t customerID);

// The privileges a user may hold on one database; nothing global (SUPER, FILE, PROCESS,
// GRANT OPTION, PROXY, ...), nothing that names another object.
inline constexpr std::array<std::string_view, 20> kDatabasePrivileges = {
    "SELECT",       "INSERT",      "UPDATE",         "DELETE",        "CREATE",
    "DROP",         "INDEX",       "ALTER",          "CREATE TEMPORARY TABLES",
    "LOCK TABLES",  "EXECUTE",     "CREATE VIEW",    "SHOW VIEW",     "CREATE ROUTINE",
    "ALTER ROUTINE", "EVENT",      "TRIGGER",        "REFERENCES",    "DELETE HISTORY",
    "ALL PRIVILEGES"};

// A privilege in any letter case, its words separated by blanks (spaces or tabs, also
// around it), as the list spells it ("ALL", MariaDB's short form, as "ALL PRIVILEGES");
// nullopt when it is not one of kDatabasePrivileges.
std::optional<std::string_view> databasePrivilege(std::string_view text);
// Each grant as databasePrivilege spells it, in order; nullopt when any is not one.
std::optional<std::vector<std::string>> databasePrivileges(const std::vector<std::string>& grants);

// The longest account name the user routes take (and so the import creates).
inline constexpr std::size_t kMaxDBUserName = 32;

inline constexpr std::size_t kMaxDBUserHost = 255;
// The host of an account: "localhost", "%", or an address or host pattern of 1 to
// kMaxDBUserHost ASCII letters, digits and ".-_%:".
bool isDBUserHost(std::string_view host);

// ---- database names as MariaDB reads them in a grant ----
// A database-level grant ("GRANT ... ON `name`.*") reads the name as a LIKE pattern: "_"
// stands for any one character, "%" for any run, "\" takes the next character as it is.
// The agent's grant is not known to escape them, so no name may reach it that, read so,
// matches a database it is not.

// Whether `pattern`, read as MariaDB reads a grant's database name, matches `name`. Letters
// compare without case (servers with lower_case_table_names compare so; the stricter
// reading is the safe one). A final lone "\" stands for itself.
bool dbNamePatternMatches(std::string_view pattern, std::string_view name);

// The server's own databases and those of the services the stack keeps.
inline constexpr std::array<std::string_view, 11> kServerDatabases = {
    "mysql",      "information_schema", "performance_schema", "sys",     "phpmyadmin", "roundcube",
    "roundcubemail", "powerdns",        "pdns",               "rainloop", "snappymail"};

// Whether `pattern` matches a name another customer's databases may have: "c<digits>_..."
// (either letter case) whose digits are not `customerID` in decimal (for customer 0, any).
bool dbNamePatternReachesOtherCustomer(std::string_view pattern, std::uint64_t customerID);

// Whether a database `name` to be created for `customerID` would, read as a pattern, match
// a server database, another customer's possible name or another owner's existing
// database, or is matched by another owner's existing name read as a pattern (imported
// rows keep the source's names). One statement over the databases table.
Result<bool> dbNameReadsAsPattern(db::Session& db, std::string_view name, std::uint64_t customerID);

}  // namespace hd::services
