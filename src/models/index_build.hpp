// Indexes created on a live database. Each is built with CREATE INDEX CONCURRENTLY, one
// statement outside any transaction: the table takes inserts, updates and deletes during the
// build (which reads the table twice and waits for the transactions already writing it),
// where a plain CREATE INDEX holds a SHARE lock that stops every write for the whole build.
// A build that was interrupted (a stop, a failure) leaves the index invalid: the next start
// drops it (CONCURRENTLY too) and builds it again.
//
// Unique indexes that guard the data are not built this way: an interrupted build would leave
// an invalid unique index that still refuses duplicates, and a rebuild opens a window without
// the rule.
#pragma once
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/schema.hpp"

namespace hd::models {

// Whether the catalogue holds the index `name`, valid.
bool indexReady(const db::Catalog& cat, std::string_view name);

// Builds the index `name` with `createSQL` ("CREATE INDEX CONCURRENTLY IF NOT EXISTS <name>
// ...") unless the catalogue holds it valid; an invalid one is dropped first. A failure is
// logged, not returned: the reads it serves answer the same without it, only slower.
void ensureIndexConcurrently(db::DB& db, const db::Catalog& cat, std::string_view name, const std::string& createSQL);

}  // namespace hd::models
