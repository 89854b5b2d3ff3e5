// The schedule routes (list, create by kind, update, delete) and the repository-key routes.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "agent/repository_fields.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "handlers/backup/backup.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "services/events.hpp"

namespace hd::handlers {

// The body of creation; update binds the same keys. Creation reads customer_id,
// scope_level, backup_type and node_server_id by kind and ignores "active" (a new schedule
// is active); update ignores those four (a schedule's owner, kind and node never change)
// and takes an absent "active" as false, which pauses the schedule.
struct createScheduleReq {
  std::optional<std::uint64_t> CustomerID;
  std::uint64_t SubscriptionID = 0;
  std::string ScopeLevel;
  std::string BackupType;
  std::optional<std::uint64_t> NodeServerID;
  std::string Name;
  std::string Scope;
  std::string Frequency;
  std::int64_t Hour = 0;
  std::int64_t Weekday = 0;
  std::int64_t MonthDay = 0;
  std::int64_t Retention = 0;
  std::string Target;
  std::string S3Bucket;
  std::string S3Path;
  std::string S3Endpoint;
  std::string S3AccessKey;
  std::string S3SecretKey;
  std::string FTPHost;
  std::optional<std::int64_t> FTPPort;  // absent on update: the stored port stays
  std::string FTPUser;
  std::string FTPPassword;
  std::string FTPPath;
  bool Active = false;
};
HD_BINDING(createScheduleReq, (CustomerID, "customer_id", ""), (SubscriptionID, "subscription_id", ""),
           (ScopeLevel, "scope_level", ""), (BackupType, "backup_type", ""), (NodeServerID, "node_server_id", ""),
           (Name, "name", "required"), (Scope, "scope", ""), (Frequency, "frequency", "required"), (Hour, "hour", ""),
           (Weekday, "weekday", ""), (MonthDay, "month_day", ""), (Retention, "retention", ""), (Target, "target", ""),
           (S3Bucket, "s3_bucket", ""), (S3Path, "s3_path", ""), (S3Endpoint, "s3_endpoint", ""),
           (S3AccessKey, "s3_access_key", ""), (S3SecretKey, "s3_secret_key", ""), (FTPHost, "ftp_host", ""),
           (FTPPort, "ftp_port", ""), (FTPUser, "ftp_user", ""), (FTPPassword, "ftp_password", ""),
           (FTPPath, "ftp_path", ""), (Active, "active", ""))

struct updateScheduleReq : createScheduleReq {};

struct setEncryptionKeyReq {
  std::string EncryptionKey;
};
HD_BINDING(setEncryptionKeyReq, (EncryptionKey, "encryption_key", "required"))

namespace {

constexpr std::string_view kSchedInvalidScopeLong = "invalid scope (full|web|db|mail|ssl|config)";
constexpr std::string_view kSchedWeekday = "weekday must be 0-6";
constexpr std::string_view kSchedMonthDay = "month_day must be 1-31";
constexpr std::string_view kSchedKeyFailed = "Encryption Key konnte nicht erzeugt werden";

bool schedStorableID(std::uint64_t id) { return id <= static_cast<std::uint64_t>(INT64_MAX); }

// The target fields a customer's request sets: a new non-empty value (or a new port) against
// what the schedule held before; a secret counts whenever one is posted. Values posted back
// unchanged and emptied fields set nothing.
bool schedSetsTargetField(const createScheduleReq& req, const models::BackupSchedule& before,
                          const models::BackupSchedule& after) {
  auto changes = [](const std::string& now, const std::string& was) { return !now.empty() && now != was; };
  return !req.S3SecretKey.empty() || !req.FTPPassword.empty() || changes(after.S3Bucket, before.S3Bucket) ||
         changes(after.S3Path, before.S3Path) || changes(after.S3Endpoint, before.S3Endpoint) ||
         changes(after.S3AccessKey, before.S3AccessKey) || changes(after.FTPHost, before.FTPHost) ||
         changes(after.FTPUser, before.FTPUser) || changes(after.FTPPath, before.FTPPath) ||
         (after.FTPPort != before.FTPPort && after.FTPPort != 21);
}

// Marks the hosts a write changes as `setBy`'s (see kHostSetByAdmin). For a customer, a new
// FTP port counts too: on a host an administrator set, it would aim the agent at another
// service of that host.
void schedMarkTargetHosts(const models::BackupSchedule& before, models::BackupSchedule& after,
                          std::string_view setBy) {
  const bool customer = setBy == kHostSetByCustomer;
  if (after.FTPHost != before.FTPHost || (customer && after.FTPPort != before.FTPPort))
    after.FTPHostSetBy = std::string(setBy);
  if (after.S3Endpoint != before.S3Endpoint) after.S3EndpointSetBy = std::string(setBy);
}

// The repository fields a body posts (empty ones set nothing to judge): 400 "invalid <field>"
// for the first that breaks its rule. False after answering.
bool schedRepositoryFieldsFit(http::Context& c, const createScheduleReq& req) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"s3_bucket", &req.S3Bucket},         {"s3_path", &req.S3Path},   {"s3_access_key", &req.S3AccessKey},
      {"s3_secret_key", &req.S3SecretKey}, {"ftp_user", &req.FTPUser}, {"ftp_password", &req.FTPPassword},
      {"ftp_path", &req.FTPPath}};
  for (const auto& [name, value] : fields)
    if (agent::badRepositoryField(name, *value)) {
      RefuseBackup(c, fmt::format("invalid {}", name));
      return false;
    }
  return true;
}

