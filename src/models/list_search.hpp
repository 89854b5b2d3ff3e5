// Search rows of the administrators' lists: one narrow row per listed record (its id, the
// keys its list filters by, and the searched texts lower-cased, several columns joined by a
// line feed), so that counting a search reads a few hundred narrow pages with a plain LIKE
// instead of every matching record's wide row with ILIKE lowering both texts per row.
//
// PostgreSQL keeps them exact, inside the writing transaction: a trigger on the base table
// writes the row on insert and on a change of a searched column, a key or the id, removes it on
// delete, and empties the table on truncate. The application never writes them.
//
//   table                    base                     keys             columns
//   customer_search          customers                                 names (first_name, last_name),
//                                                                          email, company
//   reseller_search          resellers                                 names (first_name, last_name),
//                                                                          email, company
//   mailbox_search           mailboxes                customer_id      texts (email, domain)
//   forwarder_search         forwarders               customer_id      texts (source, destination)
//   wordpress_search         wordpress_installations  listed, site_id  texts (site_title, wp_version),
//                                                                          domain (the site's)
//   joomla_search            joomla_installations     listed, site_id  texts (site_title, joomla_version),
//                                                                          domain (the site's)
//   notification_log_search  notification_logs                        texts (subject, recipient, event_key)
//   site_search              sites                    customer_id      domain
//   domain_search            domains                  customer_id      name
//   database_search          databases                customer_id      texts (name, db_user)
//   alias_search             domain_aliases           customer_id      name
//   subdomain_search         subdomains               customer_id      full_name
//
// A customer's names stay out of the rows: the lists match them through the customers' ids
// (`customerNamesMatch`), so a renamed customer needs no write here.
// The installations' rows carry their site's domain instead, so that a search of the
// administrators' lists counts from these rows alone: a trigger on sites writes a changed
// domain into the rows of the site's installations, and a site gone or back changes their
// "listed" key (install_listed.hpp), which writes the row again; the domain is exact in the
// listed rows, which are all the lists read.
//
// The columns of sites, domains, aliases and subdomains, and the installations' domain, come
// from one column each and keep its NULL, so they answer every pattern exactly, wildcards
// included; a search of sites, domains, databases, aliases and subdomains counts from the
// narrow rows under the base table's name ("FROM site_search AS sites"), so the filters written
// for the base table apply as they are, and the page reads its rows by id; the databases' one
// column of two keeps their count to one trigram scan, and a pattern it does not answer tests
// the base columns.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/schema.hpp"

namespace hd::models {

class StartProgressLog;

// `s` for a LIKE pattern that matches it literally: "%", "_" and "\\" get a "\\" (the
// default escape character) before them.
std::string likeLiteral(std::string_view s);

// Whether the search rows answer the LIKE pattern `pattern` ("%" + text + "%", the text
// escaped or not) exactly as ILIKE over the base columns would: only when the text between
// the outer "%" holds no wildcard ("%", "_" not escaped by "\\") and no line feed, since such
// a pattern could match across the join of two columns. The caller otherwise tests the base
// columns as before.
bool searchRowsAnswer(std::string_view pattern);

// "(c1 LIKE lower(<param>) OR c2 LIKE ...)" over columns of a search table, for a pattern
// bound to `param` that `searchRowsAnswer` accepts (any pattern over the one-column rows:
// site_search, domain_search, alias_search, subdomain_search); `prefix` qualifies the columns ("s.").
std::string searchRowsMatch(std::initializer_list<std::string_view> columns, std::string_view param,
                            std::string_view prefix = "");

// Which customers a list's search may match by their names: every customer (the
// administrators' lists), one reseller's (`param` holds the reseller's id), or one customer
// (`param` holds its id).
struct CustomerScope {
  enum class Kind { all, reseller, customer };
  Kind kind = Kind::all;
  std::string param;
};

// The condition that `column` names a customer in `scope` whose first or last name (and, with
// `email`, e-mail) match the pattern bound to `param`. Every customer: "<column> = ANY
// (ARRAY(SELECT id FROM ...))", from the search rows when they answer the pattern, else from
// the customers' own columns with ILIKE. A reseller's or one customer: "<column> IN (SELECT id
// FROM customers WHERE ...)" over that scope's rows alone, so a pattern that matches nearly
// everything costs no more than the caller's own customers.
std::string customerNamesMatch(std::string_view column, std::string_view pattern, std::string_view param, bool email,
                               const CustomerScope& scope = {});

// Creates what is missing: the tables (planned without parallel workers; one whose columns
// changed made anew), their trigger functions and triggers (one short transaction per table),
// then fills a table not yet filled in batches, each under a SHARE lock of its base table held
// only for that batch, and last creates the trigram index and those of the keys CONCURRENTLY
// (index_build.hpp). Writes to the base tables wait at most one batch.
// With `progress`, the line of the start's step `key` names the table filled and its rows
// done of rows in all, batch by batch.
Status ensureListSearch(db::DB& db, const db::Catalog& cat, StartProgressLog* progress = nullptr,
                        std::string_view key = {});

}  // namespace hd::models
