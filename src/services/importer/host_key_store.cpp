/*
 * Checks the key of a connected SSH server against one known_hosts file and records it on first
 * contact. verify prepares the folder and file, points the libssh session at the file, reads the
 * key's type and fingerprint for its messages, and then turns libssh's verdict into success, a new
 * record or a refusal. One mutex is held from the file check to the record, so two threads cannot
 * both find a host unknown and write it twice.
 */
#include "services/importer/host_key_store.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "core/log.hpp"

namespace hd::services::importer {
namespace {

// Shared by all stores of the process, since two HostKeyStore objects may name the same file; a
// mutex per object would not keep them apart.
std::mutex& hostKeyStoreMutex() {
  static std::mutex mu;
  return mu;
}

// "SHA256:<base64>" and the algorithm name of the presented key.
Status hostKeyFacts(ssh_session session, std::string& keyType, std::string& fingerprint) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK || !key) return fail("no host key presented");
  // Frees the key on each return below.
  std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> owned(key, &ssh_key_free);
  keyType = ssh_key_type_to_char(ssh_key_type(key)) ? ssh_key_type_to_char(ssh_key_type(key)) : "unknown";
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return fail("hash host key");
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  // The hash is released before fp is tested, so the failing path frees it too.
  ssh_clean_pubkey_hash(&hash);
  if (!fp) return fail("hash host key");
  fingerprint = fp;
  ssh_string_free_char(fp);
  return ok();
}

Status hostKeyFileReady(const std::filesystem::path& dir, const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return failf("create {}: {}", dir.string(), ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  // Creates a missing file and leaves the records of an existing one alone, as there is no
  // O_TRUNC. The mode given here counts only for a new file, which is why fchmod follows.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return failf("open {}: {}", file.string(), std::strerror(errno));
  ::fchmod(fd, 0600);
  ::close(fd);
  return ok();
}

}  // namespace

HostKeyStore::HostKeyStore(std::filesystem::path dir) : dir_(std::move(dir)), file_(dir_ / "known_hosts") {}

Status HostKeyStore::verify(ssh_session session, std::string_view address) const {
  std::lock_guard lock(hostKeyStoreMutex());
  if (auto st = hostKeyFileReady(dir_, file_); !st) return failWrap("host key store", st.error());
  // Only our own file: neither the user's nor the system's known hosts take part.
  if (ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, file_.c_str()) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK)
    return fail("host key store: set known hosts file");
  std::string keyType, fingerprint;
  if (auto st = hostKeyFacts(session, keyType, fingerprint); !st) return st;
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return ok();
    case SSH_KNOWN_HOSTS_CHANGED:
    // A key of another type counts as a mismatch too; recording it would give the host a second
    // accepted key.
    case SSH_KNOWN_HOSTS_OTHER:
      return failf("host key mismatch: {} presented {} key {}, which is not the key recorded for it", address,
                   keyType, fingerprint);
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      if (ssh_session_update_known_hosts(session) != SSH_OK)
        return failf("host key store: record key: {}", ssh_get_error(session));
      log::warn("import: SSH host key recorded on first use",
                {{"host", address}, {"key_type", keyType}, {"fingerprint", fingerprint}});
      return ok();
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return failf("host key store: read {}: {}", file_.string(), ssh_get_error(session));
  }
}

}  // namespace hd::services::importer
