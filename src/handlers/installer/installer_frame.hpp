// The frame the WordPress and Joomla tools share: an installation loaded with its site and
// customer in one statement, the document root of an installation, the tools' customer
// lookup, the silent agent lookup, the check that an installation still has its site, and
// the customer twin of every operation (lookup, gate, operation with the customer's id).
//
//   auto l = loadInstallation<models::JoomlaInstallation>(c, db_, id, customerID, kJoomlaNotFound);
//   if (!l) return;                                     // answered 404 / 500
//   const InstallSite* site = requireInstallSite(c, *l, kJoomlaNotFound);
//   if (!site) return;                                  // site row gone: 404, no agent call
//   auto root = installDocumentRoot(l->rec, *site);
//
// An installation whose site row is gone stays readable (details answer 200 from the
// record) but is left out of the lists, and every operation that needs its agent answers
// 404 "not found" with the tool's message before any agent call.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent/resolver.hpp"
#include "db/db.hpp"
#include "handlers/common/sweep_stretch.hpp"
#include "models/sites.hpp"
#include "services/site_config.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

// What the tools read of an installation's site and customer.
struct InstallSite {
  std::uint64_t ID = 0;
  std::uint64_t ServerID = 0;
  std::string LinuxUsername;
  std::string DocumentRoot;
  std::string Domain;
};
struct InstallCustomer {
  std::string FirstName;
  std::string LastName;
};

template <class R>
struct LoadedInstall {
  R rec;
  std::optional<InstallSite> site;          // absent: not loaded, or its row is gone
  std::optional<InstallCustomer> customer;  // absent: not loaded, or its row is gone
};

// The site's absolute document root (`absDocRoot`).
inline std::string absDocRoot(std::string_view linuxUser, std::string_view documentRoot) {
  return services::absoluteDocumentRoot(linuxUser, documentRoot);
}
// Where an installation's files are: a staging copy's own path (staging_of_id set and
// staging_path not empty), else the site's absolute document root.
template <class R>
std::string installDocumentRoot(const R& rec, const InstallSite& site) {
  if (rec.StagingOfID && !rec.StagingPath.empty()) return rec.StagingPath;
  return absDocRoot(site.LinuxUsername, site.DocumentRoot);
}

// "First Last" of a loaded customer; "" when none was loaded.
std::string installCustomerName(const std::optional<InstallCustomer>& c);

// How an installation query joins its site and customer.
enum class InstallJoin {
  Loader,        // both LEFT JOIN: the record comes even when they are gone
  AdminList,     // both inner joins: rows without them are not listed
  CustomerList,  // sites inner join only; no customer columns
};

// "SELECT <record columns>, <site and customer columns> FROM <table> <joins>" of `join`;
// the caller appends WHERE / ORDER BY / LIMIT ($1... are its own). `source`, when given,
// stands in the FROM for the table (a subquery named as the table).
std::string installSelect(std::string_view table, std::string_view recordColumns, InstallJoin join,
                          std::string_view source = {});
// "FROM <table or source> <joins>" alone.
std::string installFrom(std::string_view table, InstallJoin join, std::string_view source = {});

// Runs a query written with installSelect: each row's record goes to the next slot of
// `nextRecord`, its site and customer parts come back in order.
struct InstallJoinedParts {
  std::optional<InstallSite> site;
  std::optional<InstallCustomer> customer;
};
Result<std::vector<InstallJoinedParts>> queryJoinedInstalls(db::Session& db, const db::TableDef& table,
                                                            const std::string& sql, const db::Params& params,
                                                            const std::function<void*()>& nextRecord);

template <db::Record R>
Result<std::vector<LoadedInstall<R>>> queryInstalls(db::Session& db, const std::string& sql, const db::Params& params) {
  std::vector<R> recs;
  auto parts = queryJoinedInstalls(db, R::table(), sql, params, [&]() -> void* { return &recs.emplace_back(); });
  if (!parts) return std::unexpected(parts.error());
  std::vector<LoadedInstall<R>> out;
  out.reserve(recs.size());
  for (std::size_t i = 0; i < recs.size(); ++i)
    out.push_back({std::move(recs[i]), std::move((*parts)[i].site), std::move((*parts)[i].customer)});
  return out;
}

// One installation by id with its site and customer (the first match by id), restricted to
// `customerID` unless it is 0 (administrators). Answers 404 {"not found", notFound} when
// there is none (also for another customer's), 500 {database error, "Datenbankfehler"}.
Result<std::optional<InstallJoinedParts>> loadJoinedInstall(db::Session& db, const db::TableDef& table,
                                                            std::uint64_t id, std::uint64_t customerID, void* rec);