void schedInternalError(http::Context& c) { backupRefuse(c, 500, "internal server error", "Internal Server Error"); }

// The subscription a customer schedule names: 400 when it does not exist, 403 when it is
// another customer's (`owner` nullopt: any owner). False after answering.
bool schedCheckSubscription(http::Context& c, db::DB& d, std::uint64_t subscriptionID,
                            std::optional<std::uint64_t> owner) {
  Result<models::Subscription> sub = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (schedStorableID(subscriptionID)) sub = d.find<models::Subscription>(subscriptionID);
  if (!sub) {
    RefuseBackup(c, "subscription not found");
    return false;
  }
  if (owner && sub->CustomerID != *owner) {
    backupRefuse(c, 403, "subscription does not belong to customer", "Forbidden");
    return false;
  }
  return true;
}

}  // namespace

// ---- lists ----

namespace {
// What answerScheduleList sends.
constexpr std::string_view kScheduleListColumns =
    "id, customer_id, backup_type, node_server_id, name, scope, frequency, hour, weekday, month_day, retention, "
    "target, s3_bucket, s3_path, ftp_host, ftp_port, ftp_user, ftp_path, active, created_at";
}  // namespace

void BackupHandler::AdminListSchedules(http::Context& c) {
  // Only the answered columns: the sealed repository key alone was about half of each row
  // the database sorted and sent.
  auto rows = db_.queryRecords<models::BackupSchedule>(
      "SELECT " + std::string(kScheduleListColumns) + " FROM backup_schedules ORDER BY customer_id, name");
  if (!rows) {
    log::error("failed to list backup schedules", {{"error", rows.error()}});
    return schedInternalError(c);
  }
  answerScheduleList(c, *rows);
}

void BackupHandler::CustomerListSchedules(http::Context& c) {
  auto customerID = resolveBackupCustomerID(c);
  if (!customerID) return;
  db::Query q = db::where("customer_id = $1 AND backup_type = 'customer'", *customerID);
  // As sent: a value that is not a number fails the query, which lists nothing.
  if (auto sub = c.Query("subscription_id"); !sub.empty()) {
    q.cond += " AND subscription_id = $2";
    q.params.push_back(sub);
  }
  q.order = "name";
  std::vector<models::BackupSchedule> rows;
  if (auto got = db_.list<models::BackupSchedule>(q)) rows = std::move(*got);
  answerScheduleList(c, rows);
}

// ---- creation ----

void BackupHandler::AdminCreateSchedule(http::Context& c) {
  createScheduleReq req;
  if (auto st = http::bindJSON(c, req); !st) return RefuseBackup(c, st.error().msg);
  if (req.BackupType == "panel") return createPanelSchedule(c, req);
  if (req.BackupType == "node") return createNodeSchedule(c, req);
  if (req.ScopeLevel == "server") return createSchedule(c, req, std::nullopt, false);
  if (req.CustomerID && *req.CustomerID != 0) return createSchedule(c, req, *req.CustomerID, false);
  RefuseBackup(c, "customer_id required for per-customer schedule");
}

void BackupHandler::CustomerCreateSchedule(http::Context& c) {
  auto customerID = resolveBackupCustomerID(c);
  if (!customerID) return;
  createScheduleReq req;
  if (auto st = http::bindJSON(c, req); !st) return RefuseBackup(c, st.error().msg);
  if (req.ScopeLevel == "server") return backupRefuse(c, 403, "server-wide backups require admin", "Forbidden");
  if (req.BackupType == "panel" || req.BackupType == "node")
    return backupRefuse(c, 403, "panel/node backups require admin", "Forbidden");
  createSchedule(c, req, *customerID, true);
}

