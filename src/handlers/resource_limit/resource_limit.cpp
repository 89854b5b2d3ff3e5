/*
 * Reads and writes the resource limits of a subscription, for administrators directly and for
 * resellers after an ownership check. Both kinds of update meet in one private method, which takes
 * the reseller's id when there is an owner to enforce. That method validates the body, stores the
 * limits in a transaction and afterwards asks the agent on the subscription's server to apply them
 * to the user's slice. The database comes first: if the agent's slice call fails, the stored
 * limits remain.
 */
#include "handlers/resource_limit/resource_limit.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "db/record.hpp"
#include "handlers/common/agent_for_server.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"

namespace hd::handlers {

// An update replaces all five limits. A body with only memory_max_mb 2048 therefore sets the CPU
// share and both I/O rates to 0, and the stored task count to its default.
struct resourceLimitRequest {
  std::int64_t CPUQuotaPercent = 0;
  std::int64_t MemoryMaxMB = 0;
  std::int64_t IOReadBPS = 0;
  std::int64_t IOWriteBPS = 0;
  std::int64_t TasksMax = 0;
};
HD_BINDING(resourceLimitRequest, (CPUQuotaPercent, "cpu_quota_percent", ""), (MemoryMaxMB, "memory_max_mb", ""),
           (IOReadBPS, "io_read_bps", ""), (IOWriteBPS, "io_write_bps", ""), (TasksMax, "tasks_max", ""))

namespace {

// Stored when the request leaves the task count at 0, so the row always holds a concrete number of
// tasks.
constexpr std::int64_t kLimitDefaultTasks = 512;

// An id that cannot be parsed becomes 0. The lookups below test for id > 0, so it ends as a
// subscription that is not found.
std::int64_t limitPathID(const http::Context& c) { return http::parseIntParam(c.Param("id"), 0); }

// The first limit outside what the slice can mean, by its key: 0 means "no bound" (tasks: the
// default), a negative value would reach the slice as it is, and the CPU share, memory and
// task count keep to the bounds of a package's defaults (the agent's fields for CPU and tasks
// are 32-bit).
std::optional<std::string_view> limitInvalidField(const resourceLimitRequest& r) {
  // The slice request is later filled by casting to int, so this upper bound is what keeps a task
  // count from being cut off there.
  constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMaxCPUPercent = 100000;  // a thousand cores
  constexpr std::int64_t kNoMax = std::numeric_limits<std::int64_t>::max();
  const std::tuple<std::string_view, std::int64_t, std::int64_t> fields[] = {
      {"cpu_quota_percent", r.CPUQuotaPercent, kMaxCPUPercent},
      {"memory_max_mb", r.MemoryMaxMB, kMaxInt32},
      {"io_read_bps", r.IOReadBPS, kNoMax},
      {"io_write_bps", r.IOWriteBPS, kNoMax},
      {"tasks_max", r.TasksMax, kMaxInt32}};
  // Fields are tested in table order and only the first bad one is reported. A CPU share of 150
  // passes, while 100001 is answered with "invalid cpu_quota_percent". The returned view points to
  // a string literal, so it stays valid after the table is gone.
  for (const auto& [key, value, max] : fields)
    if (value < 0 || value > max) return key;
  return std::nullopt;
}

}  // namespace

ResourceLimitHandler::ResourceLimitHandler(db::DB db, agent::ResolverPtr resolver)
    : db_(std::move(db)), resolver_(std::move(resolver)) {}

// Does not look at who is asking; ResellerGet verifies the owner before it calls this.
void ResourceLimitHandler::Get(http::Context& c) {
  auto id = limitPathID(c);
  if (auto row = db_.first<models::ResourceLimit>(db::where("subscription_id = $1", id)); row)
    return http::Success(c, 200, db::toJSON(*row), "OK");
  // Never stored: what a subscription without a row is held to.
  models::ResourceLimit def;
  def.SubscriptionID = static_cast<std::uint64_t>(id);
  auto o = db::toJSON(def);
  o["subscription_id"] = id;
  http::Success(c, 200, std::move(o), "OK");
}

// No reseller id means no owner condition, which is the administrator's case.
void ResourceLimitHandler::Update(http::Context& c) { update(c, std::nullopt); }

// Works in three stages: find the subscription and check the body, store the limits in a
// transaction, then tell the agent. With a reseller id, the transaction also confirms the owner
// before it writes.
void ResourceLimitHandler::update(http::Context& c, std::optional<std::uint64_t> resellerID) {
  auto id = limitPathID(c);
  // An id of 0 or less is turned into a not-found result without a query, which also keeps a
  // negative number from being cast to a huge unsigned one. The explicit Result type gives both
  // branches of the conditional the same type.
  auto sub = id > 0 ? db_.find<models::Subscription>(static_cast<std::uint64_t>(id))
                    : Result<models::Subscription>(fail(std::string(db::kNotFound), std::string(db::kNotFound)));
  if (!sub) return http::Failure(c, 404, "subscription not found", "");
  resourceLimitRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "");
  if (auto bad = limitInvalidField(req)) return http::Failure(c, 400, fmt::format("invalid {}", *bad), "");

