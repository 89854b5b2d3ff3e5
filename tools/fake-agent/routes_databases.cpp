// MariaDB databases and users, temporary phpMyAdmin logins, dump imports and FTP accounts.
#include <algorithm>

#include "fake-agent/databases.hpp"
#include "fake-agent/routes_util.hpp"

namespace hd::fake {

namespace {

using namespace util;

// Accounts are server-wide, as in MariaDB: one (user, host) holds a password and grants on
// any number of databases. A database's user list is the accounts with grants on it; the
// change routes act on the account whatever database the path names, as a server does.
struct DBAccount {
  std::string password;
  // An entry with an empty privilege list still counts as access: the account remains in that
  // database's user list.
  std::map<std::string, std::vector<std::string>> grants;  // database -> privileges
};
using AccountKey = std::pair<std::string, std::string>;  // (user, host)

struct Database {
  // Running total of uncompressed bytes over all uploads to this database.
  std::size_t importedBytes = 0;
  std::string importedFrom;
};

// Databases and accounts are tied together only by the database names inside `grants`, so removing
// a database has to clean up both maps.
struct DatabasesState {
  std::map<std::string, Database> dbs;
  std::map<AccountKey, DBAccount> accounts;
  std::map<std::string, object> ssoUsers;
  std::map<std::string, std::string> signonTokens;
  // By login name; each value is the body of the request that created the account.
  std::map<std::string, object> ftp;
  std::shared_ptr<ReplyGate> createGate;  // a slow agent: the answer waits, the database exists
};

DatabasesState& databasesState(Call& c) { return c.state.get<DatabasesState>(); }

const std::vector<std::string> kAllGrants = {"ALL PRIVILEGES"};

// An empty host names localhost, as the agent reads it.
AccountKey accountKey(std::string user, std::string host) {
  // Every route that picks a single account builds its key here, so a request with an empty host
  // and one naming "localhost" reach the same account.
  return {std::move(user), host.empty() ? std::string("localhost") : std::move(host)};
}

void databaseRoutes(Router& r) {
  r.add("GET", "/api/v1/databases", [](Call& c) {
    array out;
    for (const auto& [name, db] : databasesState(c).dbs) out.emplace_back(name);
    return Reply::data(out);
  });
  r.add("POST", "/api/v1/databases", [](Call& c) {
    auto b = body(c);
    auto name = str(b, "db_name"), user = str(b, "db_user");
    if (name.empty() || user.empty()) return badRequest("db_name and db_user are required");
    auto& st = databasesState(c);
    // Refused before any account is touched, so the existing owner keeps its password.
    if (st.dbs.contains(name)) return Reply::error(409, "database " + name + " exists");
    // The bare subscript is what creates the database, with zero imported bytes.
    st.dbs[name];
    // An account of this name on localhost is reused if there is one: its password is replaced,
    // while its grants on other databases stay.
    auto& owner = st.accounts[accountKey(user, "localhost")];
    owner.password = str(b, "db_password");
    owner.grants[name] = kAllGrants;
    // The records are complete before the reply is held, so requests arriving in the meantime
    // already see the database.
    return done().heldBy(st.createGate);
  });
  r.add("DELETE", "/api/v1/databases/{db}", [](Call& c) {
    auto& st = databasesState(c);
    st.dbs.erase(c.param("db"));  // already gone is fine: removal is idempotent
    auto user = str(body(c), "db_user");
    // Every account loses its grants on this database, and accounts named db_user are removed
    // under all their hosts. Without a db_user no account is removed. The loop advances by hand
    // because erasing invalidates the current iterator; erase returns the next one.
    for (auto it = st.accounts.begin(); it != st.accounts.end();) {
      it->second.grants.erase(c.param("db"));
      it = !user.empty() && it->first.first == user ? st.accounts.erase(it) : std::next(it);
    }
    return done();
  });
  r.add("PUT", "/api/v1/databases/{db}/password", [](Call& c) {
    auto& st = databasesState(c);
    if (!st.dbs.contains(c.param("db"))) return notFound("database " + c.param("db"));
    auto b = body(c);
    auto user = str(b, "db_user");
    bool any = false;
    // Matches by user name alone, so ("shop", "localhost") and ("shop", "%") both get the new
    // password. The per-user password route below changes one host only.
    for (auto& [k, a] : st.accounts)
      if (k.first == user) {
        a.password = str(b, "db_password");
        any = true;
      }
    if (!any) return notFound("database user " + user);
    return done();
  });
  r.add("GET", "/api/v1/databases/{db}/users", [](Call& c) {
    auto& st = databasesState(c);
    if (!st.dbs.contains(c.param("db"))) return notFound("database " + c.param("db"));
    array out;
    for (const auto& [k, a] : st.accounts)
      if (auto g = a.grants.find(c.param("db")); g != a.grants.end())
        out.push_back(object{{"username", k.first}, {"host", k.second}, {"grants", toArray(g->second)}});
    return Reply::data(out);
  });
  // Creating an existing account takes it over (new password), like CREATE OR REPLACE.
  r.add("POST", "/api/v1/databases/{db}/users", [](Call& c) {
    auto& st = databasesState(c);
    if (!st.dbs.contains(c.param("db"))) return notFound("database " + c.param("db"));
    auto b = body(c);
    auto user = str(b, "username");
    if (user.empty()) return badRequest("username is required");
    auto& a = st.accounts[accountKey(user, str(b, "host"))];
    a.password = str(b, "password");
    // Replaces the privileges on this database; an existing account keeps its grants on others.
    a.grants[c.param("db")] = strings(b, "grants");
    return done();
  });
  r.add("PUT", "/api/v1/databases/{db}/users/{user}", [](Call& c) {
    auto& st = databasesState(c);
    if (!st.dbs.contains(c.param("db"))) return notFound("database " + c.param("db"));
    auto b = body(c);
    // Uses find, not the subscript, so an unknown user or host gives an error instead of a new
    // account without a password.
    auto a = st.accounts.find(accountKey(c.param("user"), str(b, "host")));
    if (a == st.accounts.end()) return notFound("database user " + c.param("user"));
    a->second.grants[c.param("db")] = strings(b, "grants");
    return done();
  });
  r.add("DELETE", "/api/v1/databases/{db}/users/{user}", [](Call& c) {
    auto& st = databasesState(c);
    if (!st.dbs.contains(c.param("db"))) return notFound("database " + c.param("db"));
    // The host comes from the query string here, not from the body. The account goes entirely,
    // including its grants on other databases.
    if (!st.accounts.erase(accountKey(c.param("user"), query(c, "host"))))
      return notFound("database user " + c.param("user"));
    return done();
  });
  r.add("POST", "/api/v1/databases/{db}/users/{user}/password", [](Call& c) {
    auto& st = databasesState(c);
    if (!st.dbs.contains(c.param("db"))) return notFound("database " + c.param("db"));
    auto b = body(c);
    auto a = st.accounts.find(accountKey(c.param("user"), str(b, "host")));
    if (a == st.accounts.end()) return notFound("database user " + c.param("user"));
    a->second.password = str(b, "password");
    return done();
  });
  r.add("POST", "/api/v1/databases/phpmyadmin-sso-user", [](Call& c) {
    auto db = str(body(c), "db_name");
    if (!databasesState(c).dbs.contains(db)) return notFound("database " + db);
    // The password exists only in this reply; the state keeps the database and the expiry time,
    // one hour ahead.
    object u{{"username", "pma_" + randomHex(8)}, {"password", randomHex(16)}, {"expires_at", hoursFromNow(1)}};
    databasesState(c).ssoUsers[str(u, "username")] = object{{"db_name", db}, {"expires_at", u.at("expires_at")}};
    return Reply::data(u);
  });
  r.add("DELETE", "/api/v1/databases/phpmyadmin-sso-user/{user}", [](Call& c) {
    databasesState(c).ssoUsers.erase(c.param("user"));
    return done();
  });
  r.add("POST", "/api/v1/databases/phpmyadmin-signon-token", [](Call& c) {
    auto b = body(c);
    if (str(b, "token").empty()) return badRequest("token is required");
    // Posting the same token again replaces its data.
    databasesState(c).signonTokens[str(b, "token")] = str(b, "data");
    return done();
  });
  r.add("POST", "/api/v1/databases/import-ssh", [](Call& c) {
    auto b = body(c);
    auto it = databasesState(c).dbs.find(str(b, "db_name"));
    if (it == databasesState(c).dbs.end()) return notFound("database " + str(b, "db_name"));
    // One of the two credentials must be present, but neither is used or stored. The route records
    // the source as "user@host" and leaves importedBytes unchanged, since no data is fetched.
    if (str(b, "ssh_password").empty() && str(b, "ssh_key_b64").empty())
      return badRequest("ssh_password or ssh_key_b64 is required");
    it->second.importedFrom = str(b, "source_user") + "@" + str(b, "source_host");
    return done();
  });
  r.add("POST", "/api/v1/databases/{db}/import", [](Call& c) {
    auto it = databasesState(c).dbs.find(c.param("db"));
    if (it == databasesState(c).dbs.end()) return notFound("database " + c.param("db"));
    auto parts = multipart(c.req);
    if (!parts) return badRequest("malformed multipart form");
    for (const auto& p : *parts) {
      // The first part named "file" decides the outcome, since each path after this line returns.
      // Parts before it are skipped.
      if (p.name != "file") continue;
      auto sql = gunzip(p.data);
      if (!sql) return badRequest("file is not gzip data");
      // Counts the size after decompression: a 200-byte upload that unpacks to 1000 bytes adds
      // 1000. The reply gives this import alone, not the total.
      it->second.importedBytes += sql->size();
      return Reply::data(object{{"imported_bytes", static_cast<std::int64_t>(sql->size())}});
    }
    return badRequest("no file in field \"file\"");
  });
}

void ftpRoutes(Router& r) {
  r.add("POST", "/api/v1/ftp/accounts", [](Call& c) {
    auto b = body(c);
    auto user = str(b, "username");
    if (user.empty() || str(b, "home_dir").empty()) return badRequest("username and home_dir are required");
    // Stores the body as sent, so creating an existing login replaces its whole record.
    databasesState(c).ftp[user] = b;
    return done();
  });
  r.add("DELETE", "/api/v1/ftp/accounts/{user}", [](Call& c) {
    databasesState(c).ftp.erase(c.param("user"));
    return done();
  });
  r.add("PUT", "/api/v1/ftp/accounts/{user}/password", [](Call& c) {
    auto it = databasesState(c).ftp.find(c.param("user"));
    if (it == databasesState(c).ftp.end()) return notFound("FTP account " + c.param("user"));
    // Overwrites one field of the stored body, so the home directory and other settings stay.
    it->second["password"] = str(body(c), "password");
    return done();
  });
}

}  // namespace

// Affects databases created from now on; the state shares ownership of the gate with the caller.
void setDatabaseCreateGate(FakeAgent& agent, std::shared_ptr<ReplyGate> gate) {
  agent.withState([&](State& s) { s.get<DatabasesState>().createGate = std::move(gate); });
}

// Names come out in sorted order, as the map keeps them.
std::vector<std::string> ftpLogins(FakeAgent& agent) {
  return agent.withState([](State& s) {
    std::vector<std::string> out;
    for (const auto& [user, _] : s.get<DatabasesState>().ftp) out.push_back(user);
    return out;
  });
}

void registerDatabaseRoutes(Router& r) {
  databaseRoutes(r);
  ftpRoutes(r);
}

}  // namespace hd::fake
