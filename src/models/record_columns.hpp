// The columns most tables share: the bigserial "id" first, "created_at" (and "updated_at")
// last, around the record's own. Included by the models' sources only.
//
//   static const db::Table<S> t("Subdomain", "subdomains", stampedColumns<S>({
//       field(&S::DomainID, "domain_id", "domain_id").notNull().index(),
//       ...
//   }));
#pragma once
#include <cstdint>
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

}  // namespace hd::models
