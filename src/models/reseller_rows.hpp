// The "reseller_id" column of the tables the resellers' lists read (subscriptions, sites,
// domains, databases, mailboxes, forwarders): the reseller of the row's customer, NULL while
// no customer has its customer_id or the customer has no reseller. A reseller's list then
// reads its own rows from one index range instead of probing every one of its customers.
//
// PostgreSQL keeps it exact, inside the writing transaction: a trigger on each table sets it
// on insert and on a change of customer_id, reading the customer under a SHARE row lock (a
// reseller change of that customer waits for the row's transaction, or committed before and
// is read); a trigger on customers writes it into the customer's rows when the customer comes,
// goes, changes its id or its reseller, and clears it everywhere on truncate. A row whose
// customer is missing checks again under the advisory lock of the customer id's bucket, which
// every insert of a customer of that bucket holds shared, waiting at most 5 s, as the "listed"
// flags do (install_listed.hpp). The records do not declare the column: answers
// do not show it and the application never writes it.
//
// A customer's move to another reseller writes none of its rows in its own transaction (a
// customer of many rows held every insert of its rows for seconds): it records the move
// (`kResellerRowMoves`), and moveResellerRows writes the rows after it in short batches. Until
// the record goes, the lists read that customer's rows by its customer id (resellerRowsFrom),
// so a kept value that still lags is never read.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/schema.hpp"
#include "models/index_build.hpp"

namespace hd {
class Scheduler;
}

namespace hd::models {

// The tables that carry the column.
inline constexpr std::string_view kResellerRowTables[] = {"subscriptions", "sites",     "domains",
                                                          "databases",     "mailboxes", "forwarders"};

// The customers moved whose rows may still carry another reseller: (customer_id, the
// customer's reseller now), written by the customers' trigger in the move's transaction
// (kept equal to the customer's reseller while it stands), removed once every row of the
// customer carries it, and with the customer.
inline constexpr std::string_view kResellerRowMoves = "reseller_row_moves";

// The rows of `table` (one of kResellerRowTables) whose customer is now the reseller
// `param` (a parameter such as "$1"), as FROM items named `table` for db::pageRowsOf and
// db::countInSources, of which one holds rows in any snapshot: while no move is recorded, the
// rows carrying the reseller, read through the reseller index in its order as before; while
// one is, the rows carrying the reseller but of no customer being moved, and the rows of the
// reseller's customers being moved by their customer id.
std::vector<std::string> resellerRowsFrom(std::string_view table, std::string_view param);

struct ResellerMoveOptions {
  int batch = 1000;  // rows of one table a transaction writes
  // Only the moves of these customers (a request's own); none: every recorded move.
  std::optional<std::vector<std::uint64_t>> customers;
  // Called after each batch's commit; false ends the pass there, as a killed process would.
  std::function<bool()> afterBatch;
};

// Finishes the recorded moves (every one, or those of `o.customers`): the customer's rows written in batches, each in a short
// transaction that holds the customer with a SHARE lock (a further move waits for a batch;
// inserts of its rows, which lock it so too, do not wait), then the record removed in a
// transaction that holds the customer so and finds every row carrying its reseller. Run at
// start (a move a killed process left is finished there), after each move's commit over its
// own customers, and every minute in the background. Returns the moves finished.
Result<std::int64_t> moveResellerRows(db::DB& db, const ResellerMoveOptions& o = {});

// A pass over every recorded move a minute after the start (which ran its own) and every
// minute then: a move whose request's pass failed, or a process killed during one, is
// finished there. Each run that finished any or failed logs it; a stop ends the run after
// its current batch.
void StartResellerRowMover(Scheduler& workers, db::DB db);

// Adds the column where the catalogue lacks it (NULL, so no row is written then), creates or
// replaces the trigger functions and triggers in one transaction, fills the rows of the
// resellers' customers in batches of ids (each batch under SHARE locks of customers and the
// table, so writes wait at most one batch; only rows whose value is wrong are written; the
// tables side by side, runSideBySide), marks each table's column filled, finishes the
// recorded moves (moveResellerRows), and last builds the resellers' indexes CONCURRENTLY
// (index_build.hpp). The start runs its parts itself (below), the fills before it builds its
// other indexes, which each written row would feed.
// With `progress`, each table's fill logs its table and its rows done of all
// ("reseller of the listed rows: sites, 350000 of 1000000 rows").
Status ensureResellerRows(db::DB& db, const db::Catalog& cat, StartProgressLog* progress = nullptr);

// The parts of ensureResellerRows, in its order: the column and triggers; the fills of the
// tables not marked filled, as steps that may run beside each other and beside steps that
// take SHARE locks or create triggers (each batch takes its locks in its first statement,
// before any snapshot); then moveResellerRows; then the indexes.
Status prepareResellerRows(db::DB& db, const db::Catalog& cat);
Result<std::vector<StartStep>> resellerRowFills(db::DB& db, StartProgressLog* progress);
std::vector<StartIndex> resellerRowIndexes();

}  // namespace hd::models
