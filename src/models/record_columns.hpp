// The columns most tables share: the bigserial "id" first, "created_at" (and "updated_at")
// last, around the record's own; the members behind them are in record_base.hpp. Included by
// the models' sources only.
//
//   static const db::Table<S> t("Subdomain", "subdomains", stampedColumns<S>({
//       field(&S::DomainID, "domain_id", "domain_id").notNull().index(),
//       ...
//   }));
#pragma once
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "core/clock.hpp"
#include "db/record.hpp"

namespace hd::models {

template <class R>
db::Col<R> idColumn() {
  return db::field(&R::ID, "id", "id").primaryKey();
}
template <class R>
db::Col<R> createdAtColumn() {
  return db::field(&R::CreatedAt, "created_at", "created_at");
}
template <class R>
db::Col<R> updatedAtColumn() {
  return db::field(&R::UpdatedAt, "updated_at", "updated_at");
}

// "id", then `own`, then "created_at".
template <class R>
std::vector<db::Col<R>> createdColumns(std::vector<db::Col<R>> own) {
  std::vector<db::Col<R>> cols;
  cols.reserve(own.size() + 3);
  cols.push_back(idColumn<R>());
  std::move(own.begin(), own.end(), std::back_inserter(cols));
  cols.push_back(createdAtColumn<R>());
  return cols;
}
// "id", then `own`, then "created_at" and "updated_at".
template <class R>
std::vector<db::Col<R>> stampedColumns(std::vector<db::Col<R>> own) {
  auto cols = createdColumns<R>(std::move(own));
  cols.push_back(updatedAtColumn<R>());
  return cols;
}

// The columns of PlanLimits, in its order.
template <class R>
std::vector<db::Col<R>> planLimitColumns() {
  return {
      db::field(&R::MaxSites, "max_sites", "max_sites").notNull().withDefault(),
      db::field(&R::MaxDomains, "max_domains", "max_domains").notNull().withDefault(),
      db::field(&R::MaxSubdomains, "max_subdomains", "max_subdomains").notNull().withDefault(),
      db::field(&R::MaxDomainAliases, "max_domain_aliases", "max_domain_aliases").notNull().withDefault(),
      db::field(&R::MaxDatabases, "max_databases", "max_databases").notNull().withDefault(),
      db::field(&R::MaxMailboxes, "max_mailboxes", "max_mailboxes").notNull().withDefault(),
  };
}

// Column lists one after the other: a table's own columns around a run it shares.
template <class R>
std::vector<db::Col<R>> joinColumns(std::initializer_list<std::vector<db::Col<R>>> runs) {
  std::vector<db::Col<R>> cols;
  for (const auto& run : runs) cols.insert(cols.end(), run.begin(), run.end());
  return cols;
}

}  // namespace hd::models
