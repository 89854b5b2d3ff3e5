// ExtensionHandler: administrators list, read, install (from a directory on the panel
// host), uninstall, enable and disable extensions and keep their settings; any signed-in
// user reads the active extensions, the status of one (through the proxy route) and
// administrators the package settings that running extensions contribute.
//
// The handler keeps no state: it reads the extension rows directly, changes them only
// through the lifecycle operations (extensions/lifecycle.hpp) and asks the registry what
// runs. None of these routes is listed in the API description.
//
// The vendor's catalogue (catalogue.cpp): its index with each entry's state, and the
// install of an archive from it (extensions/catalogue.hpp unpacks and registers it).
#pragma once
#include <chrono>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::extensions {
class Registry;
}

namespace hd::handlers {

// The vendor's extension catalogue.
inline constexpr std::string_view kCatalogueBase = "https://extensions.velmora-hostdeck.com/";

struct CatalogueOptions {
  std::string base{kCatalogueBase};  // "https://" host "/"
  std::string caBundlePEM;           // empty: the system's trust store
  std::chrono::milliseconds indexTimeout{10'000};
  std::chrono::milliseconds installTimeout{120'000};  // the download with the unpacking
  std::size_t indexBodyCap = 4u << 20;
  std::uint64_t maxEntries = 100'000;
  std::uint64_t maxBytes = std::uint64_t{2} << 30;  // written in total
};

class ExtensionHandler {
 public:
  // `encKey` seals and opens the stored setting values.
  ExtensionHandler(db::DB db, std::shared_ptr<extensions::Registry> registry, crypto::Key encKey,
                   CatalogueOptions catalogue = {})
      : db_(std::move(db)), registry_(std::move(registry)), encKey_(std::move(encKey)), catalogue_(std::move(catalogue)) {}

  void AdminList(http::Context& c);
  void AdminGet(http::Context& c);
  void AdminInstall(http::Context& c);
  void AdminUninstall(http::Context& c);
  void AdminEnable(http::Context& c);
  void AdminDisable(http::Context& c);
  void AdminGetSettings(http::Context& c);
  void AdminSaveSettings(http::Context& c);
  void AdminListPermissions(http::Context& c);
  void AdminToolkitPackageSettings(http::Context& c);
  void AdminMarketplace(http::Context& c);
  void AdminInstallFromURL(http::Context& c);
  void ListActive(http::Context& c);
  // GET "/ext/:extensionId/status", handed over by the proxy route.
  void GetExtensionStatus(http::Context& c);

  const std::shared_ptr<extensions::Registry>& registry() const { return registry_; }

 private:
  db::DB db_;
  std::shared_ptr<extensions::Registry> registry_;
  crypto::Key encKey_;
  CatalogueOptions catalogue_;
};

}  // namespace hd::handlers
