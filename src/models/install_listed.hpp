// The "listed" column of the WordPress and Joomla installation tables: whether the row's
// site and customer both exist, the administrators' inner-join rule stored per row so their
// lists count and page from partial indexes instead of probing two tables per row.
//
// PostgreSQL keeps it exact, inside the writing transaction: a trigger on the installation
// tables sets it on insert and when site_id or customer_id change; triggers on sites and
// customers clear it when the parent goes (delete, id change, truncate) and set it again
// when a parent with that id comes back. The records do not declare the column: answers do
// not show it and the application never writes it.
#pragma once
#include "db/db.hpp"
#include "db/schema.hpp"

namespace hd::models {

// Adds the column where the catalogue lacks it (filled once from the joins), and creates or
// replaces the trigger functions and triggers, all in one transaction.
Status ensureInstallListed(db::DB& db, const db::Catalog& cat);

}  // namespace hd::models
