// A private SSH server for the import sources' tests: sshd on 127.0.0.1 at a free port with a
// generated host key, the test user of scripts/test (its password is new each run) and
// authorised keys kept in the fixture. Sessions get the fixture's bin/ first on PATH, whose
// fakes stand in for a source server:
// - `plesk db -Ne <statement>` answers the file set by answer() (none: exit 1 with a MySQL
//   error on stderr); stall() makes it go silent, flood() makes it write without end;
// - `mysql` records its arguments and where its password came from (mysqlLog()) and answers
//   like plesk when it logs in as "admin" with the password of /etc/psa/.psa.shadow, or without
//   user once allowOwnMySQLAccess() was called;
// - `psql -d orchd -t -A -F '|' -c <statement>` answers like plesk;
// - `mysqldump` logs its arguments (mysqldumpLog()) and prints the answer to the statement
//   "mysqldump <its last argument>";
// - `sudo` runs its arguments (after "-u <user>", which it logs: sudoUserLog()); `cat` reads absolute paths from the fixture's tree (root()) and
//   logs each path it was given (catLog()).
// Tests skip unless run as root with scripts/test's user (skipReason()).
//
//   test::TestSSHServer sshd;
//   if (auto why = test::TestSSHServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
//   sshd.answer("SELECT 1", "1\n");
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace hd::test {

// A key pair for logins: the private key's text and the public key's authorized_keys line.
struct SSHTestKey {
  std::string privateKey;
  std::string publicLine;
};
// Forms: "openssh-ed25519", "openssh-rsa", "openssh-ecdsa", "pkcs1-rsa", "pkcs8-rsa",
// "pkcs8-ed25519", "sec1-ec"; with a passphrase the key is encrypted ("openssh-*", "pkcs1-rsa",
// "pkcs8-*").
SSHTestKey makeSSHTestKey(const std::string& form, const std::string& passphrase = "");

class TestSSHServer {
 public:
  // `hostKeyType`: an ssh-keygen -t value.
  explicit TestSSHServer(const std::string& hostKeyType = "ed25519");
  ~TestSSHServer();
  TestSSHServer(const TestSSHServer&) = delete;
  TestSSHServer& operator=(const TestSSHServer&) = delete;

  // Why these tests cannot run here, or "".
  static std::string skipReason();

  bool running() const;
  unsigned short port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  std::string user() const;
  std::string password() const;
  const std::filesystem::path& dir() const { return dir_; }
  // The tree `cat` maps absolute paths into: root() / "etc/psa/.psa.shadow" is what the
  // source reads as /etc/psa/.psa.shadow.
  std::filesystem::path root() const { return dir_ / "root"; }

  void authorize(const std::string& publicLine);
  // "SHA256:..." of the host key as ssh-keygen -lf prints it.
  std::string hostKeyFingerprint() const;
  // A new host key of `type` on the same port (sshd restarted).
  void rotateHostKey(const std::string& type);
  // sshd's log lines so far.
  std::vector<std::string> log();

  void answer(const std::string& statement, const std::string& output);
  void forget(const std::string& statement);  // answered no more
  void stall(const std::string& statement);
  void flood(const std::string& statement);
  void writeFile(const std::string& absolutePath, const std::string& content);
  void removeTool(const std::string& name);
  void allowOwnMySQLAccess();
  std::vector<std::string> catLog() const;
  std::vector<std::string> mysqlLog() const;
  std::vector<std::string> sudoUserLog() const;
  std::vector<std::string> mysqldumpLog() const;

 private:
  void start();
  void stop();
  std::filesystem::path dir_;
  unsigned short port_ = 0;
  struct Proc;
  std::unique_ptr<Proc> proc_;
};

}  // namespace hd::test