models::BackupSchedule BackupHandler::scheduleFromRequest(const createScheduleReq& req) const {
  models::BackupSchedule s;
  s.Name = req.Name;
  s.Scope = req.Scope;
  s.Frequency = req.Frequency;
  s.Hour = req.Hour >= 0 && req.Hour <= 23 ? req.Hour : 2;
  s.Weekday = req.Weekday;
  s.MonthDay = req.MonthDay == 0 ? 1 : req.MonthDay;
  s.Retention = req.Retention >= 1 ? req.Retention : 7;
  s.Target = req.Target.empty() ? "local" : req.Target;
  s.S3Bucket = req.S3Bucket;
  s.S3Path = req.S3Path;
  s.S3Endpoint = req.S3Endpoint;
  s.S3AccessKey = req.S3AccessKey;
  s.S3SecretKeyEnc = secrets_.encryptS3SecretKey(req.S3SecretKey);
  s.FTPHost = req.FTPHost;
  s.FTPUser = req.FTPUser;
  s.FTPPath = req.FTPPath;
  s.FTPPort = req.FTPPort.value_or(0) == 0 ? 21 : *req.FTPPort;
  s.FTPPasswordEnc = secrets_.encryptFTPPassword(req.FTPPassword);
  s.Active = true;
  return s;
}

bool BackupHandler::checkCustomerTarget(http::Context& c, const createScheduleReq& req,
                                        const models::BackupSchedule& before, const models::BackupSchedule& after,
                                        bool customerRoute) {
  if (!after.CustomerID) return true;
  if (schedSetsTargetField(req, before, after) &&
      !quotaCheck(c, db_, *after.CustomerID, "perm_custom_backup_target", ""))
    return false;
  if (!customerRoute) return true;
  // The agent connects from inside the managed server's network: a customer may not aim it
  // at an address of that network (or the cloud's metadata service). Judged whenever a host
  // becomes the customer's: a new one, or an administrator's whose FTP port it changes.
  struct Host {
    const std::string &now, &was, &markNow, &markWas;
    std::string_view refusal;
  };
  const Host hosts[] = {{after.FTPHost, before.FTPHost, after.FTPHostSetBy, before.FTPHostSetBy, "invalid ftp_host"},
                        {after.S3Endpoint, before.S3Endpoint, after.S3EndpointSetBy, before.S3EndpointSetBy,
                         "invalid s3_endpoint"}};
  for (const auto& h : hosts) {
    if (h.now.empty() || (h.now == h.was && h.markNow == h.markWas)) continue;
    if (!customerTargetHostAllowed(c.Request().cancel, h.now)) {
      RefuseBackup(c, h.refusal);
      return false;
    }
  }
  return true;
}

bool BackupHandler::insertSchedule(http::Context& c, models::BackupSchedule& s, std::string_view keyLog,
                                   std::string_view insertLog) {
  const auto globals = loadBackupGlobals(db_);
  std::optional<Error> keyError;
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    if (auto l = lockScheduleRepositories(tx, s.CustomerID); !l) return l;
    auto mates = repositoryMates(tx, secrets_, s, globals);
    if (!mates) return std::unexpected(mates.error());
    // One repository, one password: the oldest schedule's key, or none when that one derives
    // its password (a customer's); a schedule without a customer cannot derive, so it needs a
    // key of its own when the oldest has none.
    if (!mates->empty() && (s.CustomerID || !mates->front().RepoKeyEnc.empty())) {
      s.RepoKeyEnc = mates->front().RepoKeyEnc;
    } else if (auto key = secrets_.generateRepoKey()) {
      s.RepoKeyEnc = std::move(*key);
    } else if (s.CustomerID) {
      log::warn("could not generate per-schedule repo key; falling back to legacy derivation",
                {{"error", key.error()}});
    } else {
      keyError = key.error();
      return ok();
    }
    return tx.insert(s);
  });
  if (keyError) {
    if (!keyLog.empty()) log::error(keyLog, {{"error", *keyError}});
    backupRefuse(c, 500, keyError->msg, kSchedKeyFailed);
    return false;
  }
  if (!st) {
    log::error(insertLog, {{"error", st.error()}});
    schedInternalError(c);
    return false;
  }
  return true;
}

