// Agent operations on MariaDB databases and their users, temporary phpMyAdmin logins,
// SQL dump imports, and ProFTPD accounts.
#pragma once
#include "agent/ops_base.hpp"

namespace hd::agent {

// Body of CreateDatabase, naming a database together with its login. In this and the other records
// wireFields pairs a JSON key with a member, and the kind beside it is the rule a value must meet
// before the request is sent.
struct CreateDatabaseRequest {
  std::string DBName{};
  std::string DBUser{};
  std::string DBPassword{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = CreateDatabaseRequest;
    // The quoted keys are what the agent sees: DBName "shop" is sent as "db_name":"shop". A member
    // can be renamed freely, a key can't.
    return fields(field("db_name", &R::DBName, kind::login), field("db_user", &R::DBUser, kind::login), field("db_password", &R::DBPassword, kind::secret));
  }
};

// Carries only the login, since DeleteDatabase puts the database name in the path.
struct DeleteDatabaseRequest {
  std::string DBUser{};  // removed with the database
  static constexpr auto wireFields() { return wire::fields(wire::field("db_user", &DeleteDatabaseRequest::DBUser, kind::login)); }
};

struct CreateDBUserRequest {
  std::string Username{};
  std::string Password{};
  // MariaDB tells accounts apart by user and host together: 'ann'@'localhost' and 'ann'@'%' are
  // two accounts, each with its own password and grants.
  std::string Host{};
  std::vector<std::string> Grants{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = CreateDBUserRequest;
    return fields(field("username", &R::Username, kind::login), field("password", &R::Password, kind::secret), field("host", &R::Host, kind::line(255)),
                  field("grants", &R::Grants, kind::line(64)));
  }
};

// Names no user, because UpdateDBUserGrants puts that in the path; Host then picks the account
// among those sharing the name. Going from SELECT to SELECT plus INSERT means sending both grants,
// not just the new one.
struct UpdateDBUserGrantsRequest {
  std::string Host{};
  std::vector<std::string> Grants{};  // the complete new set
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("host", &UpdateDBUserGrantsRequest::Host, kind::line(255)), field("grants", &UpdateDBUserGrantsRequest::Grants, kind::line(64)));
  }
};

// As with the grants, database and user are in the path, and Host decides which of the user's
// accounts gets the new password.
struct ResetDBUserPasswordRequest {
  std::string Host{};
  std::string Password{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("host", &ResetDBUserPasswordRequest::Host, kind::line(255)),
                  field("password", &ResetDBUserPasswordRequest::Password, kind::secret));
  }
};

// The agent connects to the source over SSH and pipes its dump into the target.
struct ImportDatabaseViaSSHRequest {
  // The target database on the agent's side; the Source and SSH members describe the other end.
  std::string DBName{};
  std::string SourceHost{};
  std::string SourceUser{};
  std::string SSHPassword{};
  // Holds the key already encoded as base64 text, which its kind checks, so the caller encodes the
  // key file first.
  std::string SSHKeyB64{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = ImportDatabaseViaSSHRequest;
    // With omitEmpty an empty password or key is left out of the JSON instead of being sent as "".
    // A login by key alone thus sends "ssh_key_b64" and no "ssh_password".
    return fields(field("db_name", &R::DBName, kind::login), field("source_host", &R::SourceHost, kind::host),
                  field("source_user", &R::SourceUser, kind::login), field("ssh_password", &R::SSHPassword, kind::secret, omitEmpty),
                  field("ssh_key_b64", &R::SSHKeyB64, kind::base64(64 * 1024), omitEmpty));
  }
};

struct CreateFTPAccountRequest {
  std::string Username{};
  std::string Password{};
  std::string HomeDir{};  // absolute
  static constexpr auto wireFields() {
    using namespace wire;
    using R = CreateFTPAccountRequest;
    // Each member has its own rule: a login name, a secret and a path. A value that breaks its
    // rule is refused before the agent is asked.
    return fields(field("username", &R::Username, kind::login), field("password", &R::Password, kind::secret), field("home_dir", &R::HomeDir, kind::path));
  }
};

// The account name is missing here because ChangeFTPPassword escapes it into the path.
struct ChangeFTPPasswordRequest {
  std::string Password{};
  static constexpr auto wireFields() { return wire::fields(wire::field("password", &ChangeFTPPasswordRequest::Password, kind::secret)); }
};

// One account as ListDBUsers returns it. The fields have no kinds, unlike those of the requests,
// since this record is read from an answer. The same Username can appear in several entries with
// different hosts, so use both members to identify an account.
struct DBUser {
  std::string Username{};
  std::string Host{};
  std::vector<std::string> Grants{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("username", &DBUser::Username), field("host", &DBUser::Host), field("grants", &DBUser::Grants));
  }
};

