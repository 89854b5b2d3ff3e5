// Agent creates under way: a create never holds a pooled connection, a transaction, a row
// lock or a claim's keys while its agent works. It runs in two short transactions around
// the agent's call, and a record in `pending_creates` tells what a server killed in between
// left behind.
//
// A create of an object on an agent (`PendingRow`):
//
//   services::PendingRow pending(services::kPendingDatabase, serverID, name);
//   auto claimed = claim.run(db, [&](db::Tx& tx) -> Status {    // 1: short, under the claim
//     ... the checks; a refusal is answered and returns claimAnswered() ...
//     if (auto st = tx.insert(row); !st) return st;
//     return pending.hold(tx, row);      // the record, committed with the row
//   });
//   if (!claimed) ... answer it; nothing was made ...
//   // nothing held from here on; 2: `complete` drops the record, or `abandon` removes both
//   auto made = pending.createOnAgent(db, cancel, {.create = ..., .remove = ..., .what = name});
//   switch (made.outcome) { AgentFailed: 502; RowGone: 404; NotKept: 500; Made: 201 }
//
// A create whose agent call is of another shape calls the agent itself, then `complete`
// (kNotFound: the row went during the call: `undoLostRow`) or `abandon(db, mayRemain)`.
//
// The committed row owns its name and its quota place from step 1 on: another create of the
// name finds it (409), the quota counts it, the ownership question sees it. Lists and gets
// show it as it is stored; a row with a status column is written in step 1 with the status
// its record has for work under way (the installations' "installing") and gets its own in
// `complete`'s `fn`. A row and its record stay together until the object is
// known to be made (`complete`) or gone (`abandon`, the settle): `abandon` with `mayRemain`
// (the call went unanswered, or its undo failed) keeps both, so that no second create of the
// name meets the object before it is removed. An unanswered call is never undone at once
// (the agent may still be making the object, and would answer the undo "not there" first):
// the record is due after the agent's own work limit (`agent::kAgentShortWork`), and a
// shutdown's cancelled calls leave their records so too.
//
// Only the row that holds a name removes its object: a row gone during the call (`complete`:
// kNotFound) has its object undone only while no other row holds the name (`undoLostRow`),
// asked under the name's pending key (`pendingNameKey`) in the transaction that turns the
// record into a removal under way, which every create of the name (`hold`) waits for (409
// "busy"); the settle does the same for a record whose row went. Deletes of a row whose
// create is under way answer 409 "busy" (`createUnderWay`, `createUnderWayBelow`,
// `createUnderWayInDomain`), and creates below a pending site, subscription, database or
// zone too (`parentUnderWay`).
//
// Settle times are the database's (`now()` when written and compared), and each is the
// record's token: `complete` drops the record only while it is still the time this create
// wrote, the settle takes a record by moving it on and removes the row only in the
// transaction that drops the record at the time it took it. So a create and the settle never
// both decide one record.
//
// A record whose create is no longer under way (its `SettleAt` passed: the calls of a create
// are bounded by `pendingCreateSettle()`, or the time given to `PendingRow`) is settled by
// start-up and a periodic pass (`StartPendingCreateSettler`) with its kind's `PendingKind`
// (`pendingKind<R>`): a record without steps is undone (the object removed on its agent, an
// object already gone counting as removed, then row and record in one transaction: the
// create never answered), a record with `Steps` (a create that answered and has steps left,
// `PendingRow::steps`, `recordSteps`: its rows whole from the commit, `finishingKind`) is
// finished by its kind's `finish` and keeps its row. A new kind adds its constant here and
// its `PendingKind` to the wiring's list (`app::pendingCreateKinds`).
//
// Older records without a row (site creates and provisionings wrote them before their rows
// were held pending) were committed before the create's transaction;
// one that stays behind is a leftover once no row holds its name: the next create or
// provisioning of the domain removes the Linux user (`removeLeftoverSites`), the
// administrators' mailbox repair removes the mailbox. A record younger than
// `pendingCreateSettle()` may still be a create under way and is never taken for one.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/recoverable.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/pending.hpp"

namespace hd {
class Scheduler;
}

namespace hd::agent {
class Client;
class Resolver;
using ClientPtr = std::shared_ptr<Client>;
}  // namespace hd::agent

