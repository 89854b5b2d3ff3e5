// A real MariaDB for tests that claim how MariaDB reads a name.
//
// Runs Debian's /usr/sbin/mariadbd on a unix socket in a scratch folder (no network port, a
// data directory of its own, made by mariadb-install-db); root signs in over the socket.
// Statements go through the mariadb command-line client.
//
//   test::MariaDBServer m;
//   if (!m.available()) GTEST_SKIP() << test::MariaDBServer::kUnavailable;
//   ASSERT_EQ(m.start(), "");
//   auto r = m.sql("CREATE DATABASE `c12_shop`");
//   auto seen = m.sqlAs("p1", "pw", "SHOW DATABASES");   // seen.lines: one name per line
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace hd::test {

class MariaDBServer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/mariadbd";
  static constexpr const char* kUnavailable =
      "no MariaDB at /usr/sbin/mariadbd (scripts/test installs Debian's mariadb-server)";

  MariaDBServer();   // makes the scratch folder; starts nothing
  ~MariaDBServer();  // stops the server and removes the folder
  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;

  static bool available();

  // Makes the data directory and starts the server; "" once it answers, else why not.
  std::string start();

  struct Answer {
    int rc = -1;                     // the client's exit code
    std::vector<std::string> lines;  // result rows (tab-separated, no header) and error lines
  };
  // Runs `sql` (one or more statements separated by ";") as root.
  Answer sql(const std::string& sql);
  // The same as another account.
  Answer sqlAs(const std::string& user, const std::string& password, const std::string& sql);

  // `name` as a quoted identifier.
  static std::string ident(const std::string& name);

 private:
  Answer client(std::vector<std::string> args, const std::string& sql);
  std::string dir_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace hd::test