// A temporary MariaDB login for one database.
struct PhpMyAdminSSOUser {
  // Keep this name if the login is to be removed before it expires: DeletePhpMyAdminSSOUser needs
  // it.
  std::string Username{};
  std::string Password{};
  // Reported by the agent; no method of DatabaseOperations acts on it when the time comes.
  wire::Time ExpiresAt{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = PhpMyAdminSSOUser;
    return fields(field("username", &R::Username), field("password", &R::Password), field("expires_at", &R::ExpiresAt));
  }
};

struct ChangeDatabasePasswordRequest {
  std::string DBUser{};
  std::string DBPassword{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = ChangeDatabasePasswordRequest;
    return fields(field("db_user", &R::DBUser, kind::login), field("db_password", &R::DBPassword, kind::secret));
  }
};

struct PhpMyAdminSSORequest {
  std::string DBName{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = PhpMyAdminSSORequest;
    return fields(field("db_name", &R::DBName, kind::login));
  }
};

// phpMyAdmin's one-time sign-on: the token and the login it stands for.
struct SignonTokenRequest {
  std::string Token{};
  std::string Data{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = SignonTokenRequest;
    return fields(field("token", &R::Token, kind::word), field("data", &R::Data, kind::secretOf(4096)));
  }
};

// A base of Client with no data members: the methods reach the connection by casting themselves to
// Client, so they are to be called on a Client. Those returning Status tell only success or
// failure, those returning Result also carry the decoded "data".
class DatabaseOperations {
 public:
  Result<std::vector<std::string>> ListDatabases(const CancelToken& c) const;
  Status CreateDatabase(const CancelToken& c, const CreateDatabaseRequest& req) const;
  // Both arguments are plain string views, so the compiler won't notice a swap; the database comes
  // first.
  Status DeleteDatabase(const CancelToken& c, std::string_view database, std::string_view user) const;
  Status ChangeDatabasePassword(const CancelToken& c, std::string_view database, std::string_view user,
                                std::string_view password) const;
  Result<std::vector<DBUser>> ListDBUsers(const CancelToken& c, std::string_view database) const;
  // Takes the password before the host, the reverse of ResetDBUserPassword.
  Status CreateDBUser(const CancelToken& c, std::string_view database, std::string_view username,
                      std::string_view password, std::string_view host, const std::vector<std::string>& grants) const;
  Status UpdateDBUserGrants(const CancelToken& c, std::string_view database, std::string_view username,
                            std::string_view host, const std::vector<std::string>& grants) const;
  // The host is needed as well as the name, as it tells apart accounts that share a username.
  Status DeleteDBUser(const CancelToken& c, std::string_view database, std::string_view username,
                      std::string_view host) const;
  // Here the host comes before the password. A call copied from CreateDBUser with its order kept
  // would compile and send the password as the host.
  Status ResetDBUserPassword(const CancelToken& c, std::string_view database, std::string_view username,
                             std::string_view host, std::string_view password) const;
  // Creates a login on every successful call, so pair it with DeletePhpMyAdminSSOUser when the
  // login is no longer wanted.
  Result<PhpMyAdminSSOUser> CreatePhpMyAdminSSOUser(const CancelToken& c, std::string_view database) const;
  Status DeletePhpMyAdminSSOUser(const CancelToken& c, std::string_view username) const;
  Status WriteSignonToken(const CancelToken& c, std::string_view token, std::string_view data) const;
  Status ImportDatabaseViaSSH(const CancelToken& c, const ImportDatabaseViaSSHRequest& req) const;
  // Streams `dump` (plain SQL) gzip-compressed as the file part "file" ("<database>.sql.gz")
  // on the 4-hour class; `dump` stays in the caller's memory, only a small buffer is added.
  Status ImportDatabaseDump(const CancelToken& c, std::string_view database, std::string_view dump) const;
  // The same with the dump read from the open file `dumpFd` (from its start) while it is
  // sent: a dump larger than memory goes through.
  Status ImportDatabaseDump(const CancelToken& c, std::string_view database, int dumpFd) const;
  Status CreateFTPAccount(const CancelToken& c, const CreateFTPAccountRequest& req) const;
  Status DeleteFTPAccount(const CancelToken& c, std::string_view username) const;
  Status ChangeFTPPassword(const CancelToken& c, std::string_view username, std::string_view password) const;

 private:
  const Client& self() const;
};

}  // namespace hd::agent