namespace hd::services {

inline constexpr std::string_view kPendingSite = "site";
inline constexpr std::string_view kPendingMailbox = "mailbox";
inline constexpr std::string_view kPendingDatabase = "database";
inline constexpr std::string_view kPendingForwarder = "forwarder";
inline constexpr std::string_view kPendingDomainAlias = "domain_alias";
inline constexpr std::string_view kPendingSubdomain = "subdomain";
inline constexpr std::string_view kPendingWordPressClone = "wordpress_clone";
inline constexpr std::string_view kPendingJoomlaClone = "joomla_clone";
// A provisioning's site and FTP login, its row the subscription (an existing customer's) or
// the customer it made.
inline constexpr std::string_view kPendingSubscription = "subscription";
inline constexpr std::string_view kPendingNewCustomer = "new_customer";
inline constexpr std::string_view kPendingFTPAccount = "ftp_account";
inline constexpr std::string_view kPendingCronJob = "cron_job";
inline constexpr std::string_view kPendingDNSZone = "dns_zone";
inline constexpr std::string_view kPendingDomain = "domain";
// An imported site's row (its Linux user as the name), apart from the route's records
// without a row, which the next create of the domain clears (`removeLeftoverSites`).
inline constexpr std::string_view kPendingImportSite = "import_site";

// The roles a pending record's calls wait on (`PendingKind::role`).
inline constexpr std::string_view kRoleWeb = "web";
inline constexpr std::string_view kRoleMail = "mail";
inline constexpr std::string_view kRoleDNS = "dns";

// How long after its record a create may still be under way: its call, the removal of a
// leftover of the name and the call once more, each in the agent's short class, and the
// agent's own work on the last of them after its client gave up.
std::chrono::milliseconds pendingCreateSettle();

// One create's row held pending around its agent call (see above).
class PendingRow {
 public:
  // `settle`: how long the create's calls may last (0: `pendingCreateSettle()`).
  PendingRow(std::string_view kind, std::uint64_t serverID, std::string name, std::string domain = {},
             std::chrono::milliseconds settle = {});

  // The steps a create that answers before they are done leaves to the settle; set before
  // `hold`, or later with `recordSteps`.
  PendingRow& steps(std::string steps);

  // In the claim's transaction, after `row` was inserted: the record naming the object and
  // holding the row, committed with it.
  template <class R>
  Status hold(db::Tx& tx, const R& row) {
    removeRow_ = [](db::Tx& t, std::uint64_t id) { return t.remove<R>(id); };
    countRow_ = [](db::Tx& t, std::uint64_t id) { return t.count<R>(db::where("id = $1", id)); };
    return holdRow(tx, row.ID);
  }

  // The same for a row whose removal takes the rows written with it (a provisioning's
  // subscription with its site, domain and FTP rows): `remove`, as its kind's `removeRow`.
  using RowRemoval = std::function<Result<std::int64_t>(db::Tx&, std::uint64_t)>;
  template <class R>
  Status hold(db::Tx& tx, const R& row, RowRemoval remove) {
    removeRow_ = std::move(remove);
    countRow_ = [](db::Tx& t, std::uint64_t id) { return t.count<R>(db::where("id = $1", id)); };
    return holdRow(tx, row.ID);
  }

  // The agent made the object: one short transaction drops the record (or, with steps left,
  // keeps it with them) while the row still stands and the record is still this create's
  // (its settle time as this create wrote it); `fn` writes more in it (a status, what the
  // agent answered). Error kind db::kNotFound when the row is gone (deleted during the call):
  // then `undoLostRow`; kTakenBySettle when the settle took the record: the settle undoes
  // the object and removes the row, the create answers as failed.
  Status complete(db::DB db, const std::function<Status(db::Tx&)>& fn = {});
  // The agent refused or failed: the row and the record go in one short transaction (only
  // while the record is still this create's). With `mayRemain` both stay for the settle to
  // remove the object first: due at once, or with `agentMayWork` (the call went unanswered,
  // the agent may still be making the object) after the agent's own work limit.
  void abandon(db::DB db, bool mayRemain = false, bool agentMayWork = false);
  // The row went during the call: the object is removed only while no row holds its name,
  // asked under the name's pending key in the transaction that turns the record into a
  // removal under way (creates of the name wait for it); a name another row holds keeps its
  // object and the record is dropped. An undo that fails leaves the record to the settle.
  void undoLostRow(db::DB db, const agent::RecoverableCreate& op);
  // Replaces the steps left (a create that answered works through them); empty when done.
  // `dueIn`: when the settle may take the steps left (none: the create's settle time, for
  // steps it still works on; 0: at its next pass, for steps nothing works on any more).
  Status recordSteps(db::DB db, std::string steps, std::optional<std::chrono::milliseconds> dueIn = std::nullopt);

  // The usual rest of a create after its claim: `op` through agent::createRecoverably (its
  // `mayRemain` is set here), then `complete`; a failed call `abandon`s, a row that went
  // during the call has the object removed first. The caller logs a failed call and answers
  // by the outcome (the error is the agent's or the database's).
  enum class Outcome { Made, AgentFailed, RowGone, NotKept };
  struct Done {
    Outcome outcome = Outcome::Made;
    Error error;
  };
  Done createOnAgent(db::DB db, const CancelToken& cancel, agent::RecoverableCreate op);