void BackupHandler::announceSchedule(http::Context& c, const models::BackupSchedule& s, std::string_view key,
                                     std::string_view value) {
  if (!events_) return;
  boost::json::object data{{"schedule_id", s.ID}, {"name", s.Name}};
  if (!key.empty()) data.emplace(key, value);
  events_->EmitWebhook("backup.completed", http::GetUserID(c).value_or(0), std::move(data));
}

void BackupHandler::createSchedule(http::Context& c, const createScheduleReq& req,
                                   std::optional<std::uint64_t> customerID, bool customerRoute) {
  const bool forCustomer = customerID.has_value();
  if (forCustomer && !quotaCheck(c, db_, *customerID, "perm_manage_backup", "")) return;
  if (!backupScopes.contains(req.Scope)) return RefuseBackup(c, kSchedInvalidScopeLong);
  if (!backupFrequencies.contains(req.Frequency)) return RefuseBackup(c, kInvalidFrequencyLong);
  std::string_view target = req.Target.empty() ? std::string_view("local") : std::string_view(req.Target);
  if (!backupTargets.contains(target))
    return RefuseBackup(c, forCustomer ? std::string_view("invalid target (local|s3)") : kInvalidTargetLong);
  if (req.Weekday < 0 || req.Weekday > 6) return RefuseBackup(c, kSchedWeekday);
  if (req.Frequency == "monthly" && (req.MonthDay < 1 || req.MonthDay > 31)) return RefuseBackup(c, kSchedMonthDay);
  if (forCustomer && req.SubscriptionID != 0 && !schedCheckSubscription(c, db_, req.SubscriptionID, customerID)) return;
  if (!schedRepositoryFieldsFit(c, req)) return;

  auto s = scheduleFromRequest(req);
  if (forCustomer) {
    s.CustomerID = customerID;
    s.SubscriptionID = req.SubscriptionID;
  }
  models::BackupSchedule blank;
  blank.FTPPort = 21;
  s.FTPHostSetBy = s.S3EndpointSetBy = customerRoute ? kHostSetByCustomer : kHostSetByAdmin;
  if (!targetPortFits(s.S3Endpoint)) return RefuseBackup(c, "invalid s3_endpoint");
  if (!checkCustomerTarget(c, req, blank, s, customerRoute)) return;
  if (!insertSchedule(c, s, forCustomer ? "" : "server-wide schedule: cannot generate repo key",
                      forCustomer ? "backup schedule create failed" : "server-wide backup schedule create failed"))
    return;
  announceSchedule(c, s, forCustomer ? "" : "scope_level", "server");
  http::Success(c, 201, toScheduleItem(s), "Created");
}

void BackupHandler::createPanelSchedule(http::Context& c, const createScheduleReq& req) {
  if (!backupFrequencies.contains(req.Frequency)) return RefuseBackup(c, kInvalidFrequencyLong);
  if (!backupTargets.contains(req.Target.empty() ? "local" : req.Target)) return RefuseBackup(c, kInvalidTargetLong);
  // A weekday outside the week would make a weekly schedule never due.
  if (req.Weekday < 0 || req.Weekday > 6) return RefuseBackup(c, kSchedWeekday);
  if (!schedRepositoryFieldsFit(c, req)) return;
  auto s = scheduleFromRequest(req);
  s.BackupType = "panel";
  s.Scope = "panel";
  s.FTPHostSetBy = s.S3EndpointSetBy = kHostSetByAdmin;
  if (!insertSchedule(c, s, "panel schedule: cannot generate repo key", "panel backup schedule create failed")) return;
  announceSchedule(c, s, "backup_type", "panel");
  http::Success(c, 201, toScheduleItem(s), "Created");
}

void BackupHandler::createNodeSchedule(http::Context& c, const createScheduleReq& req) {
  if (!req.NodeServerID || *req.NodeServerID == 0) return RefuseBackup(c, "node_server_id required for node backup");
  if (!schedStorableID(*req.NodeServerID) || !db_.find<models::Server>(*req.NodeServerID))
    return RefuseBackup(c, "server not found");
  if (!backupFrequencies.contains(req.Frequency)) return RefuseBackup(c, kInvalidFrequency);
  if (!backupTargets.contains(req.Target.empty() ? "local" : req.Target)) return RefuseBackup(c, kInvalidTarget);
  if (req.Weekday < 0 || req.Weekday > 6) return RefuseBackup(c, kSchedWeekday);
  if (!schedRepositoryFieldsFit(c, req)) return;
  auto s = scheduleFromRequest(req);
  s.BackupType = "node";
  s.Scope = "node";
  s.NodeServerID = req.NodeServerID;
  s.FTPHostSetBy = s.S3EndpointSetBy = kHostSetByAdmin;
  if (!insertSchedule(c, s, "", "node backup schedule create failed")) return;
  http::Success(c, 201, toScheduleItem(s), "Created");
}

