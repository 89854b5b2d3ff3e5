/*
 * Ties the members of a pending agent create to the columns of its table, in one description that
 * callers share by reference.
 */
#include "models/pending.hpp"

#include "models/record_columns.hpp"

namespace hd::models {

const db::Table<PendingCreate>& PendingCreate::table() {
  using P = PendingCreate;
  // Built on the first call and kept until exit, so returned references stay valid. Of the columns
  // listed here only settle_at lacks notNull(), since its member is optional.
  static const db::Table<P> t("PendingCreate", "pending_creates", createdColumns<P>({
      db::field(&P::Kind, "kind", "kind").notNull(),
      db::field(&P::ServerID, "server_id", "server_id").notNull(),
      db::field(&P::Name, "name", "name").notNull().index(),
      db::field(&P::Domain, "domain", "domain").notNull().index(),
      db::field(&P::RowID, "row_id", "row_id").notNull().withDefault().index(),
      db::field(&P::SettleAt, "settle_at", "settle_at").index(),
      db::field(&P::Steps, "steps", "steps").notNull().withDefault(),
      db::field(&P::Settling, "settling", "settling").notNull().withDefault(),
  }));
  return t;
}

}  // namespace hd::models