  std::uint64_t recordID() const { return record_.ID; }
  std::uint64_t rowID() const { return record_.RowID; }

 private:
  Status holdRow(db::Tx& tx, std::uint64_t rowID);
  // Drops the record while it is still this create's: whether it was.
  Result<bool> dropOwnRecord(db::Session& s);

  models::PendingCreate record_;
  std::chrono::milliseconds settle_;
  std::function<Result<std::int64_t>(db::Tx&, std::uint64_t)> removeRow_;
  std::function<Result<std::int64_t>(db::Tx&, std::uint64_t)> countRow_;
};

// The settle took the record of a create still answering (its calls outlasted the record's
// settle time): the settle undoes it.
inline constexpr std::string_view kTakenBySettle = "pending create taken by the settle";

// The key that orders a create of `name` (`PendingRow::hold`) against a removal of an object
// of that name by the settle or a lost row's undo: taken in both transactions.
std::string pendingNameKey(std::string_view kind, std::string_view name);

// Whether a create of `kind` still holds the row `rowID` pending (its record stands: the call
// is under way, or a killed server left it to the settle). A delete of such a row answers 409
// "busy": with the row gone its name is free, and the create's later undo of what it made
// would remove the object of a second create of the name.
Result<bool> createUnderWay(db::Session& db, std::string_view kind, std::uint64_t rowID);
// Whether a create under `siteID` or `subscriptionID` (either 0: none) would go below a row
// still pending: the site's or the subscription's own create (a site's subscription's too),
// a provisioning of the subscription's customer. Such a create answers 409 "busy" until the
// parent is complete: the settle may yet remove the parent, and nothing would remove the
// child's object with it.
Result<bool> parentUnderWay(db::Session& db, std::uint64_t siteID, std::uint64_t subscriptionID);
// The same for an address of `domain`: the creates of its domain row's site and
// subscription, or of the site of that name (a provisioning's settle takes the domain's
// mailboxes and forwarders along, and nothing would remove their objects on the mail server).
Result<bool> domainParentUnderWay(db::Session& db, std::string_view domain);
// The same for a delete that takes rows along: any create under way of a row whose `column`
// ("customer_id", "subscription_id") is `id` (sites, databases, mailboxes, forwarders, FTP
// logins, zones, domains, imported sites, staging copies, and aliases and subdomains whose
// steps run), or of the customer, its subscriptions or the subscription itself; or, with `domain`, any create
// of a mailbox or forwarder of that domain or of the domain row `id`.
// `settlingHolds` false (the administrator's customer and subscription deletes): only a
// create still at its agent or steps still to run hold; a record whose create is over and
// that waits for its undo (an agent that keeps refusing it) is left to the settle, which
// removes the object once the row went only while no row holds its name, the name held by
// the removal under way meanwhile.
Result<bool> createUnderWayBelow(db::DB db, std::string_view column, std::uint64_t id, bool settlingHolds = true);
Result<bool> createUnderWayInDomain(db::DB db, std::uint64_t domainID, std::string_view domain);

// How the settle treats the records of one kind.
struct PendingKind {
  using Undo = std::function<Status(db::DB, agent::Resolver&, const models::PendingCreate&, const CancelToken&)>;
  using Finish = std::function<Status(db::DB, const models::PendingCreate&, const CancelToken&)>;
  std::string kind;
  // The role of the record's server its calls wait on: a record names its server (`ServerID`)
  // and, by its kind, the role; the settle takes each server's roles apart, so a role whose
  // calls hang (a server's DNS deletes) holds up only the records of that role.
  std::string role = std::string(kRoleWeb);
  // Removes the held row (0 rows when it is gone already); `pendingKind<R>` fills it.
  std::function<Result<std::int64_t>(db::Tx&, std::uint64_t)> removeRow;
  // Counts the held row (0 or 1); `pendingKind<R>` fills it. A row gone before the settle
  // freed its name: the undo runs only while no row holds the name (`nameHeld`, asked under
  // `pendingNameKey` in the transaction that turns the record into a removal under way;
  // unset: the object is left), so a later create's object of the name stays.
  std::function<Result<std::int64_t>(db::Session&, std::uint64_t)> countRow;
  using NameHeld = std::function<Result<bool>(db::Session&, const models::PendingCreate&)>;
  NameHeld nameHeld;
  // The agent knows the object by the row's id (a cron job): no other row can hold it, so it
  // is undone whatever holds the name, and the record keeps the id its undo needs.
  bool byRowID = false;
  // Removes the record's object on its agent; an agent's 404 counts as removed.
  Undo undo;
  // Finishes the steps of a record that has some (nothing held; its row stays); unset: such
  // records are undone too.
  Finish finish;
};

template <class R>
PendingKind pendingKind(std::string_view kind, PendingKind::Undo undo, PendingKind::Finish finish = {}) {
  PendingKind k;
  k.kind = std::string(kind);
  k.removeRow = [](db::Tx& t, std::uint64_t id) { return t.remove<R>(id); };
  k.countRow = [](db::Session& d, std::uint64_t id) { return d.count<R>(db::where("id = $1", id)); };
  k.undo = std::move(undo);
  k.finish = std::move(finish);
  return k;
}

// `PendingKind::nameHeld` of a kind whose rows of R name the object by `condition` over the
// record's name ($1).
template <class R>
PendingKind::NameHeld rowsHoldName(std::string condition) {
  return [condition = std::move(condition)](db::Session& d, const models::PendingCreate& rec) -> Result<bool> {
    auto n = d.count<R>(db::where(condition, rec.Name));
    if (!n) return std::unexpected(n.error());
    return *n > 0;
  };
}

// The kinds' `nameHeld` and `byRowID`, for a create whose row went during its call
// (`undoLostRow`): set once at start from the wiring's list.
void usePendingKinds(const std::vector<PendingKind>& kinds);

// A kind whose rows are whole from their commit and whose records carry only the steps a
// create left after its answer (its server's DNS and site steps): the settle finishes them
// and never removes a row.
PendingKind finishingKind(std::string_view kind, PendingKind::Finish finish);

// The usual undo: `remove` on the agent of the record's server (`ServerID`); nothing when
// that server left the panel (its objects went with it).
PendingKind::Undo undoOnServer(std::function<Status(agent::Client&, const models::PendingCreate&, const CancelToken&)> remove);

// One pass over the records whose `SettleAt` passed, each taken by moving its `SettleAt` on
// (a second process's pass leaves it; a pass that stops midway leaves it for a later one):
// undone or finished as its kind says; one that fails stays for a later pass. Each server's
// records of one role one after the other, servers and roles side by side
// (services/server_fanout.hpp); a server that left an undo of a role unanswered is asked
// nothing more of that role in the pass. Answers how many were
// settled.
std::size_t settlePendingCreates(db::DB db, agent::Resolver& resolver, const std::vector<PendingKind>& kinds,
                                 const CancelToken& cancel);
// At start, then every minute; each run that settled or left any logs "pending creates
// settled" (the first always).
void StartPendingCreateSettler(Scheduler& workers, db::DB db, std::shared_ptr<agent::Resolver> resolver,
                               std::vector<PendingKind> kinds);

// ---- records without a row ----

// Drops one record (0: none); a failure is only logged: a record left behind names an
// object to check, never one to keep.
void dropPendingCreate(db::DB db, std::uint64_t id);
// Drops every record of `kind` and `name` that holds no row: the agent's object of that name
// belongs to a row now.
void dropPendingCreates(db::DB db, std::string_view kind, std::string_view name);

// A removal of an object without a row under way: the administrators' repair takes the
// object's records (a time to settle on them) before its agent call, and drops them after;
// one it left, killed, the settle finishes with its kind's undo. Under the name's claim key,
// a create of the name asks first (error kind kLeftoverRemoval, answered 409 "busy"): the
// removal must not meet the object the create makes.
inline constexpr std::string_view kLeftoverRemoval = "leftover removal under way";
Status refuseLeftoverRemoval(db::Session& tx, std::string_view kind, std::string_view name);
// Takes the records of `kind` and `name` on `serverID` that hold no row and are no removal
// under way yet: how many were taken.
Result<std::int64_t> takeLeftoverRecords(db::Tx& tx, std::string_view kind, std::uint64_t serverID,
                                         std::string_view name);

// Before a create's claim of `domain`: removes the Linux users that earlier site creates or
// provisionings of the domain left on their servers without a row (their records,
// kPendingSite), with the FTP login of the same name, and drops their records, also those a
// row now bears. Nothing is held while the agents work: a short claim of the domain takes
// the records first (a removal under way, as `takeLeftoverRecords` marks it; killed, the
// settle finishes it), and a removal that fails gives them back for the next create.
// `agentFor` gives a server's agent (nullptr: unreachable). Error kind kLeftoverSiteRemains
// when one cannot be removed: the create must not add a second user.
inline constexpr std::string_view kLeftoverSiteRemains = "leftover site remains";
Status removeLeftoverSites(db::DB db, const CancelToken& cancel, const std::string& domain,
                           const std::function<agent::ClientPtr(std::uint64_t)>& agentFor);
// In the create's claim of `domain`: kLeftoverRemoval (noted as the request's shortage,
// answered 409 "busy") while another request removes a leftover user of the domain,
// kLeftoverSiteRemains while one stays.
Status refuseLeftoverSites(db::Tx& tx, const std::string& domain);

}  // namespace hd::services
