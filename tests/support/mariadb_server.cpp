/*
 * Runs a throwaway MariaDB server for tests and talks to it through the command-line client. The
 * constructor makes a scratch folder, start() installs a data directory in it and polls until a
 * query succeeds, and the destructor stops the server before deleting the folder. sql() and
 * sqlAs() both go through client(), which starts one client process per call, so session state
 * does not carry over from one call to the next.
 */
#include "support/mariadb_server.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <memory>
#include <thread>

#include "support/test_env.hpp"

namespace fs = std::filesystem;

namespace hd::test {

namespace {

std::vector<std::string> baseEnv() { return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"}; }

// A file that cannot be opened yields an empty string, so an early exit without a log still gives
// a message.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

MariaDBServer::MariaDBServer() {
  std::string tmpl = (fs::temp_directory_path() / "hostdeck-mariadb.XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
}

MariaDBServer::~MariaDBServer() {
  if (server_) {
    server_->signal(SIGTERM);
    (void)server_->wait(std::chrono::seconds(10));  // killed when it does not end in time
    server_.reset();
  }
  std::error_code ec;
  // The error_code overload reports a failed removal through ec, which keeps it from throwing out
  // of the destructor.
  fs::remove_all(dir_, ec);
}

bool MariaDBServer::available() {
  return ::access(kBinary, X_OK) == 0 && ::access("/usr/bin/mariadb-install-db", X_OK) == 0 &&
         ::access("/usr/bin/mariadb", X_OK) == 0;
}

std::string MariaDBServer::start() {
  const fs::path d(dir_);
  // The server refuses to run as root unless told so; as another user it runs as that user.
  const std::string user = ::geteuid() == 0 ? "root" : std::string();
  std::vector<std::string> install = {"/usr/bin/mariadb-install-db", "--no-defaults", "--datadir=" + (d / "data").string(),
                                      "--auth-root-authentication-method=socket", "--skip-test-db"};
  if (!user.empty()) install.push_back("--user=" + user);
  {
    ChildProcess p(install, baseEnv());
    auto rc = p.wait(std::chrono::seconds(60));
    // An empty rc means the installer did not end within 60 seconds; it is treated like a non-zero
    // exit code, with the output so far in the message.
    if (!rc || *rc != 0) {
      std::string out;
      for (const auto& l : p.lines()) out += l + "\n";
      return "mariadb-install-db failed: " + out;
    }
  }
  std::vector<std::string> argv = {kBinary,
                                   "--no-defaults",
                                   "--datadir=" + (d / "data").string(),
                                   "--socket=" + (d / "sock").string(),
                                   "--pid-file=" + (d / "pid").string(),
                                   "--log-error=" + (d / "error.log").string(),
                                   "--skip-networking",
                                   "--skip-log-bin",
                                   "--innodb-buffer-pool-size=16M"};
  if (!user.empty()) argv.push_back("--user=" + user);
  server_ = std::make_unique<ChildProcess>(argv, baseEnv());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked first in each round, so a server that died at startup is reported with its log at
    // once and not after the full minute.
    if (server_->exited()) {
      server_.reset();
      return "mariadbd exited: " + readAll(d / "error.log");
    }
    // The socket file can exist before the server answers, so a real query decides. Testing for
    // the file first avoids starting a client that could not connect.
    if (fs::exists(d / "sock") && sql("SELECT 1").rc == 0) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "mariadbd did not answer: " + readAll(d / "error.log");
}

MariaDBServer::Answer MariaDBServer::client(std::vector<std::string> args, const std::string& sql) {
  // --no-defaults has to be the first option for the client to honour it. It keeps the machine's
  // own option files out of the result.
  std::vector<std::string> argv = {"/usr/bin/mariadb", "--no-defaults", "--batch", "--skip-column-names",
                                   "--socket=" + (fs::path(dir_) / "sock").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The statement is one argument of the process, so spaces and quotes in it need no further
  // splitting or escaping here.
  argv.push_back("--execute=" + sql);
  ChildProcess p(argv, baseEnv());
  Answer a;
  auto rc = p.wait(std::chrono::seconds(60));
  // A client that has not ended after 60 seconds gives -1, which callers see as a failure like any
  // other non-zero code.
  a.rc = rc ? *rc : -1;
  a.lines = p.lines();
  return a;
}

MariaDBServer::Answer MariaDBServer::sql(const std::string& sql) { return client({"--user=root"}, sql); }

MariaDBServer::Answer MariaDBServer::sqlAs(const std::string& user, const std::string& password,
                                           const std::string& sql) {
  return client({"--user=" + user, "--password=" + password}, sql);
}

std::string MariaDBServer::ident(const std::string& name) {
  std::string out = "`";
  for (char ch : name) {
    // A backtick inside the name is doubled, so a`b becomes `a``b` and stays a single identifier.
    if (ch == '`') out += '`';
    out += ch;
  }
  return out + "`";
}

}  // namespace hd::test