void answerInstallLoadFailure(http::Context& c, const Error& e);
void answerInstallNotFound(http::Context& c, std::string_view notFound);

template <db::Record R>
std::optional<LoadedInstall<R>> loadInstallation(http::Context& c, db::Session& db, std::uint64_t id,
                                                 std::uint64_t customerID, std::string_view notFound) {
  LoadedInstall<R> out;
  auto parts = loadJoinedInstall(db, R::table(), id, customerID, &out.rec);
  if (!parts) {
    answerInstallLoadFailure(c, parts.error());
    return std::nullopt;
  }
  if (!*parts) {
    answerInstallNotFound(c, notFound);
    return std::nullopt;
  }
  out.site = std::move((*parts)->site);
  out.customer = std::move((*parts)->customer);
  return out;
}

// The site an operation on the installation's files needs. When its row is gone: 404
// {"not found", notFound} and nullptr, before any agent call.
template <class R>
const InstallSite* requireInstallSite(http::Context& c, const LoadedInstall<R>& l, std::string_view notFound) {
  if (l.site) return &*l.site;
  answerInstallNotFound(c, notFound);
  return nullptr;
}

// The agent of a server without answering or logging: nullptr when the resolver fails.
agent::ClientPtr silentAgentForServer(agent::Resolver* resolver, std::uint64_t serverID);

// One installation per place (a site and a directory, a trailing "/" not counting) across
// the tools. The in-process lock key of a place: an install holds it (with
// `services::DatabaseNameLock`) from its place check to its row's insert.
std::string installPlaceLockKey(std::uint64_t siteID, std::string_view path);
// Whether the other tool's row holds the place: a live installation (no staging copy, whose
// files lie elsewhere) of `tool`'s table at the site and path whose status is not "error".
enum class InstallTool { WordPress, Joomla };
Result<bool> installedAt(db::Session& db, InstallTool tool, std::uint64_t siteID, std::string_view path);

inline constexpr std::string_view kNoCustomer = "no customer";               // operations, details
inline constexpr std::string_view kNoCustomerRecord = "no customer record";  // lists, scans

// The caller's customer id for the tools: without claims 401 {"not authenticated",
// "Nicht authentifiziert"}; without a customer row for the user 403 {noCustomer, "Kein
// Kunden-Datensatz"}; a failed read 500. nullopt after answering.
std::optional<std::uint64_t> resolveToolCustomerID(http::Context& c, db::Session& db,
                                                   std::string_view noCustomer = kNoCustomer);

// A tool's package permission and the quota kind its install route counts.
struct Toolkit {
  std::string_view permission;  // "perm_wordpress_toolkit"
  std::string_view resource;    // "wordpress"
};
enum class Counted { No, Yes };  // Yes on the install route only

// The customer route of an operation `op(c, customerID)`: the caller's customer, the gate
// for the toolkit permission (and the install count when `counted`), then `op` with the
// customer's id. The administrator route calls `op(c, 0)`.
// The lists and scans pass kNoCustomerRecord as `noCustomer`.
bool passToolGate(http::Context& c, db::Session& db, const Toolkit& kit, Counted counted, std::uint64_t* customerID,
                  std::string_view noCustomer = kNoCustomer);
template <class H>
void runAsCustomer(http::Context& c, db::Session& db, const Toolkit& kit, H* h,
                   void (H::*op)(http::Context&, std::uint64_t), Counted counted = Counted::No) {
  std::uint64_t customerID = 0;
  if (passToolGate(c, db, kit, counted, &customerID)) (h->*op)(c, customerID);
}

// A scan's stretch of active sites (every customer's, or one's), in id order after
// `stretch.after`, at most `stretch.limit`, each with only what a scan reads: id, server,
// Linux user, document root, domain, subscription and customer. `next`: the last id read
// while more sites remain.
struct ScanSites {
  std::vector<models::Site> sites;
  std::optional<std::uint64_t> next;
};
Result<ScanSites> readScanSites(db::Session& db, std::optional<std::uint64_t> customerID, const SweepStretch& stretch);

// Ids of the records a background refresh is working on: a second refresh of one record
// while the first runs is skipped.
class RefreshClaims {
 public:
  // False when the id is claimed already.
  bool claim(std::uint64_t id);
  void release(std::uint64_t id);

 private:
  std::mutex mu_;
  std::unordered_set<std::uint64_t> ids_;
};

}  // namespace hd::handlers
