// Usage rows: per customer id, how many sites, domains, databases and mailboxes name it, and
// the reseller of the customer with that id (NULL while no customer has it, or the customer
// has none). The reseller lists sum them over a reseller's customers from one index range
// instead of counting four tables per customer.
//
//   customer_usage (customer_id PRIMARY KEY, reseller_id, sites, domains, databases, mailboxes)
//
// PostgreSQL keeps them exact, inside the writing transaction, with changes only relative to
// the row's latest version, so concurrent writers take turns on the row and none overwrites
// another's count: a trigger on each counted table adds one on insert and on the new
// customer_id of an update, takes one off on delete and on the old customer_id, and zeroes
// its column on truncate; one on customers sets reseller_id on insert and on a change of id
// or reseller_id, and clears it when the customer goes (a row counting nothing is removed
// then). A row exists for every customer and for every id the counted rows name, so a
// customer coming back finds its counts. The application never writes them.
//
// A reseller's usage, exactly what counting its customers' rows answers:
//   SELECT count(*), sum(sites), ... FROM customer_usage WHERE reseller_id = $1
//
// Its sums are kept too, so a page of resellers reads a few rows per reseller, not a row per
// customer (`resellerUsageSQL`):
//
//   reseller_usage (reseller_id, customers, sites, domains, databases, mailboxes)
//
// A reseller's usage is the sum of its rows there. A statement trigger on customer_usage adds
// each statement's change per reseller as a row, folded with that reseller's rows no other
// open transaction holds (SKIP LOCKED: writers of one reseller's customers never wait for each
// other), so the sums are exact in every snapshot and a reseller keeps about one row per
// writer still open. The application never writes them.
#pragma once
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/schema.hpp"

namespace hd::models {

class StartProgressLog;

// Creates what is missing: the table, the trigger functions and triggers (one transaction),
// then fills the rows in batches of customer ids, each holding SHARE locks of customers and
// the counted tables for that batch only, marks the table filled, and last builds the index
// of the resellers' reads CONCURRENTLY (index_build.hpp).
// The resellers' sums too: where the catalogue lacks their function and triggers as written,
// table, function, triggers and every sum in one transaction.
// With `progress`, the start's step line names the customers filled of customers in all.
Status ensureCustomerUsage(db::DB& db, const db::Catalog& cat, StartProgressLog* progress = nullptr);

// A FROM item "(SELECT sum(customers) AS customers_used, sum(sites) AS sites_used, ... FROM
// reseller_usage WHERE reseller_id = <reseller>) <alias>" for use in a LATERAL join: one
// reseller's five counts (0 without rows), read from the kept sums.
std::string resellerUsageSQL(std::string_view reseller, std::string_view alias);

}  // namespace hd::models
