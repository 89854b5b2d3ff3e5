// ImportHandler: the migration import's routes under "/api/v1/admin/import" (administrators
// only, no audit rows).
//
// Sessions keep one analysed source: its access data and plan sealed with the field key
// (never answered, never logged) and one item row per object of the plan. Runs migrate one
// customer, one item or the whole plan through the import executor, inside the request;
// callers watch a run through GET /sessions/:id (item statuses and progress texts). Only
// the customer run outlives its client: it runs on a 30-minute token under the workers'
// stop. A sync copies a site's files, a maildir or a database from the source again.
// The one-shot routes analyse a source (upload, SSH) into a plan that the client sends back
// for execution.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/crypto.hpp"
#include "db/db.hpp"
#include "handlers/import/session_items.hpp"
#include "http/context.hpp"
#include "models/panel.hpp"
#include "services/importer/enhance/api_client.hpp"
#include "services/importer/host_key_store.hpp"
#include "services/importer/plesk/executor.hpp"
#include "services/importer/plesk/plan.hpp"
#include "services/mailer.hpp"

namespace hd::handlers {

// The access data of a session, sealed into credentials_enc. The private key stays in its
// Base64 form.
struct sessionCredentials {
  std::string Type{};
  std::string Host{};
  std::string Port{};
  std::string User{};
  std::string Password{};
  std::string PrivateKeyB64{};
  std::string PanelURL{};
  std::string APIToken{};
  std::string OrgID{};
};

// A prepared error answer that loadSession hands back to be sent unchanged.
struct errResponse {
  int status = 500;
  std::string error;
};

// What a new session keeps besides its source.
struct sessionSettings {
  bool sendNotifications = false;
  std::optional<std::uint64_t> defaultPackageID{};
  std::optional<std::uint64_t> defaultServerID{};
};

struct loadedSession {
  models::ImportSession session;  // items loaded
  services::plesk::ImportPlan plan;
  sessionCredentials creds;
};

class ImportHandler {
 public:
  // `stop` ends customer runs with the process's workers.
  ImportHandler(db::DB db, agent::ResolverPtr resolver, std::shared_ptr<const services::Mailer> mailer,
                std::string panelBaseURL, crypto::Key encKey,
                std::shared_ptr<const services::importer::HostKeyStore> hostKeys, CancelToken stop);

  // Sessions.
  void CreateSession(http::Context& c);
  void ListSessions(http::Context& c);
  void GetSession(http::Context& c);
  void DeleteSession(http::Context& c);
  // Runs.
  void MigrateCustomer(http::Context& c);
  void MigrateItem(http::Context& c);
  void MigrateAll(http::Context& c);
  void CompleteSession(http::Context& c);
  // Synchronisation.
  void SyncItem(http::Context& c);
  // One-shot routes.
  void PleskAnalyzeUpload(http::Context& c);
  void PleskAnalyzeSSH(http::Context& c);
  void PleskExecute(http::Context& c);
  void EnhanceAnalyzeSSH(http::Context& c);
  void EnhanceAnalyzeAPI(http::Context& c);
  void EnhanceExecute(http::Context& c);

  std::variant<loadedSession, errResponse> loadSession(std::uint64_t id);
  // Test seam: the trust of the Enhance API calls (the system's store when empty).
  services::enhance::EnhanceAPIOptions enhanceAPI;
  // Seals the access data and the plan (its created_at set now) and writes the session with
  // one item per object of the plan in one transaction; the session as stored, items with it.
  std::variant<models::ImportSession, errResponse> storeSession(const sessionCredentials& creds,
                                                               services::plesk::ImportPlan& plan,
                                                               const sessionSettings& settings);

 private:
  // The item of the path's session and the session opened for work; else answered (400
  // for bad ids, 404 item not found, loadSession's answers).
  std::optional<std::pair<loadedSession, models::ImportSessionItem>> loadItemRoute(http::Context& c);
  services::plesk::Executor newExecutorWithCreds(const models::ImportSession& s, const sessionCredentials& creds);
  void updateItemStatus(std::uint64_t sessionID, std::string_view type, std::string_view name,
                        std::string_view login, std::string_view status, std::string_view text);
  void updateMigratedCount(std::uint64_t sessionID);
  // Items a run's warnings name end "error" with the warning, items it skipped "skipped".
  void markWarnedItems(std::uint64_t sessionID, const WarningAttribution& a);
  // The item's run: its failure, else the warning that skipped it (nothing when it was done).
  Result<std::optional<std::string>> migrateSpecificItem(const CancelToken& cancel, const loadedSession& ls,
                                                         const services::plesk::CustomerPlan& customer,
                                                         const models::ImportSessionItem& item);

  Status syncSiteFiles(const CancelToken& cancel, const sessionCredentials& creds,
                       const services::plesk::CustomerPlan& customer, std::string_view domain,
                       const agent::Client& agent);
  Status syncMaildir(const CancelToken& cancel, const sessionCredentials& creds,
                     const services::plesk::CustomerPlan& customer, std::string_view address,
                     const agent::Client& agent);
  Status syncDatabase(const CancelToken& cancel, const sessionCredentials& creds,
                      const services::plesk::CustomerPlan& customer, std::string_view name,
                      const agent::Client& agent);
  // The panel customers a plan customer's sites were created for: owners of a site row
  // with one of its domains and the executor's Linux user for it.
  Result<std::vector<std::uint64_t>> importOwners(const services::plesk::CustomerPlan& customer);

  db::DB db_;
  agent::ResolverPtr resolver_;
  std::shared_ptr<const services::Mailer> mailer_;
  std::string panelBaseURL_;
  crypto::Key encKey_;
  std::shared_ptr<const services::importer::HostKeyStore> hostKeys_;
  CancelToken stop_;
};

}  // namespace hd::handlers
