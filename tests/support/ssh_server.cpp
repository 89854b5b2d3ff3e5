/*
 * Runs a private sshd for tests and makes login keys for it. The constructor fills a temporary
 * directory with a host key, a config and shell scripts that shadow the real tools, then start()
 * launches the daemon. After that the test and the scripts talk through files alone: answers are
 * looked up by the hash of the statement, and calls are appended to logs that the getters read
 * back, so a test can change answers while sshd runs. Where skipReason() gives a reason, the
 * constructor leaves no directory and no process, so tests ask it before using the fixture.
 */
#include "support/ssh_server.hpp"

#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "support/test_env.hpp"

namespace hd::test {
namespace fs = std::filesystem;

namespace {

// sshd executes itself again for its connections and refuses to start unless it was called by an
// absolute path.
constexpr const char* kSSHD = "/usr/sbin/sshd";

// A missing file reads as an empty string, because the stream's state is not checked. authorize()
// relies on this for the first key.
std::string sshTestRead(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void sshTestWrite(const fs::path& p, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  {
    // The inner scope closes the stream, so the content is flushed before the mode changes and
    // before another process opens the file.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  // Set explicitly, since the mode of a newly created file depends on the umask.
  fs::permissions(p, mode);
}

// Runs a shell command line; its standard output, or throws when it fails.
std::string sshTestShell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen: " + cmd);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Any status but 0 throws: a non-zero exit, death by a signal, or a failure of pclose() itself.
  if (::pclose(p) != 0) throw std::runtime_error("failed: " + cmd);
  return out;
}

// A log that no script has written yet gives an empty list, not an error.
std::vector<std::string> sshTestLines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream f(p);
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

// mkdtemp() replaces the X's in place, hence the writable copy. It creates the directory with mode
// 0700, which is widened so that sessions of the test user can reach the scripts and answers
// inside.
fs::path sshTestTempDir(const char* tmpl) {
  std::string t = tmpl;
  if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
  fs::permissions(t, fs::perms(0755));
  return t;
}

}  // namespace

// The key is generated by command-line tools in a directory of its own, read back as text, and the
// directory is removed. With a passphrase, publicLine stays empty. Otherwise the public half is
// derived from the private text, by OpenSSL for "pkcs8-ed25519" and by libssh for the other forms.
SSHTestKey makeSSHTestKey(const std::string& form, const std::string& passphrase) {
  auto dir = sshTestTempDir("/tmp/hdsshkey.XXXXXX");
  auto file = (dir / "key").string();
  auto q = [](const std::string& s) { return shellQuote(s); };
  std::string cmd;
  bool enc = !passphrase.empty();
  if (form.starts_with("openssh-")) {
    // "openssh-" has 8 characters, so "openssh-rsa" leaves "rsa", which also gets a key size;
    // "openssh-ed25519" leaves "ed25519", which takes none.
    std::string type = form.substr(8);
    cmd = "ssh-keygen -q -t " + type + (type == "rsa" ? " -b 2048" : "") + " -N " + q(passphrase) + " -f " + q(file);
  } else if (form == "pkcs1-rsa") {
    // -traditional selects the PKCS#1 layout; without it newer OpenSSL releases write PKCS#8.
    cmd = "openssl genrsa -traditional" + std::string(enc ? " -aes128 -passout pass:" + q(passphrase) : "") +
          " -out " + q(file) + " 2048";
  } else if (form == "pkcs8-rsa" || form == "pkcs8-ed25519") {
    cmd = "openssl genpkey -algorithm " + std::string(form == "pkcs8-rsa" ? "RSA -pkeyopt rsa_keygen_bits:2048" : "ed25519") +
          (enc ? " -aes128 -pass pass:" + q(passphrase) : "") + " -out " + q(file);
  } else if (form == "sec1-ec") {
    // -noout drops the curve parameters block, leaving just the private key in the file.
    cmd = "openssl ecparam -name prime256v1 -genkey -noout -out " + q(file);
  } else {
    throw std::runtime_error("unknown key form " + form);
  }
  // Progress output is discarded, but a failing tool still throws through its exit status.
  sshTestShell(cmd + " 2>/dev/null");
  fs::permissions(file, fs::perms(0600));
  SSHTestKey key;
  key.privateKey = sshTestRead(file);
  fs::remove_all(dir);
  if (enc) return key;  // never authorised
  if (form == "pkcs8-ed25519") {
    // Neither ssh-keygen -y nor libssh gives the public half of this form: built from OpenSSL's.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(key.privateKey.data(), static_cast<int>(key.privateKey.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    unsigned char pub[32];
    size_t len = sizeof pub;
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub, &len) != 1) throw std::runtime_error("ed25519 public key");
    // Appends one SSH wire string: a 4-byte big-endian length, then the bytes. "ssh-ed25519" has
    // 11 characters and starts 00 00 00 0B; with the 32-byte key after it the blob is 4 + 11 + 4 +
    // 32 = 51 bytes.
    auto put = [](std::string& out, std::string_view v) {
      for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v.size() >> shift) & 0xFF);
      out.append(v);
    };
    std::string blob;
    put(blob, "ssh-ed25519");
    put(blob, std::string_view(reinterpret_cast<const char*>(pub), len));
    key.publicLine = "ssh-ed25519 " + crypto::base64StdEncode(blob) + "\n";
    return key;
  }
  // The authorized_keys line through libssh.
  ssh_key k = nullptr;
  char* b64 = nullptr;
  // The export runs only if the import succeeded. When the import fails, k is still null, which
  // ssh_key_free() accepts.
  if (ssh_pki_import_privkey_base64(key.privateKey.c_str(), nullptr, nullptr, nullptr, &k) != SSH_OK ||
      ssh_pki_export_pubkey_base64(k, &b64) != SSH_OK) {
    ssh_key_free(k);
    throw std::runtime_error("public key of " + form);
  }
  key.publicLine = std::string(ssh_key_type_to_char(ssh_key_type(k))) + " " + b64 + "\n";
  ssh_string_free_char(b64);
  ssh_key_free(k);
  return key;
}

