// The host keys of import sources, recorded on first use: one file in OpenSSH's known_hosts
// form ("[host]:port" for ports other than 22), so an administrator removes the key of a
// reinstalled source with `ssh-keygen -R "[host]:port" -f <file>`. Built once by the
// wiring and handed to every SSH client of the importers.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct ssh_session_struct;

namespace hd::services::importer {

inline constexpr const char* kDefaultImportStateDir = "/var/lib/velmora-hostdeck/import";

class HostKeyStore {
 public:
  // The store is the file "known_hosts" in `dir`, created (0600, the folder 0700) when the
  // first key is recorded.
  explicit HostKeyStore(std::filesystem::path dir = kDefaultImportStateDir);

  const std::filesystem::path& path() const { return file_; }

  // Checks the key the server of a handshaken session presented against the record for its
  // host and port. An address without a record gets the key recorded and one WARN line
  // ("host" `address`, "key_type", "fingerprint"); a different key of any type is refused
  // ("host key mismatch: ...") and the file is left as it is. Check and record run under one
  // process-wide lock, so concurrent first connections record one key.
  Status verify(ssh_session_struct* session, std::string_view address) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

}  // namespace hd::services::importer