// ---- update and deletion ----

void BackupHandler::AdminUpdateSchedule(http::Context& c) {
  auto s = resolveSchedule(c);
  if (!s) return;
  applyUpdate(c, std::move(*s), false);
}

void BackupHandler::CustomerUpdateSchedule(http::Context& c) {
  auto s = resolveOwnedSchedule(c);
  if (!s) return;
  applyUpdate(c, std::move(*s), true);
}

void BackupHandler::applyUpdate(http::Context& c, models::BackupSchedule s, bool customerRoute) {
  updateScheduleReq req;
  if (auto st = http::bindJSON(c, static_cast<createScheduleReq&>(req)); !st) return RefuseBackup(c, st.error().msg);
  const bool fixedScope = s.BackupType == "panel" || s.BackupType == "node";
  if (!fixedScope && !backupScopes.contains(req.Scope)) return RefuseBackup(c, "invalid scope");
  if (!backupFrequencies.contains(req.Frequency)) return RefuseBackup(c, kInvalidFrequency);
  // The target set as on creation, with that kind's text; an empty target keeps the stored one.
  if (!req.Target.empty() && !backupTargets.contains(req.Target)) {
    if (s.BackupType == "node") return RefuseBackup(c, kInvalidTarget);
    return RefuseBackup(c, s.CustomerID && s.BackupType != "panel" ? std::string_view("invalid target (local|s3)")
                                                                    : kInvalidTargetLong);
  }
  if (req.Weekday < 0 || req.Weekday > 6) return RefuseBackup(c, kSchedWeekday);
  // An hour outside the day would make a daily, weekly or monthly schedule never due.
  if (req.Hour < 0 || req.Hour > 23) return RefuseBackup(c, "hour must be 0-23");
  if (req.Frequency == "monthly" && (req.MonthDay < 1 || req.MonthDay > 31)) return RefuseBackup(c, kSchedMonthDay);
  if (req.SubscriptionID != 0 && !schedCheckSubscription(c, db_, req.SubscriptionID, s.CustomerID)) return;
  if (!schedRepositoryFieldsFit(c, req)) return;

  const auto before = s;
  if (req.SubscriptionID != 0) s.SubscriptionID = req.SubscriptionID;
  s.Name = req.Name;
  if (!fixedScope) s.Scope = req.Scope;
  s.Frequency = req.Frequency;
  s.Hour = req.Hour;
  s.Weekday = req.Weekday;
  s.MonthDay = req.MonthDay;
  if (req.Retention >= 1) s.Retention = req.Retention;
  if (!req.Target.empty()) s.Target = req.Target;
  s.S3Bucket = req.S3Bucket;
  s.S3Path = req.S3Path;
  s.S3Endpoint = req.S3Endpoint;
  s.S3AccessKey = req.S3AccessKey;
  if (!req.S3SecretKey.empty()) s.S3SecretKeyEnc = secrets_.encryptS3SecretKey(req.S3SecretKey);
  s.FTPHost = req.FTPHost;
  if (req.FTPPort) s.FTPPort = *req.FTPPort == 0 ? 21 : *req.FTPPort;
  s.FTPUser = req.FTPUser;
  if (!req.FTPPassword.empty()) {
    s.FTPPasswordEnc = secrets_.encryptFTPPassword(req.FTPPassword);
    s.FTPPassword.clear();
  }
  s.FTPPath = req.FTPPath;
  s.Active = req.Active;
  schedMarkTargetHosts(before, s, customerRoute ? kHostSetByCustomer : kHostSetByAdmin);
  // A customer points its schedule at a target of its own only with the package's
  // permission (administrators are not gated here).
  if (s.S3Endpoint != before.S3Endpoint && !targetPortFits(s.S3Endpoint)) return RefuseBackup(c, "invalid s3_endpoint");
  if (customerRoute && !checkCustomerTarget(c, req, before, s, true)) return;

  const auto globals = loadBackupGlobals(db_);
  const bool moved = secrets_.repositoryOf(s, globals) != secrets_.repositoryOf(before, globals);
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    if (moved) {
      // Onto a repository other schedules already use: theirs is the password that opens it.
      if (auto l = lockScheduleRepositories(tx, s.CustomerID); !l) return l;
      auto mates = repositoryMates(tx, secrets_, s, globals);
      if (!mates) return std::unexpected(mates.error());
      if (!mates->empty() && (s.CustomerID || !mates->front().RepoKeyEnc.empty()))
        s.RepoKeyEnc = mates->front().RepoKeyEnc;
    }
    return tx.save(s);
  });
  if (!st) {
    log::error("failed to update backup schedule", {{"error", st.error()}, {"id", s.ID}});
    return schedInternalError(c);
  }
  http::Success(c, 200, toScheduleItem(s), "OK");
}