// Defined here so that the header does not need ChildProcess. A null child means that no sshd is
// running, which running(), stop() and log() all test.
struct TestSSHServer::Proc {
  std::unique_ptr<ChildProcess> child;
};

std::string TestSSHServer::skipReason() {
  if (::geteuid() != 0) return "the SSH tests need root (sshd checks passwords of a system user)";
  if (!fs::exists(kSSHD)) return "sshd is not installed";
  if (!std::getenv("HOSTDECK_TEST_SSH_USER") || !std::getenv("HOSTDECK_TEST_SSH_PASSWORD"))
    return "no SSH test user (scripts/test makes one)";
  return {};
}

std::string TestSSHServer::user() const {
  const char* u = std::getenv("HOSTDECK_TEST_SSH_USER");
  return u ? u : "";
}

std::string TestSSHServer::password() const {
  const char* p = std::getenv("HOSTDECK_TEST_SSH_PASSWORD");
  return p ? p : "";
}

TestSSHServer::TestSSHServer(const std::string& hostKeyType) : proc_(std::make_unique<Proc>()) {
  // proc_ is already allocated at this point, so running(), stop() and the destructor also work on
  // a skipped fixture.
  if (!skipReason().empty()) return;
  dir_ = sshTestTempDir("/tmp/hdsshd.XXXXXX");
  fs::create_directories(dir_ / "authorized");
  fs::create_directories(dir_ / "answers");
  fs::create_directories(dir_ / "logs");
  fs::create_directories(root());
  // The sessions run as the test user and write the fakes' logs.
  fs::permissions(dir_ / "logs", fs::perms(0777));
  ::mkdir("/run/sshd", 0755);  // sshd's privilege-separation directory
  // The empty passphrase lets sshd load the host key unattended.
  sshTestShell("ssh-keygen -q -t " + hostKeyType + " -N '' -f " + shellQuote((dir_ / "host_key").string()));

  const std::string d = dir_.string();
  // The answer to one statement, shared by the fake plesk and mysql.
  sshTestWrite(dir_ / "answer.sh", "D=" + shellQuote(d) + "\n"
               "h=$(printf '%s' \"$1\" | /usr/bin/sha256sum)\n"
               "h=${h%% *}\n"
               "[ -e \"$D/answers/$h.stall\" ] && exec /bin/sleep 20\n"
               "[ -e \"$D/answers/$h.flood\" ] && exec /usr/bin/yes flooding-output\n"
               "[ -e \"$D/answers/$h\" ] && exec /bin/cat \"$D/answers/$h\"\n"
               "echo \"ERROR 1146 (42S02) at line 1: Table doesn't exist\" >&2\n"
               "exit 1\n");
  // Wrong arguments exit with 2 and an unanswered statement with 1, so a test can tell a changed
  // command line from a missing answer.
  sshTestWrite(dir_ / "bin/plesk", "#!/bin/sh\n"
               "[ \"$1\" = db ] && [ \"$2\" = -Ne ] || { echo \"plesk: unexpected arguments\" >&2; exit 2; }\n"
               "exec /bin/sh " + shellQuote(d + "/answer.sh") + " \"$3\"\n", fs::perms(0755));
  // The call is logged before the login is checked, so refused logins show up too. ${MYSQL_PWD+x}
  // tells a variable that is set but empty from one that is unset. Both "-uadmin" and "-u admin"
  // are understood. The shadow file is read with /bin/cat, because a plain cat would find the
  // fixture's own and add to its log; the command substitution strips trailing newlines, so
  // "secret\n" in the file matches the password "secret".
  sshTestWrite(dir_ / "bin/mysql", "#!/bin/sh\n"
               "D=" + shellQuote(d) + "\n"
               "{ printf 'argv:'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done\n"
               "  if [ -n \"${MYSQL_PWD+x}\" ]; then printf ' pwd:env=%s\\n' \"$MYSQL_PWD\"; else printf ' pwd:none\\n'; fi\n"
               "} >> \"$D/logs/mysql.log\"\n"
               "user=; stmt=; prev=\n"
               "for a in \"$@\"; do\n"
               "  case $a in -u*) [ \"$a\" != -u ] && user=${a#-u};; esac\n"
               "  [ \"$prev\" = -u ] && user=$a\n"
               "  [ \"$prev\" = -Ne ] && stmt=$a\n"
               "  prev=$a\n"
               "done\n"
               "shadow=$(/bin/cat \"$D/root/etc/psa/.psa.shadow\" 2>/dev/null)\n"
               "if { [ \"$user\" = admin ] && [ -n \"$shadow\" ] && [ \"${MYSQL_PWD-}\" = \"$shadow\" ]; } ||\n"
               "   { [ -z \"$user\" ] && [ -e \"$D/mysql-own-access\" ]; }; then\n"
               "  exec /bin/sh " + shellQuote(d + "/answer.sh") + " \"$stmt\"\n"
               "fi\n"
               "echo \"ERROR 1045 (28000): Access denied for user\" >&2\n"
               "exit 1\n", fs::perms(0755));
  // sudo -u <user>: logged, then the command runs as the session's user.
  sshTestWrite(dir_ / "bin/sudo", "#!/bin/sh\n"
               "[ \"$1\" = -u ] && { printf '%s\\n' \"$2\" >> " + shellQuote(d + "/logs/sudo.log") + "; shift 2; }\n"
               "exec \"$@\"\n", fs::perms(0755));
  // The first seven arguments are compared as one string joined by spaces, which leaves the
  // statement in $8.
  sshTestWrite(dir_ / "bin/psql", "#!/bin/sh\n"
               "[ \"$1 $2 $3 $4 $5 $6 $7\" = \"-d orchd -t -A -F | -c\" ] || { echo \"psql: unexpected arguments\" >&2; exit 2; }\n"
               "exec /bin/sh " + shellQuote(d + "/answer.sh") + " \"$8\"\n", fs::perms(0755));
  sshTestWrite(dir_ / "bin/mysqldump", "#!/bin/sh\n"
               "D=" + shellQuote(d) + "\n"
               "{ printf 'argv:'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> \"$D/logs/mysqldump.log\"\n"
               "for a in \"$@\"; do db=$a; done\n"
               "exec /bin/sh " + shellQuote(d + "/answer.sh") + " \"mysqldump $db\"\n", fs::perms(0755));
  // Each argument is logged as given, then its rewritten form is appended to the list, and the
  // final shift drops the originals. For "cat /etc/a b" the list grows to "/etc/a b $D/root/etc/a
  // b", and shift 2 leaves the last two.
  sshTestWrite(dir_ / "bin/cat", "#!/bin/sh\n"
               "D=" + shellQuote(d) + "\n"
               "n=$#\n"
               "for a in \"$@\"; do\n"
               "  printf '%s\\n' \"$a\" >> \"$D/logs/cat.log\"\n"
               "  case $a in /*) a=\"$D/root$a\";; esac\n"
               "  set -- \"$@\" \"$a\"\n"
               "done\n"
               "shift $n\n"
               "exec /bin/cat \"$@\"\n", fs::perms(0755));

  // StrictModes is off because sshd would otherwise reject key files below the world-writable
  // /tmp. %u expands to the login name, the file that authorize() writes. SetEnv puts the
  // fixture's bin before the system directories, and without it sessions would run the real tools.
  sshTestWrite(dir_ / "sshd_config",
               "Port 0\n"  // replaced per start
               "ListenAddress 127.0.0.1\n"
               "HostKey " + d + "/host_key\n"
               "PidFile none\n"
               "AuthorizedKeysFile " + d + "/authorized/%u\n"
               "StrictModes no\n"
               "UsePAM no\n"
               "PasswordAuthentication yes\n"
               "KbdInteractiveAuthentication no\n"
               "PubkeyAuthentication yes\n"
               "PermitRootLogin no\n"
               "AllowUsers " + user() + "\n"
               "LogLevel VERBOSE\n"
               "MaxStartups 50\n"
               "SetEnv PATH=" + d + "/bin:/usr/bin:/bin\n");
  start();
}