  models::ResourceLimit row;
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    if (resellerID) {
      // The owner stated in the write: the subscription and its customer stay locked as the
      // reseller's until the limits are written, and a move committed first leaves nothing.
      auto owned = tx.query(
          "SELECT 1 FROM subscriptions s JOIN customers cu ON cu.id = s.customer_id "
          "WHERE s.id = $1 AND cu.reseller_id = $2 FOR SHARE",
          {sub->ID, *resellerID});
      if (!owned) return std::unexpected(owned.error());
      // The reseller has already passed verifyResellerOwnsSubscription, so an empty result means
      // that the customer or subscription moved or vanished since then.
      if (owned->empty()) return fail(std::string(db::kNotFound), std::string(db::kNotFound));
    }
    // Starting from the stored row keeps its identity, so save changes that row. Only kNotFound
    // may lead to a new one; after any other error it is unknown whether a row exists.
    if (auto got = tx.first<models::ResourceLimit>(db::where("subscription_id = $1", sub->ID)); got) {
      row = *got;
    } else if (!got.error().is(db::kNotFound)) {
      return std::unexpected(got.error());
    } else {
      row.SubscriptionID = sub->ID;
    }
    row.CPUQuotaPercent = req.CPUQuotaPercent;
    row.MemoryMaxMB = req.MemoryMaxMB;
    row.IOReadBPS = req.IOReadBPS;
    row.IOWriteBPS = req.IOWriteBPS;
    // Negative values were refused above, so only 0 is replaced: 0 is stored as 512, and 300 stays
    // 300.
    row.TasksMax = req.TasksMax <= 0 ? kLimitDefaultTasks : req.TasksMax;
    return tx.save(row);
  });
  if (!st && st.error().is(db::kNotFound)) return http::Failure(c, 404, "not found", "Subscription nicht gefunden");
  if (!st) return http::Failure(c, 500, "db error", "");

  // Runs after the transaction, so no row locks are held while waiting for the agent. A
  // subscription without a server has its limits stored only.
  if (sub->ServerID && *sub->ServerID != 0) {
    auto client = agentForServerID(c, resolver_.get(), *sub->ServerID);
    if (!client) return;
    agent::CreateSliceRequest slice;
    slice.Username = sub->LinuxUsername;
    // The cast loses nothing, as limitInvalidField has capped the share at 100000.
    slice.CPUQuotaPercent = static_cast<int>(req.CPUQuotaPercent);
    slice.MemoryMaxMB = req.MemoryMaxMB;
    slice.IOReadBPS = req.IOReadBPS;
    slice.IOWriteBPS = req.IOWriteBPS;
    slice.TasksMax = static_cast<int>(req.TasksMax);  // as asked, not the stored stand-in
    // A failed call is logged but does not change the answer, because the limits are already
    // committed by then.
    if (auto s = client->CreateSlice(c.Request().cancel, slice); !s)
      log::warn("agent create slice failed", {{"username", sub->LinuxUsername}, {"error", s.error()}});
  }
  log::info("resource limits updated",
            {{"subscription_id", id}, {"cpu", req.CPUQuotaPercent}, {"mem_mb", req.MemoryMaxMB}});
  http::Success(c, 200, db::toJSON(row), "Limits aktualisiert");
}

// Returns the reseller's id instead of a plain yes, so that ResellerUpdate can have the owner
// checked again under lock. An empty result means that the refusal has already been sent, and the
// caller must not answer a second time.
std::optional<std::uint64_t> ResourceLimitHandler::verifyResellerOwnsSubscription(http::Context& c,
                                                                                  std::int64_t subID) {
  const auto* claims = http::GetClaims(c);
  if (!claims) {
    http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
    return std::nullopt;
  }
  auto reseller = db_.first<models::Reseller>(db::where("user_id = $1", claims->UserID));
  if (!reseller) {
    http::Failure(c, 403, "not a reseller", "Zugriff verweigert");
    return std::nullopt;
  }
  auto sub = subID > 0 ? db_.find<models::Subscription>(static_cast<std::uint64_t>(subID))
                       : Result<models::Subscription>(fail(std::string(db::kNotFound), std::string(db::kNotFound)));
  if (!sub) {
    http::Failure(c, 404, "not found", "Subscription nicht gefunden");
    return std::nullopt;
  }
  // A subscription does not name its reseller; the link goes through its customer, so that is
  // where ownership is tested.
  if (auto cust = db_.first<models::Customer>(db::where("id = $1 AND reseller_id = $2", sub->CustomerID, reseller->ID));
      !cust) {
    http::Failure(c, 403, "not your customer", "Zugriff verweigert");
    return std::nullopt;
  }
  return reseller->ID;
}

void ResourceLimitHandler::ResellerGet(http::Context& c) {
  if (verifyResellerOwnsSubscription(c, limitPathID(c))) Get(c);
}

void ResourceLimitHandler::ResellerUpdate(http::Context& c) {
  // The check above ran outside a transaction and may be outdated by the time of the write, so the
  // id is handed on for update to test again.
  if (auto resellerID = verifyResellerOwnsSubscription(c, limitPathID(c))) update(c, *resellerID);
}

}  // namespace hd::handlers
