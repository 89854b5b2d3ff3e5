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
#pragma once
#include <string_view>

#include "db/db.hpp"
#include "db/schema.hpp"

namespace hd::models {

class StartProgressLog;

// The tables that carry the column.
inline constexpr std::string_view kResellerRowTables[] = {"subscriptions", "sites",     "domains",
                                                          "databases",     "mailboxes", "forwarders"};

// Adds the column where the catalogue lacks it (NULL, so no row is written then), creates or
// replaces the trigger functions and triggers in one transaction, fills the rows of the
// resellers' customers in batches of ids (each batch under SHARE locks of customers and the
// table, so writes wait at most one batch; only rows whose value is wrong are written), marks
// the column filled, and last builds the resellers' indexes CONCURRENTLY (index_build.hpp).
// The start runs it before it builds its other indexes, which each written row would feed.
// With `progress`, the step it logs names the table being filled and its rows done of all
// ("reseller of the listed rows: sites, 350000 of 1000000 rows").
Status ensureResellerRows(db::DB& db, const db::Catalog& cat, StartProgressLog* progress = nullptr);

}  // namespace hd::models