// sshd is stopped before its files go. An empty dir_ means the fixture was skipped and there is
// nothing to remove.
TestSSHServer::~TestSSHServer() {
  stop();
  if (!dir_.empty()) fs::remove_all(dir_);
}

bool TestSSHServer::running() const { return proc_->child != nullptr; }

// Tries up to five times, as a port found free can be taken before sshd binds it. Once a start has
// succeeded, port_ is kept for later starts. If every attempt fails nothing is thrown: child stays
// null and running() returns false.
void TestSSHServer::start() {
  auto cfg = sshTestRead(dir_ / "sshd_config");
  for (int attempt = 0; attempt < 5; ++attempt) {
    unsigned short port = port_ ? port_ : freePort();
    // Replaces the first "Port " up to its line end, so that line must stay ahead of any other
    // text containing it. A retry replaces the number of the attempt before.
    auto pos = cfg.find("Port ");
    cfg.replace(pos, cfg.find('\n', pos) - pos, "Port " + std::to_string(port));
    sshTestWrite(dir_ / "sshd_config", cfg);
    // -D keeps sshd in the foreground, so the child is the daemon itself, and -e sends its log to
    // standard error instead of syslog.
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{kSSHD, "-D", "-e", "-f", (dir_ / "sshd_config").string()},
        std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/bin"});
    if (child->waitForLine("Server listening on 127.0.0.1 port", std::chrono::seconds(10))) {
      // Stored only after sshd reports that it listens, so a failed first start draws a new port
      // on the next attempt.
      port_ = port;
      proc_->child = std::move(child);
      return;
    }
  }
}