void BackupHandler::AdminDeleteSchedule(http::Context& c) {
  if (auto s = resolveSchedule(c)) deleteSchedule(c, *s);
}

void BackupHandler::CustomerDeleteSchedule(http::Context& c) {
  if (auto s = resolveOwnedSchedule(c)) deleteSchedule(c, *s);
}

void BackupHandler::deleteSchedule(http::Context& c, const models::BackupSchedule& s) {
  // The row alone: its jobs, snapshots and repository stay.
  if (auto n = db_.remove<models::BackupSchedule>(s.ID); !n) {
    log::error("failed to delete backup schedule", {{"error", n.error()}, {"id", s.ID}});
    return schedInternalError(c);
  }
  http::Success(c, 200, nullptr, "OK");
}

// ---- repository keys ----

void BackupHandler::AdminGetEncryptionKey(http::Context& c) {
  if (auto s = resolveSchedule(c)) returnEncryptionKey(c, *s);
}

void BackupHandler::AdminSetEncryptionKey(http::Context& c) {
  if (auto s = resolveSchedule(c)) setEncryptionKey(c, *s);
}

void BackupHandler::CustomerGetEncryptionKey(http::Context& c) {
  if (auto s = resolveOwnedSchedule(c)) returnEncryptionKey(c, *s);
}

void BackupHandler::CustomerSetEncryptionKey(http::Context& c) {
  if (auto s = resolveOwnedSchedule(c)) setEncryptionKey(c, *s);
}

void BackupHandler::returnEncryptionKey(http::Context& c, const models::BackupSchedule& s) {
  // The worker's rule: a schedule without a customer and without a usable key has no
  // password any run uses, so none is made up here.
  auto pw = secrets_.resticPassword(s, PasswordRule::Worker);
  if (!pw)
    return http::Failure(c, s.CustomerID ? 500 : 409, pw.error().msg, "Encryption Key konnte nicht entschlüsselt werden");
  http::Success(c, 200, boost::json::object{{"encryption_key", *pw}}, "OK");
}

void BackupHandler::setEncryptionKey(http::Context& c, const models::BackupSchedule& s) {
  setEncryptionKeyReq req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Encryption Key fehlt");
  auto key = trimSpace(req.EncryptionKey);
  if (key.empty()) return http::Failure(c, 400, "empty key", "Encryption Key darf nicht leer sein");
  if (!secrets_.hasKey())
    return http::Failure(c, 500, "encryption key not configured", "Panel-Verschlüsselung nicht konfiguriert");
  auto sealed = crypto::Encrypt(secrets_.key(), key);
  if (!sealed) return http::Failure(c, 500, sealed.error().msg, "Encryption Key konnte nicht verschlüsselt werden");
  // Only the stored text changes: the repository itself is not re-keyed. Every schedule on
  // the repository takes it, so they keep sharing one password.
  const auto globals = loadBackupGlobals(db_);
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    if (auto l = lockScheduleRepositories(tx, s.CustomerID); !l) return l;
    auto mates = repositoryMates(tx, secrets_, s, globals);
    if (!mates) return std::unexpected(mates.error());
    std::vector<std::uint64_t> ids{s.ID};
    for (const auto& m : *mates) ids.push_back(m.ID);
    auto n = tx.updateFieldsWhere<models::BackupSchedule>(db::where("id = ANY($1::bigint[])", db::idArray(ids)),
                                                          {{"repo_key_enc", *sealed}});
    if (!n) return std::unexpected(n.error());
    return ok();
  });
  if (!st) return http::Failure(c, 500, st.error().msg, "Encryption Key konnte nicht gespeichert werden");
  http::Success(c, 200, boost::json::object{{"ok", true}}, "OK");
}

}  // namespace hd::handlers
