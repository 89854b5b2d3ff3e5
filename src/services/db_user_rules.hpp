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

namespace hd::services {

// "c<customer id>_": what a customer's databases and the users it creates begin with.
std::string customerDBPrefix(std::uint64_t customerID);

// Whether `name` begins with "c<digits>_" (or "C<digits>_") where the digits are not exactly `customerID` in
// decimal ("c07_" is not customer 7's prefix).
bool hasOtherCustomerPrefix(std::string_view name, std::uint64_t customerID);

// The privileges a user may hold on one database; nothing global (SUPER, FILE, PROCESS,
// GRANT OPTION, PROXY, ...), nothing that names another object.
inline constexpr std::array<std::string_view, 19> kDatabasePrivileges = {
    "SELECT",       "INSERT",      "UPDATE",         "DELETE",        "CREATE",
    "DROP",         "INDEX",       "ALTER",          "CREATE TEMPORARY TABLES",
    "LOCK TABLES",  "EXECUTE",     "CREATE VIEW",    "SHOW VIEW",     "CREATE ROUTINE",
    "ALTER ROUTINE", "EVENT",      "TRIGGER",        "REFERENCES",    "ALL PRIVILEGES"};

// A privilege in any letter case, its words separated by blanks (spaces or tabs, also
// around it), as the list spells it; nullopt when it is not one of kDatabasePrivileges.
std::optional<std::string_view> databasePrivilege(std::string_view text);
// Each grant as databasePrivilege spells it, in order; nullopt when any is not one.
std::optional<std::vector<std::string>> databasePrivileges(const std::vector<std::string>& grants);

inline constexpr std::size_t kMaxDBUserHost = 255;
// The host of an account: "localhost", "%", or an address or host pattern of 1 to
// kMaxDBUserHost ASCII letters, digits and ".-_%:".
bool isDBUserHost(std::string_view host);

}  // namespace hd::services