void TestSSHServer::stop() {
  if (!proc_->child) return;
  proc_->child->signal(SIGTERM);
  proc_->child->wait(std::chrono::seconds(5));
  proc_->child.reset();
}

// Rewrites the file with the line added, supplying a missing newline so that the next key starts
// on its own line. sshd reads the file at login, so no restart is needed.
void TestSSHServer::authorize(const std::string& publicLine) {
  auto file = dir_ / "authorized" / user();
  auto cur = sshTestRead(file);
  sshTestWrite(file, cur + publicLine + (publicLine.ends_with("\n") ? "" : "\n"));
}

std::string TestSSHServer::hostKeyFingerprint() const {
  auto out = sshTestShell("ssh-keygen -lf " + shellQuote((dir_ / "host_key.pub").string()));
  // The output looks like "256 SHA256:abc comment (ED25519)", and the fingerprint lies between the
  // first two spaces: here a is 3 and the result starts at index 4.
  auto a = out.find(' '), b = out.find(' ', a + 1);
  return out.substr(a + 1, b - a - 1);
}

// The old files are removed first because ssh-keygen asks before overwriting a key. start() then
// reuses port_, so clients see the same address with another key.
void TestSSHServer::rotateHostKey(const std::string& type) {
  stop();
  fs::remove(dir_ / "host_key");
  fs::remove(dir_ / "host_key.pub");
  sshTestShell("ssh-keygen -q -t " + type + " -N '' -f " + shellQuote((dir_ / "host_key").string()));
  start();
}

