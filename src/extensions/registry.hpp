// The extension registry: starts the enabled extensions as child processes, keeps the
// table of those that run, starts and stops single ones, delivers hooks, stops all at
// shutdown. One per process, made by the start-up.
//
// Entries are shared and immutable: a hook delivery or proxied request keeps the entry it
// took, also when the extension is stopped meanwhile. Starting and stopping hold the
// write lock from beginning to end (a start also through its health wait); lookups and
// hook firing take it shared.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "extensions/hooks.hpp"
#include "extensions/manifest.hpp"
#include "extensions/process.hpp"
#include "models/panel.hpp"

namespace hd::extensions {

struct RegistryOptions {
  std::string extensionRoot = "/etc/velmora-hostdeck/extensions";
  std::string runtimeRoot = "/var/lib/velmora-hostdeck/extensions";
  int firstPort = 51001;
  std::chrono::milliseconds healthTimeout{10'000};
  std::chrono::milliseconds probeTimeout{2'000};
  std::chrono::milliseconds probeInterval{500};
  std::chrono::milliseconds stopGrace{5'000};  // SIGTERM to SIGKILL
  std::chrono::milliseconds hookTimeout{5'000};
};

struct RunningExtension {
  models::Extension Extension;      // the row as read at the start; its Type decides the transport
  extensions::Manifest Manifest;    // parsed from the extension directory at the start
  int Port = 0;                     // http: the assigned port; native: 0
  std::shared_ptr<Process> Cmd;
};

struct ToolkitPackageSettings {
  std::string ExtensionID;
  LocalizedText Title;
  LocalizedText Description;
  ManifestPackagePermission Permission;
  std::optional<std::vector<ManifestPackageLimit>> Limits;
};

class Registry {
 public:
  // `encKey` opens the stored settings handed to the processes.
  Registry(db::DB db, crypto::Key encKey, RegistryOptions opts = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void LoadAll();
  Status StartExtension(const std::string& id);
  void StopExtension(const std::string& id);
  void StopAll();
  std::shared_ptr<const RunningExtension> GetRunning(const std::string& id) const;
  std::vector<ToolkitPackageSettings> ActiveToolkitPackageSettings() const;

  // Starts one background delivery per running extension subscribed to `hook`.
  void Fire(std::string_view hook, std::shared_ptr<const std::string> body) const;

  const RegistryOptions& options() const { return opts_; }

 private:
  Status startNative(RunningExtension& e);
  Status startHTTP(RunningExtension& e);
  Status waitHealthy(const RunningExtension& e) const;
  std::vector<std::string> environment(const std::string& id, std::string firstAdded) const;

  db::DB db_;
  crypto::Key encKey_;
  RegistryOptions opts_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const RunningExtension>> running_;
  int nextPort_;
};

std::shared_ptr<Registry> NewRegistry(db::DB db, crypto::Key encKey, RegistryOptions opts = {});

// The stored settings of an extension, values opened with the field key; a value that does
// not open is given as stored (WARN with ext and key). "query extension settings: %w".
Result<std::map<std::string, std::string>> GetSettings(const db::DB& db, const crypto::Key& key, std::string_view id);

}  // namespace hd::extensions