// The lines belong to the current process, so those from before rotateHostKey() are gone.
std::vector<std::string> TestSSHServer::log() {
  return proc_->child ? proc_->child->lines() : std::vector<std::string>{};
}

// answer.sh hashes its argument with sha256sum and no added newline, so the statement must match
// byte for byte, spaces included. Hashing also turns any SQL text into a valid file name. Stall
// and flood markers are checked first and are not cleared here; forget() clears them.
void TestSSHServer::answer(const std::string& statement, const std::string& output) {
  sshTestWrite(dir_ / "answers" / crypto::sha256Hex(statement), output);
}

void TestSSHServer::forget(const std::string& statement) {
  // Removing a file that does not exist is not an error, so this works whichever of the three were
  // set.
  for (auto suffix : {"", ".stall", ".flood"}) fs::remove(dir_ / "answers" / (crypto::sha256Hex(statement) + suffix));
}

// Only the marker's existence counts. It wins over a flood marker and over an answer; the script
// sleeps 20 seconds, then ends without output.
void TestSSHServer::stall(const std::string& statement) {
  sshTestWrite(dir_ / "answers" / (crypto::sha256Hex(statement) + ".stall"), "");
}

void TestSSHServer::flood(const std::string& statement) {
  sshTestWrite(dir_ / "answers" / (crypto::sha256Hex(statement) + ".flood"), "");
}

// Leading slashes are stripped because joining a path with an absolute one would discard root():
// "/etc/psa/x" becomes "etc/psa/x". A path without any other character throws std::out_of_range.
void TestSSHServer::writeFile(const std::string& absolutePath, const std::string& content) {
  sshTestWrite(root() / absolutePath.substr(absolutePath.find_first_not_of('/')), content);
}

// The lookup then falls through to /usr/bin and /bin, so a real tool of that name would run if it
// is installed there.
void TestSSHServer::removeTool(const std::string& name) { fs::remove(dir_ / "bin" / name); }

void TestSSHServer::allowOwnMySQLAccess() { sshTestWrite(dir_ / "mysql-own-access", ""); }

std::vector<std::string> TestSSHServer::catLog() const { return sshTestLines(dir_ / "logs/cat.log"); }

std::vector<std::string> TestSSHServer::mysqlLog() const { return sshTestLines(dir_ / "logs/mysql.log"); }

std::vector<std::string> TestSSHServer::sudoUserLog() const { return sshTestLines(dir_ / "logs/sudo.log"); }
std::vector<std::string> TestSSHServer::mysqldumpLog() const { return sshTestLines(dir_ / "logs/mysqldump.log"); }

}  // namespace hd::test
